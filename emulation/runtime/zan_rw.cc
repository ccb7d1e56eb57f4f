// Reading and writing descriptors: read and write with text-mode line ends,
// the vector forms, the plain-handle transfers that types without their own
// operation get, positioning, flushing, the end-of-data mark and the
// default text or binary mode of new descriptors.
#include <sys/uio.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "emulation/kernel/zan_flock.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/net/completion.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"

namespace ostrel::zan {
namespace {

constexpr int kMaxVector = 1024;
constexpr int kStdioText = 0x4000;
constexpr int kStdioBinary = 0x8000;
// What the platform reports for a buffer the host could not reach.
constexpr DWORD kHostFault = 10014;

int g_stdio_default_mode = kStdioBinary;

// A transfer's error: a buffer the host could not reach is EFAULT.
int fail_transfer() {
  if (GetLastError() == kHostFault) return fail(ZAN_EFAULT);
  ZanSetErrnoFromLastError();
  return -1;
}

// Whether the runtime itself will touch the caller's buffer (text mode
// translates in it); otherwise the host call checks it: a buffer it cannot
// reach fails the call with EFAULT before any byte moves, without the cost
// of reading the process's memory map on every transfer.
bool translates(const ZAN_FILE_MAP& e) {
  return (e.fl_values & kOpenText) && e.type != static_cast<uint32_t>(kTypeConsole);
}

// The entry of an open descriptor with a handle; -1 with EBADF otherwise.
bool open_entry(int fd, ZAN_FILE_MAP* e) {
  if (!ZanCachedEntry(fd, e) || e->handle == kNoHandle) {
    ZanSetErrno(ZAN_EBADF);
    return false;
  }
  return true;
}

// Marks an entry, written locked: end of data, or the times of an object
// with no file-system times.
void mark_entry(int fd, bool eof, bool access, bool modify) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) return;
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  if (eof) e.AtEof = 1;
  if (access) e.atime = now;
  if (modify) e.ctime = e.mtime = now;
  ZanSetFmapEntry(fd, &e);
}

// The caller's own bytes among the first n bytes of the translation of
// data (an LF whose added CR went out without it does not count).
long own_bytes_written(const unsigned char* data, unsigned long count, long n) {
  long out = 0, own = 0;
  for (unsigned long i = 0; i < count; ++i) {
    bool added = data[i] == '\n' && (i == 0 || data[i - 1] != '\r');
    out += added ? 2 : 1;
    if (out > n) break;
    ++own;
  }
  return own;
}

// One byte of the input after the buffer, left unread: the type's peek, or
// a plain read and a step back. 1 with the byte, 0 at end of input, -1
// failed (the read's result in *failure).
int peek_next(int fd, const ZAN_FILE_MAP& e, const ZanFileTypeOperationsEx* ops, unsigned char* c) {
  if (ops && ops->peek) {
    int n = ops->peek(fd, c, 1);
    return n < 0 ? -1 : n;
  }
  int n = ZanReadFile(fd, c, 1);
  if (n <= 0) return n;
  LONG high = -1;
  if (SetFilePointer(ZanHandleOf(e.handle), -1, &high, FILE_CURRENT) == INVALID_SET_FILE_POINTER &&
      GetLastError() != ERROR_SUCCESS)
    return -1;
  return 1;
}

constexpr int kSetLock = 6, kSetLockWait = 7;
constexpr int16_t kUnlockType = 3;

// A transfer refused by another open's byte-range lock (ETXTBSY) is waited
// out only when ZAN_NT_LOCKING_BUG_FIXED is set; a non-blocking descriptor
// then fails with EAGAIN instead.
bool wait_out_locks() {
  const char* v = getenv("ZAN_NT_LOCKING_BUG_FIXED");
  return v && *v;
}

