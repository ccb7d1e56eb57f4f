// Pipes and FIFOs: the "Pipe" file type (anonymous pipes from pipe() and
// FIFOs, which are named pipes opened by a pipe name such as
// "//./pipe/NAME"), its operations, pipe() and mkfifo.
//
// The first opener of a FIFO makes the server end and listens without
// waiting; its first read or write waits for the client (the connect's
// event is kept in the entry's async_handle until then). A read at the end
// of a pipe's data gives 0 and marks the entry; a write with no reader left
// raises SIGPIPE and, when the process survives, fails with EPIPE.
#include <cstring>
#include <ctime>

#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/files/file.h"
#include "platform/sync/handlewait.h"
#include "platform/files/pipe.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"

extern "C" uint32_t zan_getuid(void);
extern "C" uint32_t zan_getgid(void);

static_assert(sizeof(ZanStatRecord) == 128);

namespace ostrel::zan {
namespace {

constexpr int ZAN_SIGPIPE = 13;
constexpr int kFcntlSetFl = 4;
constexpr int kPathconfPipeBuffer = 7;
constexpr int kKernelEventType = 18;
constexpr int kNonBlocking = kOpenNoDelay | kOpenNonBlocking;
constexpr size_t kWin32Path = 300;

int g_pipe_type = kTypePipe;

HANDLE handle_of(const ZAN_FILE_MAP& e) { return handle_from_value(e.handle); }

// A setting the pipe code reads; the settings are always readable.
int setting(int item, const char* message) {
  int32_t value = 0;
  if (ZanConf(item, &value) != 0) {
    ZanSetErrno(ZAN_EFAULT);
    panic("%s", message);
  }
  return value;
}

// Marks the end of data, written with the entry locked.
void mark_at_eof(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) return;
  e.AtEof = 1;
  ZanSetFmapEntry(fd, &e);
}

// A FIFO's server end waits for its first client before its first
// transfer; then the connect's event goes.
bool wait_for_client(int fd, const ZAN_FILE_MAP& e) {
  if (e.async_handle == kNoHandle) return true;
  int r = ZanWaitForMultipleHandles(INFINITE, 1, handle_from_value(e.async_handle));
  if (r != 0) {
    ZanSetErrno(ZAN_EINTR);
    return false;
  }
  ZAN_FILE_MAP now;
  if (!ZanGetFmapEntry(fd, 1, &now)) return true;
  if (now.async_handle != kNoHandle) {
    ZanCloseHandle(handle_from_value(now.async_handle), kKernelEventType);
    now.async_handle = kNoHandle;
  }
  ZanSetFmapEntry(fd, &now);
  return true;
}

// Whether the Win32 form of a path is a pipe name: two backslashes, a
// server name, a backslash, "PIPE" in any case, a backslash and a name.
bool is_pipe_name(const char* win32) {
  if (strlen(win32) < 4 || win32[0] != '\\' || win32[1] != '\\') return false;
  const char* server_end = strchr(win32 + 2, '\\');
  if (!server_end) return false;
  const char* p = server_end + 1;
  return strncasecmp(p, "pipe\\", 5) == 0 && p[5] != '\0';
}

int op_claim(const char* path) {
  if (IsBadStringPtrA(path, 260)) return 0;
  char win32[kWin32Path];
  int saved = ZanQueryErrno();
  bool converted = ZanPathToWin32(path, win32, 0);
  ZanSetErrno(saved);
  return converted && is_pipe_name(win32) ? 1 : 0;
}

int op_open(const char* path, int flags, int mode) {
  (void)mode;
  if (IsBadStringPtrA(path, 256)) return fail(ZAN_EFAULT);
  if (!op_claim(path)) return fail(ZAN_EINVAL);
  char win32[kWin32Path];
  if (!ZanPathToWin32(path, win32, 0)) return fail(ZAN_EINVAL);
  int fd = ZanAllocateFmapEntry();
  if (fd < 0) return fail(ZAN_ENOMEM);
  SECURITY_ATTRIBUTES* sa = nullptr;
  ZanMakeSecurityAttributes(_ZR_UNIX_ACCESS, &sa, nullptr);
  int access_mode = flags & kOpenAccessMask;
  DWORD access = access_mode == kOpenReadWrite  ? GENERIC_READ | GENERIC_WRITE
                 : access_mode == kOpenWriteOnly ? GENERIC_WRITE
                                                 : GENERIC_READ;
  HANDLE h = CreateFileA(win32, access, FILE_SHARE_READ | FILE_SHARE_WRITE, sa, OPEN_EXISTING, 0, nullptr);
  HANDLE event = nullptr;
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      int e = (ZanSetErrnoFromLastError(), ZanQueryErrno());
      ZanFreeFmapEntry(fd);
      return fail(e);
    }
    // No such pipe yet: this opener makes the server end.
    DWORD open_mode = FILE_FLAG_OVERLAPPED | ((flags & kOpenSync) ? FILE_FLAG_WRITE_THROUGH : 0) |
                      (access_mode == kOpenReadWrite  ? PIPE_ACCESS_DUPLEX
                       : access_mode == kOpenWriteOnly ? PIPE_ACCESS_OUTBOUND
                                                       : PIPE_ACCESS_INBOUND);
    const char* message = "Error in transfering named pipe size to local variable";
    int in_size = setting(14, message);
    int out_size = setting(15, message);
    h = CreateNamedPipeA(win32, open_mode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                         static_cast<DWORD>(out_size), static_cast<DWORD>(in_size), 0, sa);
    if (h == INVALID_HANDLE_VALUE) {
      int e = (ZanSetErrnoFromLastError(), ZanQueryErrno());
      ZanFreeFmapEntry(fd);
      return fail(e);
    }
    // Listen without waiting: the event is set once a client is there.
    auto* ov = static_cast<OVERLAPPED*>(ZanGetThreadOverlapped());
    memset(ov, 0, sizeof *ov);
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event) ZanInheritHandle(&event);
    ov->hEvent = event;
    DWORD error = ERROR_SUCCESS;
    if (!event) {
      error = GetLastError();
    } else if (ConnectNamedPipe(h, ov)) {
      SetEvent(event);
    } else {
      error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
        SetEvent(event);
        error = ERROR_SUCCESS;
      } else if (error == ERROR_IO_PENDING || error == ERROR_PIPE_LISTENING) {
        error = ERROR_SUCCESS;
      }
    }
    ov->hEvent = nullptr;
    if (error != ERROR_SUCCESS) {
      CloseHandle(h);
      if (event) CloseHandle(event);
      ZanFreeFmapEntry(fd);
      SetLastError(error);
      return fail_from_last_error();
    }
  }
  ZanInheritHandle(&h);
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) {
    CloseHandle(h);
    if (event) CloseHandle(event);
    return -1;
  }
  ZanFillOpenedEntry(&e, h, win32, flags);
  // The end is this type's, whatever else would claim its handle (the
  // socket add-in takes any handle over a socket, and would read a message
  // in pieces with the rest of it lost).
  if (g_pipe_type >= 0) e.type = static_cast<uint32_t>(g_pipe_type);
  e.async_handle = event ? handle_value(event) : kNoHandle;
  ZanSetFmapEntry(fd, &e);
  return fd;
}

