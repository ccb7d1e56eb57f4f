// The terminal client: the "Console" file type and the connection of this
// process to its console's server zantty.
//
// The first emulated process of a console starts zantty (the one built with
// this library: its path is fixed when the library is built, never taken
// from the environment), waits on a thread of its own for the server's
// ready event, opens the data pipe and registers. Later processes of the
// console (children inherit the pipe handle and the console id) find the
// ready event there, which zantty holds while it lives, and only register.
// Every process holds the pipe: zantty ends once the last has closed it.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zc_interface.h"
#include "emulation/runtime/include/sys/ioctl.h"
#include "emulation/runtime/include/termio.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/forklock.h"
#include "platform/console/console.h"
#include "platform/console/console_events.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/process/exception.h"
#include "platform/files/pipe.h"
#include "platform/process/process.h"
#include "platform/security/station.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

#ifndef ZANTTY_PATH
#error "ZANTTY_PATH names the console server built with the library"
#endif

extern "C" uint32_t zan_getuid(void);
extern "C" uint32_t zan_getgid(void);
extern "C" int zan_nap(int milliseconds);

namespace ostrel::zan {
namespace {

constexpr DWORD kReadyWaitMs = 60000;
constexpr uint32_t kCharDeviceMode = 0x2180;
constexpr int kPathconfNames1[] = {0, 1, 8};
constexpr int kErrorIo = 5;  // EIO
// The largest piece of a write that one call carries.
constexpr unsigned kWritePiece = 32768;
// The longest single readiness wait at the server when no cancel event
// can be handed to it: a cancel or a handled signal ends a select or a
// read within it.
constexpr DWORD kWaitSliceMs = 200;
// The longest readiness wait before a read when the interrupt event goes
// with it. The event is pulsed, so a signal handled before the server
// starts to wait does not end that wait; this bounds it.
constexpr DWORD kPulseGuardMs = 2000;
// The longest wait that the server takes as one (all ones: no limit).
constexpr DWORD kLongestWaitMs = INFINITE - 1;
constexpr int kSelectSetSize = ZAN_DESCRIPTOR_LIMIT;  // poll's calls reach every descriptor
constexpr uint16_t kReadyRead = 1;
constexpr uint16_t kReadyWrite = 2;
constexpr uint16_t kReadyCancelled = 16;
static_assert(sizeof(struct termios) == kTermiosSize);

int g_console_type = kTypeConsole;
bool g_has_console = false;
HANDLE g_connection_lock OSTREL_FORK_STATE = nullptr;
uint32_t g_pipe[2] = {kNoHandle, kNoHandle};
HANDLE g_init_thread OSTREL_FORK_STATE = nullptr;
DWORD g_init_thread_id = 0;
LONG g_init_waiters OSTREL_FORK_STATE = 0;
DWORD g_init_result = 1;
HANDLE g_ready_event = nullptr;

_PROCESS_TABLE* own_entry() {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  return s && g_slot >= 0 ? &s->ProcessTable[g_slot] : nullptr;
}

long console_id() {
  _PROCESS_TABLE* e = own_entry();
  return e ? e->ConsoleId : -1;
}

void set_pipe(uint32_t value) {
  g_pipe[0] = g_pipe[1] = value;
  if (_PROCESS_TABLE* e = own_entry()) e->hInput = e->hOutput = value;
}

bool pipe_valid(uint32_t value) { return value != kNoHandle && value != 0; }

uint32_t now() { return static_cast<uint32_t>(time(nullptr)); }

bool is_console_name(const char* path) {
  if (!path) return false;
  for (const char* n : {"CONIN", "CONOUT", "CON"})
    if (strcasecmp(path, n) == 0) return true;
  if (strcmp(path, "/dev/console") == 0 || strcmp(path, "/dev/tty") == 0) return true;
  // "/dev/tty/" and a decimal number: the terminal as ttyname names it.
  const char* rest = strncmp(path, "/dev/tty/", 9) == 0 ? path + 9 : nullptr;
  if (!rest || !*rest) return false;
  for (; *rest; ++rest)
    if (*rest < '0' || *rest > '9') return false;
  return true;
}

void require_ready() {
  if (!ZanWaitForConsoleInit() || g_init_result == 0)
    panic("Console server connection did not initialise correctly");
  ZanWaitForRpcBindingInit();
}

int server_error(RPC_STATUS s, int32_t error) {
  if (s != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(s));
    return fail_from_last_error();
  }
  return fail(error > 0 ? error : kErrorIo);
}

// The console start-up thread: the ready event, the pipe, the
// registration; its exit code is the registration's success.
DWORD init_thread(void*) {
  DWORD w = WaitForSingleObject(g_ready_event, kReadyWaitMs);
  if (w == WAIT_TIMEOUT) panic("Console server failed to initialize.");
  if (w != WAIT_OBJECT_0) panic("Console server died unexpectedly.");
  CloseHandle(g_ready_event);
  g_ready_event = nullptr;
  std::string name = std::string("\\\\") + "." + "\\PIPE\\ZRTTY" + std::to_string(console_id());
  HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) panic("CANNOT FIND PIPE: Error (%d).", static_cast<int>(GetLastError()));
  ZanInheritHandle(&pipe);
  set_pipe(handle_value(pipe));
  uint32_t server = 0;
  bool ok = ZanBindConsoleServer() && ConsoleRegisterProcess(ZanConsoleBinding(), g_pid, &server) == RPC_S_OK &&
            server != 0;
  if (ok) ZanSetConsoleServerPid(server);
  return ok ? 1 : 0;
}

