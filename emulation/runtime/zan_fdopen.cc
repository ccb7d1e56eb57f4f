// Giving descriptors their handles and taking them away: the attach-time
// set-up (standard descriptors included), open and creat, close, dup, dup2,
// ZanCopyFd, ZanSetFdHandle, _open_osfhandle, ZanDupProcessFd (another
// process's descriptor as one of this process), and the ends of a process.
#include <sys/stat.h>

#include <cstdarg>
#include <cstring>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_guard.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_perm.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/base/paths.h"
#include "platform/console/console.h"
#include "platform/process/exception.h"
#include "platform/files/file.h"
#include "platform/sync/handles.h"
#include "platform/files/fileinfo.h"
#include "platform/process/process.h"
#include "platform/base/random.h"
#include "platform/net/remote.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/files/volume.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventDuplicationFailed = 0xC0000FF8;
constexpr DWORD kEventDuplicateMutex = 0x400007F6;
constexpr DWORD kEventProcessCloseFailed = 0x80000BC0;
constexpr size_t kWin32Path = 300;

// Taken around every choice of a descriptor number in this process, so
// dup2's close of the number it wants and its taking of that number are one
// step for the other threads.
ZAN_CRITICAL_SECTION g_numbers_cs OSTREL_FORK_STATE;

struct NumbersLock {
  NumbersLock() { ZanEnterCriticalSection(&g_numbers_cs); }
  ~NumbersLock() { ZanLeaveCriticalSection(&g_numbers_cs); }
};

const ZanFileTypeOperationsEx* type_ops(int type) { return ZanFileTypeRecord(type); }

template <typename F>
bool usable(F f) {
  return f && !IsBadCodePtr(reinterpret_cast<const void*>(f));
}

// Binds descriptor fd to a standard handle (or NUL: when it has none).
void bind_std_fd(int fd, HANDLE h, bool inherited) {
  ZAN_FILE_MAP e;
  ZanClearFmapEntry(&e);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    h = CreateFileA("NUL:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    ZanInheritHandle(&h);
    snprintf(e.path, sizeof e.path, "%s", "/dev/null");
  }
  if (inherited) {
    ZAN_FILE_MAP old;
    if (ZanGetFmapEntry(fd, 0, &old) && old.handle == handle_value(h)) return;
    ZanFreeFmapEntry(fd);
    if (ZanAllocateSpecificFmapEntry(fd) < 0) return;
  }
  e.handle = handle_value(h);
  e.type = static_cast<uint32_t>(ZanProbeFileType(h));
  e.fl_values = fd == 0 ? 0 : kOpenWriteOnly;
  ZanSetFmapEntry(fd, &e);
  const ZanFileTypeOperationsEx* ops = type_ops(static_cast<int>(e.type));
  if (ops && usable(ops->open_from_handle)) ops->open_from_handle(fd, h);
}

// A private inheritable duplicate of a handle that another standard
// descriptor already has.
HANDLE private_copy(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return h;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return h;
  return copy;
}

void setup_std_fds(bool inherited) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (out == in) out = private_copy(out);
  if (err == out) err = private_copy(err);
  if (err == in) err = private_copy(err);
  HANDLE handles[3] = {in, out, err};
  for (int fd = 0; fd <= 2; ++fd) {
    ZAN_FILE_MAP e;
    bool open = ZanCachedEntry(fd, &e);
    // An inherited descriptor is compared with the handle; a missing one is
    // made.
    if (!open && ZanAllocateSpecificFmapEntry(fd) < 0) continue;
    bind_std_fd(fd, handles[fd], inherited && open);
  }
}

// A blocking open of a host FIFO waits for its other end as the host's
// does, on a thread of its own, while the caller waits interruptibly: a
// handled signal ends the wait with EINTR. The waiting open is then let go
// by an open of the other end that does not wait, and both are closed.
struct FifoOpen {
  std::string win32;
  DWORD access;
  HANDLE handle;
  DWORD error;
};

DWORD fifo_open_thread(void* argument) {
  auto* o = static_cast<FifoOpen*>(argument);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  o->handle = CreateFileA(o->win32.c_str(), o->access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                          nullptr);
  o->error = GetLastError();
  return 0;
}

