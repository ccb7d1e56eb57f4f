// Drop folders over openat and unlinkat: every entry is reached by name
// inside a descriptor of the folder that holds it, never through a path.
#include "platform/files/dropfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/filesec.h"
#include "platform/base/paths.h"
#include "platform/security/security.h"
#include "platform/files/volume.h"

namespace ostrel {
namespace {

constexpr mode_t kDropMode = 01733;

// Puts an entry allowing grantee DELETE alone first in the stored access
// list of fd, unless the list already lets grantee delete. *before gets the
// list as it was and *changed whether it was replaced.
bool take_over(int fd, const std::vector<BYTE>& grantee, FileSecurity* before, bool* changed) {
  *changed = false;
  int stored = file_security_of_fd(fd, before);
  if (stored < 0) return false;
  // Without a stored list the host's own rights decide, and the sweeper
  // removes by name in a folder it may write.
  if (stored == 0 || !before->dacl_present || before->dacl_null || grantee.empty()) return true;
  // The sweeper is the grantee: what its own identity is granted counts.
  AccessIdentity who;
  if (!caller_access_identity(&who)) who.sids.assign(1, grantee);
  std::vector<BYTE> layout(file_security_layout(*before, DACL_SECURITY_INFORMATION, nullptr, 0));
  if (layout.empty() ||
      file_security_layout(*before, DACL_SECURITY_INFORMATION, layout.data(), static_cast<DWORD>(layout.size())) == 0)
    return false;
  if (file_rights_granted(layout.data(), who) & DELETE) return true;
  if (before->dacl.size() < sizeof(ACL)) {
    SetLastError(ERROR_INVALID_ACL);
    return false;
  }
  // The new entry, then the old entries as they are.
  DWORD entry_size = static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + grantee.size());
  std::vector<BYTE> head(sizeof(ACL) + entry_size);
  ACL* acl = reinterpret_cast<ACL*>(head.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(head.size()), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, DELETE, const_cast<BYTE*>(grantee.data())))
    return false;
  const ACL* old = reinterpret_cast<const ACL*>(before->dacl.data());
  FileSecurity after = *before;
  after.dacl = head;
  after.dacl.insert(after.dacl.end(), before->dacl.begin() + sizeof(ACL), before->dacl.end());
  ACL* merged = reinterpret_cast<ACL*>(after.dacl.data());
  merged->AclSize = static_cast<WORD>(after.dacl.size());
  merged->AceCount = static_cast<WORD>(old->AceCount + 1);
  if (after.dacl.size() > 0xFFFF) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return false;
  }
  if (!file_security_store(fd, after)) return false;
  *changed = true;
  return true;
}

void give_back(int fd, const FileSecurity& before, bool changed) {
  if (changed) file_security_store(fd, before);
}

// The names in the folder open on DIR; false when it cannot be listed.
bool list_names(int dir, std::vector<std::string>* names) {
  int listing = fcntl(dir, F_DUPFD, 0);  // dup, by a call the runtime binds already
  if (listing < 0) return false;
  DIR* d = fdopendir(listing);
  if (!d) {
    close(listing);
    return false;
  }
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  closedir(d);
  return true;
}

// One directory on the way down from the swept folder. Its names are read
// when it is entered, because the directory changes while they go.
struct Level {
  int fd = -1;  // -1 once closed to keep the walk's descriptors bounded
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // in the directory above; empty for the folder
  std::vector<std::string> names;
  size_t next = 0;
  // A directory inside stayed: this one cannot be empty, and that
  // directory has had its report already.
  bool inner_stayed = false;
};

// Descriptors of this many levels below the folder stay open; deeper ones
// are closed on the way down and the directory above is reached again by
// "..", and used only when it is still the directory that was left.
constexpr size_t kHeldLevels = 64;

// The Win32 path of NAME in the deepest level (the level's own path when
// NAME is null), built only for a report.
std::string win32_path(const std::string& folder, const std::vector<Level>& levels, const char* name) {
  std::string p = folder;
  auto add = [&p](const std::string& part) {
    if (p.empty() || p.back() != '\\') p += '\\';
    p += part;
  };
  for (size_t i = 1; i < levels.size(); ++i) add(levels[i].name);
  if (name) add(name);
  return p;
}

// A file, a link or any other entry that is not a directory.
void sweep_file(int dir, const char* name, const struct stat& st, const std::vector<BYTE>& grantee,
                const std::function<std::string()>& path, const DropSweepReport& report) {
  if (!S_ISREG(st.st_mode)) {
    // A link, a pipe, a socket or a device: the name goes, what it names
    // is not touched.
    if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
      report(DropSweepFailure::kDeleteFile, path(), set_last_error_from_errno(errno));
    return;
  }
  int file = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) {
    if (errno != ENOENT) report(DropSweepFailure::kDeleteFile, path(), set_last_error_from_errno(errno));
    return;
  }
  struct stat opened;
  if (fstat(file, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(file);
    return;
  }
  // A file another open still holds waits for the next sweep.
  if (!file_claim_for_delete(file)) {
    close(file);
    return;
  }
  FileSecurity before;
  bool changed = false;
  if (!take_over(file, grantee, &before, &changed)) report(DropSweepFailure::kTakeOver, path(), GetLastError());
  // The name must still be the file that was claimed.
  struct stat now;
  if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
      now.st_ino == opened.st_ino) {
    if (unlinkat(dir, name, 0) != 0) {
      int err = errno;
      give_back(file, before, changed);
      if (err != ENOENT) report(DropSweepFailure::kDeleteFile, path(), set_last_error_from_errno(err));
    }
  } else {
    give_back(file, before, changed);
  }
  close(file);
}

