// Console input records over the terminal (see console_input.h).
//
// One reader thread per queue polls the descriptor and a wake pipe; bytes
// go through the key decoder, and a sequence left open waits kEscapeWaitMs
// for its rest before it counts as the keys typed (a lone ESC is Escape).
// The queue, its end flag and its mode are guarded by one mutex; the wait
// event is set when the queue becomes non-empty and reset when it empties,
// under that mutex, so it never disagrees with the queue for long.
#include "platform/console/console_input.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/console_events.h"
#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"

namespace ostrel {

namespace {

constexpr int kEscapeWaitMs = 50;
constexpr size_t kReadChunk = 256;

// The console input handle as console.cc registers it: a custom handle
// with the console's tag whose data is the input side (0).
constexpr uint32_t kConsoleTag = 0x434f4e53u;  // "CONS"

void default_sink(DWORD event) { console_raise_control_event(event); }

std::atomic<ConsoleControlSink> g_sink{nullptr};

bool is_ctrl_c(const INPUT_RECORD& r) {
  return r.Event.KeyEvent.wVirtualKeyCode == 'C' && r.Event.KeyEvent.uChar.UnicodeChar == 0x03;
}

}  // namespace

struct ConsoleInputQueue::State {
  int fd = -1;
  int wake[2] = {-1, -1};
  HANDLE event = nullptr;
  std::thread reader;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<INPUT_RECORD> queue;
  bool ended = false;
  bool processed = true;
  bool overflowed = false;
  ConsoleControlSink sink = nullptr;

  void push(const INPUT_RECORD* records, size_t n);
  void end();
  void run();
};

void ConsoleInputQueue::State::push(const INPUT_RECORD* records, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const INPUT_RECORD& r = records[i];
    ConsoleControlSink to_call = nullptr;
    {
      std::lock_guard<std::mutex> g(lock);
      if (processed && is_ctrl_c(r)) {
        to_call = sink ? sink : g_sink.load();
        if (!to_call) to_call = default_sink;
      } else if (queue.size() >= kConsoleInputMax) {
        if (!overflowed) fprintf(stderr, "console: input buffer full, keys dropped\n");
        overflowed = true;
      } else {
        overflowed = false;
        queue.push_back(r);
        if (queue.size() == 1) SetEvent(event);
        changed.notify_all();
      }
    }
    if (to_call) to_call(kConsoleCtrlCEvent);
  }
}

void ConsoleInputQueue::State::end() {
  std::lock_guard<std::mutex> g(lock);
  ended = true;
  changed.notify_all();
}

void ConsoleInputQueue::State::run() {
  KEY_DECODER d;
  key_decoder_init(&d);
  INPUT_RECORD out[kKeyDecodeMaxOut];
  uint8_t bytes[kReadChunk];
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r = poll(p, 2, key_decoder_holding(&d) ? kEscapeWaitMs : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) break;
    if (r == 0) {
      push(out, key_decode_flush(&d, out));
      continue;
    }
    ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // End of input or a hung-up terminal: what is held is typed.
      push(out, key_decode_flush(&d, out));
      end();
      break;
    }
    for (ssize_t i = 0; i < n; ++i) push(out, key_decode_byte(&d, bytes[i], out));
    explicit_bzero(bytes, sizeof bytes);
  }
  explicit_bzero(out, sizeof out);
}

ConsoleInputQueue::ConsoleInputQueue(int fd, bool processed) : s_(new State) {
  s_->fd = fd;
  s_->processed = processed;
  s_->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!s_->event || pipe2(s_->wake, O_CLOEXEC) != 0) return;
  s_->reader = std::thread([st = s_] { st->run(); });
}

ConsoleInputQueue::~ConsoleInputQueue() {
  if (s_->reader.joinable()) {
    char b = 0;
    ssize_t w = write(s_->wake[1], &b, 1);
    (void)w;
    s_->reader.join();
  }
  for (int f : s_->wake)
    if (f >= 0) close(f);
  if (s_->event) CloseHandle(s_->event);
  for (INPUT_RECORD& r : s_->queue) explicit_bzero(&r, sizeof r);
  delete s_;
}

bool ConsoleInputQueue::started() const { return s_->reader.joinable(); }

DWORD ConsoleInputQueue::count() {
  std::lock_guard<std::mutex> g(s_->lock);
  return static_cast<DWORD>(s_->queue.size());
}

bool ConsoleInputQueue::read(INPUT_RECORD* records, DWORD length, DWORD* read, bool remove, bool wait) {
  std::unique_lock<std::mutex> g(s_->lock);
  if (wait) s_->changed.wait(g, [this] { return !s_->queue.empty() || s_->ended; });
  *read = 0;
  if (s_->queue.empty() && s_->ended) {
    SetLastError(ERROR_HANDLE_EOF);
    return false;
  }
  DWORD n = 0;
  while (n < length && n < s_->queue.size()) {
    records[n] = s_->queue[n];
    ++n;
  }
  if (remove) {
    for (DWORD i = 0; i < n; ++i) {
      explicit_bzero(&s_->queue.front(), sizeof(INPUT_RECORD));
      s_->queue.pop_front();
    }
    if (s_->queue.empty()) ResetEvent(s_->event);
  }
  *read = n;
  return true;
}