int op_close(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e)) return -1;
  if (e.async_handle != kNoHandle) ZanCloseHandle(handle_from_value(e.async_handle), kKernelEventType);
  // A failure is logged there (0x80000BC0); the descriptor goes all the same.
  ZanCloseHandle(handle_of(e), kTypePipe);
  return ZanFreeFmapEntry(fd) ? 0 : -1;
}

int op_peek(int fd, void* buffer, unsigned count) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  DWORD copied = 0;
  if (!PeekNamedPipe(handle_of(e), buffer, count, &copied, nullptr, nullptr)) return fail_from_last_error();
  if (copied == 0) return fail(ZAN_EAGAIN);
  return static_cast<int>(copied);
}

int op_read(int fd, void* buffer, unsigned count) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e)) return -1;
  if ((e.fl_values & kNonBlocking) && count > 0) {
    // Only what is there already: a byte looked at without taking it.
    unsigned char c;
    int n = op_peek(fd, &c, 1);
    if (n <= 0) {
      // The end of a pipe's data reads as 0, as a blocking read has it.
      if (n < 0 && ZanQueryErrno() == ZAN_EPIPE) {
        mark_at_eof(fd);
        ZanSetErrno(0);
        return 0;
      }
      return n;
    }
  }
  if (!wait_for_client(fd, e)) return -1;
  DWORD got = 0;
  if (!ReadFile(handle_of(e), buffer, count, &got, nullptr)) {
    // The rest of a message comes with the next read.
    if (GetLastError() == ERROR_MORE_DATA && got == count) return static_cast<int>(got);
    // An end without read access is no descriptor to read.
    if (GetLastError() == ERROR_ACCESS_DENIED) return fail(ZAN_EBADF);
    ZanSetErrnoFromLastError();
    if (ZanQueryErrno() != ZAN_EPIPE) return -1;
    mark_at_eof(fd);
    ZanSetErrno(0);
    return 0;
  }
  return static_cast<int>(got);
}