// Starts zantty for this console: its standard handles are the terminal.
void start_server(long id) {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  si.hStdInput = in == INVALID_HANDLE_VALUE ? nullptr : in;
  si.hStdOutput = si.hStdError = out == INVALID_HANDLE_VALUE ? nullptr : out;
  PROCESS_INFORMATION pi = {};
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  BOOL started = process_create(ZANTTY_PATH, {ZANTTY_PATH, std::to_string(id)}, 0, nullptr, &si, &pi);
  DWORD error = GetLastError();
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  if (si.hStdInput) CloseHandle(si.hStdInput);
  if (si.hStdOutput) CloseHandle(si.hStdOutput);
  if (!started) panic("Not able to launch console server program %d", static_cast<int>(error));
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
}

// Connects this process to its console: joins the running server, or
// starts one. 0 when the start-up thread could not be started.
int connect(bool wait) {
  long id = console_id();
  std::string name = "ZanConsoleReady" + std::to_string(static_cast<unsigned long>(id));
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  if (!ready) return 0;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(ready);
    uint32_t server = 0;
    bool bound = ZanBindConsoleServer();
    // An exec image is the process of the image it replaced, registered
    // with that image's signal routine: the entry is made anew.
    _PROCESS_TABLE* me = own_entry();
    if (bound && me && (me->flags & kFlagExeced)) ConsoleDeregisterProcess(ZanConsoleBinding(), g_pid);
    bool ok = bound && ConsoleRegisterProcess(ZanConsoleBinding(), g_pid, &server) == RPC_S_OK &&
              server != 0;
    _PROCESS_TABLE* e = own_entry();
    uint32_t inherited = e ? e->hInput : kNoHandle;
    // The value names the pipe only where it came along: a host program
    // between this process and the console's first one does not pass it
    // on, and the value may then name another handle of this process.
    bool have_pipe = pipe_valid(inherited) && pipe_is_handle(handle_from_value(inherited));
    if (ok && have_pipe) {
      ZanSetConsoleServerPid(server);
      HANDLE h = handle_from_value(inherited);
      ZanInheritHandle(&h);
      set_pipe(handle_value(h));
    } else {
      if (have_pipe) CloseHandle(handle_from_value(inherited));
      set_pipe(kNoHandle);
    }
    return 1;
  }
  start_server(id);
  g_ready_event = ready;
  g_init_thread = CreateThread(nullptr, 0, init_thread, nullptr, 0, &g_init_thread_id);
  if (!g_init_thread) {
    CloseHandle(ready);
    g_ready_event = nullptr;
    return 0;
  }
  if (wait) ZanWaitForConsoleInit();
  return 1;
}