bool is_host_fifo(const char* win32) {
  struct stat st;
  return stat(map_path(win32).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The handle of the FIFO's end, or INVALID_HANDLE_VALUE with the last error
// set, or with *interrupted when a signal ended the wait.
HANDLE open_fifo_interruptibly(const char* win32, DWORD access, bool* interrupted) {
  *interrupted = false;
  FifoOpen o{win32, access, INVALID_HANDLE_VALUE, 0};
  HANDLE thread = CreateThread(nullptr, 0, fifo_open_thread, &o, 0, nullptr);
  if (!thread) return INVALID_HANDLE_VALUE;
  int r = ZanWaitForMultipleHandles(INFINITE, 1, thread);
  if (r != 0 && WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
    HANDLE other = CreateFileA(win32, access == GENERIC_READ ? GENERIC_WRITE : GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_NO_WAIT, nullptr);
    WaitForSingleObject(thread, INFINITE);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    if (o.handle != INVALID_HANDLE_VALUE) CloseHandle(o.handle);
    CloseHandle(thread);
    *interrupted = true;
    return INVALID_HANDLE_VALUE;
  }
  CloseHandle(thread);
  SetLastError(o.error);
  return o.handle;
}

// The disk open of a path no type claims.
int open_disk_file(const char* path, int flags, int mode) {
  int fd = ZanAllocateFmapEntry();
  if (fd < 0) return -1;
  char win32[kWin32Path];
  if (!ZanPathToWin32(path, win32, 1)) {
    int e = ZanQueryErrno();
    ZanFreeFmapEntry(fd);
    return fail(e);
  }
  int access_mode = flags & kOpenAccessMask;
  DWORD attributes = GetFileAttributesA(win32);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (access_mode == kOpenWriteOnly || access_mode == kOpenReadWrite) {
      ZanFreeFmapEntry(fd);
      return fail(ZAN_EISDIR);
    }
    h = ZanNtOpenPath(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (!h) {
      int e = ZanQueryErrno();
      ZanFreeFmapEntry(fd);
      return fail(e);
    }
  } else {
    DWORD access = access_mode == kOpenWriteOnly   ? GENERIC_WRITE
                   : access_mode == kOpenReadWrite ? GENERIC_READ | GENERIC_WRITE
                                                   : GENERIC_READ;
    bool create = flags & kOpenCreate;
    DWORD disposition = OPEN_EXISTING;
    if (create && (flags & kOpenExclusive)) disposition = CREATE_NEW;
    else if (create && (flags & kOpenTruncate)) disposition = CREATE_ALWAYS;
    else if (create) disposition = OPEN_ALWAYS;
    else if (flags & kOpenTruncate) disposition = TRUNCATE_EXISTING;
    DWORD file_flags = 0;
    if (flags & kOpenTemporary) file_flags |= FILE_FLAG_DELETE_ON_CLOSE;
    if (flags & kOpenSync) file_flags |= FILE_FLAG_WRITE_THROUGH;
    // A FIFO of the host opened non-blocking does not wait for its other
    // end, as the host opens it.
    if (flags & (kOpenNonBlocking | kOpenNoDelay)) file_flags |= FILE_FLAG_NO_WAIT;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    unsigned before = 0;
    // One end of a host FIFO that waits for the other (a FIFO is never
    // made or cut here: it exists, and truncation is for regular files).
    bool waiting_fifo = !(file_flags & FILE_FLAG_NO_WAIT) && access != (GENERIC_READ | GENERIC_WRITE) &&
                        !(create && (flags & kOpenExclusive)) && is_host_fifo(win32);
    if (waiting_fifo) {
      bool interrupted = false;
      h = open_fifo_interruptibly(win32, access, &interrupted);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        ZanFreeFmapEntry(fd);
        if (interrupted) return fail(ZAN_EINTR);
        SetLastError(error);
        return fail_from_last_error();
      }
    } else if (create) {
      // A new file gets the descriptor of the mode less the umask; the
      // security section is held until the creation mask is back.
      ZanEnterSecurityCriticalSection();
      ZanSetCreationMask(mode);
      SECURITY_ATTRIBUTES* unix_access = nullptr;
      if (ZanMakeSecurityAttributes(_ZR_UNIX_ACCESS, &unix_access, nullptr) && unix_access)
        sa.lpSecurityDescriptor = unix_access->lpSecurityDescriptor;
      // With the runtime's security attributes off, the host's bits alone.
      if (!sa.lpSecurityDescriptor)
        before = file_set_creation_mode(static_cast<unsigned>(mode) & ~static_cast<unsigned>(ZanCreationUmask()) &
                                        0777);
    }
    if (!waiting_fifo) {
      h = CreateFileA(win32, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                      file_flags, nullptr);
      DWORD error = GetLastError();
      if (create) {
        if (!sa.lpSecurityDescriptor) file_set_creation_mode(before);
        ZanSetCreationMask(0777);
        ZanLeaveSecurityCriticalSection();
      }
      if (h == INVALID_HANDLE_VALUE) {
        ZanFreeFmapEntry(fd);
        SetLastError(error);
        return fail_from_last_error();
      }
    }
  }
  ZanInheritHandle(&h);
  if (flags & kOpenAppend) SetFilePointer(h, 0, nullptr, FILE_END);
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) {
    CloseHandle(h);
    return -1;
  }
  ZanFillOpenedEntry(&e, h, win32, flags & 0x30FF);
  ZanSetFmapEntry(fd, &e);
  return fd;
}

