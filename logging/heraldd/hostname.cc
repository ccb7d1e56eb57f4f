#include "logging/heraldd/hostname.h"

#include "platform/base/system.h"

namespace ostrel {

void herald_host_name(char* buffer, size_t size) {
  DWORD n = static_cast<DWORD>(size);
  if (!GetComputerNameA(buffer, &n)) buffer[0] = '\0';
}

}  // namespace ostrel
