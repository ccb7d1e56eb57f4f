// The UNIX programs' descriptor, path and process calls over the emulation
// runtime: descriptors and paths are the runtime's, and ZanDupProcessFd is
// the runtime's own.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>
#include <zan.h>

#include <cerrno>
#include <cstdio>

#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

// The host's flock and its error number, which the runtime's headers keep
// from programs (given a runtime descriptor, flock would lock whatever host
// file has that number).
extern "C" int host_flock(int fd, int operation) __asm__("flock");
extern "C" int* host_errno_location() __asm__("__errno_location");

namespace ostrel {
namespace {

bool close_on_exec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// The host descriptor behind a runtime descriptor; -1 with EBADF.
int host_descriptor(int fd) {
  intptr_t handle = _get_osfhandle(fd);
  int host = handle == -1 ? -1 : ZanHandleDescriptor(reinterpret_cast<void*>(handle));
  if (host < 0) errno = EBADF;
  return host;
}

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

int sys_flock(int fd, int operation) {
  int host = host_descriptor(fd);
  if (host < 0) return -1;
  if (host_flock(host, operation) == 0) return 0;
  // The host's numbers (Linux): 11 held by another, 4 interrupted.
  int e = *host_errno_location();
  errno = e == 11 ? EWOULDBLOCK : e == 4 ? EINTR : e == 9 ? EBADF : ENOLCK;
  return -1;
}

// The peer's owner is the host's to tell: asked on the host socket behind
// the runtime's descriptor.
bool sys_peer_owner(int socket, LOOPBACK_PEER* out) {
  int host = host_descriptor(socket);
  return host >= 0 && loopback_peer_owner(host, out);
}

// The runtime resolves the system's paths on its current drive itself; a
// drive-letter or backslash form is brought to the system's UNIX form.
std::string sys_path(const std::string& system_path) { return unmap_path(map_path(system_path)); }

std::string sys_path_of(const std::string& host_path) { return unmap_path(host_path); }

// The check walks the host's directories under the drive root (the links
// are the host's); the path it confirmed is then given in the system's
// form.
bool sys_path_confined(const std::string& system_path, std::string* out) {
  std::string host;
  if (!map_path_confined(system_path, &host)) return false;
  *out = unmap_path(host);
  return true;
}

// The runtime starts programs by fork and exec; a child whose exec failed
// ends with status 127.
pid_t sys_spawn(const char* path, char* const argv[]) {
  pid_t pid = fork();
  if (pid == 0) {
    execv(path, argv);
    _exit(127);
  }
  return pid;
}

std::string sys_times_text(const struct stat& st) {
  char text[64];
  snprintf(text, sizeof text, "%lld.000000000 %lld.000000000", static_cast<long long>(st.st_mtime),
           static_cast<long long>(st.st_ctime));
  return text;
}

// The runtime's records are its own, one per call: the work is done on one
// thread, so the record is read before another call can replace it.
bool sys_user_id(const char* name, unsigned* uid) {
  passwd* p = getpwnam(name);
  if (p == nullptr) return false;
  *uid = static_cast<unsigned>(p->pw_uid);
  return true;
}

bool sys_user_name(unsigned uid, std::string* name) {
  passwd* p = getpwuid(static_cast<uid_t>(uid));
  if (p == nullptr) return false;
  *name = p->pw_name;
  return true;
}

FILE_CHANGE_WATCH* sys_change_watch_open(const char* const*, int) {
  errno = ENOSYS;
  return nullptr;
}

}  // namespace ostrel
