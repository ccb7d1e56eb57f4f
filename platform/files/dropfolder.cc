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

std::string win32_child(const std::string& parent, const char* name) {
  std::string p = parent;
  if (p.empty() || p.back() != '\\') p += '\\';
  return p + name;
}

void sweep(int dir, const std::string& win32, const std::vector<BYTE>& grantee, const DropSweepReport& report);

// One entry of a folder being swept.
void sweep_entry(int dir, const char* name, const std::string& win32, const std::vector<BYTE>& grantee,
                 const DropSweepReport& report) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno != ENOENT) report(DropSweepFailure::kRemoveDirectory, win32, set_last_error_from_errno(errno));
      return;
    }
    struct stat opened;
    if (fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      close(sub);
      return;
    }
    sweep(sub, win32, grantee, report);
    FileSecurity before;
    bool changed = false;
    if (!take_over(sub, grantee, &before, &changed)) report(DropSweepFailure::kTakeOver, win32, GetLastError());
    if (unlinkat(dir, name, AT_REMOVEDIR) != 0) {
      int err = errno;
      give_back(sub, before, changed);
      if (err != ENOENT)
        report(DropSweepFailure::kRemoveDirectory, win32,
               err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : set_last_error_from_errno(err));
    }
    close(sub);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // A link, a pipe, a socket or a device: the name goes, what it names
    // is not touched.
    if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
      report(DropSweepFailure::kDeleteFile, win32, set_last_error_from_errno(errno));
    return;
  }
  int file = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) {
    if (errno != ENOENT) report(DropSweepFailure::kDeleteFile, win32, set_last_error_from_errno(errno));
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
  if (!take_over(file, grantee, &before, &changed)) report(DropSweepFailure::kTakeOver, win32, GetLastError());
  // The name must still be the file that was claimed.
  struct stat now;
  if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
      now.st_ino == opened.st_ino) {
    if (unlinkat(dir, name, 0) != 0) {
      int err = errno;
      give_back(file, before, changed);
      if (err != ENOENT) report(DropSweepFailure::kDeleteFile, win32, set_last_error_from_errno(err));
    }
  } else {
    give_back(file, before, changed);
  }
  close(file);
}

void sweep(int dir, const std::string& win32, const std::vector<BYTE>& grantee, const DropSweepReport& report) {
  int listing = dup(dir);
  if (listing < 0) return;
  DIR* d = fdopendir(listing);
  if (!d) {
    close(listing);
    return;
  }
  // The names first: the folder changes while its entries go.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) sweep_entry(dir, name.c_str(), win32_child(win32, name.c_str()), grantee, report);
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