// The client's control handler: Ctrl-C and Ctrl-Break are the server's
// (it sees them too); close, log-off and shutdown go to the server, which
// ends the console's programs. When it cannot be reached, the process ends
// its own group.
BOOL client_control_handler(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
  if (!ZanWaitForConsoleInit() || g_init_result == 0)
    panic("Console server connection did not initialize correctly");
  ZanWaitForRpcBindingInit();
  int32_t result = 0;
  RPC_STATUS s = ConsoleDeliverControlEvent(ZanConsoleBinding(), event, &result);
  if (s != RPC_S_OK) {
    if (s == RPC_S_SERVER_UNAVAILABLE) ZanUnbindConsoleServer(0);
    if (ZanAcceptsControlEvent(static_cast<int>(event)))
      zan_kill(-static_cast<int>(g_pid), event == CTRL_CLOSE_EVENT ? 1 : 9);
  }
  return TRUE;
}

// The file type's operations.
int op_claim(const char* path) { return is_console_name(path) ? 1 : 0; }

int op_open(const char* path, int flags, int mode) {
  (void)mode;
  if (IsBadStringPtrA(path, 256)) return fail(ZAN_EFAULT);
  if (!is_console_name(path)) return fail(ZAN_ENOENT);
  require_ready();
  bool write_only = (flags & kOpenAccessMask) == kOpenWriteOnly;
  auto open_console = [&] {
    return write_only ? CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)
                      : CreateFileA("CONIN$", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  HANDLE h = open_console();
  if (h == INVALID_HANDLE_VALUE) {
    // No console: a process cannot make a terminal of its own here.
    return fail(ZAN_ENOENT);
  }
  if (_PROCESS_TABLE* e = own_entry()) {
    if (e->ConsoleId == -1) e->ConsoleId = static_cast<int32_t>(g_pid);
  }
  if ((flags & kOpenCreate) && !pipe_valid(g_pipe[0]) && !g_init_thread) connect(false);
  int fd = ZanAllocateFmapEntry();
  if (fd < 0) {
    CloseHandle(h);
    return fail(ZAN_ENOMEM);
  }
  ZanInheritHandle(&h);
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) {
    CloseHandle(h);
    return -1;
  }
  ZanFillOpenedEntry(&e, h, path, flags & 0x20FF);
  e.type = static_cast<uint32_t>(g_console_type);
  e.atime = e.mtime = e.ctime = now();
  ZanSetFmapEntry(fd, &e);
  return fd;
}

int op_close(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e)) return -1;
  CloseHandle(handle_from_value(e.handle));
  if (!ZanIsQuickExit() && pipe_valid(g_pipe[0])) {
    require_ready();
    int32_t result = 0, error = 0;
    ConsoleDrain(ZanConsoleBinding(), &result, &error);
  }
  return ZanFreeFmapEntry(fd) ? 0 : -1;
}

// A write is queued on the data pipe, which zantty takes in order with
// every other client's writes and before any later call: the writer does
// not wait for zantty. Without the pipe, or when it fails (zantty gone),
// the write is a call, whose answer brings the error.
int op_write(int fd, const void* buffer, unsigned count) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  require_ready();
  const char* p = static_cast<const char*>(buffer);
  unsigned done = 0;
  uint32_t pipe = g_pipe[0];
  if (count > 0 && pipe_valid(pipe)) done = ConsoleQueueWrite(handle_from_value(pipe), p, count);
  while (done < count || count == 0) {
    unsigned piece = count - done < kWritePiece ? count - done : kWritePiece;
    int32_t result = 0, error = 0;
    RPC_STATUS s = ConsoleWrite(ZanConsoleBinding(), p + done, piece, &result, &error);
    if (s != RPC_S_OK || result < 0) {
      if (done > 0) break;
      return server_error(s, error < 0 ? kErrorIo : error);
    }
    done += static_cast<unsigned>(result);
    if (count == 0 || result == 0) break;
  }
  // The modification time, where the second has moved on.
  uint32_t t = now();
  if (e.mtime != t && ZanGetFmapEntry(fd, 1, &e)) {
    e.mtime = t;
    ZanSetFmapEntry(fd, &e);
  }
  return static_cast<int>(done);
}

