// File handles over Linux descriptors.
//
// Sharing modes hold between the opens of a disk file, in this process and
// in others: an open whose access another open does not share, or that
// does not share what another open accesses, fails with
// ERROR_SHARING_VIOLATION. Each open records what it accesses and what it
// refuses with open-file-description locks on bytes at the very end of the
// offset range, which no data and no LockFileEx range reach, so the record
// ends with the open file (and with its process). Renaming and removing
// stay free: a file that one process has open may be renamed or removed by
// another (the log writer renames the log file while daemons append).
// WriteFile hands the whole buffer to one write(2) call, so that writers
// that serialise with a mutex, move to the end and write a line never tear
// or interleave lines. A handle opened for appending only
// (FILE_APPEND_DATA) and file_append put their bytes at the end of the
// file in one step, so appenders in several processes never write over
// each other.
#include "platform/files/file.h"
#include "platform/files/filetypescope.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/net/completion.h"
#include "platform/console/console.h"
#include "platform/files/device.h"
#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/files/filesec.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/files/pipe.h"
#include "platform/sync/section.h"
#include "platform/process/thread.h"
#include "platform/files/volume.h"

namespace ostrel {
namespace {

constexpr DWORD kFlagBackupSemantics = FILE_FLAG_BACKUP_SEMANTICS;

// A missing file is ERROR_FILE_NOT_FOUND, a missing directory on the way
// ERROR_PATH_NOT_FOUND.
void set_open_error(int err, const std::string& path) {
  if (err == ENOENT) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      struct stat st;
      if (stat(path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return;
      }
    }
  }
  set_last_error_from_errno(err);
}

// What a file handle keeps beside its descriptor: with
// FILE_FLAG_DELETE_ON_CLOSE the path that goes with the handle, when it
// still names the file the handle has open; the descriptor that holds the
// open's sharing record when its own cannot (one opened for writing only).
struct FileExtra {
  bool delete_on_close = false;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  int share_fd = -1;
};

void close_file_extra(const HandleInfo& info) {
  auto* d = static_cast<FileExtra*>(info.data);
  struct stat st;
  if (d && d->delete_on_close && lstat(d->path.c_str(), &st) == 0 && st.st_dev == d->device &&
      st.st_ino == d->inode)
    unlink(d->path.c_str());
  if (info.fd >= 0) close(info.fd);
  if (d && d->share_fd >= 0) close(d->share_fd);
  delete d;
}

// The sharing record: for each class (read, write, delete) one byte that
// an open accessing the class holds and one that an open refusing to share
// it holds, each with a shared lock. Byte ranges of LockFileEx end below.
constexpr off_t kShareBytes = INT64_MAX - 8;
constexpr int kShareClasses = 3;

off_t access_byte(int k) { return kShareBytes + 2 * k; }
off_t refusal_byte(int k) { return kShareBytes + 2 * k + 1; }

// The classes an access mask touches: bit 0 read, 1 write, 2 delete.
unsigned share_classes(DWORD access) {
  unsigned classes = 0;
  if (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE)) classes |= 1;
  if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) classes |= 2;
  if (access & (DELETE | GENERIC_ALL)) classes |= 4;
  return classes;
}

