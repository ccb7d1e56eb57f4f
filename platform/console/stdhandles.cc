// The standard handles: handles of the process's descriptors 0, 1 and 2.
#include <fcntl.h>
#include <errno.h>
#include <unistd.h>

#include <mutex>

#include "platform/console/console.h"
#include "platform/base/error.h"
#include "platform/sync/handles.h"

namespace ostrel {
namespace {

// Descriptors 0..2 that the process started without. They are held open on
// the null device from the start, so the first files the process opens do
// not take their numbers and pass for standard handles; the standard
// handles of them stay closed.
bool g_closed_at_start[3] = {false, false, false};

__attribute__((constructor(101))) void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDWR);
    if (held == fd) g_closed_at_start[fd] = true;
    else if (held >= 0) close(held);
  }
}

}  // namespace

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
  if (g_closed_at_start[fd] || fcntl(fd, F_GETFD) < 0) {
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
