// The checked copy goes through the kernel's copy between address spaces,
// aimed at this process itself: a bad range fails with EFAULT.
#include "platform/process/memcheck.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/procstat.h"

namespace ostrel {

BOOL CopyMemoryChecked(void* destination, const void* source, size_t n) {
  if (n == 0) return TRUE;
  struct iovec local = {const_cast<void*>(source), n};
  struct iovec remote = {destination, n};
  ssize_t done = process_vm_writev(process_own_pid(), &local, 1, &remote, 1, 0);
  if (done == static_cast<ssize_t>(n)) return TRUE;
  if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
    // Without the call (a restricted sandbox) the copy is a plain one.
    memcpy(destination, source, n);
    return TRUE;
  }
  SetLastError(ERROR_NOACCESS);
  return FALSE;
}

}  // namespace ostrel
