// Fuzzes the gwpasswd line parser and the in-place rewrite of a line: a
// parsed line formats and fits back into its old length without overrunning.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/auth/gwpasswd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size >= GWPASS_LINE) size = GWPASS_LINE - 1;
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  line = line.c_str();  // a line ends at its first NUL as the reader sees it
  GWPASS_ENTRY e;
  if (gwpass_parse_line(line.c_str(), &e) != 0) return 0;
  char text[1024];
  size_t n = gwpass_format_entry(e, text, sizeof text);
  if (n < sizeof text && strlen(text) != n) __builtin_trap();
  char out[GWPASS_LINE + 2];
  size_t old_length = line.size() + 1;
  if (gwpass_fit_line(text, old_length, true, out, sizeof out) == 0) {
    if (strlen(out) != old_length || out[old_length - 1] != '\n') __builtin_trap();
    GWPASS_ENTRY again;
    std::string back(out, old_length - 1);
    if (gwpass_parse_line(back.c_str(), &again) != 0) __builtin_trap();
    if (strcmp(again.user, e.user) != 0 || strcmp(again.password, e.password) != 0) __builtin_trap();
  }
  return 0;
}
