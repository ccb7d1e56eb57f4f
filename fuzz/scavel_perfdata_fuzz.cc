// Fuzzes the watchdog's walk of a performance-data answer: any bytes, any
// lengths in its records, and no read beyond the answer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "remote/scavel.h"

namespace {

void each(ostrel::DWORD, const char* name, void*) {
  if (strlen(name) >= 260) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // A copy of exactly the input's size, so a read past it is caught.
  std::vector<uint8_t> copy(data, data + size);
  ostrel::scavel_walk_processes(copy.data(), copy.size(), 230, 784, each, nullptr);
  return 0;
}
