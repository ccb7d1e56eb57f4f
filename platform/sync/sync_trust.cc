// Where a drive root's object table and section files live, and the checks
// that decide whether a file found there is used.
//
// The table and the sections' backing files are shared state that other
// processes can reach, so nothing found by name is trusted until the open
// descriptor says who made it. They live in a folder that only the drive
// root's owner (and root) can create files in: /run/ostrel for a drive root
// owned by root, the folder .ostrel-objects inside the drive root for one
// owned by an ordinary user. The folder, the table and every section file
// are used only when fstat of the open descriptor shows them owned by root
// or by the drive root's owner and writable by nobody else; they are opened
// without following links, and files inside the folder only by a plain name
// on the folder's descriptor, never by a path read from the shared table.
// What fails the check is refused with a line on standard error and
// ERROR_ACCESS_DENIED: the caller fails closed.
//
// A process of another user (neither root nor the drive root's owner) may
// enter neither folder. Its own objects live in a folder of its user,
// /dev/shm/ostrel-user-UID (made 0700, checked like the others), where
// only that user's processes meet them; the objects that the owner's side
// shares with it come through the broker (sync_broker.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/sync/sync_table.h"

namespace ostrel::sync_table {

namespace {

constexpr const char* kRootFolder = "/run/ostrel";
constexpr const char* kUserFolder = "/.ostrel-objects";
constexpr const char* kGuestFolderPrefix = "/dev/shm/ostrel-user-";

std::mutex& folders_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<const Header*, Folder>& folders() {
  static auto* m = new std::map<const Header*, Folder>;
  return *m;
}

// Owner of the drive root; root when it cannot be read (a root that does
// not exist yet belongs to nobody else).
uid_t drive_owner(const std::string& root) {
  struct stat st;
  if (stat(root.empty() ? "/" : root.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

bool owned_right(const struct stat& st, uid_t owner) {
  return (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void trust_refusal(const std::string& path, const char* what, const char* why) {
  fprintf(stderr, "ostrel: refusing %s %s: %s\n", what, path.c_str(), why);
  SetLastError(ERROR_ACCESS_DENIED);
}

bool running_as_guest() {
  uid_t me = geteuid();
  if (me == 0 || me == drive_owner(drive_root())) return false;
  // A process that dropped to the user keeps the owner's table it mapped
  // before: it reaches the table itself. Only a process whose table is its
  // own user's is a guest.
  Segment* seg = segment_for_root(drive_root());
  if (!seg) return true;
  gate_leave(seg->h);
  bool guest = seg->folder.fd >= 0 && seg->folder.owner == me;
  segment_release(seg);
  return guest;
}

bool folder_open(const std::string& root, bool create, Folder* out) {
  uid_t owner = drive_owner(root);
  uid_t me = geteuid();
  std::string path = owner == 0 ? std::string(kRootFolder) : (root.empty() ? std::string() : root) + kUserFolder;
  if (me != 0 && me != owner) {
    owner = me;
    path = kGuestFolderPrefix + std::to_string(me);
  }
  bool made = false;
  if (create) {
    if (mkdir(path.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      set_last_error_from_errno(errno);
      return false;
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      trust_refusal(path, "object folder", "not a directory (a link or another file stands there)");
      return false;
    }
    set_last_error_from_errno(err);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    set_last_error_from_errno(errno);
    close(fd);
    return false;
  }
  // Root makes the folder of a user's drive root for that user, whose
  // processes must be able to enter it.
  if (made && st.st_uid != owner && geteuid() == 0) {
    if (fchown(fd, owner, static_cast<gid_t>(-1)) != 0 || fstat(fd, &st) != 0) {
      set_last_error_from_errno(errno);
      close(fd);
      return false;
    }
  }
  bool owner_ok = owner == 0 ? st.st_uid == 0 : owned_right(st, owner);
  if (!S_ISDIR(st.st_mode) || !owner_ok || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char why[160];
    snprintf(why, sizeof why, "owned by uid %u with mode %03o (must be root's or uid %u's, writable by no one else)",
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(owner));
    close(fd);
    trust_refusal(path, "object folder", why);
    return false;
  }
  out->fd = fd;
  out->owner = owner;
  out->path = path;
  return true;
}

void folder_close(Folder* folder) {
  if (folder->fd >= 0) close(folder->fd);
  folder->fd = -1;
}

namespace {

// The checks of one status of a file found in the folder.
bool status_trusted(const struct stat& st, const Folder& folder, const std::string& name, const char* what) {
  const char* why = nullptr;
  char text[160];
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (!owned_right(st, folder.owner)) {
    snprintf(text, sizeof text, "owned by uid %u with mode %03o (must be root's or uid %u's, writable by no one else)",
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(folder.owner));
    why = text;
  } else if (st.st_nlink > 1) {
    why = "has more than one name";
  } else if (st.st_nlink == 0) {
    why = "has no name (it was removed)";
  }
  if (why) {
    trust_refusal(folder.path + "/" + name, what, why);
    return false;
  }
  return true;
}

}  // namespace

bool file_trusted(int fd, const Folder& folder, const std::string& name, const char* what, struct stat* st_out) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  if (!status_trusted(st, folder, name, what)) return false;
  if (st_out) *st_out = st;
  return true;
}

bool entry_name_ok(const char* name, const char* prefix) {
  size_t n = strlen(prefix);
  return strncmp(name, prefix, n) == 0 && name[n] != '\0' && strchr(name, '/') == nullptr &&
         strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int folder_open_file(const Folder& folder, const std::string& name, int flags, const char* what, struct stat* st) {
  int fd = openat(folder.fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) trust_refusal(folder.path + "/" + name, what, "is a symbolic link");
    else set_last_error_from_errno(err);
    errno = err;
    return -1;
  }
  // One status for every check: the last holder may remove the name at
  // any moment, and a file removed between the open and now is as if not
  // there, so that the caller makes a new one.
  struct stat now;
  if (fstat(fd, &now) != 0) {
    int err = errno;
    close(fd);
    set_last_error_from_errno(err);
    errno = err;
    return -1;
  }
  if (now.st_nlink == 0) {
    close(fd);
    set_last_error_from_errno(ENOENT);
    errno = ENOENT;
    return -1;
  }
  if (!status_trusted(now, folder, name, what)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  if (st) *st = now;
  return fd;
}

void folder_register(const Header* h, const Folder& folder) {
  std::lock_guard<std::mutex> g(folders_lock());
  folders()[h] = folder;
}

void folder_forget(const Header* h) {
  std::lock_guard<std::mutex> g(folders_lock());
  folders().erase(h);
}

void unlink_section_file(const Header* h, const char* name) {
  if (!entry_name_ok(name, kSectionPrefix)) return;
  // The folder is used in place, not copied with its path: this runs under
  // the table lock, where nothing is allocated.
  std::lock_guard<std::mutex> g(folders_lock());
  auto it = folders().find(h);
  if (it != folders().end()) unlinkat(it->second.fd, name, 0);
}

}  // namespace ostrel::sync_table