// Waits for a record lock of the region the transfer touches (read lock to
// read, write lock to write; from one byte before the position, length
// bytes), repeats the transfer, and lets the region go again.
template <typename Transfer>
long retry_under_lock(int fd, const ZAN_FILE_MAP& e, bool write, unsigned long length, Transfer transfer) {
  if (e.fl_values & (kOpenNoDelay | kOpenNonBlocking)) return fail(ZAN_EAGAIN);
  int64_t position = zan_tell(fd);
  int64_t start = position > 0 ? position - 1 : 0;
  flock_view region{};
  // The record's start is 32 bits: a start beyond them is given from the
  // current position.
  auto place = [&]() {
    int64_t now = start > INT32_MAX ? zan_tell(fd) : 0;
    region.l_whence = start > INT32_MAX ? 1 : 0;
    region.l_start = static_cast<int32_t>(start - now);
  };
  region.l_type = write ? kWriteLock : kReadLock;
  region.l_len = static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length);
  place();
  if (zan_fcntl(fd, kSetLockWait, &region) < 0) return fail(ZanQueryErrno() == ZAN_EINTR ? ZAN_EINTR : ZAN_ETXTBSY);
  long n = transfer();
  int error = ZanQueryErrno();
  region.l_type = kUnlockType;
  place();
  int r;
  while ((r = zan_fcntl(fd, kSetLock, &region)) < 0 && ZanQueryErrno() == ZAN_EINTR) {
  }
  if (r < 0) panic(write ? "Unable to unlock region after write()" : "Unable to unlock region after read");
  ZanSetErrno(error);
  return n;
}

// readv and writev: one transfer through a buffer of the vector's whole
// length. The vector is checked first (1 to 1024 parts, readable, at most
// INT_MAX bytes in all); its parts are gathered into the buffer before a
// write and the bytes read are scattered over them, in order, after a read.
long transfer_vector(int fd, const struct iovec* vector, int count, bool write) {
  if (count < 1 || count > kMaxVector) return fail(ZAN_EINVAL);
  if (IsBadReadPtr(vector, sizeof(struct iovec) * static_cast<size_t>(count))) return fail(ZAN_EFAULT);
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (vector[i].iov_len > static_cast<size_t>(INT_MAX) || total + vector[i].iov_len > static_cast<size_t>(INT_MAX))
      return fail(ZAN_EINVAL);
    total += vector[i].iov_len;
  }
  if (total == 0) return 0;
  char* buffer = static_cast<char*>(malloc(total));
  if (!buffer) return fail(ZAN_EAGAIN);
  // The parts and the buffer's first `length` bytes, one into the other.
  auto copy = [&](size_t length, bool into_buffer) {
    size_t at = 0;
    for (int i = 0; i < count && at < length; ++i) {
      size_t part = vector[i].iov_len < length - at ? vector[i].iov_len : length - at;
      if (into_buffer) memcpy(buffer + at, vector[i].iov_base, part);
      else memcpy(vector[i].iov_base, buffer + at, part);
      at += part;
    }
  };
  if (write) copy(total, true);
  long n = write ? zan_write(fd, buffer, total) : zan_read(fd, buffer, total);
  if (!write && n > 0) copy(static_cast<size_t>(n), false);
  free(buffer);
  return n;
}

}  // namespace

int ZanQueryDefaultFileModeValue() { return ZanConfValue(1) == 0 ? kOpenText : kOpenBinary; }

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanReadFile(int fd, void* buffer, unsigned count) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  DWORD n = 0;
  if (!ReadFile(ZanHandleOf(e.handle), buffer, count, &n, nullptr)) {
    // A handle without read access is no descriptor to read.
    if (GetLastError() == ERROR_ACCESS_DENIED) return fail(ZAN_EBADF);
    return fail_transfer();
  }
  // Times are whole seconds: within the same second there is nothing to
  // store.
  if (e.type != static_cast<uint32_t>(kTypeDisk) && e.atime != static_cast<uint32_t>(time(nullptr)))
    mark_entry(fd, false, true, false);
  return static_cast<int>(n);
}

