// The UNIX programs' descriptor, path and process calls over the emulation
// runtime: descriptors and paths are the runtime's, and ZanDupProcessFd is
// the runtime's own.
#include <fcntl.h>
#include <unistd.h>
#include <zan.h>

#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

bool close_on_exec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

}  // namespace

// The runtime has no accept that sets close-on-exec itself; its programs
// start others by fork and exec on the one thread that accepts.
int sys_accept(int listener, sockaddr* peer, socklen_t* length) {
  int fd = accept(listener, peer, length);
  if (fd >= 0 && !close_on_exec(fd)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int sys_pipe(int fds[2], bool nonblocking) {
  if (pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    int flags = fcntl(fds[i], F_GETFL);
    if (!close_on_exec(fds[i]) || flags < 0 || (nonblocking && fcntl(fds[i], F_SETFL, flags | O_NONBLOCK) != 0)) {
      int e = errno;
      close(fds[0]);
      close(fds[1]);
      errno = e;
      return -1;
    }
  }
  return 0;
}

// The runtime has no pread or pwrite: the offset is moved there and back.
// The emulation programs do their file work on one thread, so nothing else
// moves it in between.
template <typename Transfer>
ssize_t at_offset(int fd, off_t offset, Transfer transfer) {
  off_t before = lseek(fd, 0, SEEK_CUR);
  if (before < 0 || lseek(fd, offset, SEEK_SET) < 0) return -1;
  ssize_t n = transfer();
  int e = errno;
  lseek(fd, before, SEEK_SET);
  errno = e;
  return n;
}

ssize_t sys_pread(int fd, void* buffer, size_t count, off_t offset) {
  return at_offset(fd, offset, [&] { return read(fd, buffer, count); });
}

ssize_t sys_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return at_offset(fd, offset, [&] { return write(fd, buffer, count); });
}

// The peer's owner is the host's to tell: asked on the host socket behind
// the runtime's descriptor.
bool sys_peer_owner(int socket, LOOPBACK_PEER* out) {
  intptr_t handle = _get_osfhandle(socket);
  int host = handle == -1 ? -1 : ZanHandleDescriptor(reinterpret_cast<void*>(handle));
  if (host < 0) {
    errno = EBADF;
    return false;
  }
  return loopback_peer_owner(host, out);
}

// The runtime resolves the system's paths on its current drive itself; a
// drive-letter or backslash form is brought to the system's UNIX form.
std::string sys_path(const std::string& system_path) { return unmap_path(map_path(system_path)); }

}  // namespace ostrel