// How long the giver of a descriptor waits for the target to fetch it.
constexpr int kHandOverPolls = 200;
constexpr DWORD kHandOverPollMs = 10;

// A descriptor given to another process (ZanDupProcessFd): the target is
// asked, through its raise routine, to fetch this process's hold of it at
// once, and the hold is closed when the target's entry no longer names it
// (fetched, or the target let it go). A target that does not answer in
// time (stopped, say) still fetches the hold at its next descriptor call
// while this process lives, so the hold stays open then.
void hand_over(HANDLE held, int target_pid, int index, uint32_t value) {
  uint32_t token = ZanGetProcessRaiseAddress(target_pid);
  if (token > 1) {
    if (HANDLE target = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(target_pid))) {
      HANDLE thread = CreateRemoteThread(target, nullptr, 0, token,
                                         reinterpret_cast<void*>(static_cast<intptr_t>(kFetchDescriptorsRequest)),
                                         0, nullptr);
      if (thread) CloseHandle(thread);
      CloseHandle(target);
    }
  }
  for (int i = 0; i < kHandOverPolls; ++i) {
    _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
    bool fetched = s->ZanFm[index].handle != value;
    ZanReleaseSharedMemoryAccess();
    if (fetched) {
      CloseHandle(held);
      return;
    }
    Sleep(kHandOverPollMs);
  }
}

}  // namespace

int ZanCreationUmask() { return ZanGetUmaskValue() & 0777; }

void ZanFillOpenedEntry(ZAN_FILE_MAP* e, HANDLE h, const char* win32, int32_t fl_values) {
  size_t length = strnlen(win32, sizeof e->path - 1);
  memcpy(e->path, win32, length);
  e->path[length] = '\0';
  e->handle = handle_value(h);
  e->type = static_cast<uint32_t>(ZanProbeFileType(h));
  e->fd_flags = 0;
  e->fl_values = fl_values;
  e->AtEof = 0;
}

int ZanInitFileIo(int inherited) {
  ZanInitFmapCriticalSection();
  ZanInitializeCriticalSection(&g_numbers_cs);
  // The type names, the descriptor map and the runtime's own types are
  // written together: the writer mutex is taken once around them (their
  // own takes inside only count).
  ZanRequestSharedMemoryAccess();
  ZanInitFileTypes(!inherited);
  ZanInitFdMap(inherited != 0, g_behind_host != 0);
  int ok = ZanRegisterBuiltinFileTypes();
  ZanReleaseSharedMemoryAccess();
  setup_std_fds(inherited != 0);
  // Children take the standard descriptors' handles and entry mutexes. The
  // entries themselves stay as setup_std_fds left them: writing this
  // process's copy back would add nothing, and would only undo a change that
  // a process sharing the entry made meanwhile.
  for (int fd = 0; fd <= 2; ++fd) {
    ZAN_FILE_MAP e;
    if (!ZanGetFmapEntry(fd, 0, &e)) continue;
    HANDLE h = handle_from_value(e.handle);
    HANDLE m = handle_from_value(e.InUseEvent);
    if (e.handle != kNoHandle) ZanInheritHandle(&h);
    if (e.InUseEvent) ZanInheritHandle(&m);
  }
  ZanCreateBlockingSocketEvents();
  return ok;
}