// The token of event for the console server (a hold granted to its
// process, which it takes for one wait and closes), 0 when none can be
// made.
uint32_t server_token(HANDLE event) {
  DWORD pid = ZanConsoleServerPid();
  if (!event || pid == 0) return 0;
  HANDLE server = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!server) return 0;
  HANDLE token = nullptr;
  uint32_t value = 0;
  if (DuplicateHandle(GetCurrentProcess(), event, server, &token, 0, FALSE, DUPLICATE_SAME_ACCESS))
    value = handle_value(token);
  ZanCloseHandle(server, kTypeProcess);
  return value;
}

// The wait of a blocking read before it asks the server for the bytes.
//
// A read that may wait without end (canonical mode, or VMIN without VTIME)
// first waits for readiness with the process's interrupt event as the
// cancel event, and fails with EINTR once a handler has run meanwhile; the
// read itself then finds its input. The event is pulsed, so a pulse that
// comes before the server waits is caught by the handler count after a
// bounded wait; without the event's token the wait runs in short slices.
// A read whose wait the server bounds (VTIME, or neither VMIN nor VTIME)
// goes straight to the server. 0 to read on, -1 with errno set.
int wait_for_input() {
  struct termios t;
  int32_t result = 0, error = 0;
  RPC_STATUS s = ConsoleGetAttributes(ZanConsoleBinding(), &t, &result, &error);
  if (s != RPC_S_OK || result < 0) return server_error(s, error);
  bool unbounded = (t.c_lflag & ICANON) || (t.c_cc[VMIN] != 0 && t.c_cc[VTIME] == 0);
  if (!unbounded) return 0;
  uint32_t interrupts = ZanInterruptCount();
  for (;;) {
    uint16_t flags = kReadyRead;
    uint32_t cancel = server_token(ZanInterruptEvent());
    s = ConsoleWaitReady(ZanConsoleBinding(), &flags, cancel ? kPulseGuardMs : kWaitSliceMs, cancel);
    if (s != RPC_S_OK) return server_error(s, 0);
    if (flags == kReadyRead) return 0;
    if (flags != 0 && flags != kReadyCancelled) return fail(ZanWinErrToPosixCode(flags));
    if (ZanInterruptCount() != interrupts) return fail(ZAN_EINTR);
  }
}

int op_read(int fd, void* buffer, unsigned count) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  require_ready();
  bool nonblocking = (e.fl_values & kOpenNonBlocking) != 0;
  if (!nonblocking && count > 0 && wait_for_input() != 0) return -1;
  int32_t result = 0, error = 0;
  bool eof = false;
  RPC_STATUS s = ConsoleRead(ZanConsoleBinding(), buffer, count, g_pid, nonblocking, &result, &error, &eof);
  if (s != RPC_S_OK || result < 0) return server_error(s, error);
  if (ZanGetFmapEntry(fd, 1, &e)) {
    e.AtEof = eof ? 1 : 0;
    e.atime = now();
    ZanSetFmapEntry(fd, &e);
  }
  return result;
}

// What a read would find now, without taking it: the count of characters
// available (more than count when more wait), the first of them copied.
int op_peek(int fd, void* buffer, unsigned count) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  require_ready();
  int32_t result = 0, error = 0;
  RPC_STATUS s = ConsolePeek(ZanConsoleBinding(), buffer, count, &result, &error);
  if (s != RPC_S_OK || result < 0) return server_error(s, error);
  return result;
}

