// Random bytes over getrandom(2).
#include "platform/base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/base/error.h"

namespace ostrel {

BOOL RtlGenRandom(void* buffer, DWORD length) {
  if (platform_should_fail("RtlGenRandom")) return FALSE;
  auto* at = static_cast<unsigned char*>(buffer);
  DWORD done = 0;
  while (done < length) {
    ssize_t n = getrandom(at + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_last_error_from_errno(errno);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  return TRUE;
}

}  // namespace ostrel
