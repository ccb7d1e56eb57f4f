// Fuzzes the Digital Pathways record codec: decoding a record (cut or padded
// to its 372 bytes) and encoding it again gives the same bytes, apart from
// 18-27 which are not kept; the handshake data, the answer and the details
// read from it stay within their fields.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/auth/digpath_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  unsigned char raw[DP_RECORD_SIZE] = {0};
  memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  DP_RECORD r;
  dp_record_decode(raw, &r);
  unsigned char again[DP_RECORD_SIZE];
  dp_record_encode(r, again);
  memset(raw + 18, 0, 10);
  if (memcmp(raw, again, sizeof raw) != 0) __builtin_trap();
  DP_HANDSHAKE h;
  dp_handshake_get(r, &h);
  if (strlen(h.name) > DP_AGENT_NAME_MAX) __builtin_trap();
  char answer[DP_ANSWER_SIZE];
  if (dp_answer_get(r, answer) && strlen(answer) >= DP_ANSWER_SIZE) __builtin_trap();
  DP_DETAILS d;
  dp_details_parse(r.data, &d);
  if (strlen(d.user) > 10 || strchr(d.user, ' ')) __builtin_trap();
  for (const char* g = d.groups; *g; g++)
    if (!((*g >= 'a' && *g <= 'z') || (*g >= 'A' && *g <= 'Z') || (*g >= '0' && *g <= '9') || *g == '-' || *g == ','))
      __builtin_trap();
  char text[DP_TEXT_SIZE + 1];
  dp_field_text(r.text, DP_TEXT_SIZE, text, sizeof text);
  return 0;
}
