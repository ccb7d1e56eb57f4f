// File times over statx and an extended attribute, moves over rename(2),
// listings over a directory read taken whole at the first call.
#include "platform/files/fileinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/filesec.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"

namespace ostrel {

namespace {

// Where a creation time set by SetFileTime is kept: the 64-bit FILETIME
// value, little-endian.
constexpr const char* CREATION_ATTRIBUTE = "user.ostrel.creation_time";
constexpr uint64_t EPOCH_1601 = 116444736000000000ull;  // 1970-01-01 as a FILETIME
constexpr uint32_t FIND_TAG = 0x46494E44u;                // "FIND"

uint64_t as_u64(const FILETIME& ft) { return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }
FILETIME from_u64(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

FILETIME from_timestamp(int64_t seconds, uint32_t nanoseconds) {
  int64_t v = seconds * 10000000 + nanoseconds / 100 + static_cast<int64_t>(EPOCH_1601);
  return from_u64(v < 0 ? 0 : static_cast<uint64_t>(v));
}

timespec to_timespec(const FILETIME& ft) {
  int64_t v = static_cast<int64_t>(as_u64(ft)) - static_cast<int64_t>(EPOCH_1601);
  int64_t sec = v / 10000000;
  int64_t rest = v % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rest * 100)};
}

// statx straight through the system call: a clock-shifting preload that
// wraps the C library's stat calls must not shift the file's own times.
bool file_statx(int dirfd, const char* path, int flags, struct statx* sx) {
  return syscall(SYS_statx, dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, sx) == 0;
}

bool stored_creation(int fd, const char* path, FILETIME* out) {
  unsigned char v[8];
  ssize_t n = fd >= 0 ? fgetxattr(fd, CREATION_ATTRIBUTE, v, sizeof v) : getxattr(path, CREATION_ATTRIBUTE, v, sizeof v);
  if (n != 8) return false;
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | v[i];
  *out = from_u64(value);
  return true;
}

void fill_times(const struct statx& sx, int fd, const char* path, FILETIME* creation, FILETIME* access,
                FILETIME* write) {
  if (write) *write = from_timestamp(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  if (access) *access = from_timestamp(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  if (creation && !stored_creation(fd, path, creation)) {
    if (sx.stx_mask & STATX_BTIME) *creation = from_timestamp(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    else *creation = from_timestamp(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  }
}

struct FindState {
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
};

// A file's attributes: directory or normal, with those kept with it.
DWORD with_kept(bool directory, const char* host_path) {
  DWORD attributes = (directory ? FILE_ATTRIBUTE_DIRECTORY : 0) | file_kept_attributes(host_path);
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

void find_close(const HandleInfo& info) { delete static_cast<FindState*>(info.data); }

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* now) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *now = from_timestamp(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

time_t filetime_to_time(const FILETIME& ft) { return to_timespec(ft).tv_sec; }
FILETIME filetime_from_time(time_t t) { return from_timestamp(t, 0); }

BOOL GetFileAttributesExA(const char* path, int level, void* information) {
  if (platform_should_fail("GetFileAttributesExA")) return FALSE;
  if (!path || !*path || level != GetFileExInfoStandard || !information) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string p = map_path(path);
  struct statx sx;
  if (!file_statx(AT_FDCWD, p.c_str(), 0, &sx)) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  auto* out = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  *out = WIN32_FILE_ATTRIBUTE_DATA{};
  out->dwFileAttributes = with_kept(S_ISDIR(sx.stx_mode), p.c_str());
  fill_times(sx, -1, p.c_str(), &out->ftCreationTime, &out->ftLastAccessTime, &out->ftLastWriteTime);
  out->nFileSizeHigh = static_cast<DWORD>(sx.stx_size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(sx.stx_size);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write) {
  if (platform_should_fail("SetFileTime")) return FALSE;
  int fd = handle_fd_of(file);
  if (fd < 0) return FALSE;
  if (creation) {
    unsigned char v[8];
    uint64_t value = as_u64(*creation);
    for (int i = 0; i < 8; ++i) v[i] = static_cast<unsigned char>(value >> (8 * i));
    if (fsetxattr(fd, CREATION_ATTRIBUTE, v, sizeof v, 0) != 0) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
  }
  if (last_access || last_write) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (last_access) times[0] = to_timespec(*last_access);
    if (last_write) times[1] = to_timespec(*last_write);
    if (futimens(fd, times) != 0) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
  }
  return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  int fd = handle_fd_of(file);
  if (fd < 0) return FALSE;
  struct statx sx;
  if (!file_statx(fd, "", AT_EMPTY_PATH, &sx)) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  fill_times(sx, fd, nullptr, creation, last_access, last_write);
  return TRUE;
}

BOOL MoveFileExA(const char* from, const char* to, DWORD flags) {
  if (platform_should_fail("MoveFileExA")) return FALSE;
  if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
    if (!MoveFileA(from, to)) return FALSE;
  } else {
    if (!from || !*from || !to || !*to) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    if (rename(map_path(from).c_str(), map_path(to).c_str()) != 0) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // The move is on the disk once the target's directory is.
    std::string target = map_path(to);
    std::string::size_type slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  return TRUE;
}

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  if (platform_should_fail("FindFirstFileA")) return INVALID_HANDLE_VALUE;
  if (!pattern || !*pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string p = map_path(pattern);
  std::string::size_type slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // "*.*" matches every name, with a dot or without.
  if (name == "*.*") name = "*";
  // On a drive that ignores case, so do the patterns.
  int match_flags = 0;
  if (isalpha(static_cast<unsigned char>(pattern[0])) && pattern[1] == ':' && drive_ignores_case(pattern[0]))
    match_flags = FNM_CASEFOLD;
  // A name without wildcards (nor the escape) matches itself alone: it is
  // looked up, not searched for among all the directory's entries (a file
  // status asks for one name's attributes).
  bool literal = match_flags == 0 && name.find_first_of("*?[\\") == std::string::npos;
  DIR* d = literal ? nullptr : opendir(dir.c_str());
  int dfd = literal ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : d ? dirfd(d) : -1;
  if (dfd < 0) {
    set_last_error_from_errno(errno == ENOENT ? ENOTDIR : errno);
    return INVALID_HANDLE_VALUE;
  }
  auto* state = new FindState;
  auto add = [&](const char* entry_name) {
    struct statx sx;
    if (!file_statx(dfd, entry_name, AT_SYMLINK_NOFOLLOW, &sx)) return;
    if (strlen(entry_name) >= sizeof data->cFileName) return;
    WIN32_FIND_DATAA entry{};
    std::string full = dir + "/" + entry_name;
    entry.dwFileAttributes = with_kept(S_ISDIR(sx.stx_mode), full.c_str());
    fill_times(sx, -1, full.c_str(), &entry.ftCreationTime, &entry.ftLastAccessTime, &entry.ftLastWriteTime);
    entry.nFileSizeHigh = static_cast<DWORD>(sx.stx_size >> 32);
    entry.nFileSizeLow = static_cast<DWORD>(sx.stx_size);
    strcpy(entry.cFileName, entry_name);
    state->entries.push_back(entry);
  };
  if (literal) {
    if (!name.empty()) add(name.c_str());
    close(dfd);
  } else {
    while (dirent* e = readdir(d))
      if (fnmatch(name.c_str(), e->d_name, match_flags) == 0) add(e->d_name);
    closedir(d);
  }
  if (state->entries.empty()) {
    delete state;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = state->entries[0];
  state->next = 1;
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = FIND_TAG;
  info.data = state;
  info.on_close = find_close;
  HANDLE h = handle_insert(info);
  if (h == nullptr) {
    delete state;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  HandleInfo info;
  if (!handle_lookup(find, &info) || info.kind != HandleKind::kCustom || info.tag != FIND_TAG) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* state = static_cast<FindState*>(info.data);
  if (state->next >= state->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = state->entries[state->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  HandleInfo info;
  if (!handle_lookup(find, &info) || info.kind != HandleKind::kCustom || info.tag != FIND_TAG) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(find);
}

BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES* sa) {
  if (platform_should_fail("CreateDirectoryA")) return FALSE;
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string p = map_path(path);
  // With a descriptor the directory is made for its owner alone and gets
  // the descriptor's mode once the descriptor is stored with it.
  FileSecurity security;
  int given = file_security_for_create(sa, &security);
  if (given < 0) return FALSE;
  bool secured = given > 0;
  mode_t mode = secured ? file_security_mode(security, geteuid(), getegid()) & 0700 : 0777;
  if (mkdir(p.c_str(), mode) != 0) {
    if (errno == EEXIST) SetLastError(ERROR_ALREADY_EXISTS);
    else if (errno == ENOENT) SetLastError(ERROR_PATH_NOT_FOUND);
    else set_last_error_from_errno(errno);
    return FALSE;
  }
  if (secured) {
    int fd = open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool stored = fd >= 0 && file_security_store(fd, security);
    DWORD error = fd < 0 ? ERROR_ACCESS_DENIED : GetLastError();
    if (fd >= 0) close(fd);
    if (!stored) {
      rmdir(p.c_str());
      SetLastError(error);
      return FALSE;
    }
  }
  return TRUE;
}

BOOL RemoveDirectoryA(const char* path) {
  if (platform_should_fail("RemoveDirectoryA")) return FALSE;
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string p = map_path(path);
  if (rmdir(p.c_str()) == 0) return TRUE;
  int err = errno;
  struct stat st;
  if (err == ENOTDIR && lstat(p.c_str(), &st) == 0) SetLastError(ERROR_DIRECTORY);
  else if (err == ENOENT) SetLastError(lstat(p.c_str(), &st) == 0 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
  else if (err == EEXIST || err == ENOTEMPTY) SetLastError(ERROR_DIR_NOT_EMPTY);
  else set_last_error_from_errno(err);
  return FALSE;
}

}  // namespace ostrel
