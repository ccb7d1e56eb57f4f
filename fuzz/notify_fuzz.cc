// notify.cf: the input is read as a schedule (comments, continuations,
// fields) and each line is split into its fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "logging/heraldd/notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  FILE* file = fmemopen(text.data(), text.size(), "r");
  if (file == nullptr) return 0;
  std::string line;
  size_t lines = 0;
  while (notify_read_line(file, &line)) {
    if (line.size() > 32768 || ++lines > size + 1) __builtin_trap();
    NOTIFY_LINE parsed;
    if (notify_parse_line(line.c_str(), &parsed)) {
      if ((parsed.priorities & ~0xFF) != 0) __builtin_trap();
      for (char c : parsed.transport)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
  }
  fclose(file);
  return 0;
}
