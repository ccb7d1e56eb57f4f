// The UNIX programs' descriptor, path and process calls on the host: the
// platform's.
#include <errno.h>
#include <unistd.h>

#include "lib/daemon/handover.h"
#include "lib/daemon/sysio.h"
#include "platform/base/descriptors.h"
#include "platform/base/paths.h"
#include "platform/process/procinfo.h"

namespace ostrel {

int sys_accept(int listener, sockaddr* peer, socklen_t* length) { return accept_cloexec(listener, peer, length); }

int sys_pipe(int fds[2], bool nonblocking) { return pipe_cloexec(fds, nonblocking); }

ssize_t sys_pread(int fd, void* buffer, size_t count, off_t offset) { return pread(fd, buffer, count, offset); }

ssize_t sys_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return pwrite(fd, buffer, count, offset);
}

bool sys_peer_owner(int socket, LOOPBACK_PEER* out) { return loopback_peer_owner(socket, out); }

std::string sys_path(const std::string& system_path) { return map_path(system_path); }

}  // namespace ostrel

extern "C" int ZanDupProcessFd(int source_pid, int fd, int target_pid) {
  if (target_pid != getpid()) {
    errno = EINVAL;
    return -1;
  }
  if (fd < 0 || fd > ostrel::ZAN_MAX_FD) {
    errno = EBADF;
    return -1;
  }
  if (source_pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return ostrel::process_copy_descriptor(static_cast<pid_t>(source_pid), fd);
}