// fork, in the child: the types' pre-fork hooks, then the state after the
// copy. The Fmap critical section and the descriptor numbers' section are
// made afresh (the parent's thread may have held them); the cache is read
// from the child's own map; the child holds none of the parent's record
// locks; then the types' post-fork hooks.
void ZanShutdownFileIo() { ZanCallForkHooks(false); }

void ZanReinitFileIoInChild() {
  ZanInitFmapCriticalSection();
  ZanInitializeCriticalSection(&g_numbers_cs);
  ZanForgetFdCloses();
  ZanSyncFdCache();
  ZanClearRecordLockList();
  ZanCallForkHooks(true);
}

void ZanCloseAllFds() {
  ZanSetFmapLockTimeout(500);
  for (int fd = 0; fd < ZanMaxFmapUsed(); ++fd) {
    ZAN_FILE_MAP e;
    if (ZanCachedEntry(fd, &e)) zan_close(fd);
  }
  ZanCallProcessShutdownHooks();
  ZanSetFmapLockTimeout(INFINITE);
}

int ZanDupFrom(int fd, int minimum) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  int to = ZanAllocateMinimumFmapEntry(minimum);
  if (to < 0) return -1;
  return ZanCopyFd(fd, to);
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int zan_open(const char* path, int flags, ...) {
  int mode = 0;
  if (flags & kOpenCreate) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  if (IsBadStringPtrA(path, 256)) return fail(ZAN_EFAULT);
  if (ZanQueryDefaultFileModeValue() == kOpenText && !(flags & kOpenBinary)) flags |= kOpenText;
  flags &= ~kOpenBinary;
  // Close-on-exec is the descriptor's, not the open file's: set once the
  // descriptor is there.
  bool close_on_exec = flags & kOpenCloseOnExec;
  flags &= ~kOpenCloseOnExec;
  int fd;
  int type = ZanFindFileTypeForPath(path);
  const ZanFileTypeOperationsEx* ops = type >= 0 ? type_ops(type) : nullptr;
  if (ops && usable(ops->open)) {
    fd = ops->open(path, flags, mode);
  } else {
    fd = open_disk_file(path, flags, mode);
  }
  if (fd >= 0 && close_on_exec) zan_fcntl(fd, 2 /* F_SETFD */, kFdCloseOnExec);
  return fd;
}

int zan_creat(const char* path, int mode) {
  return zan_open(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate, mode);
}

// The template's last six characters, "XXXXXX", become random ones until a
// file of that name can be made exclusively (mode 0600), opened with the
// extra flags.
static int make_temporary(char* name, int flags) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (IsBadStringPtrA(name, 4096)) return fail(ZAN_EFAULT);
  size_t length = strlen(name);
  if (length < 6 || strcmp(name + length - 6, "XXXXXX") != 0) return fail(ZAN_EINVAL);
  char* tail = name + length - 6;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6];
    if (!RtlGenRandom(bytes, sizeof bytes)) return fail_from_last_error();
    for (int i = 0; i < 6; ++i) tail[i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
    int fd = zan_open(name, kOpenReadWrite | kOpenCreate | kOpenExclusive | flags, 0600);
    if (fd >= 0 || ZanQueryErrno() != ZAN_EEXIST) return fd;
  }
  memcpy(tail, "XXXXXX", 6);
  return fail(ZAN_EEXIST);
}

// mkostemp: mkstemp with more open flags (O_APPEND, O_SYNC, O_CLOEXEC), as
// the C library's takes them; the access mode stays read and write.
int zan_mkostemp(char* name, int flags) { return make_temporary(name, flags & ~kOpenAccessMask); }

int zan_mkstemp(char* name) { return make_temporary(name, 0); }