bool in_set(const uint32_t* set, int fd) { return set && ((set[fd / 32] >> (fd % 32)) & 1u); }

// The select operation, on the console slot's select thread: the console
// descriptors of the sets, one readiness wait at the server for all of
// them. The slot's wake event, set with each release of the select
// thread's semaphore, goes to the server as the call's cancel event, so a
// cancel or a signal ends the wait at once; the count that release left on
// the semaphore is then taken here (the wait flag says so). Without the
// event's token the wait runs in bounded slices and looks at the
// semaphore between them.
int op_select(void* wake, int nfds, void* readfds, void* writefds, void* exceptfds, void* timeout) {
  require_ready();
  uint32_t* sets[3] = {static_cast<uint32_t*>(readfds), static_cast<uint32_t*>(writefds),
                       static_cast<uint32_t*>(exceptfds)};
  if (nfds > kSelectSetSize) nfds = kSelectSetSize;
  if (nfds < 0) nfds = 0;
  int words = (nfds + 31) / 32;
  int counts[3] = {0, 0, 0};
  uint16_t bits = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    uint32_t kept[(kSelectSetSize + 31) / 32] = {};
    for (int fd = 0; fd < nfds; ++fd) {
      ZAN_FILE_MAP e;
      if (!in_set(sets[k], fd) || !ZanCachedEntry(fd, &e) || e.type != static_cast<uint32_t>(g_console_type))
        continue;
      kept[fd / 32] |= 1u << (fd % 32);
      ++counts[k];
    }
    memcpy(sets[k], kept, static_cast<size_t>(words) * 4);
    if (counts[k]) bits |= static_cast<uint16_t>(1 << k);
  }
  if (bits == 0) return fail(ZAN_EINVAL);
  const auto* limit = static_cast<const ZanTimeval*>(timeout);
  bool forever = limit == nullptr;
  int64_t left = forever ? 0 : static_cast<int64_t>(limit->tv_sec) * 1000 + limit->tv_usec / 1000;
  int* wait_flag = ZanGetSelectWaitFlag(g_console_type);
  HANDLE wake_event = ZanGetSelectWakeEvent(g_console_type);
  uint16_t flags = 0;
  for (;;) {
    // Reset before the semaphore is looked at: a release after the look
    // sets the event again, and the server's wait ends on it.
    if (wake_event) ResetEvent(wake_event);
    if (wake && WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) {
      flags = kReadyCancelled;
      break;
    }
    uint32_t cancel = wake ? server_token(wake_event) : 0;
    DWORD slice;
    if (cancel) {
      slice = forever ? INFINITE : static_cast<DWORD>(left < kLongestWaitMs ? left : kLongestWaitMs);
    } else {
      slice = forever || left > kWaitSliceMs ? kWaitSliceMs : static_cast<DWORD>(left);
    }
    flags = bits;
    RPC_STATUS s = ConsoleWaitReady(ZanConsoleBinding(), &flags, slice, cancel);
    if (s != RPC_S_OK) return server_error(s, 0);
    // Cancelled: the release's count is on the semaphore, taken above.
    if (flags == kReadyCancelled) continue;
    if (flags != 0) break;
    if (forever && slice == INFINITE) continue;
    if (!forever) {
      left -= slice;
      if (left <= 0) break;
    }
  }
  if (flags == kReadyCancelled) {
    if (wait_flag) *wait_flag = 1;
    ZanSetErrno(ZAN_EINTR);
    return -2;
  }
  if (flags & ~(kReadyRead | kReadyWrite)) return fail(ZanWinErrToPosixCode(flags));
  int ready = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    if (flags & (1 << k)) {
      ready += counts[k];
    } else {
      memset(sets[k], 0, static_cast<size_t>(words) * 4);
    }
  }
  return ready;
}

