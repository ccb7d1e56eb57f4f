// Fuzzes the watchdog's reader of machine.cf: the value of ServiceName, a
// single word, whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "remote/scavel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  std::string value;
  bool found = ostrel::scavel_machine_service(f, &value);
  fclose(f);
  if (found && (value.empty() || value.size() > 255 || value.find_first_of(" \t\n") != std::string::npos))
    __builtin_trap();
  return 0;
}