int zan_close(int fd) {
  // One thread closes: another that closes the descriptor meanwhile gets
  // EBADF. The entry is read once the claim is this thread's, so it is the
  // descriptor's own and not one closed and opened again since.
  if (!ZanClaimFdClose(fd)) return -1;
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e)) return -1;
  const ZanFileTypeOperationsEx* ops = type_ops(static_cast<int>(e.type));
  if (e.handle == kNoHandle || !ops) {
    ZanDropFdClose(fd);
    return fail(ZAN_EBADF);
  }
  if (usable(ops->close)) {
    // A type's close may fail and keep the descriptor (a clipboard that
    // could not be given its data); a later close may then end it.
    int result = ops->close(fd);
    if (result != 0) {
      int error = ZanQueryErrno();
      ZanDropFdClose(fd);
      ZanSetErrno(error);
    }
    return result;
  }
  if (e.type == static_cast<uint32_t>(kTypeDisk)) ZanReleaseRecordLocks(fd);
  HANDLE h = handle_from_value(e.handle);
  if (h == ZanGetSharedMemoryMutex()) panic("trying to close shared memory mutex");
  if (!ZanCloseHandle(h, static_cast<int>(e.type))) {
    int error = (ZanSetErrnoFromLastError(), ZanQueryErrno());
    ZanDropFdClose(fd);
    return fail(error);
  }
  ZanFreeClosedFd(fd);
  return 0;
}

int zan_dup(int fd) { return ZanDupFrom(fd, 0); }

int zan_dup2(int fd, int target) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e) || target < 0 || target >= kMaxDescriptors) return fail(ZAN_EBADF);
  if (target == fd) return target;
  int to;
  {
    // No other thread takes the number between its close and its taking.
    NumbersLock numbers;
    // Another thread closing the number now finishes soon: its end is
    // waited for, so the number is taken here rather than found busy.
    for (int turn = 0; zan_close(target) != 0 && ZanFdClosedByAnother(target); ++turn) Sleep(turn < 64 ? 0 : 1);
    to = ZanAllocateSpecificFmapEntry(target);
  }
  if (to < 0) return -1;
  return ZanCopyFd(fd, to);
}

int ZanCopyFd(int from, int to) {
  ZAN_FILE_MAP target, source;
  if (ZanCachedEntry(to, &target) && target.type != kTypeUnknown) return fail(ZAN_ENFILE);
  if (!ZanGetFmapEntry(from, 0, &source)) return fail(ZAN_EBADF);
  ZanLockFmapEntry(to);
  ZAN_FILE_MAP copy = source;
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_from_value(source.handle), GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    DWORD error = GetLastError();
    ZAN_LOG_EVENT(kEventDuplicationFailed, kLogInt, static_cast<int>(source.handle), kLogInt,
                  static_cast<int>(error), kLogInt, static_cast<int>(g_pid));
    ZanUnlockFmapEntry(to);
    ZanFreeFmapEntry(to);
    SetLastError(error);
    return fail_from_last_error();
  }
  ZanInheritHandle(&dup);
  copy.handle = handle_value(dup);
  copy.fd_flags &= ~kFdCloseOnExec;
  if (ZanGetDiagnosticLevel() >= 1)
    ZAN_LOG_EVENT(kEventDuplicateMutex, kLogInt, static_cast<int>(target.InUseEvent), kLogInt, to, kLogInt, 1,
                  kLogInt, static_cast<int>(g_pid));
  if (source.async_handle != kNoHandle) {
    HANDLE async = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle_from_value(source.async_handle), GetCurrentProcess(), &async,
                         0, TRUE, DUPLICATE_SAME_ACCESS)) {
      DWORD error = GetLastError();
      ZAN_LOG_EVENT(kEventDuplicationFailed, kLogInt, static_cast<int>(source.async_handle), kLogInt,
                    static_cast<int>(error), kLogInt, static_cast<int>(g_pid));
      ZanCloseHandle(dup, static_cast<int>(copy.type));
      ZanUnlockFmapEntry(to);
      ZanFreeFmapEntry(to);
      SetLastError(error);
      return fail_from_last_error();
    }
    copy.async_handle = handle_value(async);
  }
  ZanSetFmapEntry(to, &copy);
  return to;
}