HANDLE ConsoleInputQueue::wait_handle() const { return s_->event; }

void ConsoleInputQueue::set_processed(bool on) {
  std::lock_guard<std::mutex> g(s_->lock);
  s_->processed = on;
}

bool ConsoleInputQueue::processed() {
  std::lock_guard<std::mutex> g(s_->lock);
  return s_->processed;
}

void ConsoleInputQueue::set_sink(ConsoleControlSink sink) {
  std::lock_guard<std::mutex> g(s_->lock);
  s_->sink = sink;
}

void console_input_set_control_sink(ConsoleControlSink sink) { g_sink.store(sink); }

namespace {

// The terminal's input settings before the reader took it over, put back
// at exit.
termios g_saved;
int g_saved_fd = -1;

void restore_input_settings() {
  if (g_saved_fd >= 0) tcsetattr(g_saved_fd, TCSANOW, &g_saved);
}

// Turns the terminal's own input processing off: the reader sees every
// byte as typed, at once, and decides what is a key.
void take_terminal_input(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  g_saved = t;
  g_saved_fd = fd;
  atexit(restore_input_settings);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

std::mutex g_console_lock;
ConsoleInputQueue* g_console_queue = nullptr;  // never freed: used up to exit
bool g_initial_processed = true;               // the mode the queue starts with

// The descriptor of the console input handle; -1 with the last error for
// another handle.
int console_input_fd(HANDLE input) {
  HandleInfo info;
  if (!handle_lookup(input, &info) || info.kind != HandleKind::kCustom || info.tag != kConsoleTag ||
      info.data != nullptr || info.fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return info.fd;
}

// The queue of the console input handle, started at its first use; null
// with the last error for another handle.
ConsoleInputQueue* console_queue(HANDLE input) {
  int fd = console_input_fd(input);
  if (fd < 0) return nullptr;
  std::lock_guard<std::mutex> g(g_console_lock);
  if (!g_console_queue) {
    take_terminal_input(fd);
    auto* q = new ConsoleInputQueue(fd, g_initial_processed);
    if (!q->started()) {
      delete q;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    g_console_queue = q;
  }
  return g_console_queue;
}

}  // namespace

BOOL GetNumberOfConsoleInputEvents(HANDLE input, DWORD* count) {
  if (platform_should_fail("GetNumberOfConsoleInputEvents")) return FALSE;
  ConsoleInputQueue* q = console_queue(input);
  if (!q) return FALSE;
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *count = q->count();
  return TRUE;
}

BOOL ReadConsoleInputA(HANDLE input, INPUT_RECORD* records, DWORD length, DWORD* read) {
  if (platform_should_fail("ReadConsoleInputA")) return FALSE;
  ConsoleInputQueue* q = console_queue(input);
  if (!q) return FALSE;
  if (!records || !read || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return q->read(records, length, read, true, true) ? TRUE : FALSE;
}

BOOL PeekConsoleInputA(HANDLE input, INPUT_RECORD* records, DWORD length, DWORD* read) {
  if (platform_should_fail("PeekConsoleInputA")) return FALSE;
  ConsoleInputQueue* q = console_queue(input);
  if (!q) return FALSE;
  if ((!records && length) || !read) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A peek at an ended console finds nothing; it is no failure.
  if (!q->read(records, length, read, false, false)) *read = 0;
  return TRUE;
}

HANDLE console_input_wait_handle(HANDLE input) {
  ConsoleInputQueue* q = console_queue(input);
  return q ? q->wait_handle() : nullptr;
}

BOOL console_input_get_mode(HANDLE input, DWORD* mode) {
  if (console_input_fd(input) < 0) return FALSE;
  if (!mode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(g_console_lock);
  bool processed = g_console_queue ? g_console_queue->processed() : g_initial_processed;
  *mode = processed ? ENABLE_PROCESSED_INPUT : 0;
  return TRUE;
}

BOOL console_input_set_mode(HANDLE input, DWORD mode) {
  if (console_input_fd(input) < 0) return FALSE;
  // A mode set before the first record call waits for the queue: setting
  // it does not take the terminal from ReadConsoleA.
  std::lock_guard<std::mutex> g(g_console_lock);
  if (g_console_queue) {
    g_console_queue->set_processed(mode & ENABLE_PROCESSED_INPUT);
  } else {
    g_initial_processed = mode & ENABLE_PROCESSED_INPUT;
  }
  return TRUE;
}

bool console_input_owns_terminal() {
  std::lock_guard<std::mutex> g(g_console_lock);
  return g_console_queue != nullptr;
}

}  // namespace ostrel