int op_write(int fd, const void* buffer, unsigned count) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e)) return -1;
  if (!wait_for_client(fd, e)) return -1;
  DWORD written = 0;
  if (!WriteFile(handle_of(e), buffer, count, &written, nullptr)) {
    if (written > 0) return static_cast<int>(written);
    if (GetLastError() == ERROR_ACCESS_DENIED) return fail(ZAN_EBADF);
    ZanSetErrnoFromLastError();
    if (ZanQueryErrno() != ZAN_EPIPE) return -1;
    // No reader is left: SIGPIPE, and a process that lives on hears of the
    // failure (0 would read as "try again" for ever).
    mark_at_eof(fd);
    zan_raise(ZAN_SIGPIPE);
    return fail(ZAN_EPIPE);
  }
  if (written == 0 && count > 0) return fail(ZAN_EAGAIN);
  return static_cast<int>(written);
}

int op_fcntl(int fd, int command, void* argument) {
  if (command < 0 || command > kFcntlSetFl) return fail(ZAN_EINVAL);
  if (command == kFcntlSetFl) {
    ZAN_FILE_MAP e;
    if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
    int old = e.fl_values;
    int wanted = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    // Flags that cannot be stored change nothing, the pipe's mode neither.
    if (wanted != 0 && (wanted & ~0x2FFF) != 0) return fail(ZAN_EINVAL);
    bool was = (old & kNonBlocking) != 0, now = (wanted & kNonBlocking) != 0;
    if (was != now) {
      DWORD mode = now ? PIPE_NOWAIT : PIPE_WAIT;
      if (!SetNamedPipeHandleState(handle_of(e), &mode, nullptr, nullptr)) {
        DWORD error = GetLastError();
        ZanSetFlValues(fd, old);
        SetLastError(error);
        return fail_from_last_error();
      }
    }
    if (ZanSetFlValues(fd, wanted) != 0) return -1;
  }
  return ZanFcntl(fd, command, argument);
}

int op_fstat(int fd, void* status) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  if (IsBadWritePtr(status, sizeof(ZanStatRecord))) return fail(ZAN_EFAULT);
  DWORD waiting = 0;
  if (!PeekNamedPipe(handle_of(e), nullptr, 0, nullptr, &waiting, nullptr)) waiting = 0;
  // Only these words are written; the record's others stay as they were.
  auto* st = static_cast<ZanStatRecord*>(status);
  st->dev = static_cast<uint32_t>(g_pipe_type);
  st->ino = e.handle;
  st->mode = 0x1180;
  st->nlink = 1;
  st->uid = zan_getuid();
  st->gid = zan_getgid();
  st->rdev = 0;
  st->size = waiting;
  st->atime = e.atime;
  st->mtime = e.mtime;
  st->ctime = e.ctime;
  st->blksize = waiting;
  st->blocks = 0;
  return 0;
}

