// Streams over the runtime's descriptors. The C library's stdio engine does
// the buffering and formatting; its streams here are cookie streams whose
// read, write, seek and close are the runtime's, so printf writes through
// the runtime's write and fopen opens through its open. The program's stdin,
// stdout and stderr become such streams over descriptors 0, 1 and 2 at
// attach. The standard-library bracket (its lock, errno in step, the
// thread's depth) surrounds every stream call that programs make, so that
// the runtime's safe stop of a thread, which takes the lock first, never
// stops one inside the C library's stdio with a stream locked; exit takes it
// in the process's lock order.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "emulation/kernel/zan_guard.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/process/exception.h"
#include "platform/files/file.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

struct Cookie {
  int fd;
};

ZAN_CRITICAL_SECTION g_crt_lock OSTREL_FORK_LOCK;
bool g_crt_ready = false;
// The program's errno as the bracket found it.
thread_local int t_saved_errno = 0;

// The streams made here, by their descriptor's cookie.
std::map<FILE*, Cookie*>& streams() {
  static auto* m = new std::map<FILE*, Cookie*>;  // streams may close at exit
  return *m;
}

FILE* g_host_streams[3] = {nullptr, nullptr, nullptr};

void raise_depth() {
  if (ZanThreadSignalRecord* own = ZanThreadRecord()) ++own->bracket_depth;
}

void lower_depth() {
  ZanThreadSignalRecord* own = ZanThreadRecord();
  if (own && own->bracket_depth > 0) --own->bracket_depth;
}

// A descriptor call made from inside the bracket that may block (a read of
// a terminal or a pipe) runs outside it: other threads use stdio meanwhile,
// and a safe stop is not held up behind it. errno is left to the call.
class OutsideBracket {
 public:
  OutsideBracket() {
    ZanThreadSignalRecord* own = ZanThreadRecord();
    left_ = own && own->bracket_depth > 0;
    if (!left_) return;
    --own->bracket_depth;
    ZanUnlockCRuntime();
  }
  ~OutsideBracket() {
    if (!left_) return;
    ZanLockCRuntime();
    raise_depth();
  }
  OutsideBracket(const OutsideBracket&) = delete;
  OutsideBracket& operator=(const OutsideBracket&) = delete;

 private:
  bool left_ = false;
};

// The bracket of one wrapped stream call: errno as the program had it on
// entry, the standard-library lock, then the stream's own lock (every
// stream of this process for a null stream). No thread waits for a stream
// while it holds the standard-library lock: a stream that another thread
// holds (it reads outside the bracket) is waited for outside, and the
// entry tried again. leave(failed): a failed call keeps the errno that the
// library left, any other gets the program's back.
class Bracket {
 public:
  explicit Bracket(FILE* stream) : stream_(stream), saved_(errno) {
    for (;;) {
      ZanLockCRuntime();
      raise_depth();
      FILE* busy = take_streams();
      if (!busy) break;
      lower_depth();
      ZanUnlockCRuntime();
      flockfile(busy);
      funlockfile(busy);
    }
    errno = saved_;
  }
  ~Bracket() { leave(true); }
  Bracket(const Bracket&) = delete;
  Bracket& operator=(const Bracket&) = delete;

  // Gives back the streams' locks before a call that ends the stream
  // (fclose), which must not leave its lock held.
  void release_streams() {
    for (FILE* f : taken_) funlockfile(f);
    taken_.clear();
  }

  void leave(bool failed) {
    if (left_) return;
    left_ = true;
    int e = failed ? errno : saved_;
    for (FILE* f : taken_) funlockfile(f);
    taken_.clear();
    lower_depth();
    ZanUnlockCRuntime();
    errno = e;
  }

 private:
  // Takes the stream's lock, or every stream's; the first one held
  // elsewhere, with none taken, or null.
  FILE* take_streams() {
    std::vector<FILE*> wanted;
    if (stream_) {
      wanted.push_back(stream_);
    } else {
      for (const auto& entry : streams()) wanted.push_back(entry.first);
    }
    for (FILE* f : wanted) {
      if (ftrylockfile(f) != 0) {
        for (FILE* t : taken_) funlockfile(t);
        taken_.clear();
        return f;
      }
      taken_.push_back(f);
    }
    return nullptr;
  }

  FILE* stream_;
  int saved_;
  bool left_ = false;
  std::vector<FILE*> taken_;
};

// call() inside the bracket of stream; failed(result) says whether errno
// keeps what the library set.
template <typename Call, typename Failed>
auto bracketed(FILE* stream, Call call, Failed failed) {
  Bracket bracket(stream);
  auto result = call();
  bracket.leave(failed(result));
  return result;
}

