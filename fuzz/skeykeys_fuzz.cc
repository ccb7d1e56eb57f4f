// Fuzzes the skeykeys line parser with the in-place rewrite of what it
// parsed, and the decoders of a typed one-time password (six words, with
// and without the alternate dictionary, hexadecimal, words without blanks).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/auth/skey_otp.h"
#include "lib/auth/skeykeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  SKEY_LINE line;
  if (skeykeys_parse_line(text, size, &line) == 0) {
    if (line.keep > size) __builtin_trap();
    char out[8192];
    if (skeykeys_format_line(line, line.count > 9999 ? 9999 : line.count, line.seed, line.key, 0, out, sizeof out) &&
        strlen(out) != line.keep)
      __builtin_trap();
  }
  std::string answer(text, size);
  answer = answer.c_str();  // answers reach the decoders as terminated texts
  uint64_t v;
  SkeyAlgorithm md5 = SkeyAlgorithm::otp_md5;
  skey_decode_words(answer.c_str(), nullptr, &v);
  if (answer.size() < 256) skey_decode_words(answer.c_str(), &md5, &v);
  skey_decode_hex(answer.c_str(), &v);
  uint64_t found[8];
  if (skey_decode_joined(answer.c_str(), found, 8) > 8) __builtin_trap();
  return 0;
}
