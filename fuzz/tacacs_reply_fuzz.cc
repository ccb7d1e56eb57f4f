// Fuzzes the TACACS+ reply handling of the client: header decoding, body
// de-obfuscation and the authentication and authorization reply parsers,
// with the group extraction of an authorization reply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/auth/tacacs_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size < TAC_HEADER_SIZE) return 0;
  TAC_HEADER h;
  tac_header_decode(data, &h);
  size_t length = size - TAC_HEADER_SIZE;
  if (length > TAC_MAX_REPLY_BODY) length = TAC_MAX_REPLY_BODY;
  std::vector<uint8_t> body(data + TAC_HEADER_SIZE, data + TAC_HEADER_SIZE + length);
  const char* key = (h.flags & TAC_FLAG_UNENCRYPTED) ? "" : "fuzz-key";
  tac_obfuscate(body.data(), body.size(), h, key);
  // Parse both the de-obfuscated and the raw body.
  const uint8_t* bodies[] = {body.data(), data + TAC_HEADER_SIZE};
  for (const uint8_t* b : bodies) {
    TAC_AUTHEN_REPLY a;
    if (tac_parse_authen_reply(b, length, &a) == 0 && a.message_length) {
      volatile uint8_t sink = a.message[a.message_length - 1];
      (void)sink;
    }
    static TAC_AUTHOR_REPLY r;
    if (tac_parse_author_reply(b, length, &r) == 0) {
      char groups[512];
      tac_reply_groups(r, "ostrelgroup", groups, sizeof groups);
      if (strlen(groups) >= sizeof groups) __builtin_trap();
      char tiny[2];
      tac_reply_groups(r, "ostrelgroup", tiny, sizeof tiny);
    }
  }
  return 0;
}
