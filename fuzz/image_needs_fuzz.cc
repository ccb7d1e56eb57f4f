// The NEEDED lookup of a program image over any bytes: it reads only
// inside the buffer and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/process/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::image_needs_library(
      [data, size](uint64_t offset, void* buffer, size_t n) {
        if (offset > size || size - offset < n) return false;
        memcpy(buffer, data + offset, n);
        return true;
      },
      "libzanc.so");
  return 0;
}