int ZanWriteFile(int fd, const void* buffer, unsigned count) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  DWORD n = 0;
  BOOL ok = (e.fl_values & kOpenAppend)
                // One step at the end of the file: appenders in other
                // processes never write over these bytes, nor these over theirs.
                ? file_append(ZanHandleOf(e.handle), buffer, count, &n, nullptr)
                : WriteFile(ZanHandleOf(e.handle), buffer, count, &n, nullptr);
  if (!ok && n == 0) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return fail(ZAN_EBADF);
    return fail_transfer();
  }
  if (e.type != static_cast<uint32_t>(kTypeDisk) && e.mtime != static_cast<uint32_t>(time(nullptr)))
    mark_entry(fd, false, false, true);
  return static_cast<int>(n);
}

int ZanBlockForInput(const void* entry) {
  ZAN_FILE_MAP e;
  memcpy(&e, entry, sizeof e);
  HANDLE h = ZanHandleOf(e.handle);
  bool nonblocking = (e.fl_values & (kOpenNoDelay | kOpenNonBlocking)) != 0;
  return ZanWaitForMultipleHandlesArray(nonblocking ? 0 : INFINITE, 1, &h);
}

long zan_read(int fd, void* buffer, unsigned long count) {
  ZAN_FILE_MAP e;
  if (!open_entry(fd, &e)) return -1;
  if (count > UINT_MAX) count = UINT_MAX;
  const ZanFileTypeOperationsEx* ops = ZanFileTypeRecord(static_cast<int>(e.type));
  if (!ops) return fail(ZAN_EBADF);
  if (count && (ops->read || translates(e)) && IsBadWritePtr(buffer, count)) return fail(ZAN_EFAULT);
  ZanSetErrno(0);
  auto transfer = [&]() -> long {
    return ops->read ? ops->read(fd, buffer, static_cast<unsigned>(count))
                     : ZanReadFile(fd, buffer, static_cast<unsigned>(count));
  };
  long n = transfer();
  if (n < 0 && ZanQueryErrno() == ZAN_ETXTBSY && wait_out_locks())
    n = retry_under_lock(fd, e, false, count, transfer);
  // Every read that finds no more data records it, whatever the error
  // number holds.
  if (n == 0 && count > 0) mark_entry(fd, true, false, false);
  if (n > 0 && translates(e)) {
    auto* p = static_cast<unsigned char*>(buffer);
    long i = 0;
    while (i < n) {
      if (p[i] != '\r') {
        ++i;
        continue;
      }
      if (i + 1 < n) {
        if (p[i + 1] == '\n') {
          memmove(p + i, p + i + 1, static_cast<size_t>(n - i - 1));
          --n;
        }
        ++i;
        continue;
      }
      // A CR that ends the buffer goes when the next input byte is LF (the
      // next read delivers the LF).
      unsigned char next = 0;
      int r = peek_next(fd, e, ops, &next);
      if (r < 0) return -1;
      if (r == 1 && next == '\n') --n;
      break;
    }
  }
  return n;
}

long zan_write(int fd, const void* buffer, unsigned long count) {
  ZAN_FILE_MAP e;
  if (!open_entry(fd, &e)) return -1;
  if (count > INT_MAX) count = INT_MAX;
  const ZanFileTypeOperationsEx* ops = ZanFileTypeRecord(static_cast<int>(e.type));
  if (!ops) return fail(ZAN_EBADF);
  if (count && (ops->write || translates(e)) && IsBadReadPtr(buffer, count)) return fail(ZAN_EFAULT);
  if (count == 0) return 0;
  const auto* data = static_cast<const unsigned char*>(buffer);
  unsigned char* translated = nullptr;
  unsigned long length = count;
  if (translates(e)) {
    translated = static_cast<unsigned char*>(ZanMalloc(count * 2));
    if (translated) {
      length = 0;
      for (unsigned long i = 0; i < count; ++i) {
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) translated[length++] = '\r';
        translated[length++] = data[i];
      }
    }
  }
  const void* out = translated ? translated : buffer;
  long n = ops->write ? ops->write(fd, out, static_cast<unsigned>(length))
                      : ZanWriteFile(fd, out, static_cast<unsigned>(length));
  if (n < 0 && ZanQueryErrno() == ZAN_ETXTBSY && wait_out_locks()) {
    if (translated) ZanFree(translated);
    // The whole write again, with the caller's own bytes.
    return retry_under_lock(fd, e, true, length, [&]() -> long { return zan_write(fd, buffer, count); });
  }
  // The caller hears of its own bytes, never of the CRs added to them.
  if (translated && n > 0) n = static_cast<unsigned long>(n) == length ? static_cast<long>(count)
                                                                     : own_bytes_written(data, count, n);
  if (translated) ZanFree(translated);
  return n;
}