bool byte_lock(int fd, short type, off_t at, off_t length) {
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = length;
  int r;
  do {
    r = fcntl(fd, F_OFD_SETLK, &l);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// Whether another open holds the byte.
bool byte_held(int fd, off_t at) {
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

// Records an open that accesses the classes in `access` and shares those
// in `share` on fd (readable), unless it conflicts with another open of
// the file. Two opens that record at the same moment may each see the
// other: both step back and try again a little later, so a conflict is
// never missed and a race rarely fails both.
bool share_record(int fd, unsigned access, unsigned share) {
  unsigned refused = ~share & 7u;
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool taken = true;
    for (int k = 0; k < kShareClasses && taken; ++k) {
      if ((access & (1u << k)) && !byte_lock(fd, F_RDLCK, access_byte(k), 1)) taken = false;
      if ((refused & (1u << k)) && taken && !byte_lock(fd, F_RDLCK, refusal_byte(k), 1)) taken = false;
    }
    bool conflict = !taken;
    for (int k = 0; k < kShareClasses && !conflict; ++k) {
      if ((access & (1u << k)) && byte_held(fd, refusal_byte(k))) conflict = true;
      if ((refused & (1u << k)) && byte_held(fd, access_byte(k))) conflict = true;
    }
    if (!conflict) return true;
    byte_lock(fd, F_UNLCK, kShareBytes, 0);
    if (attempt < 3) usleep(static_cast<useconds_t>(500 + (getpid() % 7) * 300 + attempt * 1000));
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  return false;
}

// The permission bits of files that CreateFileA creates on this thread.
thread_local unsigned t_creation_mode = 0666;

bool is_null_device(const char* path) { return strcasecmp(path, "NUL") == 0 || strcasecmp(path, "NUL:") == 0; }

// Whether the drive of a host path keeps security (NTFS): a FAT or CDFS
// volume has no descriptor to refuse an open for the attributes alone.
bool volume_keeps_security(const std::string& host_path) {
  char letter = drive_letter_of_host(host_path);
  std::string file_system;
  return !letter || !drive_filesystem(letter, &file_system) || file_system == "NTFS";
}

int file_fd(HANDLE file) {
  HandleInfo info;
  if (!handle_lookup(file, &info) || info.fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return info.fd;
}

// Cuts an open file to nothing; a descriptor opened for reading only cuts
// through a write open of the same file, as O_TRUNC would have.
bool truncate_open_file(int fd, bool writable) {
  if (writable) return ftruncate(fd, 0) == 0;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int w = open(self.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (w < 0) return false;
  close(w);
  return true;
}

}  // namespace

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa, DWORD disposition,
                   DWORD flags, HANDLE) {
  if (platform_should_fail("CreateFileA")) return INVALID_HANDLE_VALUE;
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // "\\.\NAME" names a device served over a local socket, "\\.\pipe\NAME"
  // a named pipe, of which this is a client end.
  if (device_is_name(path)) return device_open(path, access, 0, disposition);
  if (pipe_is_name(path)) {
    if (disposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE h = pipe_open(path, access);
    if (h != INVALID_HANDLE_VALUE && sa && sa->bInheritHandle)
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
  }
  // The console by name.
  if (strcasecmp(path, "CONIN$") == 0 || strcasecmp(path, "CONOUT$") == 0) return console_open(path);
  int mode;
  bool want_read = access & (GENERIC_READ | GENERIC_ALL);
  bool append_only = (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL));
  bool want_write = (access & (GENERIC_WRITE | GENERIC_ALL)) || append_only;
  if (want_read && want_write) {
    mode = O_RDWR;
  } else if (want_write) {
    mode = O_WRONLY;
  } else {
    mode = O_RDONLY;
  }
  if (!(sa && sa->bInheritHandle)) mode |= O_CLOEXEC;
  if (append_only) mode |= O_APPEND;
  if (flags & FILE_FLAG_WRITE_THROUGH) mode |= O_DSYNC;
  if (flags & FILE_FLAG_NO_WAIT) mode |= O_NONBLOCK;
  std::string linux_path = is_null_device(path) ? std::string("/dev/null") : map_path(path);
  // A new file with a descriptor is made for its owner alone and gets the
  // descriptor's mode once the descriptor is stored with it.
  FileSecurity security;
  int given = file_security_for_create(sa, &security);
  if (given < 0) return INVALID_HANDLE_VALUE;
  bool secured = given > 0;
  mode_t create_mode = secured ? file_security_mode(security, geteuid(), getegid()) & 0700 : t_creation_mode;
  constexpr DWORD kMetadataAccess = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  bool metadata_only = access != 0 && (access & ~kMetadataAccess) == 0 && !(flags & FILE_FLAG_DELETE_ON_CLOSE) &&
                       !is_null_device(path);
  int fd = -1;
  bool created = false;
  // An existing file is cut only once its opener has passed the checks.
  bool truncate = false;
  switch (disposition) {
    case CREATE_NEW:
      fd = open(linux_path.c_str(), mode | O_CREAT | O_EXCL, create_mode);
      created = fd >= 0;
      break;
    case OPEN_ALWAYS:
    case CREATE_ALWAYS:
      // Tell a new file from an existing one without a window between.
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = open(linux_path.c_str(), mode | O_CREAT | O_EXCL, create_mode);
        if (fd >= 0) {
          created = true;
          break;
        }
        if (errno != EEXIST) break;
        fd = open(linux_path.c_str(), mode);
        if (fd < 0 && errno != ENOENT) break;
      }
      truncate = disposition == CREATE_ALWAYS;
      break;
    case OPEN_EXISTING:
      // An open for the descriptor and the attributes alone reads no data:
      // the host's data check does not apply (an owner reaches its file of
      // mode 0), the file's descriptor decides below.
      fd = open(linux_path.c_str(), metadata_only ? (O_PATH | (mode & O_CLOEXEC)) : mode);
      break;
    case TRUNCATE_EXISTING:
      if (!want_write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      fd = open(linux_path.c_str(), mode);
      truncate = true;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if (fd < 0) {
    set_open_error(errno, linux_path);
    return INVALID_HANDLE_VALUE;
  }
  bool existed = !created && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS);
  if (created) {
    if ((secured && !file_security_store(fd, security)) ||
        ((flags & FILE_ATTRIBUTE_READONLY) && !file_keep_attributes_fd(fd, FILE_ATTRIBUTE_READONLY))) {
      DWORD error = GetLastError();
      unlink(linux_path.c_str());
      close(fd);
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    // The opener against the file's stored descriptor; a read-only file
    // takes no writes.
    bool host_checked = !(metadata_only && disposition == OPEN_EXISTING);
    if ((!file_open_allowed(fd, access, host_checked) && (host_checked || volume_keeps_security(linux_path))) ||
        (want_write && (file_kept_attributes_fd(fd) & FILE_ATTRIBUTE_READONLY))) {
      close(fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  struct stat st = {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !(flags & kFlagBackupSemantics)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto* extra = new FileExtra;
  auto fail_open = [&](DWORD error) {
    close(fd);
    if (extra->share_fd >= 0) close(extra->share_fd);
    delete extra;
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  // The sharing record of a regular file, before an existing file is cut.
  // A descriptor opened for writing only cannot hold shared locks: a
  // reading one of the same open file holds them, when the opener may
  // read it.
  unsigned classes = share_classes(access | ((flags & FILE_FLAG_DELETE_ON_CLOSE) ? DELETE : 0));
  if (S_ISREG(st.st_mode) && classes) {
    int holder = fd;
    if (!want_read) {
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      extra->share_fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
      holder = extra->share_fd;
    }
    if (holder >= 0 && !share_record(holder, classes, share & 7u)) return fail_open(ERROR_SHARING_VIOLATION);
  }
  // Only a regular file has data to cut: the null device, a terminal or a
  // FIFO opens as it is.
  if (truncate && !created && S_ISREG(st.st_mode) && !truncate_open_file(fd, want_write)) {
    DWORD error = set_last_error_from_errno(errno);
    return fail_open(error);
  }
  if ((flags & FILE_FLAG_DELETE_ON_CLOSE) && S_ISREG(st.st_mode)) {
    extra->delete_on_close = true;
    extra->path = linux_path;
    extra->device = st.st_dev;
    extra->inode = st.st_ino;
  }
  // A handle without anything beside its descriptor is a plain one.
  if (!extra->delete_on_close && extra->share_fd < 0) {
    delete extra;
    extra = nullptr;
  }
  HANDLE h = handle_register_fd(fd, HandleKind::kFile, extra ? close_file_extra : nullptr, extra);
  if (!h) {
    if (!extra) {
      close(fd);
      return INVALID_HANDLE_VALUE;
    }
    if (extra->share_fd >= 0) close(extra->share_fd);
    delete extra;
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

namespace {

// Byte-range locks are the descriptions' own (open file description locks),
// so they end with the open file and are told apart from other opens.
// Ranges end below the sharing records' bytes.
bool range_lock(int fd, int command, short type, uint64_t offset, uint64_t length) {
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  // Lengths past the largest offset reach to the end of every file.
  uint64_t limit = static_cast<uint64_t>(kShareBytes);
  uint64_t start = offset < limit ? offset : limit - 1;
  uint64_t end = length == 0 || length > limit - start ? limit : start + length;
  l.l_start = static_cast<off_t>(start);
  l.l_len = static_cast<off_t>(end - start);
  int r;
  do {
    r = fcntl(fd, command, &l);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// Whether another open's lock keeps this open from reading (any exclusive
// lock) or writing (any lock) size bytes at offset; an unknown offset (a
// pipe) is never locked.
bool blocked_at(int fd, off_t at, DWORD size, bool write) {
  if (size == 0 || at < 0) return false;
  struct flock l = {};
  l.l_type = write ? F_WRLCK : F_RDLCK;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = size;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

bool blocked_by_lock(int fd, const OVERLAPPED* ov, DWORD size, bool write) {
  if (size == 0) return false;
  off_t at = ov ? static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset)
                : lseek(fd, 0, SEEK_CUR);
  return blocked_at(fd, at, size, write);
}

// The write of WriteFile without an OVERLAPPED record: the whole buffer to
// one write(2) call, again after a partial one.
BOOL write_whole(int fd, const void* buffer, DWORD size, DWORD* written) {
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A handle opened without write access.
      if (errno == EBADF) SetLastError(ERROR_ACCESS_DENIED);
      else set_last_error_from_errno(errno);
      if (written) *written = done;
      return FALSE;
    }
    if (n == 0) {
      SetLastError(ERROR_DISK_FULL);
      if (written) *written = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

// A host pipe or socket (a descriptor without a position).
bool is_pipe_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// WriteFile's write to a pipe: the whole buffer as write_whole does, with
// the host's SIGPIPE held back on this thread (a write with no reader left
// fails with ERROR_NO_DATA instead), and in non-blocking mode what fits at
// once (0 bytes of a full pipe is a success).
BOOL write_pipe(int fd, const void* buffer, DWORD size, DWORD* written) {
  sigset_t pipe_signal, old, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  BOOL ok = TRUE;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) {
      int e = errno;
      if (e == EPIPE) {
        // Our own write raised it: take it back before it is let through.
        struct timespec zero = {0, 0};
        if (!was_pending) sigtimedwait(&pipe_signal, nullptr, &zero);
        SetLastError(ERROR_NO_DATA);
      } else if (e == EBADF) {
        SetLastError(ERROR_ACCESS_DENIED);
      } else {
        set_last_error_from_errno(e);
      }
      ok = FALSE;
      break;
    }
    done += static_cast<DWORD>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (written) *written = done;
  return ok;
}

bool lock_args(HANDLE file, void* overlapped, int* fd, uint64_t* offset) {
  auto* ov = static_cast<OVERLAPPED*>(overlapped);
  *fd = file_fd(file);
  if (*fd < 0) return false;
  if (!ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *offset = (static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset;
  return true;
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD length_low, DWORD length_high, void* overlapped) {
  if (platform_should_fail("LockFileEx")) return FALSE;
  int fd;
  uint64_t offset;
  if (!lock_args(file, overlapped, &fd, &offset)) return FALSE;
  uint64_t length = (static_cast<uint64_t>(length_high) << 32) | length_low;
  if (length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int command = flags & LOCKFILE_FAIL_IMMEDIATELY ? F_OFD_SETLK : F_OFD_SETLKW;
  if (range_lock(fd, command, flags & LOCKFILE_EXCLUSIVE_LOCK ? F_WRLCK : F_RDLCK, offset, length)) return TRUE;
  if (errno == EAGAIN || errno == EACCES) SetLastError(ERROR_LOCK_VIOLATION);
  else set_last_error_from_errno(errno);
  return FALSE;
}

BOOL UnlockFileEx(HANDLE file, DWORD, DWORD length_low, DWORD length_high, void* overlapped) {
  if (platform_should_fail("UnlockFileEx")) return FALSE;
  int fd;
  uint64_t offset;
  if (!lock_args(file, overlapped, &fd, &offset)) return FALSE;
  uint64_t length = (static_cast<uint64_t>(length_high) << 32) | length_low;
  if (length == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (range_lock(fd, F_OFD_SETLK, F_UNLCK, offset, length)) return TRUE;
  set_last_error_from_errno(errno);
  return FALSE;
}

namespace {

// The status of an open file; FALSE with the error set when it has none.
bool stat_handle(HANDLE file, struct stat* st) {
  int fd = file_fd(file);
  if (fd < 0) return false;
  if (fstat(fd, st) == 0) return true;
  set_last_error_from_errno(errno);
  return false;
}

}  // namespace

uint64_t file_index(uint64_t device, uint64_t inode) {
  return inode ^ static_cast<uint64_t>(file_volume_serial(device)) << 32;
}

DWORD file_volume_serial(uint64_t device) { return static_cast<DWORD>(device ^ (device >> 32)); }

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  struct stat st;
  if (!stat_handle(file, &st)) return FALSE;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t index = file_index(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  *info = BY_HANDLE_FILE_INFORMATION{file_volume_serial(static_cast<uint64_t>(st.st_dev)),
                                     static_cast<DWORD>(size >> 32),
                                     static_cast<DWORD>(size), static_cast<DWORD>(st.st_nlink),
                                     static_cast<DWORD>(index >> 32), static_cast<DWORD>(index)};
  return TRUE;
}

BOOL file_identity(HANDLE file, FILE_IDENTITY* identity) {
  struct stat st;
  if (!stat_handle(file, &st)) return FALSE;
  *identity = FILE_IDENTITY{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return TRUE;
}

// A path that names the file has at least that link, so a file removed
// since it was opened never matches.
BOOL file_path_has_identity(const char* path, const FILE_IDENTITY* identity) {
  if (path == nullptr || identity == nullptr) return FALSE;
  struct stat named;
  if (stat(map_path(path).c_str(), &named) != 0) return FALSE;
  return static_cast<uint64_t>(named.st_dev) == identity->device &&
         static_cast<uint64_t>(named.st_ino) == identity->index;
}

struct FILE_PATH_WATCH {
  int directory;
  std::string name;
  uint64_t root_generation;
};

FILE_PATH_WATCH* file_path_watch_open(const char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t generation = drive_root_generation();
  std::string mapped = map_path(path);
  size_t slash = mapped.rfind('/');
  if (mapped.empty() || mapped[0] != '/' || slash + 1 == mapped.size()) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::string directory = slash == 0 ? std::string("/") : mapped.substr(0, slash);
  int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  return new FILE_PATH_WATCH{fd, mapped.substr(slash + 1), generation};
}

void file_path_watch_close(FILE_PATH_WATCH* watch) {
  if (watch == nullptr) return;
  close(watch->directory);
  delete watch;
}

BOOL file_path_watch_has_identity(const FILE_PATH_WATCH* watch, const FILE_IDENTITY* identity) {
  if (watch == nullptr || identity == nullptr) return FALSE;
  if (drive_root_generation() != watch->root_generation) return FALSE;
  struct stat named;
  if (fstatat(watch->directory, watch->name.c_str(), &named, 0) != 0) return FALSE;
  return static_cast<uint64_t>(named.st_dev) == identity->device &&
         static_cast<uint64_t>(named.st_ino) == identity->index;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read_count, void* overlapped) {
  if (platform_should_fail("ReadFile")) return FALSE;
  if (!overlapped && pipe_is_handle(file)) return pipe_read_file(file, buffer, size, read_count);
  if (!device_is_handle(file)) {
    int fd = handle_fd_of(file);
    if (fd >= 0 && blocked_by_lock(fd, static_cast<OVERLAPPED*>(overlapped), size, false)) {
      if (read_count) *read_count = 0;
      SetLastError(ERROR_LOCK_VIOLATION);
      return FALSE;
    }
  }
  if (overlapped)
    return file_overlapped_io(file, buffer, size, read_count, static_cast<OVERLAPPED*>(overlapped), false);
  if (read_count) *read_count = 0;
  if (device_is_handle(file)) return device_read_write(file, DEVICE_REQUEST_READ, buffer, size, read_count);
  int fd = file_fd(file);
  if (fd < 0) return FALSE;
  if (size && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A handle opened without read access.
    if (errno == EBADF) SetLastError(ERROR_ACCESS_DENIED);
    else set_last_error_from_errno(errno);  // EAGAIN of an empty non-blocking pipe: ERROR_NO_DATA
    return FALSE;
  }
  // The end of a pipe's data: every writer is gone.
  if (n == 0 && size > 0 && is_pipe_fd(fd)) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  if (read_count) *read_count = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void* overlapped) {
  if (platform_should_fail("WriteFile")) return FALSE;
  if (!overlapped && pipe_is_handle(file)) return pipe_write_file(file, buffer, size, written);
  bool pipe = false;
  if (!device_is_handle(file)) {
    int fd = handle_fd_of(file);
    // Only a descriptor without a position can be a pipe.
    if (fd >= 0 && !overlapped && lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE) pipe = is_pipe_fd(fd);
    if (fd >= 0 && !pipe && blocked_by_lock(fd, static_cast<OVERLAPPED*>(overlapped), size, true)) {
      if (written) *written = 0;
      SetLastError(ERROR_LOCK_VIOLATION);
      return FALSE;
    }
  }
  if (overlapped)
    return file_overlapped_io(file, const_cast<void*>(buffer), size, written, static_cast<OVERLAPPED*>(overlapped),
                              true);
  if (written) *written = 0;
  if (device_is_handle(file))
    return device_read_write(file, DEVICE_REQUEST_WRITE, const_cast<void*>(buffer), size, written);
  int fd = file_fd(file);
  if (fd < 0) return FALSE;
  if (size && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return pipe ? write_pipe(fd, buffer, size, written) : write_whole(fd, buffer, size, written);
}

BOOL file_append(HANDLE file, const void* buffer, DWORD size, DWORD* written, uint64_t* start) {
  if (platform_should_fail("WriteFile")) return FALSE;
  if (written) *written = 0;
  if (device_is_handle(file)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int fd = file_fd(file);
  if (fd < 0) return FALSE;
  if (size && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  if (blocked_at(fd, st.st_size, size, true)) {
    SetLastError(ERROR_LOCK_VIOLATION);
    return FALSE;
  }
  // One write at the end of the file, wherever another appender moved it
  // meanwhile; the file position ends after the bytes written.
  iovec v{const_cast<void*>(buffer), size};
  ssize_t n;
  do {
    n = pwritev2(fd, &v, 1, -1, RWF_APPEND);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
    // A file that takes no appending write (a pipe, a device): a plain one.
    return is_pipe_fd(fd) ? write_pipe(fd, buffer, size, written) : write_whole(fd, buffer, size, written);
  }
  if (n < 0) {
    if (errno == EBADF) SetLastError(ERROR_ACCESS_DENIED);
    else set_last_error_from_errno(errno);
    return FALSE;
  }
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (start) *start = end >= n ? static_cast<uint64_t>(end - n) : 0;
  if (written) *written = static_cast<DWORD>(n);
  if (static_cast<DWORD>(n) < size) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return TRUE;
}

BOOL file_set_append(HANDLE file) {
  int fd = file_fd(file);
  if (fd < 0) return FALSE;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

namespace {

// Whether the SIZE bytes of the file fd up to offset END are those of
// BUFFER.
bool file_ends_with(int fd, off_t end, const void* buffer, size_t size) {
  const char* expected = static_cast<const char*>(buffer);
  char chunk[4096];
  for (size_t at = 0; at < size;) {
    size_t want = std::min(sizeof chunk, size - at);
    ssize_t got = pread(fd, chunk, want, end - static_cast<off_t>(size - at));
    if (got != static_cast<ssize_t>(want) || memcmp(chunk, expected + at, want) != 0) return false;
    at += want;
  }
  return true;
}

}  // namespace

BOOL file_append_whole(HANDLE file, const void* buffer, DWORD size, DWORD* written, uint64_t* end) {
  if (written) *written = 0;
  if (end) *end = UINT64_MAX;
  if (platform_should_fail("WriteFile")) return FALSE;
  if (device_is_handle(file)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int fd = file_fd(file);
  if (fd < 0) return FALSE;
  if (size && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // An appending write given an offset leaves the file position alone, and
  // so skips the position's lock, on which the threads of a process that
  // share one open would otherwise queue.
  iovec v{const_cast<void*>(buffer), size};
  bool positioned = false;
  ssize_t n;
  do {
    n = pwritev2(fd, &v, 1, 0, RWF_APPEND);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
    positioned = true;
    do {
      n = write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  if (written) *written = static_cast<DWORD>(n);
  if (static_cast<size_t>(n) < size && end) {
    if (positioned) {
      // A plain append leaves the position just after what it wrote.
      off_t at = lseek(fd, 0, SEEK_CUR);
      if (at >= 0) *end = static_cast<uint64_t>(at);
    } else {
      // The bytes written are at the end while the file still ends with
      // them: nothing else was appended after them meanwhile.
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_size >= n && file_ends_with(fd, st.st_size, buffer, static_cast<size_t>(n)))
        *end = static_cast<uint64_t>(st.st_size);
    }
  }
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method) {
  if (platform_should_fail("SetFilePointer")) return INVALID_SET_FILE_POINTER;
  int fd = file_fd(file);
  if (fd < 0) return INVALID_SET_FILE_POINTER;
  int whence;
  switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
  }
  int64_t offset = distance_high
                       ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                              static_cast<uint32_t>(distance))
                       : static_cast<int64_t>(distance);
  if (offset < 0) {
    // Refuse a move before the start without moving at all.
    off_t base = 0;
    if (whence == SEEK_CUR) {
      base = lseek(fd, 0, SEEK_CUR);
    } else if (whence == SEEK_END) {
      struct stat st;
      base = fstat(fd, &st) == 0 ? st.st_size : -1;
    }
    if (base < 0) {
      set_last_error_from_errno(errno);
      return INVALID_SET_FILE_POINTER;
    }
    if (base + offset < 0) {
      SetLastError(ERROR_NEGATIVE_SEEK);
      return INVALID_SET_FILE_POINTER;
    }
  }
  off_t pos = lseek(fd, static_cast<off_t>(offset), whence);
  if (pos < 0) {
    set_last_error_from_errno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_high) *distance_high = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(pos);
}

DWORD GetFileSize(HANDLE file, DWORD* size_high) {
  if (platform_should_fail("GetFileSize")) return INVALID_FILE_SIZE;
  int fd = file_fd(file);
  if (fd < 0) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    set_last_error_from_errno(errno);
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size_high) *size_high = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL FlushFileBuffers(HANDLE file) {
  if (platform_should_fail("FlushFileBuffers")) return FALSE;
  int fd = file_fd(file);
  if (fd < 0) return FALSE;
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  if (platform_should_fail("SetEndOfFile")) return FALSE;
  int fd = file_fd(file);
  if (fd < 0) return FALSE;
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(fd, pos) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileA(const char* path) {
  if (platform_should_fail("DeleteFileA")) return FALSE;
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string linux_path = map_path(path);
  if (unlink(linux_path.c_str()) != 0) {
    set_open_error(errno, linux_path);
    return FALSE;
  }
  return TRUE;
}

// Moves a file or directory; an existing target is not replaced
// (ERROR_ALREADY_EXISTS).
BOOL MoveFileA(const char* from, const char* to) {
  if (platform_should_fail("MoveFileA")) return FALSE;
  if (!from || !*from || !to || !*to) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string a = map_path(from);
  std::string b = map_path(to);
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without the no-replace rename.
    struct stat st;
    if (lstat(b.c_str(), &st) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    if (rename(a.c_str(), b.c_str()) == 0) return TRUE;
    err = errno;
  }
  if (err == EEXIST) {
    SetLastError(ERROR_ALREADY_EXISTS);
  } else if (err == ENOENT) {
    struct stat st;
    if (lstat(a.c_str(), &st) != 0) set_open_error(ENOENT, a);
    else SetLastError(ERROR_PATH_NOT_FOUND);
  } else {
    set_last_error_from_errno(err);
  }
  return FALSE;
}

int handle_to_fd(HANDLE file) { return file_fd(file); }

bool file_claim_for_delete(int fd) { return share_record(fd, 4u, 0u); }

unsigned file_set_creation_mode(unsigned mode) {
  unsigned old = t_creation_mode;
  t_creation_mode = mode & 07777;
  return old;
}

namespace {

// The answer kept by the outermost FileTypeScope of this thread (none:
// null).
thread_local FileTypeScope* t_type_scope = nullptr;

DWORD file_type_of(HANDLE file);

}  // namespace

FileTypeScope::FileTypeScope() {
  if (!t_type_scope) t_type_scope = this;
}

FileTypeScope::~FileTypeScope() {
  if (t_type_scope == this) t_type_scope = nullptr;
}

DWORD GetFileType(HANDLE file) {
  if (platform_should_fail("GetFileType")) return FILE_TYPE_UNKNOWN;
  FileTypeScope* k = t_type_scope;
  if (!k) return file_type_of(file);
  if (k->kept_ && k->handle_ == file) {
    SetLastError(k->error_);
    return k->type_;
  }
  DWORD type = file_type_of(file);
  k->kept_ = true;
  k->handle_ = file;
  k->type_ = type;
  k->error_ = GetLastError();
  return type;
}

namespace {

DWORD file_type_of(HANDLE file) {
  HandleInfo info;
  if (!handle_lookup(file, &info)) return FILE_TYPE_UNKNOWN;
  // A named pipe's server end is a pipe before its client comes too.
  if (pipe_is_handle(file)) {
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_PIPE;
  }
  if (info.fd < 0) {
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_UNKNOWN;
  }
  struct stat st;
  if (fstat(info.fd, &st) != 0) {
    set_last_error_from_errno(errno);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(ERROR_SUCCESS);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

}  // namespace

}  // namespace ostrel