int64_t op_lseek(int, int64_t, int) { return fail(ZAN_ESPIPE); }

long op_fpathconf(int, int name) { return name == kPathconfPipeBuffer ? 512 : fail(ZAN_EINVAL); }

int op_is_yours(void* handle) { return GetFileType(handle) == FILE_TYPE_PIPE ? 1 : 0; }

bool in_set(const uint32_t* set, int fd) { return set && ((set[fd / 32] >> (fd % 32)) & 1u); }
void mark(uint32_t* set, int fd) { set[fd / 32] |= 1u << (fd % 32); }

// poll's calls reach every descriptor, select's the first 256.
constexpr int kMaxSelect = ZAN_DESCRIPTOR_LIMIT;

// The select operation, on the pipe slot's select thread. A read end (or
// one in the except set) is ready when a byte waits or its writers are
// gone; a write end when the pipe has room or its reader is gone (a write
// then fails at once instead of blocking). Between looks the thread waits
// on the ends' descriptors together with the slot semaphore, at most the
// polling interval (setting 10) at a time.
int op_select(void* wake, int nfds, void* readfds, void* writefds, void* exceptfds, void* timeout) {
  int* wait_flag = ZanGetSelectWaitFlag(g_pipe_type);
  auto* rd = static_cast<uint32_t*>(readfds);
  auto* wr = static_cast<uint32_t*>(writefds);
  auto* ex = static_cast<uint32_t*>(exceptfds);
  if (nfds > kMaxSelect) nfds = kMaxSelect;
  int words = (nfds + 31) / 32;
  uint32_t wanted[3][(kMaxSelect + 31) / 32] = {};
  for (int w = 0; w < words; ++w) {
    if (rd) wanted[0][w] = rd[w];
    if (wr) wanted[1][w] = wr[w];
    if (ex) wanted[2][w] = ex[w];
  }
  // The ends to watch: their descriptors and handles.
  int fds[kMaxSelect];
  HANDLE_READINESS items[kMaxSelect];
  bool peek[kMaxSelect];
  int n = 0;
  for (int fd = 0; fd < nfds; ++fd) {
    bool want_read = in_set(wanted[0], fd) || in_set(wanted[2], fd);
    bool want_write = in_set(wanted[1], fd);
    if (!want_read && !want_write) continue;
    ZAN_FILE_MAP e;
    if (!ZanCachedEntry(fd, &e) || static_cast<int>(e.type) != g_pipe_type) continue;
    int access = e.fl_values & kOpenAccessMask;
    bool looks = want_read && access != kOpenWriteOnly;
    uint32_t events = 0;
    // Data is waited for only when it makes the end ready (a hang-up is
    // always seen).
    if (looks && in_set(wanted[0], fd) && rd) events |= READY_IN;
    if (want_write && access != 0) events |= READY_OUT;
    if (!events && !looks) continue;
    fds[n] = fd;
    peek[n] = looks;
    items[n] = {handle_of(e), events, 0};
    ++n;
  }
  const auto* limit = static_cast<const ZanTimeval*>(timeout);
  bool forever = limit == nullptr;
  int64_t left = forever ? 0 : static_cast<int64_t>(limit->tv_sec) * 1000 + limit->tv_usec / 1000;
  int interval = ZanConfValue(10);
  if (interval <= 0) interval = 1;
  for (;;) {
    for (int w = 0; w < words; ++w) {
      if (rd) rd[w] = 0;
      if (wr) wr[w] = 0;
      if (ex) ex[w] = 0;
    }
    // Writability is what the host pipe says at this moment.
    HANDLE_READINESS now[kMaxSelect];
    int writers = 0;
    for (int i = 0; i < n; ++i) {
      if (items[i].wanted & READY_OUT) now[writers++] = {items[i].handle, READY_OUT, 0};
    }
    if (writers && WaitForHandlesOrObject(now, static_cast<DWORD>(writers), nullptr, 0) != WAIT_OBJECT_0 + 1) {
      for (int i = 0; i < writers; ++i) now[i].ready = 0;
    }
    int ready = 0, writer = 0;
    for (int i = 0; i < n; ++i) {
      int fd = fds[i];
      if (peek[i]) {
        unsigned char c;
        DWORD copied = 0;
        bool broken = !PeekNamedPipe(items[i].handle, &c, 1, &copied, nullptr, nullptr);
        if (broken || copied > 0) {
          if (in_set(wanted[0], fd) && rd) {
            mark(rd, fd);
            ++ready;
          } else if (broken && ex) {
            mark(ex, fd);
            ++ready;
          }
        }
      }
      if (items[i].wanted & READY_OUT) {
        if (now[writer].ready && wr) {
          mark(wr, fd);
          ++ready;
        }
        ++writer;
      }
    }
    if (ready > 0) return ready;
    DWORD slice = static_cast<DWORD>(forever || left > interval ? interval : left);
    DWORD r = WaitForHandlesOrObject(items, static_cast<DWORD>(n), wake, slice);
    if (r == WAIT_FAILED) r = WaitForSingleObject(wake, slice);
    if (r == WAIT_OBJECT_0) {
      if (wait_flag) *wait_flag = 1;
      ZanSetErrno(ZAN_EINTR);
      return -2;
    }
    if (r != WAIT_TIMEOUT && r != WAIT_OBJECT_0 + 1) {
      ZanAssertionFailed("(df == WAIT_OBJECT_0) || (df == WAIT_TIMEOUT)", "pipe");
    }
    if (!forever) {
      if (r == WAIT_TIMEOUT) left -= slice;
      if (left <= 0) return 0;
    }
  }
}

