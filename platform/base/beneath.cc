// Opening a path under the drive root without following links (openat2
// with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS on the root's descriptor).
#include "platform/base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/paths.h"

namespace ostrel {

namespace {

// The part of linux_path below the drive root ("" for the root itself);
// false for a path outside it.
bool below_root(const std::string& linux_path, std::string* rest) {
  const std::string& root = drive_root();
  if (linux_path.compare(0, root.size(), root) != 0) return false;
  if (linux_path.size() > root.size() && linux_path[root.size()] != '/') return false;
  if (root.empty() && (linux_path.empty() || linux_path[0] != '/')) return false;
  size_t from = root.size();
  while (from < linux_path.size() && linux_path[from] == '/') ++from;
  *rest = linux_path.substr(from);
  return true;
}

int open_at_root(const std::string& rest, int flags, mode_t mode) {
  const std::string& root = drive_root();
  int dir = open(root.empty() ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct open_how how = {};
  how.flags = static_cast<unsigned>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, dir, rest.empty() ? "." : rest.c_str(), &how, sizeof how));
  int saved = errno;
  close(dir);
  errno = saved;
  return fd;
}

}  // namespace

int open_beneath_root(const std::string& linux_path, int flags, mode_t mode) {
  std::string rest;
  if (!below_root(linux_path, &rest)) {
    errno = EXDEV;
    return -1;
  }
  return open_at_root(rest, flags, mode);
}

int open_parent_beneath_root(const std::string& linux_path, std::string* leaf) {
  std::string rest;
  if (!below_root(linux_path, &rest)) {
    errno = EXDEV;
    return -1;
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) {
    errno = EINVAL;
    return -1;
  }
  size_t slash = rest.find_last_of('/');
  *leaf = slash == std::string::npos ? rest : rest.substr(slash + 1);
  if (*leaf == "." || *leaf == "..") {
    errno = EINVAL;
    return -1;
  }
  return open_at_root(slash == std::string::npos ? "" : rest.substr(0, slash), O_PATH | O_DIRECTORY, 0);
}

}  // namespace ostrel