int ZanSetFdHandle(int fd, void* handle, const char* path) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) return -1;
  _SHARED_MEMORY* s = e.handle != kNoHandle && e.handle != 0 ? ZanRequestSharedMemoryAccess() : nullptr;
  if (s && ZanSharedRefCount(s, fd) <= 1) {
    ZanReleaseSharedMemoryAccess();
    s = nullptr;
  }
  if (s) {
    // A shared entry: the descriptor gets a private one first.
    int index = ZanFindFreeFmapEntry();
    if (index < 0) {
      ZanReleaseSharedMemoryAccess();
      ZanSetFmapEntry(fd, &e);
      return fail(ZAN_ENFILE);
    }
    int16_t* element = ZanMapElement(s, g_slot, fd);
    ZAN_FILE_MAP& old = s->ZanFm[*element];
    std::atomic_ref<int32_t>(old.ref_count).fetch_sub(1);
    s->ZanFm[index] = old;
    s->ZanFm[index].ref_count = 1;
    *element = static_cast<int16_t>(index);
    ZanReleaseSharedMemoryAccess();
    CloseHandle(handle_from_value(e.handle));
  }
  HANDLE h = handle;
  if (e.fd_flags & kFdCloseOnExec) ZanUninheritHandle(&h);
  else ZanInheritHandle(&h);
  e.handle = handle_value(h);
  e.type = static_cast<uint32_t>(ZanProbeFileType(h));
  if (path && *path) snprintf(e.path, sizeof e.path, "%s", path);
  ZanSetFmapEntry(fd, &e);
  return fd;
}

int _open_osfhandle(intptr_t handle, int flags, const char* path) {
  (void)flags;
  char win32[kWin32Path] = "";
  if (path && !IsBadStringPtrA(path, 256) && !ZanPathToWin32(path, win32, 1)) win32[0] = '\0';
  int fd = ZanAllocateFmapEntry();
  if (fd < 0) return fail(24);
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  for (int t = 0; t < ZanFileTypeSlotsInUse(); ++t) {
    const ZanFileTypeOperationsEx* ops = type_ops(t);
    if (!ops || !usable(ops->is_yours) || !ops->is_yours(h) || !usable(ops->open_from_handle)) continue;
    if (ops->open_from_handle(fd, h)) return fd;
    ZanFreeFmapEntry(fd);
    return -1;
  }
  return ZanSetFdHandle(fd, h, win32);
}