// One end of pipe() as descriptor fd.
void store_end(int fd, HANDLE h, int access, uint32_t now) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) return;
  ZanClearFmapEntry(&e);
  e.type = static_cast<uint32_t>(g_pipe_type);
  e.handle = handle_value(h);
  e.fd_flags = 0;
  e.fl_values = access;
  e.atime = e.ctime = e.mtime = now;
  ZanSetFmapEntry(fd, &e);
}

}  // namespace

int ZanRegisterPipeType() {
  ZanFileTypeOperations r{};
  snprintf(r.name, sizeof r.name, "%s", "Pipe");
  r.claim = op_claim;
  r.select = op_select;
  r.open = op_open;
  r.close = op_close;
  r.read = op_read;
  r.peek = op_peek;
  r.write = op_write;
  r.fcntl = op_fcntl;
  r.fstat = op_fstat;
  r.lseek = op_lseek;
  r.fpathconf = op_fpathconf;
  r.is_yours = op_is_yours;
  int type = ZanRegisterOwnFileType(&r, sizeof r);
  if (type >= 0) g_pipe_type = type;
  return type;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int zan_pipe(int* fds) {
  if (IsBadWritePtr(fds, 2 * sizeof(int))) return fail(ZAN_EFAULT);
  int r = ZanAllocateFmapEntry();
  if (r < 0) return -1;
  int w = ZanAllocateFmapEntry();
  if (w < 0) {
    ZanFreeFmapEntry(r);
    return -1;
  }
  int size = setting(13, "Error in transfering pipe size to local variable");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE read_end = nullptr, write_end = nullptr;
  int saved = ZanQueryErrno();
  if (!CreatePipe(&read_end, &write_end, &sa, static_cast<DWORD>(size))) {
    ZanFreeFmapEntry(w);
    ZanFreeFmapEntry(r);
    ZanSetErrno(saved);
    return -1;
  }
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  ZanInheritHandle(&read_end);
  ZanInheritHandle(&write_end);
  store_end(r, read_end, 0, now);
  store_end(w, write_end, kOpenWriteOnly, now);
  fds[0] = r;
  fds[1] = w;
  return 0;
}

int zan_mkfifo(const char* path, unsigned mode) {
  (void)mode;
  if (!path) return fail(ZAN_EFAULT);
  if (!*path) return fail(ZAN_ENOENT);
  return fail(ZAN_ENOSYS);
}

}  // extern "C"