// The terminal requests: attributes as termios or termio, the break and
// drain waits, flow, flush and the screen size.
int op_ioctl(int fd, int request, void* argument, intptr_t more) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  uint32_t r = static_cast<uint32_t>(request);
  int32_t result = 0, error = 0;
  RPC_STATUS s = RPC_S_OK;
  auto done = [&]() { return s != RPC_S_OK || result < 0 ? server_error(s, error) : 0; };
  switch (r) {
    case TCGETS:
      if (IsBadWritePtr(argument, kTermiosSize)) return fail(ZAN_EFAULT);
      require_ready();
      s = ConsoleGetAttributes(ZanConsoleBinding(), argument, &result, &error);
      return done();
    case TCSETS:
    case TCSETS + 1:
    case TCSETS + 2:
      if (IsBadReadPtr(argument, kTermiosSize)) return fail(ZAN_EFAULT);
      require_ready();
      s = ConsoleSetAttributes(ZanConsoleBinding(), static_cast<int32_t>(r - TCSETS), argument, &result, &error);
      return done();
    case TCGETA: {
      if (IsBadWritePtr(argument, sizeof(struct termio))) return fail(ZAN_EFAULT);
      struct termios t;
      require_ready();
      s = ConsoleGetAttributes(ZanConsoleBinding(), &t, &result, &error);
      if (s != RPC_S_OK || result < 0) return done();
      ZanCopyTermiosToTermio(&t, static_cast<struct termio*>(argument));
      return 0;
    }
    case TCSETA:
    case TCSETA + 1:
    case TCSETA + 2: {
      if (IsBadReadPtr(argument, sizeof(struct termio))) return fail(ZAN_EFAULT);
      struct termios t;
      memset(&t, 0, sizeof t);
      ZanCopyTermioToTermios(static_cast<const struct termio*>(argument), &t);
      require_ready();
      s = ConsoleSetAttributes(ZanConsoleBinding(), static_cast<int32_t>(r - TCSETA), &t, &result, &error);
      return done();
    }
    case TCSBRK:
      // A break is a pause of the given milliseconds; a drain waits for the
      // output to reach the terminal.
      if (more == kBreakNap) return zan_nap(static_cast<int>(reinterpret_cast<intptr_t>(argument))) < 0 ? -1 : 0;
      if (more != kBreakDrain) return fail(ZAN_EINVAL);
      require_ready();
      s = ConsoleDrain(ZanConsoleBinding(), &result, &error);
      return done();
    case TCXONC:
      require_ready();
      s = ConsoleFlow(ZanConsoleBinding(), static_cast<int32_t>(reinterpret_cast<intptr_t>(argument)), &result, &error);
      return done();
    case TCFLSH:
      require_ready();
      s = ConsoleFlush(ZanConsoleBinding(), static_cast<int32_t>(reinterpret_cast<intptr_t>(argument)), &result,
                       &error);
      return done();
    case TIOCSWINSZ: {
      if (IsBadReadPtr(argument, sizeof(struct winsize))) return fail(ZAN_EFAULT);
      const auto* w = static_cast<const struct winsize*>(argument);
      uint16_t words[4] = {w->ws_row, w->ws_col, w->ws_xpixel, w->ws_ypixel};
      require_ready();
      s = ConsoleSetScreenSize(ZanConsoleBinding(), words, &result, &error);
      return done();
    }
    case TIOCGWINSZ: {
      if (IsBadWritePtr(argument, sizeof(struct winsize))) return fail(ZAN_EFAULT);
      uint16_t words[4] = {};
      require_ready();
      s = ConsoleGetScreenSize(ZanConsoleBinding(), words, &result);
      if (s != RPC_S_OK || result < 0) return done();
      auto* w = static_cast<struct winsize*>(argument);
      *w = {words[0], words[1], words[2], words[3]};
      return 0;
    }
    default:
      return fail(ZAN_EINVAL);
  }
}

void fill_status(ZanStatRecord* st) {
  st->mode = kCharDeviceMode;
  st->nlink = 1;
  st->uid = zan_getuid();
  st->gid = zan_getgid();
  st->size = 0;
  st->blksize = 512;
  st->blocks = 0;
}

