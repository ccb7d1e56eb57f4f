// The UNIX programs' descriptor, path and process calls on the host: the
// platform's.
#include <errno.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

int sys_flock(int fd, int operation) { return flock(fd, operation); }

bool sys_peer_owner(int socket, LOOPBACK_PEER* out) { return loopback_peer_owner(socket, out); }

std::string sys_path(const std::string& system_path) { return map_path(system_path); }

std::string sys_path_of(const std::string& host_path) { return host_path; }

bool sys_path_confined(const std::string& system_path, std::string* out) {
  return map_path_confined(system_path, out);
}

pid_t sys_spawn(const char* path, char* const argv[]) {
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

std::string sys_times_text(const struct stat& st) {
  char text[64];
  snprintf(text, sizeof text, "%lld.%09ld %lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
           static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return text;
}

bool sys_user_id(const char* name, unsigned* uid) {
  char buf[4096];
  struct passwd pw, *found = nullptr;
  if (getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
  *uid = static_cast<unsigned>(found->pw_uid);
  return true;
}

bool sys_user_name(unsigned uid, std::string* name) {
  char buf[4096];
  struct passwd pw, *found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
  *name = found->pw_name;
  return true;
}

FILE_CHANGE_WATCH* sys_change_watch_open(const char* const* system_paths, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(sys_path(system_paths[i]));
  return file_change_watch_open(paths);
}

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
