// Test support: a write into a file of the drive root by another local
// user, from a process of its own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/paths.h"

namespace ostrel::testing {

// Appends text to a file of the system (or replaces what it holds, making
// the file when there is none) from a child running as uid (and gid) alone,
// as another local user would; true when the write went in. The folders
// from the drive root down are opened for passing through (their other
// bits are kept). Needs root.
inline bool append_as_user(uid_t uid, const std::string& system_path, const std::string& text,
                           bool replace = false) {
  std::string path = map_path(system_path);
  auto pass = [](const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) chmod(dir.c_str(), (st.st_mode & 07777) | 0011);
  };
  pass(drive_root());
  for (size_t at = drive_root().size(); (at = path.find('/', at + 1)) != std::string::npos;) pass(path.substr(0, at));
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    int fd = open(path.c_str(), O_WRONLY | (replace ? O_CREAT | O_TRUNC : O_APPEND), 0644);
    _exit(fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ostrel::testing