int op_stat(const char* path, void* status) {
  (void)path;
  if (IsBadWritePtr(status, sizeof(ZanStatRecord))) return fail(ZAN_EFAULT);
  auto* st = static_cast<ZanStatRecord*>(status);
  fill_status(st);
  st->atime = st->mtime = st->ctime = now();
  return 0;
}

int op_fstat(int fd, void* status) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  if (IsBadWritePtr(status, sizeof(ZanStatRecord))) return fail(ZAN_EFAULT);
  auto* st = static_cast<ZanStatRecord*>(status);
  fill_status(st);
  st->ino = e.handle;
  st->atime = e.atime;
  st->mtime = e.mtime;
  st->ctime = e.ctime;
  return 0;
}

int64_t op_lseek(int, int64_t, int) { return fail(ZAN_EINVAL); }

long pathconf_answer(int name) {
  for (int n : kPathconfNames1)
    if (name == n) return 1;
  if (name == 2 || name == 3) return 255;
  return fail(ZAN_EINVAL);
}
long op_pathconf(const char*, int name) { return pathconf_answer(name); }
long op_fpathconf(int, int name) { return pathconf_answer(name); }

void op_prefork() {
  if (!ZanWaitForConsoleInit() || g_init_result == 0)
    panic("Console server connection did not initialise correctly");
}

int op_access(const char* path, int mode) {
  if (!is_console_name(path)) return fail(ZAN_ENOENT);
  if (mode & 1) return fail(ZAN_EACCES);
  return 0;
}

// A console handle: one on the terminal of a process that has a console.
int op_is_yours(void* handle) { return g_has_console && console_handle_is_terminal(handle) ? 1 : 0; }

int op_open_from_handle(int fd, void* handle) {
  if (!op_is_yours(handle)) return 0;
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) return 0;
  e.handle = handle_value(handle);
  e.atime = e.mtime = e.ctime = now();
  ZanSetFmapEntry(fd, &e);
  return 1;
}

void op_process_shutdown() {
  if (!pipe_valid(g_pipe[0])) return;
  ZanUnbindConsoleServer(1);
  CloseHandle(handle_from_value(g_pipe[0]));
  set_pipe(kNoHandle);
}

}  // namespace

// Attach, steps 1 and 2: the type, and whether this process has a console.
int ZanRegisterConsoleType() {
  g_connection_lock = CreateMutexA(nullptr, FALSE, nullptr);
  ZanFileTypeOperations r{};
  snprintf(r.name, sizeof r.name, "%s", "Console");
  r.claim = op_claim;
  r.open = op_open;
  r.close = op_close;
  r.select = op_select;
  r.read = op_read;
  r.peek = op_peek;
  r.ioctl = op_ioctl;
  r.write = op_write;
  r.stat = op_stat;
  r.fstat = op_fstat;
  r.lseek = op_lseek;
  r.pathconf = op_pathconf;
  r.fpathconf = op_fpathconf;
  r.prefork = op_prefork;
  r.access = op_access;
  r.is_yours = op_is_yours;
  r.open_from_handle = op_open_from_handle;
  r.process_shutdown = op_process_shutdown;
  int type = ZanRegisterOwnFileType(&r, sizeof r);
  if (type < 0) return -1;
  g_console_type = type;
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    // No console. The entry keeps the console id the process was started
    // with (ZAN_CID, or its pid), which its start-up reports; the process
    // itself knows it has none.
    g_pipe[0] = g_pipe[1] = kNoHandle;
    g_has_console = false;
    return type;
  }
  CloseHandle(in);
  g_has_console = true;
  return type;
}

// Attach, step 3 (once the process has its signal routine, which the
// server asks for at registration): the control handler and the
// connection, without waiting for the start-up.
void ZanConnectConsoleAtAttach() {
  if (!g_has_console) return;
  SetConsoleCtrlHandler(client_control_handler, TRUE);
  connect(false);
}

