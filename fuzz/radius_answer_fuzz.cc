// Fuzzes the RADIUS answer parser and the authenticator check: the input is
// one datagram as the client would read it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/auth/radius_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > RADIUS_MAX_PACKET) size = RADIUS_MAX_PACKET;  // reads are bounded so
  static RADIUS_ANSWER a;
  if (radius_parse_answer(data, size, &a) != 0) return 0;
  if (a.length < RADIUS_HEADER_SIZE || a.length > size) __builtin_trap();
  if (strlen(a.message) >= sizeof a.message || strlen(a.filter_ids) >= sizeof a.filter_ids ||
      strlen(a.classes) >= sizeof a.classes || a.state_length > sizeof a.state)
    __builtin_trap();
  static const uint8_t request_authenticator[16] = {1, 2, 3};
  radius_answer_authentic(data, a.length, request_authenticator, "fuzz-secret");
  return 0;
}
