// Test support: a write into a file of the drive root by another local
// user, from a process of its own, and the ways a file may stand towards
// that user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

// The words a reader logs for a file it refuses: "(mode 0646, owner 0)".
inline std::string mode_and_owner(mode_t mode, uid_t owner) {
  char text[64];
  snprintf(text, sizeof text, "(mode 0%03o, owner %u)", static_cast<unsigned>(mode & 07777),
           static_cast<unsigned>(owner));
  return text;
}

// One way a file (or folder) of the owner's stands towards another local
// user: its mode, owner and group, and the drive root's owner meanwhile.
// refusal is what the reader logs about it ("(mode 0646, owner 0)"), empty
// when the file is taken (and the other user cannot write it).
struct OwnerCase {
  std::string id;
  mode_t mode;
  uid_t owner;
  gid_t group;
  std::string refusal;
  uid_t root_owner = 0;

  bool taken() const { return refusal.empty(); }
  // The line the reader of the file named file logs when it refuses it.
  std::string refusal_line(const std::string& file) const {
    return "401 Internal error: " + file + " is writable by group or others or owned by another user " + refusal;
  }
  // Gives the file at host_path this case's owner, group and mode.
  bool set_on(const std::string& host_path) const {
    return chown(host_path.c_str(), owner, group) == 0 && chmod(host_path.c_str(), mode) == 0;
  }
};

// The cases of a file that root keeps with own_mode, which no one else may
// write: as it is (taken); writable by others; writable by its group, which
// is other's; and other's own. Each that other can write is refused. The
// cases a test adds follow.
inline std::vector<OwnerCase> owner_cases(mode_t own_mode, uid_t other, std::vector<OwnerCase> extra = {}) {
  const mode_t world = own_mode | 0046, group = own_mode | 0020, theirs = own_mode | 0044;
  std::vector<OwnerCase> cases = {
      {"private", own_mode, 0, 0, ""},
      {"world-writable", world, 0, 0, mode_and_owner(world, 0)},
      {"group-writable", group, 0, other, mode_and_owner(group, 0)},
      {"another user's", theirs, other, 0, mode_and_owner(theirs, other)},
  };
  cases.insert(cases.end(), extra.begin(), extra.end());
  return cases;
}

}  // namespace ostrel::testing