template <typename Call>
void bracketed_void(FILE* stream, Call call) {
  Bracket bracket(stream);
  call();
  bracket.leave(true);
}

// The per-character calls take the byte from, or put it into, the stream's
// buffer as the C library's own getc and putc do (under the stream's lock),
// without the bracket while the buffer has it or has room; a refill or a
// flush, which reaches the descriptors, takes the whole bracket. The
// thread is not stopped meanwhile (no safe stop or signal delivery finds
// it holding the stream's lock): the steps are those of a platform lock.
// kSlow: the bracketed call has to do it.
constexpr int kSlow = -2;

int buffered_get(FILE* stream) {
  int c = kSlow;
  platform_lock_enter();
  if (ftrylockfile(stream) == 0) {
    if (stream->_IO_read_ptr < stream->_IO_read_end) c = static_cast<unsigned char>(*stream->_IO_read_ptr++);
    funlockfile(stream);
  }
  platform_lock_leave();
  return c;
}

int buffered_put(int c, FILE* stream) {
  int r = kSlow;
  platform_lock_enter();
  if (ftrylockfile(stream) == 0) {
    if (stream->_IO_write_ptr < stream->_IO_write_end) {
      *stream->_IO_write_ptr++ = static_cast<char>(c);
      r = static_cast<unsigned char>(c);
    }
    funlockfile(stream);
  }
  platform_lock_leave();
  return r;
}

constexpr auto kBelowOne = [](auto r) { return r < 1; };
constexpr auto kZero = [](auto r) { return r == 0; };
constexpr auto kMinusOne = [](auto r) { return r == -1; };
constexpr auto kAlways = [](auto) { return true; };

ssize_t cookie_read(void* c, char* buffer, size_t size) {
  OutsideBracket outside;
  long n = zan_read(static_cast<Cookie*>(c)->fd, buffer, size);
  return n < 0 ? -1 : n;
}

ssize_t cookie_write(void* c, const char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    long n = zan_write(static_cast<Cookie*>(c)->fd, buffer + done, size - done);
    if (n <= 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int cookie_seek(void* c, off64_t* offset, int whence) {
  int64_t r = zan_lseek(static_cast<Cookie*>(c)->fd, *offset, whence);
  if (r < 0) return -1;
  *offset = r;
  return 0;
}

int cookie_close(void* c) {
  auto* cookie = static_cast<Cookie*>(c);
  ZanLockCRuntime();
  for (auto it = streams().begin(); it != streams().end(); ++it)
    if (it->second == cookie) {
      streams().erase(it);
      break;
    }
  ZanUnlockCRuntime();
  int r = zan_close(cookie->fd);
  delete cookie;
  return r;
}

// A stream over descriptor fd with a stdio mode; the cookie is registered
// by the stream it made.
FILE* stream_over(int fd, const char* mode) {
  auto* cookie = new Cookie{fd};
  cookie_io_functions_t io{cookie_read, cookie_write, cookie_seek, cookie_close};
  FILE* f = fopencookie(cookie, mode, io);
  if (!f) {
    delete cookie;
    return nullptr;
  }
  ZanLockCRuntime();
  streams()[f] = cookie;
  ZanUnlockCRuntime();
  return f;
}

// open's flags for a stdio mode ('r', 'w' or 'a', then '+', 'b' or 't',
// 'x', 'e', 'c' or 'n', each kind once, until the first that breaks the
// rule); -1 for a mode that begins with none of r, w, a.
int mode_flags(const char* mode, bool* cloexec) {
  int flags;
  switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = kOpenWriteOnly | kOpenCreate | kOpenTruncate; break;
    case 'a': flags = kOpenWriteOnly | kOpenCreate | kOpenAppend; break;
    default: return -1;
  }
  bool plus = false, kind = false, excl = false, commit = false;
  *cloexec = false;
  for (const char* p = mode + 1; *p; ++p) {
    if (*p == '+' && !plus) {
      plus = true;
      flags = (flags & ~kOpenAccessMask) | kOpenReadWrite;
    } else if ((*p == 'b' || *p == 't') && !kind) {
      kind = true;
      flags |= *p == 'b' ? kOpenBinary : kOpenText;
    } else if (*p == 'x' && !excl) {
      excl = true;
      flags |= kOpenExclusive;
    } else if ((*p == 'c' || *p == 'n') && !commit) {
      commit = true;
    } else if (*p == 'e') {
      *cloexec = true;
    } else {
      break;
    }
  }
  return flags;
}

// The mode string the C library's cookie stream takes for open's flags.
const char* cookie_mode(int flags) {
  bool append = flags & kOpenAppend;
  switch (flags & kOpenAccessMask) {
    case kOpenWriteOnly: return append ? "a" : "w";
    case kOpenReadWrite: return append ? "a+" : "r+";
    default: return "r";
  }
}

// A path the stdio calls accept: a readable string of at most 260
// characters.
bool readable_path(const char* path) { return path && !IsBadStringPtrA(path, 261) && strnlen(path, 261) <= 260; }

}  // namespace

