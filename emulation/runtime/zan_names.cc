// The name space of files: the current directory, directory streams,
// making and removing names (a file that is still open elsewhere goes to
// the trash folder of its drive, which the kernel service empties), rename,
// lengths and times.
//
// Every path goes through the path translation (with expansion) before it
// reaches the platform. A rename is one move of the platform, which either
// happens whole or not at all: the target is never removed before a move
// that might then fail.
#include <sys/time.h>
#include <utime.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/curdir.h"
#include "platform/files/dropfolder.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/files/file.h"
#include "platform/files/fileinfo.h"
#include "platform/files/filesec.h"
#include "platform/sync/handles.h"
#include "platform/base/random.h"
#include "platform/sync/sync.h"
#include "platform/files/volume.h"

extern "C" {
int zan_putenv(const char* string);
uint32_t zan_getuid(void);
}

namespace ostrel::zan {
namespace {

constexpr size_t kPathLimit = 260;
constexpr size_t kNameLimit = 256;
constexpr size_t kWin32 = 300;
constexpr DWORD kCwdSize = 257;
constexpr int kGetFd = 1;
constexpr int kSetFd = 2;
constexpr int ZAN_ENOTDIR = 20;
constexpr int ZAN_ERANGE = 34;
constexpr const char* kTrashName = "ZanTrash";
constexpr const char* kTrashPrefix = "ZR";

// The runtime's directory stream and its entry (the layout programs see in
// the runtime's dirent.h).
struct ZanDirent {
  uint32_t d_ino;
  uint16_t d_reclen;
  uint16_t d_namlen;
  char d_name[256];
  uint32_t d_attributes;
};
static_assert(sizeof(ZanDirent) == 268);

struct ZanDir {
  int32_t fd;
  int32_t position;
  int32_t reserved0;
  void* find;
  int32_t reserved1[2];
  ZanDirent entry;
  char path[kPathLimit];
};

// The length of a path the caller hands in, reading at most limit bytes:
// -1 when a byte before its end cannot be read; limit + 1 when longer.
long readable_length(const char* path, size_t limit) {
  if (!path) return -1;
  for (size_t i = 0; i <= limit; ++i) {
    const char* at = path + i;
    if ((i == 0 || (reinterpret_cast<uintptr_t>(at) & 4095) == 0) && IsBadReadPtr(at, 1)) return -1;
    if (*at == '\0') return static_cast<long>(i);
  }
  return static_cast<long>(limit + 1);
}

// A path converted to its full Win32 form; false with errno set.
bool to_win32(const char* path, char* out) { return ZanPathToWin32(path, out, 1) != 0; }

// The drive letter of a Win32 path (0 for a UNC path).
char drive_letter(const char* win32) {
  return win32[0] && win32[1] == ':' && isalpha(static_cast<unsigned char>(win32[0]))
             ? static_cast<char>(toupper(static_cast<unsigned char>(win32[0])))
             : 0;
}

bool is_directory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The operation of the file type that claims a path, when one does.
const ZanFileTypeOperationsEx* claiming_type(const char* path) {
  int type = ZanFindFileTypeForPath(path);
  return type >= 0 ? ZanFileTypeRecord(type) : nullptr;
}

template <typename F>
bool usable(F f) {
  return f && !IsBadCodePtr(reinterpret_cast<const void*>(f));
}

// The trash names' counter, process-local; it starts at a random value so
// that names are not foreseen (the exclusive create settles collisions).
uint32_t g_trash_counter = 0;
bool g_trash_counter_set = false;

uint32_t next_counter() {
  if (!g_trash_counter_set) {
    uint32_t start = 0;
    if (!RtlGenRandom(&start, sizeof start)) start = static_cast<uint32_t>(GetTickCount()) ^ g_pid;
    g_trash_counter = start;
    g_trash_counter_set = true;
  }
  uint32_t value = g_trash_counter % 16777216u;
  g_trash_counter = (g_trash_counter + 1) % 16777216u;
  return value;
}

// The copy that link makes where the volume keeps no links: a new file
// (never over an existing one) with the bytes of the old.
bool copy_file(const char* from, const char* to) {
  HANDLE in = CreateFileA(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  HANDLE out = CreateFileA(to, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    CloseHandle(in);
    SetLastError(e);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0, put = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!WriteFile(out, buffer, got, &put, nullptr) || put != got) {
      ok = false;
      break;
    }
  }
  DWORD e = GetLastError();
  CloseHandle(in);
  CloseHandle(out);
  if (!ok) {
    DeleteFileA(to);
    SetLastError(e);
  }
  return ok;
}

// Sets a file's times (null: now) through an open for writing its
// attributes; errno set on failure.
int set_times(const char* win32, time_t access, time_t modification) {
  HANDLE h = CreateFileA(win32, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_from_last_error();
  FILETIME a = filetime_from_time(access), m = filetime_from_time(modification);
  BOOL ok = SetFileTime(h, nullptr, &a, &m);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    SetLastError(e);
    return fail_from_last_error();
  }
  return 0;
}

// The current directory in the runtime's form ("/C=/dir"); false with
// errno set when it cannot be had or is longer than the system allows.
bool current_directory(char (&unix_form)[kWin32 * 2]) {
  char win32[kWin32];
  DWORD n = GetCurrentDirectoryA(kCwdSize, win32);
  if (n == 0) return ZanSetErrnoFromLastError(), false;
  if (n >= kCwdSize) return ZanSetErrno(ZAN_ERANGE), false;
  return ZanPathToZanc(win32, unix_form, 1) != 0;
}

}  // namespace

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanMakeUniqueName(const char* directory, const char* prefix, char* out, int may_create, unsigned long attributes) {
  bool tried_again = false;
  for (uint32_t attempts = 0; attempts < 16777216u; ++attempts) {
    snprintf(out, kWin32, "%s\\%s%06x.%03x", directory, prefix, next_counter(), static_cast<unsigned>(g_pid % 4096));
    int fd = zan_open(out, kOpenCreate | kOpenExclusive | kOpenWriteOnly | kOpenBinary, 0666);
    if (fd >= 0) {
      zan_close(fd);
      return 1;
    }
    int e = ZanQueryErrno();
    if (e == ZAN_EEXIST) continue;
    if (e == ZAN_ENOENT && may_create && !tried_again) {
      if (CreateDirectoryA(directory, nullptr)) {
        if (attributes) SetFileAttributesA(directory, static_cast<DWORD>(attributes));
        return 1;
      }
      tried_again = true;
      continue;
    }
    return 0;
  }
  return 0;
}

int ZanMoveToTrash(const char* win32path) {
  char letter = win32path ? drive_letter(win32path) : 0;
  if (!letter) return 0;
  char trash[kWin32];
  snprintf(trash, sizeof trash, "%c:\\%s", letter, kTrashName);
  // The folder lets anyone add and pass, only the service and
  // administrators list and remove; one that cannot be trusted is not used.
  BOOL created = FALSE;
  if (!drop_folder_ensure(trash, &created)) return 0;
  char unique[kWin32];
  if (!ZanMakeUniqueName(trash, kTrashPrefix, unique, 0, FILE_ATTRIBUTE_HIDDEN)) return 0;
  // The move replaces the placeholder whole, or nothing moves (and the
  // placeholder waits for the cleaner).
  if (!MoveFileExA(win32path, unique, MOVEFILE_REPLACE_EXISTING)) return 0;
  ZanRenameFmapPaths(win32path, unique);
  // Gone already when the last holder closed it meanwhile; otherwise the
  // cleaner takes it once it is closed.
  HANDLE h = CreateFileA(unique, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return 1;
}

int zan_chdir(const char* path) {
  if (readable_length(path, kPathLimit) < 0) return fail(ZAN_EFAULT);
  char win32[kWin32];
  if (!to_win32(path, win32)) return -1;
  DWORD attributes = GetFileAttributesA(win32);
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(ZAN_ENOTDIR);
  if (!SetCurrentDirectoryA(win32)) return fail_from_last_error();
  char letter = drive_letter(win32);
  if (!letter) return 0;
  // The drive's directory as the per-drive variable of the environment.
  char entry[kWin32 + 8];
  snprintf(entry, sizeof entry, "%c==%s", letter, win32);
  return zan_putenv(entry);
}

int zan_fchdir(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EINVAL);
  char path[sizeof e.path];
  memcpy(path, e.path, sizeof path);
  path[sizeof path - 1] = '\0';
  return zan_chdir(path);
}

char* zan_getcwd(char* buf, size_t size) {
  if (buf && size == 0) return ZanSetErrno(ZAN_EINVAL), nullptr;
  char unix_form[kWin32 * 2];
  if (!current_directory(unix_form)) return nullptr;
  size_t length = strlen(unix_form);
  if (!buf) {
    buf = static_cast<char*>(malloc(length + 1));
    if (!buf) return ZanSetErrno(ZAN_ENOMEM), nullptr;
  } else if (size < length + 1) {
    return ZanSetErrno(ZAN_ERANGE), nullptr;
  }
  memcpy(buf, unix_form, length + 1);
  return buf;
}

char* zan_getwd(char* buf) {
  if (!buf) return ZanSetErrno(ZAN_EINVAL), nullptr;
  char unix_form[kWin32 * 2];
  if (!current_directory(unix_form)) return nullptr;
  // The caller's buffer holds a path of the system's greatest length.
  size_t length = strlen(unix_form);
  if (length >= kPathLimit) return ZanSetErrno(ZAN_ERANGE), nullptr;
  memcpy(buf, unix_form, length + 1);
  return buf;
}

void* zan_opendir(const char* path) {
  if (readable_length(path, kPathLimit) < 0) return ZanSetErrno(ZAN_EFAULT), nullptr;
  char win32[kWin32];
  if (to_win32(path, win32)) {
    DWORD attributes = GetFileAttributesA(win32);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return ZanSetErrno(ZAN_ENOTDIR), nullptr;
  }
  auto* dir = static_cast<ZanDir*>(calloc(1, sizeof(ZanDir)));
  if (!dir) return ZanSetErrno(ZAN_ENOMEM), nullptr;
  dir->find = INVALID_HANDLE_VALUE;
  dir->fd = zan_open(path, kOpenBinary);
  bool ok = dir->fd >= 0;
  if (ok) {
    int flags = zan_fcntl(dir->fd, kGetFd);
    if (flags >= 0) zan_fcntl(dir->fd, kSetFd, flags & ~static_cast<int>(kFdCloseOnExec));
    ok = to_win32(path, win32) && strlen(win32) <= kNameLimit;
  }
  if (!ok) {
    if (dir->fd >= 0) zan_close(dir->fd);
    free(dir);
    return ZanSetErrno(ZAN_ENOENT), nullptr;
  }
  if (win32[0]) memcpy(dir->path, win32, strlen(win32) + 1);
  else memcpy(dir->path, ".", 2);
  return dir;
}

void* zan_readdir(void* stream) {
  auto* dir = static_cast<ZanDir*>(stream);
  if (!dir) return ZanSetErrno(ZAN_EBADF), nullptr;
  WIN32_FIND_DATAA data;
  if (dir->find == INVALID_HANDLE_VALUE) {
    char pattern[kWin32 + 8];
    size_t n = strlen(dir->path);
    snprintf(pattern, sizeof pattern, "%s%s", dir->path, n && dir->path[n - 1] == '\\' ? "*.*" : "\\*.*");
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return nullptr;
    dir->find = find;
    dir->position = 0;
  } else {
    if (!FindNextFileA(dir->find, &data)) return nullptr;
    ++dir->position;
  }
  // The name as the runtime shows it (lower case on FAT and CDFS).
  char full[kWin32 * 2];
  char unix_form[kWin32 * 2];
  const char* name = data.cFileName;
  size_t n = strlen(dir->path);
  snprintf(full, sizeof full, "%s%s%s", dir->path, n && dir->path[n - 1] == '\\' ? "" : "\\", data.cFileName);
  int saved = ZanQueryErrno();
  if (strlen(full) <= kNameLimit && ZanPathToZanc(full, unix_form, 0)) {
    const char* slash = strrchr(unix_form, '/');
    name = slash ? slash + 1 : unix_form;
  }
  ZanSetErrno(saved);
  ZanDirent& e = dir->entry;
  e.d_ino = 0;
  e.d_reclen = sizeof(ZanDirent);
  size_t length = strnlen(name, sizeof e.d_name - 1);
  memcpy(e.d_name, name, length);
  e.d_name[length] = '\0';
  e.d_namlen = static_cast<uint16_t>(length);
  e.d_attributes = data.dwFileAttributes;
  return &e;
}

void zan_rewinddir(void* stream) {
  auto* dir = static_cast<ZanDir*>(stream);
  if (!dir || dir->find == INVALID_HANDLE_VALUE) return;
  if (!FindClose(dir->find)) ZanSetErrnoFromLastError();
  dir->find = INVALID_HANDLE_VALUE;
}

int zan_closedir(void* stream) {
  auto* dir = static_cast<ZanDir*>(stream);
  if (!dir) return fail(ZAN_EBADF);
  int saved = ZanQueryErrno();
  if (dir->fd >= 0) zan_close(dir->fd);
  if (dir->find != INVALID_HANDLE_VALUE) FindClose(dir->find);
  free(dir);
  ZanSetErrno(saved);
  return 0;
}

int zan_mkdir(const char* path, int mode) {
  if (readable_length(path, kPathLimit) < 0) return fail(ZAN_EFAULT);
  char win32[kWin32];
  if (!to_win32(path, win32)) return -1;
  // The new directory's entries are inheritable copies, so what is made in
  // it gets them; the mode is the process's alone while it is being made.
  ZanEnterSecurityCriticalSection();
  ZanSetCreationMask(mode);
  ZanBuildDefaultSecurity(1);
  SECURITY_ATTRIBUTES* unix_access = nullptr;
  ZanMakeSecurityAttributes(_ZR_UNIX_ACCESS, &unix_access, nullptr);
  BOOL ok = CreateDirectoryA(win32, unix_access);
  DWORD error = GetLastError();
  ZanSetCreationMask(0777);
  ZanLeaveSecurityCriticalSection();
  if (!ok) {
    SetLastError(error);
    return fail_from_last_error();
  }
  return 0;
}

int zan_rmdir(const char* path) {
  char win32[kWin32];
  if (!to_win32(path, win32)) return -1;
  if (!RemoveDirectoryA(win32)) return fail_from_last_error();
  return 0;
}

int zan_link(const char* existing, const char* new_path) {
  if (readable_length(existing, kNameLimit) < 0 || readable_length(new_path, kNameLimit) < 0) return fail(ZAN_EFAULT);
  char from[kWin32], to[kWin32];
  if (!to_win32(existing, from) || !to_win32(new_path, to)) return -1;
  if (is_directory(GetFileAttributesA(to)) && zan_getuid() != 0) return fail(ZAN_EPERM);
  if (drive_letter(from) != drive_letter(to)) return fail(ZAN_EXDEV);
  if (ZanNtCreateHardLink(from, to) == 0) return 0;
  if (ZanQueryErrno() != ZAN_ENOSYS) return -1;
  // A volume without links: a copy, never over an existing name.
  ZanSetErrno(0);
  if (!copy_file(from, to)) return fail_from_last_error();
  return 0;
}

int zan_unlink(const char* path) {
  char win32[kWin32];
  if (!to_win32(path, win32)) return -1;
  if (const ZanFileTypeOperationsEx* ops = claiming_type(path)) {
    if (usable(ops->unlink)) return ops->unlink(path);
    return fail(ZAN_EINVAL);
  }
  // A directory is not a name that unlink removes.
  if (is_directory(GetFileAttributesA(win32))) return fail(ZAN_EISDIR);
  // Removed as the last handle closes, unless another open holds it.
  HANDLE h = CreateFileA(win32, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  DWORD error = GetLastError();
  if (h != INVALID_HANDLE_VALUE) {
    FILE_IDENTITY identity;
    bool known = file_identity(h, &identity);
    CloseHandle(h);
    // A name that the close could not remove (the caller may not change
    // its directory) still names the file: its removal says why.
    if (known && file_path_has_identity(win32, &identity) && !DeleteFileA(win32)) return fail_from_last_error();
    ZanSetErrno(0);
    return 0;
  }
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
      error == ERROR_BAD_PATHNAME) {
    SetLastError(error);
    return fail_from_last_error();
  }
  // Open elsewhere, or refused: into the trash, else removed by name.
  if (ZanMoveToTrash(win32) || DeleteFileA(win32)) {
    ZanSetErrno(0);
    return 0;
  }
  // The file is still there: a refusal stays a refusal.
  return fail_from_last_error();
}

int zan_remove(const char* path) {
  char win32[kWin32];
  if (!to_win32(path, win32)) return -1;
  if (is_directory(GetFileAttributesA(win32))) return zan_rmdir(win32);
  return zan_unlink(win32);
}

int zan_rename(const char* old_path, const char* new_path) {
  long old_length = readable_length(old_path, kNameLimit);
  long new_length = readable_length(new_path, kNameLimit);
  if (old_length < 0 || new_length < 0) return fail(ZAN_EFAULT);
  if (old_length == 0 || new_length == 0) return fail(ZAN_EINVAL);
  if (strcmp(old_path, new_path) == 0) return 0;
  char from[kWin32], to[kWin32];
  if (!to_win32(old_path, from) || !to_win32(new_path, to)) return -1;
  if (strcmp(from, to) == 0) return 0;
  DWORD old_attributes = GetFileAttributesA(from);
  if (old_attributes == INVALID_FILE_ATTRIBUTES) return fail_from_last_error();
  DWORD new_attributes = GetFileAttributesA(to);
  if (new_attributes != INVALID_FILE_ATTRIBUTES && is_directory(old_attributes) != is_directory(new_attributes))
    return fail(is_directory(new_attributes) ? ZAN_EISDIR : ZAN_ENOTDIR);
  // One move, replacing the target in the same step: when it fails, both
  // names are as they were.
  if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return fail_from_last_error();
  bool old_hidden = ZanIsHiddenName(from), new_hidden = ZanIsHiddenName(to);
  if (old_hidden != new_hidden) SetFileAttributesA(to, new_hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL);
  ZanRenameFmapPaths(from, to);
  return 0;
}

int zan_ftruncate(int fd, int64_t length) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  if (e.type != static_cast<uint32_t>(kTypeDisk) || length < 0) return fail(ZAN_EINVAL);
  int64_t position = zan_tell(fd);
  if (position < 0) return -1;
  HANDLE h = handle_from_value(e.handle);
  if (zan_lseek(fd, length, 0) < 0) return -1;
  if (!SetEndOfFile(h)) {
    DWORD error = GetLastError();
    zan_lseek(fd, position, 0);
    SetLastError(error);
    return fail_from_last_error();
  }
  // A file made longer keeps the position; one cut below it leaves the
  // position at the new end.
  if (position < length) zan_lseek(fd, position, 0);
  return 0;
}

int zan_chsize(int fd, long length) { return zan_ftruncate(fd, length); }

int zan_truncate(const char* path, int64_t length) {
  int fd = zan_open(path, kOpenWriteOnly | kOpenBinary);
  if (fd < 0) return -1;
  int r = zan_ftruncate(fd, length);
  int e = ZanQueryErrno();
  zan_close(fd);
  if (r != 0) ZanSetErrno(e);
  return r;
}

int zan_utime(const char* path, const struct utimbuf* times) {
  if (readable_length(path, kNameLimit) < 0 || (times && IsBadReadPtr(times, sizeof *times))) return fail(ZAN_EFAULT);
  char win32[kWin32];
  if (!to_win32(path, win32)) return -1;
  time_t now = time(nullptr);
  return set_times(win32, times ? times->actime : now, times ? times->modtime : now);
}

int zan_utimes(const char* path, const struct timeval* tv) {
  if (!tv) return zan_utime(path, nullptr);
  if (IsBadReadPtr(tv, 2 * sizeof *tv)) return fail(ZAN_EFAULT);
  struct utimbuf times = {tv[0].tv_sec, tv[1].tv_sec};
  return zan_utime(path, &times);
}

}  // extern "C"