// Empties the folder open on FOLDER_FD depth first, with the levels on an
// explicit stack: a tree any user may shape can be deeper than a thread's
// stack or its descriptor limit. A directory is removed once its names are
// done; one that cannot be, or that cannot be entered, is reported and the
// walk goes on with the next name.
void sweep(int folder_fd, const std::string& folder, const std::vector<BYTE>& grantee,
           const DropSweepReport& report) {
  std::vector<Level> levels(1);
  struct stat top;
  if (fstat(folder_fd, &top) != 0) return;
  levels[0].fd = folder_fd;
  levels[0].dev = top.st_dev;
  levels[0].ino = top.st_ino;
  if (!list_names(folder_fd, &levels[0].names)) return;
  while (!levels.empty()) {
    Level& here = levels.back();
    if (here.next < here.names.size()) {
      const std::string& name = here.names[here.next++];
      auto path = [&] { return win32_path(folder, levels, name.c_str()); };
      struct stat st;
      if (fstatat(here.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        sweep_file(here.fd, name.c_str(), st, grantee, path, report);
        continue;
      }
      int sub = openat(here.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT) {
          report(DropSweepFailure::kRemoveDirectory, path(), set_last_error_from_errno(errno));
          here.inner_stayed = true;
        }
        continue;
      }
      struct stat opened;
      if (fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        close(sub);
        continue;
      }
      Level down;
      down.fd = sub;
      down.dev = opened.st_dev;
      down.ino = opened.st_ino;
      down.name = name;
      // A directory that cannot be listed is still tried for removal.
      list_names(sub, &down.names);
      if (levels.size() > kHeldLevels) {
        close(here.fd);
        here.fd = -1;
      }
      levels.push_back(std::move(down));
      continue;
    }
    // Every name of this level is done.
    if (levels.size() == 1) break;
    Level done = std::move(levels.back());
    levels.pop_back();
    Level& above = levels.back();
    auto path = [&] { return win32_path(folder, levels, done.name.c_str()); };
    if (above.fd < 0) {
      int up = openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (up >= 0 && (fstat(up, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino)) {
        close(up);
        up = -1;
      }
      if (up < 0) {
        // The directory was moved away while it was swept: what lies above
        // it now is not the folder's, and the walk goes on from the nearest
        // level still held.
        report(DropSweepFailure::kRemoveDirectory, path(), ERROR_PATH_NOT_FOUND);
        close(done.fd);
        while (levels.back().fd < 0) levels.pop_back();
        levels.back().inner_stayed = true;
        continue;
      }
      above.fd = up;
    }
    FileSecurity before;
    bool changed = false;
    if (!take_over(done.fd, grantee, &before, &changed)) report(DropSweepFailure::kTakeOver, path(), GetLastError());
    if (unlinkat(above.fd, done.name.c_str(), AT_REMOVEDIR) != 0) {
      int err = errno;
      give_back(done.fd, before, changed);
      bool not_empty = err == ENOTEMPTY || err == EEXIST;
      if (err != ENOENT) above.inner_stayed = true;
      if (err != ENOENT && !(not_empty && done.inner_stayed))
        report(DropSweepFailure::kRemoveDirectory, path(),
               not_empty ? ERROR_DIR_NOT_EMPTY : set_last_error_from_errno(err));
    }
    close(done.fd);
  }
  // The folder's own descriptor belongs to the caller.
  for (size_t i = 1; i < levels.size(); ++i)
    if (levels[i].fd >= 0) close(levels[i].fd);
}

}  // namespace

BOOL drop_folder_ensure(const char* path, BOOL* created) {
  if (created) *created = FALSE;
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string p = map_path(path);
  bool made = mkdir(p.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : set_last_error_from_errno(errno));
    return FALSE;
  }
  struct stat st, holder;
  std::string::size_type slash = p.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  bool trusted = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && stat(parent.c_str(), &holder) == 0 &&
                 (st.st_uid == 0 || st.st_uid == holder.st_uid);
  if (trusted && (st.st_mode & 07777) != kDropMode) {
    // Only its owner (or root) can set the mode; a folder of any other
    // mode is not used.
    trusted = (geteuid() == 0 || geteuid() == st.st_uid) && fchmod(fd, kDropMode) == 0;
  }
  if (trusted && made) file_keep_attributes_fd(fd, FILE_ATTRIBUTE_HIDDEN);
  close(fd);
  if (!trusted) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (created) *created = made ? TRUE : FALSE;
  return TRUE;
}

BOOL drop_folder_sweep(const char* path, const std::vector<BYTE>& grantee, const DropSweepReport& report) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string p = map_path(path);
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  sweep(fd, path, grantee, report);
  close(fd);
  return TRUE;
}

}  // namespace ostrel
