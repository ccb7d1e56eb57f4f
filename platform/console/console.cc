// The console over the controlling terminal.
//
// One descriptor of "/dev/tty" serves the console's handles; it is opened
// at the first console_open and kept for the life of the process.
// Console modes map onto the terminal's settings: line input is canonical
// mode, echo is ECHO, processed input is ISIG. In line mode the terminal
// hands out one line per read; the console's line end is CR LF, so the LF
// that ends a line becomes CR LF, and what does not fit the caller's buffer
// waits for the next read (a flush drops it with the typed-ahead input).
//
// The screen buffer (screen.h) takes the terminal at the first call that
// needs it: the terminal goes raw, its size comes from TIOCGWINSZ and its
// cursor position from a cursor report ("ESC [ 6 n", answered within half
// a second or taken as the top left corner; what is typed meanwhile stays
// queued for ReadConsoleA). SIGWINCH marks the size as changed; the next
// console call reads it again. Drawing writes to the terminal under the
// console's lock; a failed write fails the call that drew.
#include "platform/console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/console/console_input.h"
#include "platform/process/loader.h"
#include "platform/sync/handles.h"

namespace ostrel {
namespace {

constexpr uint32_t kConsoleTag = 0x434f4e53u;  // "CONS"
constexpr size_t kReadChunk = 4096;
constexpr size_t kDrawChunk = 65536;

enum Side : int { kInput = 0, kOutput = 1, kError = 2 };

struct Console {
  std::mutex lock;
  int fd = -1;
  bool freed = false;  // FreeConsole: the process has no console any more
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  DWORD output_mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
  std::string pending;  // the rest of a line that did not fit the last read
  // The screen buffer once it owns the terminal; the input modes are then
  // kept here and the terminal stays raw.
  std::unique_ptr<ScreenBuffer> screen;
  DWORD input_mode = 0;
  // What a call drew, written to the terminal in one piece at its end (or
  // whenever it grows past kDrawChunk); errno of the first failed write.
  std::string drawn;
  int draw_error = 0;
  // console_hold_drawing: the calls' drawing waits for the hold's end.
  bool hold = false;
};

Console& console() {
  static Console* c = new Console;  // never freed: handles may be used at exit
  return *c;
}

// The terminal's settings as they were before this process first changed
// them. A console's modes end with the program that set them; a terminal's
// outlive it, so they are put back on every way out: exit, ExitProcess (a
// loader detach routine, since it skips the exit handlers), and a signal
// that ends the program (Ctrl-C at a password prompt must not leave echo
// off). A server whose clients have all gone gives them back while it
// lives on (console_release_terminal).
termios g_saved_tty;
volatile sig_atomic_t g_saved_fd = -1;
// The terminal descriptor while a screen buffer draws on it: its colours
// and cursor are put back with the settings.
volatile sig_atomic_t g_screen_fd = -1;
volatile sig_atomic_t g_resized = 0;
// The settings the process had given the terminal at its release, put back
// when it takes the terminal again; guarded by g_keep_lock.
std::mutex g_keep_lock;
termios g_taken_tty;
bool g_released = false;

void restore_terminal() {
  if (g_screen_fd >= 0) {
    std::string_view r = ScreenBuffer::restore_sequence();
    ssize_t n = ::write(g_screen_fd, r.data(), r.size());  // async-signal-safe
    (void)n;
  }
  if (g_saved_fd >= 0) tcsetattr(g_saved_fd, TCSANOW, &g_saved_tty);
}

void restore_at_detach(DWORD reason) {
  if (reason == DLL_PROCESS_DETACH) restore_terminal();
}

void on_resize(int) { g_resized = 1; }

void restore_and_reraise(int sig) {
  restore_terminal();  // tcsetattr is async-signal-safe
  signal(sig, SIG_DFL);
  raise(sig);
}

// Called with the terminal's settings before the first change.
void remember_terminal(int fd, const termios& before) {
  std::lock_guard<std::mutex> g(g_keep_lock);
  if (g_saved_fd >= 0) return;
  g_saved_tty = before;
  g_saved_fd = fd;
  atexit(restore_terminal);
  loader_register(restore_at_detach);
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

// The terminal descriptor of an output handle; false (with
// ERROR_INVALID_HANDLE) for the input handle or a handle that is not a
// console handle.
bool console_output(HANDLE h, int* fd) {
  Side side;
  if (!console_side(h, &side, fd)) return false;
  if (side == kInput) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

DWORD input_mode_of(const termios& t) {
  DWORD m = 0;
  if (t.c_lflag & ICANON) m |= ENABLE_LINE_INPUT;
  if (t.c_lflag & ECHO) m |= ENABLE_ECHO_INPUT;
  if (t.c_lflag & ISIG) m |= ENABLE_PROCESSED_INPUT;
  return m;
}

void terminal_size(int fd, SHORT* columns, SHORT* rows) {
  winsize ws{};
  *columns = 80;
  *rows = 24;
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    *columns = static_cast<SHORT>(std::min<unsigned>(ws.ws_col, 0x7FFF));
    *rows = static_cast<SHORT>(std::min<unsigned>(ws.ws_row, 0x7FFF));
  }
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Asks the terminal (raw by now) where its cursor is. The answer is
// "ESC [ row ; column R"; other bytes that come meanwhile were typed and
// are kept for the next read.
COORD query_cursor(Console& c) {
  COORD at{0, 0};
  if (!write_all(c.fd, "\x1b[6n")) return at;
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // The first "ESC [ digits ; digits R" in what came: the report.
  auto find_report = [&got, &at]() {
    for (size_t esc = got.find("\x1b["); esc != std::string::npos; esc = got.find("\x1b[", esc + 1)) {
      unsigned row = 0, column = 0;
      size_t i = esc + 2;
      while (i < got.size() && got[i] >= '0' && got[i] <= '9') row = std::min(row * 10 + (got[i++] - '0'), 10000u);
      if (i >= got.size() || got[i] != ';') continue;
      ++i;
      while (i < got.size() && got[i] >= '0' && got[i] <= '9')
        column = std::min(column * 10 + (got[i++] - '0'), 10000u);
      if (i >= got.size() || got[i] != 'R') continue;
      if (row > 0) at.Y = static_cast<SHORT>(row - 1);
      if (column > 0) at.X = static_cast<SHORT>(column - 1);
      got.erase(esc, i + 1 - esc);
      return true;
    }
    return false;
  };
  while (!find_report()) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{c.fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  c.pending += got;
  return at;
}

// The screen buffer, taking the terminal for it on the first call; nullptr
// (last error set) when the terminal cannot be set up. Called under the
// console's lock.
ScreenBuffer* screen_of(Console& c) {
  c.draw_error = 0;
  if (c.screen) {
    if (g_resized) {
      g_resized = 0;
      SHORT columns, rows;
      terminal_size(c.fd, &columns, &rows);
      c.screen->resize(columns, rows);
    }
    return c.screen.get();
  }
  termios t;
  if (tcgetattr(c.fd, &t) != 0) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  remember_terminal(c.fd, t);
  c.input_mode = input_mode_of(t);
  termios raw = t;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(c.fd, TCSANOW, &raw) != 0) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  struct sigaction old;
  if (sigaction(SIGWINCH, nullptr, &old) == 0 && (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN)) {
    struct sigaction sa {};
    sa.sa_handler = on_resize;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
  }
  COORD cursor = query_cursor(c);
  SHORT columns, rows;
  terminal_size(c.fd, &columns, &rows);
  g_resized = 0;
  int fd = c.fd;
  Console* owner = &c;
  c.screen = std::make_unique<ScreenBuffer>(columns, rows, cursor, [fd, owner](std::string_view s) {
    owner->drawn.append(s);
    if (owner->drawn.size() >= kDrawChunk) {
      if (owner->draw_error == 0 && !write_all(fd, owner->drawn)) owner->draw_error = errno;
      owner->drawn.clear();
    }
  });
  c.screen->set_mode(c.output_mode);
  g_screen_fd = c.fd;
  return c.screen.get();
}

// Ends a call that drew: what it drew goes to the terminal; a failed write
// fails the call. Called under the console's lock.
BOOL finish_drawing(Console& c, BOOL ok) {
  if (!c.drawn.empty() && !c.hold) {
    if (c.draw_error == 0 && !write_all(c.fd, c.drawn)) c.draw_error = errno;
    c.drawn.clear();
  }
  if (ok && c.draw_error != 0) {
    set_last_error_from_errno(c.draw_error);
    return FALSE;
  }
  return ok;
}

// Runs `call` on the screen buffer of an output handle, under the lock.
template <typename Call>
BOOL with_screen(HANDLE h, const char* name, Call call) {
  if (platform_should_fail(name)) return FALSE;
  int fd;
  if (!console_output(h, &fd)) return FALSE;
  Console& c = console();
  std::lock_guard<std::mutex> g(c.lock);
  ScreenBuffer* screen = screen_of(c);
  if (!screen) return FALSE;
  return finish_drawing(c, call(*screen));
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
  if (c.freed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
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

BOOL FreeConsole() {
  if (platform_should_fail("FreeConsole")) return FALSE;
  Console& c = console();
  std::lock_guard<std::mutex> g(c.lock);
  int tty = c.fd;
  if (!c.freed && tty < 0) tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (c.freed || tty < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) {
    int error = errno;
    if (tty != c.fd) close(tty);
    set_last_error_from_errno(error);
    return FALSE;
  }
  {
    // The settings go back while the terminal is still reachable.
    std::lock_guard<std::mutex> k(g_keep_lock);
    restore_terminal();
    g_saved_fd = -1;
    g_screen_fd = -1;
  }
  c.screen.reset();
  c.pending.clear();
  c.drawn.clear();
  // A standard descriptor is on the console when it is on the controlling
  // terminal (whose session only such a descriptor can tell).
  for (int fd = 0; fd <= 2; ++fd)
    if (tcgetsid(fd) >= 0) dup2(null_device, fd);
  if (getsid(0) != getpid()) ioctl(tty, TIOCNOTTY);
  if (tty == c.fd) {
    // The console's handles stay valid and now name the null device.
    dup3(null_device, c.fd, O_CLOEXEC);
  } else {
    close(tty);
  }
  close(null_device);
  c.freed = true;
  return TRUE;
}

BOOL GetConsoleMode(HANDLE h, DWORD* mode) {
  if (platform_should_fail("GetConsoleMode")) return FALSE;
  Side side;
  int fd;
  if (!mode || !console_side(h, &side, &fd)) return FALSE;
  // Once the record reader has the terminal, processed input is its mode.
  DWORD records_mode = 0;
  bool records = side == kInput && console_input_owns_terminal() && console_input_get_mode(h, &records_mode);
  {
    std::lock_guard<std::mutex> g(console().lock);
    Console& c = console();
    if (side != kInput) {
      *mode = c.screen ? c.screen->mode() : c.output_mode;
      return TRUE;
    }
    if (c.screen || records) {
      *mode = c.input_mode;
      if (records) *mode = (*mode & ~ENABLE_PROCESSED_INPUT) | (records_mode & ENABLE_PROCESSED_INPUT);
      return TRUE;
    }
  }
  termios t;
  if (tcgetattr(fd, &t) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  *mode = input_mode_of(t);
  return TRUE;
}

BOOL SetConsoleMode(HANDLE h, DWORD mode) {
  if (platform_should_fail("SetConsoleMode")) return FALSE;
  Side side;
  int fd;
  if (!console_side(h, &side, &fd)) return FALSE;
  if (side != kInput) {
    Console& c = console();
    std::lock_guard<std::mutex> g(c.lock);
    c.output_mode = mode & (ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
    ScreenBuffer* screen = screen_of(c);
    if (!screen) return FALSE;
    screen->set_mode(c.output_mode);
    return TRUE;
  }
  if ((mode & ENABLE_ECHO_INPUT) && !(mode & ENABLE_LINE_INPUT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Processed input decides what Ctrl+C is among the input records.
  if (!console_input_set_mode(h, mode)) return FALSE;
  bool records = console_input_owns_terminal();
  {
    std::lock_guard<std::mutex> g(console().lock);
    if (console().screen || records) {
      // The screen buffer or the record reader keeps the terminal raw; the
      // mode is only kept.
      console().input_mode = mode & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
      return TRUE;
    }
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
  int fd;
  if (!console_output(h, &fd)) return FALSE;
  {
    Console& c = console();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.screen) {
      ScreenBuffer* screen = screen_of(c);
      return finish_drawing(c, screen->write_bytes(static_cast<const char*>(buffer), to_write, written));
    }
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

BOOL GetConsoleScreenBufferInfo(HANDLE h, CONSOLE_SCREEN_BUFFER_INFO* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return with_screen(h, "GetConsoleScreenBufferInfo", [info](ScreenBuffer& s) {
    s.get_info(info);
    return TRUE;
  });
}

BOOL console_hold_drawing(HANDLE h, BOOL hold) {
  if (platform_should_fail("console_hold_drawing")) return FALSE;
  int fd;
  if (!console_output(h, &fd)) return FALSE;
  Console& c = console();
  std::lock_guard<std::mutex> g(c.lock);
  c.hold = hold != FALSE;
  if (c.hold) return TRUE;
  return finish_drawing(c, TRUE);
}

BOOL SetConsoleCursorPosition(HANDLE h, COORD position) {
  return with_screen(h, "SetConsoleCursorPosition",
                     [position](ScreenBuffer& s) { return s.set_cursor_position(position); });
}

BOOL WriteConsoleW(HANDLE h, const void* buffer, DWORD to_write, DWORD* written, void*) {
  return with_screen(h, "WriteConsoleW", [&](ScreenBuffer& s) {
    return s.write(static_cast<const WCHAR*>(buffer), to_write, written);
  });
}

BOOL FillConsoleOutputCharacterA(HANDLE h, char c, DWORD length, COORD start, DWORD* filled) {
  return with_screen(h, "FillConsoleOutputCharacterA", [&](ScreenBuffer& s) {
    return s.fill_character(static_cast<unsigned char>(c), length, start, filled);
  });
}

BOOL FillConsoleOutputAttribute(HANDLE h, WORD attribute, DWORD length, COORD start, DWORD* filled) {
  return with_screen(h, "FillConsoleOutputAttribute",
                     [&](ScreenBuffer& s) { return s.fill_attribute(attribute, length, start, filled); });
}

BOOL ScrollConsoleScreenBuffer(HANDLE h, const SMALL_RECT* scroll, const SMALL_RECT* clip, COORD destination,
                               const CHAR_INFO* fill) {
  if (!scroll || !fill) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return with_screen(h, "ScrollConsoleScreenBuffer",
                     [&](ScreenBuffer& s) { return s.scroll(*scroll, clip, destination, *fill); });
}

BOOL SetConsoleTextAttribute(HANDLE h, WORD attribute) {
  return with_screen(h, "SetConsoleTextAttribute", [attribute](ScreenBuffer& s) {
    s.set_attribute(attribute);
    return TRUE;
  });
}

BOOL GetConsoleCursorInfo(HANDLE h, CONSOLE_CURSOR_INFO* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return with_screen(h, "GetConsoleCursorInfo", [info](ScreenBuffer& s) {
    s.get_cursor_info(info);
    return TRUE;
  });
}

BOOL SetConsoleCursorInfo(HANDLE h, const CONSOLE_CURSOR_INFO* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return with_screen(h, "SetConsoleCursorInfo", [info](ScreenBuffer& s) { return s.set_cursor_info(*info); });
}

UINT GetConsoleOutputCP() {
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* name : names) {
    const char* v = getenv(name);
    if (!v || !*v) continue;
    std::string locale = v;
    for (char& c : locale) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return locale.find("utf-8") != std::string::npos || locale.find("utf8") != std::string::npos ? CP_UTF8
                                                                                                  : CP_LATIN1;
  }
  return CP_LATIN1;
}

int console_foreground_group() {
  int fd;
  {
    std::lock_guard<std::mutex> g(console().lock);
    fd = console().fd;
  }
  return fd < 0 ? -1 : static_cast<int>(tcgetpgrp(fd));
}

void console_keep_terminal_settings(int fd) {
  termios t;
  if (tcgetattr(fd, &t) == 0) remember_terminal(fd, t);
}

void console_release_terminal() {
  std::lock_guard<std::mutex> g(g_keep_lock);
  if (g_saved_fd < 0 || g_released || tcgetattr(g_saved_fd, &g_taken_tty) != 0) return;
  restore_terminal();
  g_released = true;
}

void console_retake_terminal() {
  std::lock_guard<std::mutex> g(g_keep_lock);
  if (!g_released) return;
  tcsetattr(g_saved_fd, TCSANOW, &g_taken_tty);
  g_released = false;
}

}  // namespace ostrel
