// The console over the controlling terminal.
//
// One descriptor of "/dev/tty" serves the console's handles; it is opened
// at the first console_open and kept for the life of the process.
// Console modes map onto the terminal's settings: line input is canonical
// mode, echo is ECHO, processed input is ISIG. In line mode the terminal
// hands out one line per read; the console's line end is CR LF, so the LF
// that ends a line becomes CR LF, and what does not fit the caller's buffer
// waits for the next read (a flush drops it with the typed-ahead input).
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/handles.h"

namespace ostrel {
namespace {

constexpr uint32_t kConsoleTag = 0x434f4e53u;  // "CONS"
constexpr size_t kReadChunk = 4096;

enum Side : int { kInput = 0, kOutput = 1, kError = 2 };

struct Console {
  std::mutex lock;
  int fd = -1;
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  DWORD output_mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
  std::string pending;  // the rest of a line that did not fit the last read
};

Console& console() {
  static Console* c = new Console;  // never freed: handles may be used at exit
  return *c;
}

// The terminal's settings as they were before this process first changed
// them. A console's modes end with the program that set them; a terminal's
// outlive it, so they are put back at exit and when a signal ends the
// program (Ctrl-C at a password prompt must not leave echo off).
termios g_saved_tty;
volatile sig_atomic_t g_saved_fd = -1;

void restore_terminal() {
  if (g_saved_fd >= 0) tcsetattr(g_saved_fd, TCSANOW, &g_saved_tty);
}

void restore_and_reraise(int sig) {
  restore_terminal();  // tcsetattr is async-signal-safe
  signal(sig, SIG_DFL);
  raise(sig);
}

// Called with the terminal's settings before the first change.
void remember_terminal(int fd, const termios& before) {
  if (g_saved_fd >= 0) return;
  g_saved_tty = before;
  g_saved_fd = fd;
  atexit(restore_terminal);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = restore_and_reraise;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
  }
}

// The console stays open when a caller closes one of its handles.
void keep_open(const HandleInfo&) {}

// The side a handle stands for, and the terminal descriptor; false (with
// ERROR_INVALID_HANDLE) for a handle that is not a console handle.
bool console_side(HANDLE h, Side* side, int* fd) {
  HandleInfo info;
  if (!handle_lookup(h, &info) || info.kind != HandleKind::kCustom || info.tag != kConsoleTag) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *side = static_cast<Side>(reinterpret_cast<uintptr_t>(info.data));
  *fd = info.fd;
  return true;
}

}  // namespace

HANDLE console_open(const char* name) {
  Side side;
  if (name && strcasecmp(name, "CONIN$") == 0) {
    side = kInput;
  } else if (name && strcasecmp(name, "CONOUT$") == 0) {
    side = kOutput;
  } else {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (platform_should_fail("console_open")) return INVALID_HANDLE_VALUE;
  Console& c = console();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.fd < 0) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // No controlling terminal: the process has no console.
      SetLastError(ERROR_INVALID_HANDLE);
      return INVALID_HANDLE_VALUE;
    }
    c.fd = fd;
  }
  HandleInfo info;
  if (c.handles[side] == nullptr || !handle_lookup(c.handles[side], &info) || info.tag != kConsoleTag) {
    HANDLE h = handle_register_fd(c.fd, HandleKind::kCustom, keep_open,
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(side)), kConsoleTag);
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    c.handles[side] = h;
  }
  return c.handles[side];
}

