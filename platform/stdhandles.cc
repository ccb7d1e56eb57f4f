// The standard handles: handles of the process's descriptors 0, 1 and 2.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/handles.h"

namespace ostrel {

HANDLE GetStdHandle(DWORD which) {
  int fd;
  if (which == STD_INPUT_HANDLE) {
    fd = 0;
  } else if (which == STD_OUTPUT_HANDLE) {
    fd = 1;
  } else if (which == STD_ERROR_HANDLE) {
    fd = 2;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (platform_should_fail("GetStdHandle")) return INVALID_HANDLE_VALUE;
  static std::mutex lock;
  static HANDLE handles[3] = {nullptr, nullptr, nullptr};
  std::lock_guard<std::mutex> g(lock);
  if (fcntl(fd, F_GETFD) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  HandleInfo info;
  if (handles[fd] && handle_lookup(handles[fd], &info) && info.fd == fd) return handles[fd];
  HANDLE h = handle_register_fd(fd, HandleKind::kFile, nullptr, nullptr);
  if (!h) return INVALID_HANDLE_VALUE;
  handles[fd] = h;
  return h;
}

}  // namespace ostrel
