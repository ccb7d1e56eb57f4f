// Fuzzes the cryptocards line parser and the key-text reading: a parsed
// line's fields stay within the line, and a key text either names 8 key
// bytes or is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/auth/cryptocard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  CC_LINE line;
  int r = cryptocard_parse_line(text, size, &line);
  if (r != 0 && r != 1) __builtin_trap();
  if (r == 0) {
    if (strlen(line.user) == 0 || strlen(line.user) > CC_LINE_MAX) __builtin_trap();
    unsigned char key[8];
    if (line.usable) cryptocard_decipher("fuzz secret", line.user, line.text, key);
  }
  if (size >= 24) {
    unsigned char key[8];
    cryptocard_key_text(data, key);
  }
  return 0;
}