BOOL GetConsoleMode(HANDLE h, DWORD* mode) {
  if (platform_should_fail("GetConsoleMode")) return FALSE;
  Side side;
  int fd;
  if (!mode || !console_side(h, &side, &fd)) return FALSE;
  if (side != kInput) {
    std::lock_guard<std::mutex> g(console().lock);
    *mode = console().output_mode;
    return TRUE;
  }
  termios t;
  if (tcgetattr(fd, &t) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  DWORD m = 0;
  if (t.c_lflag & ICANON) m |= ENABLE_LINE_INPUT;
  if (t.c_lflag & ECHO) m |= ENABLE_ECHO_INPUT;
  if (t.c_lflag & ISIG) m |= ENABLE_PROCESSED_INPUT;
  *mode = m;
  return TRUE;
}

BOOL SetConsoleMode(HANDLE h, DWORD mode) {
  if (platform_should_fail("SetConsoleMode")) return FALSE;
  Side side;
  int fd;
  if (!console_side(h, &side, &fd)) return FALSE;
  if (side != kInput) {
    std::lock_guard<std::mutex> g(console().lock);
    console().output_mode = mode & (ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
    return TRUE;
  }
  if ((mode & ENABLE_ECHO_INPUT) && !(mode & ENABLE_LINE_INPUT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  termios t;
  if (tcgetattr(fd, &t) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(console().lock);
    remember_terminal(fd, t);
  }
  auto set = [&t](tcflag_t bits, bool on) { t.c_lflag = on ? (t.c_lflag | bits) : (t.c_lflag & ~bits); };
  set(ICANON, mode & ENABLE_LINE_INPUT);
  set(ECHO | ECHOE | ECHOK, mode & ENABLE_ECHO_INPUT);
  set(ECHONL, false);
  set(ISIG, mode & ENABLE_PROCESSED_INPUT);
  if (!(mode & ENABLE_LINE_INPUT)) {
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL ReadConsoleA(HANDLE h, void* buffer, DWORD to_read, DWORD* read_count, void*) {
  if (platform_should_fail("ReadConsoleA")) return FALSE;
  Side side;
  int fd;
  if (!buffer || !read_count || !console_side(h, &side, &fd)) return FALSE;
  if (side != kInput) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *read_count = 0;
  if (to_read == 0) return TRUE;
  Console& c = console();
  std::unique_lock<std::mutex> g(c.lock);
  if (c.pending.empty()) {
    g.unlock();  // the read waits for the user; other handles stay usable
    termios t;
    bool line_mode = tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON);
    char chunk[kReadChunk];
    ssize_t n;
    do {
      n = ::read(fd, chunk, line_mode ? sizeof chunk : std::min<size_t>(sizeof chunk, to_read));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // A hung-up terminal is the end of input.
      if (errno == EIO) return TRUE;
      set_last_error_from_errno(errno);
      return FALSE;
    }
    g.lock();
    c.pending.append(chunk, static_cast<size_t>(n));
    if (line_mode && n > 0 && chunk[n - 1] == '\n') c.pending.insert(c.pending.size() - 1, "\r");
    explicit_bzero(chunk, sizeof chunk);
  }
  size_t n = std::min<size_t>(to_read, c.pending.size());
  memcpy(buffer, c.pending.data(), n);
  explicit_bzero(c.pending.data(), n);
  c.pending.erase(0, n);
  *read_count = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WriteConsoleA(HANDLE h, const void* buffer, DWORD to_write, DWORD* written, void*) {
  if (platform_should_fail("WriteConsoleA")) return FALSE;
  Side side;
  int fd;
  if (!console_side(h, &side, &fd)) return FALSE;
  if (side == kInput) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < to_write) {
    ssize_t n = ::write(fd, p + done, to_write - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      set_last_error_from_errno(n < 0 ? errno : EIO);
      if (written) *written = static_cast<DWORD>(done);
      return FALSE;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = static_cast<DWORD>(done);
  return TRUE;
}

BOOL FlushConsoleInputBuffer(HANDLE h) {
  if (platform_should_fail("FlushConsoleInputBuffer")) return FALSE;
  Side side;
  int fd;
  if (!console_side(h, &side, &fd)) return FALSE;
  if (side != kInput) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(console().lock);
    explicit_bzero(console().pending.data(), console().pending.size());
    console().pending.clear();
  }
  if (tcflush(fd, TCIFLUSH) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // namespace ostrel
