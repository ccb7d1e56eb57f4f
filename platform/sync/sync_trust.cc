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
// enter neither folder. Its own objects live in a folder of its user (made
// 0700, checked like the others), where only that user's processes meet
// them; the objects that the owner's side shares with it come through the
// broker (sync_broker.h). That folder is "ostrel-objects" in the user's
// runtime directory /run/user/UID when the system made one for the user
// (a place no other user can take first). Else, in a process that has the
// broker's folder maker (the emulated programs, whose broker is the kernel
// service), it is /run/ostrel-users/UID: root's service makes that place
// (root's, 0755) and in it the user's folder (the user's, 0700) at the
// user's first call for it, so no other user can take either name first.
// Only where neither can be had (no broker, or a broker that does not run
// as root) is it /dev/shm/ostrel-user-UID, which any user could make
// first: one made by another user is refused with a line that says so.
// The choice depends on the uid, on what the system and root made, and on
// whether the program asks the broker, so the processes of one user that
// ask make the same one.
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
#include "platform/base/euid.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync_table.h"

namespace ostrel::sync_table {

namespace {

constexpr const char* kRootFolder = "/run/ostrel";
constexpr const char* kUserFolder = "/.ostrel-objects";
constexpr const char* kGuestFolderPrefix = "/dev/shm/ostrel-user-";
constexpr const char* kGuestFolders = "/run/ostrel-users";
constexpr const char* kRuntimeDirPrefix = "/run/user/";
constexpr const char* kRuntimeObjects = "/ostrel-objects";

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

bool runtime_dir_usable(const std::string& run, uid_t me) {
  struct stat st;
  // The system makes the runtime directory, in a folder only root writes;
  // one that is not the user's own and closed to others is not used.
  return lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether root's place for users' folders is there (1), is not (0), or
// stands there failing its check (-1, refused with a line): a directory of
// root's that nobody else may write in.
int guest_place_state() {
  struct stat st;
  if (lstat(kGuestFolders, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return 1;
  char why[160];
  snprintf(why, sizeof why, "%s owned by uid %u with mode %03o (must be a directory of root's, writable by no one else)",
           S_ISDIR(st.st_mode) ? "a directory" : "not a directory", static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777));
  trust_refusal(kGuestFolders, "place of users' object folders", why);
  return -1;
}

// The folder of a process of user ME that is not the drive root's owner;
// false (refused with a line) when root's place for it fails its check.
// *shared is set when it lies where any user may make names.
bool guest_folder(uid_t me, std::string* path, bool* shared) {
  std::string run = kRuntimeDirPrefix + std::to_string(me);
  *shared = false;
  if (runtime_dir_usable(run, me)) {
    *path = run + kRuntimeObjects;
    return true;
  }
  if (SyncBrokerFolderMaker maker = sync_broker_folder_maker()) {
    std::string own = std::string(kGuestFolders) + "/" + std::to_string(me);
    struct stat st;
    int place = guest_place_state();
    if (place < 0) return false;
    // The folder is checked like any other where it is opened; here only
    // whether it is there, and if not, root's service makes it.
    bool there = place > 0 && lstat(own.c_str(), &st) == 0;
    if (!there && maker() == ERROR_SUCCESS) {
      place = guest_place_state();
      if (place < 0) return false;
      there = place > 0 && lstat(own.c_str(), &st) == 0;
    }
    if (there) {
      *path = own;
      return true;
    }
  }
  *shared = true;
  *path = kGuestFolderPrefix + std::to_string(me);
  return true;
}

}  // namespace

void trust_refusal(const std::string& path, const char* what, const char* why) {
  fprintf(stderr, "ostrel: refusing %s %s: %s\n", what, path.c_str(), why);
  SetLastError(ERROR_ACCESS_DENIED);
}

bool running_as_guest() {
  uid_t me = platform_geteuid();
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
  uid_t me = platform_geteuid();
  std::string path = owner == 0 ? std::string(kRootFolder) : (root.empty() ? std::string() : root) + kUserFolder;
  bool shared = false;
  if (me != 0 && me != owner) {
    owner = me;
    if (!guest_folder(me, &path, &shared)) return false;
  }
  bool made = false;
  // The folder is there at nearly every call: it is opened first, and made
  // only when the open finds nothing there.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdir(path.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      set_last_error_from_errno(errno);
      return false;
    }
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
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
  if (made && st.st_uid != owner && platform_geteuid() == 0) {
    if (fchown(fd, owner, static_cast<gid_t>(-1)) != 0 || fstat(fd, &st) != 0) {
      set_last_error_from_errno(errno);
      close(fd);
      return false;
    }
  }
  bool owner_ok = owner == 0 ? st.st_uid == 0 : owned_right(st, owner);
  if (!S_ISDIR(st.st_mode) || !owner_ok || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char why[320];
    if (shared && st.st_uid != owner && st.st_uid != 0) {
      snprintf(why, sizeof why,
               "made by uid %u, not by uid %u: another user took the name first, and uid %u has neither a "
               "runtime directory %s%u nor a folder in %s from the kernel service to use instead",
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner), static_cast<unsigned>(owner),
               kRuntimeDirPrefix, static_cast<unsigned>(owner), kGuestFolders);
    } else {
      snprintf(why, sizeof why,
               "owned by uid %u with mode %03o (must be root's or uid %u's, writable by no one else)",
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
               static_cast<unsigned>(owner));
    }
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

// Root's side. Only root writes in the place, so nobody else can put a
// link or another file under either name, or move them: each step opens
// without following links and checks what it opened.
DWORD make_guest_folder(uid_t uid, gid_t gid) {
  auto fail = [](int err, int fd1, int fd2) {
    if (fd1 >= 0) close(fd1);
    if (fd2 >= 0) close(fd2);
    DWORD error = set_last_error_from_errno(err);
    return error == ERROR_SUCCESS ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : error;
  };
  if (mkdir(kGuestFolders, 0755) != 0 && errno != EEXIST) return fail(errno, -1, -1);
  int place = open(kGuestFolders, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (place < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      trust_refusal(kGuestFolders, "place of users' object folders", "not a directory (a link or another file)");
      return ERROR_ACCESS_DENIED;
    }
    return fail(err, -1, -1);
  }
  struct stat st;
  if (fstat(place, &st) != 0) return fail(errno, place, -1);
  if (st.st_uid != 0) {
    close(place);
    trust_refusal(kGuestFolders, "place of users' object folders", "not root's");
    return ERROR_ACCESS_DENIED;
  }
  // Searchable by all, written by root alone, whatever creation mask the
  // service runs with.
  if ((st.st_mode & 07777) != 0755 && fchmod(place, 0755) != 0) return fail(errno, place, -1);
  std::string name = std::to_string(uid);
  if (mkdirat(place, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno, place, -1);
  int fd = openat(place, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno, place, -1);
  if (fstat(fd, &st) != 0) return fail(errno, place, fd);
  // Root's: just made (or left half made); closed before it is given.
  if (st.st_uid == 0 && (fchmod(fd, 0700) != 0 || fchown(fd, uid, gid) != 0)) return fail(errno, place, fd);
  if (st.st_uid != 0 && st.st_uid != uid) {
    close(fd);
    close(place);
    trust_refusal(std::string(kGuestFolders) + "/" + name, "object folder", "owned by another user");
    return ERROR_ACCESS_DENIED;
  }
  close(fd);
  close(place);
  return ERROR_SUCCESS;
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

namespace ostrel {

bool sync_table_out_of_reach() {
  using namespace sync_table;
  uid_t me = platform_geteuid();
  if (me == 0) return false;
  SegmentsLocked g;
  auto it = segments().find(drive_root());
  return it != segments().end() && it->second->folder.owner != me;
}

}  // namespace ostrel