long zan_readv(int fd, const struct iovec* vector, int count) { return transfer_vector(fd, vector, count, false); }

long zan_writev(int fd, const struct iovec* vector, int count) { return transfer_vector(fd, vector, count, true); }

int64_t zan_lseek(int fd, int64_t offset, int whence) {
  int type = ZanFdToType(fd);
  const ZanFileTypeOperationsEx* ops = type ? ZanFileTypeRecord(type) : nullptr;
  if (ops && ops->lseek) return ops->lseek(fd, offset, whence);
  DWORD method;
  switch (whence) {
    case 0: method = FILE_BEGIN; break;
    case 1: method = FILE_CURRENT; break;
    case 2: method = FILE_END; break;
    default: return fail(ZAN_EINVAL);
  }
  ZAN_FILE_MAP e;
  if (!open_entry(fd, &e)) return -1;
  // The whole 64-bit position, high part included.
  LONG high = static_cast<LONG>(static_cast<uint64_t>(offset) >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(ZanHandleOf(e.handle), static_cast<LONG>(offset & 0xFFFFFFFF), &high, method);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
    ZanSetErrnoFromLastError();
    return -1;
  }
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

int64_t zan_tell(int fd) { return zan_lseek(fd, 0, 1); }

int ZanFsync(int fd) {
  ZAN_FILE_MAP e;
  if (!open_entry(fd, &e)) return -1;
  if (!FlushFileBuffers(ZanHandleOf(e.handle))) {
    ZanSetErrnoFromLastError();
    return -1;
  }
  return 0;
}

int zan_fsync(int fd) { return ZanFsync(fd); }

int zan_eof(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  return e.AtEof ? 1 : 0;
}

int ZanQueryDefaultFileMode(void) { return ZanQueryDefaultFileModeValue(); }

void ZanSetDefaultFileMode(int mode, int apply) {
  bool text = (mode & 0x60) == kOpenText;
  ZanConf(129, text ? 0 : 1);
  g_stdio_default_mode = text ? kStdioText : kStdioBinary;
  if (!apply) return;
  // The descriptors already open take the mode too: a program started
  // afresh gets its standard descriptors in the mode it chose. (F_SETFL
  // leaves the text bit alone, so the entries are written here.)
  // Binary is the absence of the text bit, as open leaves it.
  auto in_mode = [text](int32_t fl) { return text ? (fl & ~kOpenBinary) | kOpenText : fl & ~kOpenText; };
  int saved = ZanQueryErrno();
  for (int fd = 0; fd < ZanMaxFmapUsed(); ++fd) {
    ZAN_FILE_MAP e;
    // A descriptor already in the mode is left alone: neither its entry's
    // lock nor the writer mutex is taken for it.
    if (!ZanCachedEntry(fd, &e) || in_mode(e.fl_values) == e.fl_values) continue;
    if (!ZanGetFmapEntry(fd, 1, &e)) continue;
    e.fl_values = in_mode(e.fl_values);
    ZanSetFmapEntry(fd, &e);
  }
  ZanSetErrno(saved);
}

}  // extern "C"