void ZanRenewCRuntimeLock() {
  if (g_crt_ready) ZanInitializeCriticalSection(&g_crt_lock);
}

void ZanInitCRuntimeDescriptors() {
  if (!g_crt_ready) {
    ZanInitializeCriticalSection(&g_crt_lock);
    g_crt_ready = true;
  }
  // The program's standard streams over descriptors 0, 1 and 2; the C
  // library's own ones are kept for after exit closed these.
  FILE** standard[3] = {&stdin, &stdout, &stderr};
  const char* modes[3] = {"r", "w", "w"};
  for (int fd = 0; fd <= 2; ++fd) {
    if (!ZanIsValidHandle(fd)) continue;
    FILE* f = stream_over(fd, modes[fd]);
    if (!f) continue;
    g_host_streams[fd] = *standard[fd];
    fflush(*standard[fd]);
    if (fd == 2) {
      setvbuf(f, nullptr, _IONBF, 0);
    } else if (fd == 1 && ZanFdToType(1) == kTypeChar) {
      setvbuf(f, nullptr, _IOLBF, BUFSIZ);
    }
    *standard[fd] = f;
  }
}

void ZanEndCRuntimeStreams() {
  FILE** standard[3] = {&stdin, &stdout, &stderr};
  for (int fd = 0; fd <= 2; ++fd)
    if (g_host_streams[fd]) *standard[fd] = g_host_streams[fd];
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

void ZanLockCRuntime(void) {
  if (g_crt_ready && !ZanIsDllExiting()) ZanEnterLongjmpSafeCriticalSection(&g_crt_lock);
}

void ZanUnlockCRuntime(void) {
  if (g_crt_ready && !ZanIsDllExiting()) ZanLeaveLongjmpSafeCriticalSection(&g_crt_lock);
}

void ZanEnterCRuntime(void) {
  t_saved_errno = errno;
  ZanLockCRuntime();
  raise_depth();
}

void ZanLeaveCRuntime(int failed) {
  // A failed call leaves the error the library set; else the program's
  // errno stays as it was.
  int e = failed ? errno : t_saved_errno;
  lower_depth();
  ZanUnlockCRuntime();
  errno = e;
}

FILE* zan_fopen(const char* path, const char* mode) {
  ZanEnterCRuntime();
  FILE* f = nullptr;
  bool cloexec = false;
  int flags;
  if (!readable_path(path) || !mode || IsBadStringPtrA(mode, 16)) {
    ZanSetErrno(ZAN_EFAULT);
  } else if ((flags = mode_flags(mode, &cloexec)) < 0) {
    ZanSetErrno(ZAN_EINVAL);
  } else {
    int fd = zan_open(path, flags, 0666);
    if (fd >= 0) {
      if (cloexec) ZanSetFdFlags(fd, kFdCloseOnExec);
      f = stream_over(fd, cookie_mode(flags));
      if (!f) zan_close(fd);
    }
  }
  ZanLeaveCRuntime(f == nullptr);
  return f;
}

FILE* zan_fdopen(int fd, const char* mode) {
  ZanEnterCRuntime();
  FILE* f = nullptr;
  bool cloexec = false;
  int flags = -1;
  if (!mode || IsBadStringPtrA(mode, 16)) {
    ZanSetErrno(ZAN_EINVAL);
  } else if (!ZanIsValidHandle(fd)) {
    ZanSetErrno(ZAN_EBADF);
  } else if ((flags = mode_flags(mode, &cloexec)) < 0) {
    ZanSetErrno(ZAN_EINVAL);
  } else {
    // The descriptor's position stays where it is.
    f = stream_over(fd, (flags & kOpenAccessMask) == kOpenReadWrite ? "r+"
                        : (flags & kOpenAccessMask) == kOpenWriteOnly ? "w" : "r");
  }
  ZanLeaveCRuntime(f == nullptr);
  return f;
}

FILE* zan_freopen(const char* path, const char* mode, FILE* stream) {
  ZanEnterCRuntime();
  FILE* result = nullptr;
  bool cloexec = false;
  int flags;
  Cookie* cookie = nullptr;
  {
    auto it = streams().find(stream);
    if (it != streams().end()) cookie = it->second;
  }
  char win32[300];
  if (!readable_path(path) || !mode || IsBadStringPtrA(mode, 16) || !stream ||
      IsBadWritePtr(stream, 32)) {
    ZanSetErrno(ZAN_EFAULT);
  } else if (!ZanPathToWin32(path, win32, 1)) {
    ZanSetErrno(ZAN_EINVAL);
  } else if (!cookie) {
    ZanSetErrno(ZAN_EBADF);
  } else if ((flags = mode_flags(mode, &cloexec)) < 0) {
    ZanSetErrno(ZAN_EINVAL);
  } else {
    // The stream keeps its place (stdout stays stdout): the new file takes
    // the stream's descriptor number.
    fflush(stream);
    int fd = zan_open(path, flags, 0666);
    if (fd >= 0) {
      if (fd == cookie->fd || zan_dup2(fd, cookie->fd) == cookie->fd) {
        if (fd != cookie->fd) zan_close(fd);
        clearerr(stream);
        fseeko(stream, 0, (flags & kOpenAppend) ? SEEK_END : SEEK_SET);
        result = stream;
      } else {
        zan_close(fd);
      }
    }
  }
  ZanLeaveCRuntime(result == nullptr);
  return result;
}

int zan_fileno(FILE* stream) {
  ZanEnterCRuntime();
  int fd = -1;
  auto it = streams().find(stream);
  if (it != streams().end()) fd = it->second->fd;
  else ZanSetErrno(ZAN_EBADF);
  ZanLeaveCRuntime(fd < 0);
  return fd;
}

// The standard library's low-level entries over the runtime's descriptors,
// with the library's own open flags: access mode (3 reads), 0x8 append,
// 0x100 create, 0x200 truncate, 0x400 exclusive, 0x4000 text, 0x8000
// binary, 0x40 temporary, 0x80 no inheritance.
int _open(const char* path, int flags, ...) {
  int mode = 0;
  if (flags & 0x100) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  int access = flags & 3;
  int runtime = (access == 3 ? 0 : access) | (flags & (0x8 | 0x100 | 0x200 | 0x400));
  if (flags & 0x4000) runtime |= kOpenText;
  if (flags & 0x8000) runtime |= kOpenBinary;
  if (flags & 0x40) runtime |= kOpenTemporary;
  // A created file is writable by all classes, or by none when the
  // library asked for no write permission (0x80).
  int fd = (flags & 0x100) ? zan_open(path, runtime, (mode & 0x80) ? 0666 : 0444) : zan_open(path, runtime);
  if (fd >= 0 && (flags & 0x80)) ZanSetFdFlags(fd, kFdCloseOnExec);
  return fd;
}

int _sopen(const char* path, int flags, int share, ...) {
  (void)share;
  int mode = 0;
  if (flags & 0x100) {
    va_list args;
    va_start(args, share);
    mode = va_arg(args, int);
    va_end(args);
  }
  return _open(path, flags, mode);
}

// All but _write leave the bracket of a wrapped call for their duration.
int _close(int fd) {
  OutsideBracket outside;
  return zan_close(fd);
}
long _read(int fd, void* buffer, unsigned count) {
  OutsideBracket outside;
  return zan_read(fd, buffer, count);
}
long _write(int fd, const void* buffer, unsigned count) { return zan_write(fd, buffer, count); }
long _tell(int fd) {
  OutsideBracket outside;
  return static_cast<long>(zan_tell(fd));
}
long _lseek(int fd, long offset, int whence) {
  OutsideBracket outside;
  return static_cast<long>(zan_lseek(fd, offset, whence));
}
int _eof(int fd) {
  OutsideBracket outside;
  return zan_eof(fd);
}

// The stream entries, each inside the bracket of its stream.
int zan_vfprintf(FILE* stream, const char* format, va_list args) {
  return bracketed(stream, [&] { return vfprintf(stream, format, args); }, kBelowOne);
}
int zan_vprintf(const char* format, va_list args) { return zan_vfprintf(stdout, format, args); }
// Formatted output straight to a descriptor: formatted whole, then written
// through the runtime's write until all of it is out.
int zan_vdprintf(int fd, const char* format, va_list args) {
  char* text = nullptr;
  int length = vasprintf(&text, format, args);
  if (length < 0) {
    ZanSetErrno(ZAN_ENOMEM);
    return -1;
  }
  int done = 0;
  while (done < length) {
    long n = zan_write(fd, text + done, static_cast<unsigned>(length - done));
    if (n <= 0) {
      free(text);
      return -1;
    }
    done += static_cast<int>(n);
  }
  free(text);
  return length;
}
int zan_dprintf(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = zan_vdprintf(fd, format, args);
  va_end(args);
  return r;
}
int zan_fprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = zan_vfprintf(stream, format, args);
  va_end(args);
  return r;
}
int zan_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = zan_vfprintf(stdout, format, args);
  va_end(args);
  return r;
}
int zan_puts(const char* text) {
  return bracketed(stdout, [&] { return puts(text); }, kBelowOne);
}
int zan_fputs(const char* text, FILE* stream) {
  return bracketed(stream, [&] { return fputs(text, stream); }, kBelowOne);
}
char* zan_fgets(char* buffer, int size, FILE* stream) {
  return bracketed(stream, [&] { return fgets(buffer, size, stream); }, kAlways);
}
int zan_fgetc(FILE* stream) {
  int c = buffered_get(stream);
  // getc is fgetc in the C library: one name less to bind at each start.
  return c != kSlow ? c : bracketed(stream, [&] { return getc(stream); }, kAlways);
}
int zan_getc(FILE* stream) {
  int c = buffered_get(stream);
  return c != kSlow ? c : bracketed(stream, [&] { return getc(stream); }, kAlways);
}
int zan_getchar(void) {
  FILE* stream = stdin;
  int c = buffered_get(stream);
  return c != kSlow ? c : bracketed(stream, [&] { return getc(stream); }, kAlways);
}
int zan_ungetc(int c, FILE* stream) {
  return bracketed(stream, [&] { return ungetc(c, stream); }, kAlways);
}
int zan_fputc(int c, FILE* stream) {
  int r = buffered_put(c, stream);
  return r != kSlow ? r : bracketed(stream, [&] { return fputc(c, stream); }, kAlways);
}
// putc is fputc in the C library: one name less to bind at each start.
int zan_putc(int c, FILE* stream) {
  int r = buffered_put(c, stream);
  return r != kSlow ? r : bracketed(stream, [&] { return fputc(c, stream); }, kAlways);
}
int zan_putchar(int c) {
  FILE* stream = stdout;
  int r = buffered_put(c, stream);
  return r != kSlow ? r : bracketed(stream, [&] { return fputc(c, stream); }, kAlways);
}
size_t zan_fread(void* buffer, size_t size, size_t count, FILE* stream) {
  return bracketed(stream, [&] { return fread(buffer, size, count, stream); }, kZero);
}
size_t zan_fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  return bracketed(stream, [&] { return fwrite(buffer, size, count, stream); }, kZero);
}
int zan_fseek(FILE* stream, long offset, int whence) {
  // A long is an off_t here: fseeko is fseek.
  static_assert(sizeof(long) == sizeof(off_t));
  return bracketed(stream, [&] { return fseeko(stream, offset, whence); }, kMinusOne);
}
long zan_ftell(FILE* stream) {
  return bracketed(stream, [&] { return ftell(stream); }, kAlways);
}
void zan_rewind(FILE* stream) {
  bracketed_void(stream, [&] { rewind(stream); });
}
int zan_fgetpos(FILE* stream, fpos_t* position) {
  return bracketed(stream, [&] { return fgetpos(stream, position); }, kAlways);
}
int zan_fsetpos(FILE* stream, const fpos_t* position) {
  return bracketed(stream, [&] { return fsetpos(stream, position); }, kAlways);
}
int zan_fflush(FILE* stream) {
  return bracketed(stream, [&] { return fflush(stream); }, kBelowOne);
}
int zan_fclose(FILE* stream) {
  Bracket bracket(stream);
  bracket.release_streams();
  int r = fclose(stream);
  bracket.leave(true);
  return r;
}
void zan_setbuf(FILE* stream, char* buffer) {
  bracketed_void(stream, [&] { setbuf(stream, buffer); });
}
int zan_setvbuf(FILE* stream, char* buffer, int mode, size_t size) {
  return bracketed(stream, [&] { return setvbuf(stream, buffer, mode, size); }, kAlways);
}
int zan_feof(FILE* stream) {
  return bracketed(stream, [&] { return feof(stream); }, kAlways);
}
int zan_ferror(FILE* stream) {
  return bracketed(stream, [&] { return ferror(stream); }, kAlways);
}
void zan_clearerr(FILE* stream) {
  bracketed_void(stream, [&] { clearerr(stream); });
}

}  // extern "C"