int ZanDupProcessFd(int source_pid, int fd, int target_pid) {
  if (fd < 0 || fd >= kMaxDescriptors) return fail(ZAN_EINVAL);
  // The caller must be one who may signal the source: its descriptors are
  // not everyone's to take.
  if (ZanQueryProcessTableEntry(source_pid) < 0 || ZanQueryProcessTableEntry(target_pid) < 0)
    return fail(ZAN_ESRCH);
  if (!ZanMaySignal(source_pid)) return fail(ZAN_EPERM);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int result = -1;
  int source_slot = ZanQueryProcessTableEntry(source_pid);
  int target_slot = ZanQueryProcessTableEntry(target_pid);
  HANDLE process = nullptr;
  HANDLE taken = nullptr;
  HANDLE mutex = nullptr;
  HANDLE given = nullptr;  // this process's hold of a descriptor given to another
  int given_index = -1;
  uint32_t given_value = 0;
  do {
    if (source_slot < 0 || target_slot < 0) {
      ZanSetErrno(ZAN_ESRCH);
      break;
    }
    int index = *ZanMapElement(s, source_slot, fd);
    if (index < 0 || index >= kFileMaps) {
      ZanSetErrno(ZAN_EBADF);
      break;
    }
    // Every store of an entry holds the writer mutex, which this call
    // holds throughout: the copy is never half-written.
    ZAN_FILE_MAP copy = s->ZanFm[index];
    if (copy.handle == kNoHandle) {
      ZanSetErrno(ZAN_EBADF);
      break;
    }
    process = OpenProcess(PROCESS_DUP_HANDLE | STANDARD_RIGHTS_REQUIRED, FALSE, static_cast<DWORD>(source_pid));
    if (!process) {
      ZanSetErrno(ZAN_EPERM);
      break;
    }
    copy.async_handle = kNoHandle;
    if (static_cast<DWORD>(target_pid) != g_pid && s->ProcessTable[target_slot].Raise <= 1) {
      // A target still attaching sets up its descriptors after this: it is
      // not there to be given one until its signal routine is registered.
      ZanSetErrno(ZAN_ESRCH);
      break;
    }
    if (static_cast<DWORD>(target_pid) != g_pid) {
      // Another process is the target. A descriptor cannot be pushed into a
      // process, only fetched from one. This process takes its own hold of
      // the source's descriptor now, so that the source may end; the
      // target's entry names that hold, and the target is asked to fetch
      // it at once (below), or does at its next descriptor call.
      if (g_slot < 0 || s->ProcessTable[g_slot].pid != static_cast<int>(g_pid)) {
        ZanSetErrno(ZAN_EINVAL);  // a vfork child has no pid to be fetched from
        break;
      }
      BOOL held = source_pid == static_cast<int>(g_pid)
                      ? DuplicateHandle(GetCurrentProcess(), handle_from_value(copy.handle), GetCurrentProcess(),
                                        &taken, 0, FALSE, DUPLICATE_SAME_ACCESS)
                      : DuplicateHandle(process, handle_from_value(copy.handle), GetCurrentProcess(), &taken, 0,
                                        FALSE, DUPLICATE_SAME_ACCESS);
      if (!held) {
        if (GetLastError() == ERROR_ACCESS_DENIED) ZanSetErrno(ZAN_EPERM);
        else ZanSetErrnoFromLastError();
        break;
      }
      int held_fd = handle_value_fd(taken);
      if (held_fd < 0 || held_fd > static_cast<int>(kRemoteFdMask)) {
        ZanSetErrno(ZAN_EBADF);
        break;
      }
      copy.handle = kRemoteHandle | (static_cast<uint32_t>(g_slot) << kRemoteSlotShift) |
                    static_cast<uint32_t>(held_fd);
      copy.async_handle = g_pid;
      copy.InUseEvent = 0;
      result = ZanAddFmapToProcessEntry(s, &copy, target_slot);
      if (result >= 0) {
        given = taken;
        given_index = *ZanMapElement(s, target_slot, result);
        given_value = copy.handle;
        taken = nullptr;
      }
      break;
    }
    if (source_pid == target_pid) {
      if (!DuplicateHandle(GetCurrentProcess(), handle_from_value(copy.handle), GetCurrentProcess(), &taken, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        ZanSetErrnoFromLastError();
        break;
      }
    } else if (!DuplicateHandle(process, handle_from_value(copy.handle), GetCurrentProcess(), &taken, 0, TRUE,
                                DUPLICATE_SAME_ACCESS)) {
      // The host refuses: the source is beyond this process's reach.
      if (GetLastError() == ERROR_ACCESS_DENIED) ZanSetErrno(ZAN_EPERM);
      else ZanSetErrnoFromLastError();
      break;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    mutex = CreateMutexA(&sa, FALSE, nullptr);
    if (!mutex) {
      ZanSetErrnoFromLastError();
      break;
    }
    copy.handle = handle_value(taken);
    copy.InUseEvent = handle_value(mutex);
    copy.AtEof = copy.AtEof ? 1 : 0;
    result = ZanAddFmapToProcessEntry(s, &copy, target_slot);
  } while (false);
  if (result < 0) {
    int e = ZanQueryErrno();
    if (taken) CloseHandle(taken);
    if (mutex) CloseHandle(mutex);
    ZanSetErrno(e);
  }
  if (process && !CloseHandle(process))
    ZAN_LOG_EVENT(kEventProcessCloseFailed, kLogInt, static_cast<int>(handle_value(process)), kLogInt,
                  static_cast<int>(GetLastError()), kLogInt, static_cast<int>(g_pid));
  ZanReleaseSharedMemoryAccess();
  if (given) hand_over(given, target_pid, given_index, given_value);
  return result;
}

int _ZanDupProcessFd(int source_pid, int fd, int target_pid) { return ZanDupProcessFd(source_pid, fd, target_pid); }

}  // extern "C"