// A process that a signal ends leaves its console at once, as one that
// exits does when it closes its descriptors: the server hears of it before
// the process's parent does (and puts the terminal's settings back when it
// was the last).
void ZanConsoleEndsWithProcess() {
  if (pipe_valid(g_pipe[0]) && !g_init_thread) op_process_shutdown();
}

// A fork child: its own binding and registration; the pipe came with the
// copy.
void ZanConsoleForkChild() {
  g_connection_lock = CreateMutexA(nullptr, FALSE, nullptr);
  g_init_thread = nullptr;
  g_init_waiters = 0;
  if (!pipe_valid(g_pipe[0])) return;
  uint32_t server = 0;
  if (ZanBindConsoleServer() && ConsoleRegisterProcess(ZanConsoleBinding(), g_pid, &server) == RPC_S_OK && server)
    ZanSetConsoleServerPid(server);
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanWaitForConsoleInit(void) {
  if (!g_init_thread || GetCurrentThreadId() == g_init_thread_id) return 1;
  for (;;) {
    DWORD w = WaitForSingleObjectEx(g_connection_lock, INFINITE, TRUE);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) break;
    if (w != WAIT_IO_COMPLETION) return 0;
  }
  HANDLE thread = g_init_thread;
  if (!thread) {
    ReleaseMutex(g_connection_lock);
    return 1;
  }
  ++g_init_waiters;
  int ok = 1;
  if (WaitForSingleObjectEx(thread, INFINITE, TRUE) != WAIT_OBJECT_0) ok = 0;
  DWORD code = 0;
  if (ok && !GetExitCodeThread(thread, &code))
    panic("GetExitCodeThread(hConsoleInitThread) failed, error = %d", static_cast<int>(GetLastError()));
  if (ok && code == 0) panic("Console initialisation failed");
  g_init_result = code;
  if (--g_init_waiters == 0) {
    CloseHandle(thread);
    g_init_thread = nullptr;
  }
  ReleaseMutex(g_connection_lock);
  return ok;
}

int ZanAcceptsControlEvent(int event) {
  if (event != static_cast<int>(CTRL_LOGOFF_EVENT)) return 1;
  USEROBJECTFLAGS flags;
  DWORD needed = 0;
  HWINSTA station = GetProcessWindowStation();
  if (!station || !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return 1;
  return (flags.dwFlags & WSF_VISIBLE) ? 1 : 0;
}

void ZanDetachConsole(void) {
  for (int fd = 0; fd < ZanMaxFmapUsed(); ++fd) {
    ZAN_FILE_MAP e;
    if (!ZanCachedEntry(fd, &e) || e.type != static_cast<uint32_t>(g_console_type)) continue;
    HANDLE null_device = CreateFileA("NUL:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null_device == INVALID_HANDLE_VALUE || !ZanGetFmapEntry(fd, 1, &e)) continue;
    CloseHandle(handle_from_value(e.handle));
    ZanInheritHandle(&null_device);
    ZanFillOpenedEntry(&e, null_device, "/dev/null", e.fl_values);
    ZanSetFmapEntry(fd, &e);
  }
  op_process_shutdown();
  // The process's own hold of the terminal goes too: descriptors on it
  // that are not the runtime's, and the console handles, name the null
  // device, and the terminal is not opened again.
  if (g_has_console) FreeConsole();
  g_has_console = false;
  if (_PROCESS_TABLE* e = own_entry()) e->ConsoleId = -1;
}

uint32_t ZanGetConsolePipeHandle(int which) { return g_pipe[which ? 1 : 0]; }
void ZanSetConsolePipeHandle(int which, uint32_t value) { g_pipe[which ? 1 : 0] = value; }
int ZanGetConsoleId(void) { return static_cast<int>(console_id()); }
void ZanSetConsoleId(int id) {
  if (_PROCESS_TABLE* e = own_entry()) e->ConsoleId = id;
}

}  // extern "C"
