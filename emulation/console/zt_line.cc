// The console server's line discipline (see zt_line.h).
//
// Locks: the input lock guards the attributes, the queue, the line and
// VEOF counters, the count of waiters that want keyboard input and the
// record in flight from the source to the queue; it is never held across a
// wait, an echo or a call of the key source. The source lock pairs every
// record the reader takes with the count of taken records, so the watcher
// knows which pending records it has seen; it is taken first where both are
// held, so that what the queue and the source will give is seen at once.
#include "emulation/console/zt_line.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/console/console_input.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"

namespace ostrel::zantty {

TermiosRecord default_termios() {
  TermiosRecord t;
  memset(&t, 0, sizeof t);
  t.iflag = kICrNl;
  t.oflag = 0x5;
  t.cflag = 0x30;
  t.lflag = 0x4001B;
  t.cc[kVEof] = 0x04;
  t.cc[kVEol] = 0x00;
  t.cc[kVErase] = 0x08;
  t.cc[kVKill] = 0x1B;
  t.cc[kVIntr] = 0x03;
  t.cc[kVQuit] = 0x7F;
  t.cc[kVSusp] = 0x1A;
  t.cc[kVStart] = 0x11;
  t.cc[kVStop] = 0x13;
  t.cc[kVMin] = 1;
  t.cc[kVTime] = 0;
  t.ispeed = 15;
  t.ospeed = 15;
  return t;
}

BOOL ConsoleKeySource::GetNumberOfConsoleInputEvents(DWORD* count) {
  return ostrel::GetNumberOfConsoleInputEvents(conin_, count);
}
BOOL ConsoleKeySource::ReadConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) {
  return ostrel::ReadConsoleInputA(conin_, records, length, read);
}
BOOL ConsoleKeySource::PeekConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) {
  return ostrel::PeekConsoleInputA(conin_, records, length, read);
}
HANDLE ConsoleKeySource::wait_handle() { return console_input_wait_handle(conin_); }

SilentKeySource::SilentKeySource() : never_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
SilentKeySource::~SilentKeySource() {
  if (never_) CloseHandle(never_);
}
BOOL SilentKeySource::GetNumberOfConsoleInputEvents(DWORD* count) {
  *count = 0;
  return TRUE;
}
BOOL SilentKeySource::ReadConsoleInputA(INPUT_RECORD*, DWORD, DWORD* read) {
  *read = 0;
  return FALSE;
}
BOOL SilentKeySource::PeekConsoleInputA(INPUT_RECORD*, DWORD, DWORD* read) {
  *read = 0;
  return TRUE;
}

// What one key gives: nothing, text to queue (a character or a key's
// escape sequence), or a canonical erase with its echo.
struct LineDiscipline::KeyText {
  enum Kind { kNothing, kText, kErase } kind = kNothing;
  char text[8] = {};
  size_t length = 0;
  bool sequence = false;
  uint8_t ch = 0;
};

namespace {

// The sequences of the keys that have one.
const char* key_sequence(WORD vk) {
  switch (vk) {
    case 33: return "\x1b[5~";
    case 34: return "\x1b[6~";
    case 36: return "\x1b[H";
    case 37: return "\x1b[D";
    case 38: return "\x1b[A";
    case 39: return "\x1b[C";
    case 40: return "\x1b[B";
    case 112: return "\x1b[OP";
    case 113: return "\x1b[OQ";
    case 114: return "\x1b[OR";
    case 115: return "\x1b[OS";
    case 116: return "\x1b[OT";
    case 117: return "\x1b[17~";
    case 118: return "\x1b[18~";
    case 119: return "\x1b[19~";
    case 120: return "\x1b[20~";
    case 121: return "\x1b[21~";
    case 122: return "\x1b[23~";
    case 123: return "\x1b[24~";
    default: return nullptr;
  }
}

bool modifier_key(WORD vk) {
  return vk == 16 || vk == 17 || vk == 18 || vk == 20 || vk == 144 || vk == 145;
}

// Waits for any of the handles (nulls left out); the index of the one that
// ended the wait, -1 on time-out, -2 when the wait failed.
int wait_any(std::initializer_list<HANDLE> list, DWORD ms) {
  HANDLE h[4];
  int index[4];
  DWORD n = 0;
  int i = 0;
  for (HANDLE x : list) {
    if (x) {
      index[n] = i;
      h[n++] = x;
    }
    ++i;
  }
  DWORD r = WaitForMultipleObjects(n, h, FALSE, ms);
  if (r == WAIT_TIMEOUT) return -1;
  if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) return index[r - WAIT_OBJECT_0];
  if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + n) return index[r - WAIT_ABANDONED_0];
  return -2;
}

// Milliseconds left of a wait of ms that began at start.
DWORD remaining(DWORD start, DWORD ms) {
  if (ms == INFINITE) return INFINITE;
  DWORD spent = GetTickCount() - start;
  return spent >= ms ? 0 : ms - spent;
}

// A non-blocking read waits this long at most for keys it has seen pending
// to reach the queue.
constexpr DWORD kNonBlockingCapMs = 2000;

}  // namespace

LineDiscipline::LineDiscipline(KeySource* source, LineHooks hooks)
    : source_(source), hooks_(std::move(hooks)), termios_(default_termios()) {
  input_available_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  line_available_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  read_wanted_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  watcher_done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

LineDiscipline::~LineDiscipline() {
  stop();
  for (HANDLE h : {input_available_, line_available_, read_wanted_, watcher_done_, stop_})
    if (h) CloseHandle(h);
  explicit_bzero(queue_, sizeof queue_);
}

bool LineDiscipline::ok() const {
  return input_available_ && line_available_ && read_wanted_ && watcher_done_ && stop_;
}

void LineDiscipline::warn(const char* text) {
  if (hooks_.warn) {
    hooks_.warn(text);
    return;
  }
  fputs(text, stdout);
  fflush(stdout);
}

LineDiscipline::KeyText LineDiscipline::key_text(const KEY_EVENT_RECORD& key, const TermiosRecord& t) const {
  KeyText k;
  WORD vk = key.wVirtualKeyCode;
  uint8_t ch = static_cast<uint8_t>(key.uChar.AsciiChar);
  bool canonical = t.lflag & kICanon;
  auto character = [&k](uint8_t c) {
    k.kind = KeyText::kText;
    k.ch = c;
    k.text[0] = static_cast<char>(c);
    k.length = 1;
  };
  auto erase = [&](uint8_t c) {
    if (!canonical) return character(c);
    k.kind = KeyText::kErase;
    k.ch = c;
    k.text[0] = static_cast<char>(c);
    k.length = 1;
    if (t.lflag & kEchoE) {
      k.text[1] = ' ';
      k.text[2] = static_cast<char>(c);
      k.length = 3;
    }
  };
  auto ret = [&]() {
    if (t.iflag & kIgnCr) return;
    character(canonical && (t.iflag & kICrNl) ? '\n' : '\r');
  };
  if (vk == 8) {
    erase(t.cc[kVErase]);
  } else if (vk == 13) {
    ret();
  } else if (modifier_key(vk)) {
  } else if (const char* seq = key_sequence(vk)) {
    k.kind = KeyText::kText;
    k.length = strlen(seq);
    memcpy(k.text, seq, k.length);
    k.sequence = true;
  } else if (ch == t.cc[kVErase]) {
    erase(ch);
  } else if (ch == 13) {
    ret();
  } else if ((t.lflag & kISig) && (ch == t.cc[kVIntr] || ch == t.cc[kVQuit])) {
  } else {
    character(ch);
  }
  return k;
}

// Queues text byte by byte; a full queue drops the rest with the warning.
void LineDiscipline::append_locked(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (count_ == kInputQueueSize) {
      warn("zantty: warning - keyboard buffer overflowed\n");
      return;
    }
    queue_[write_] = text[i];
    write_ = (write_ + 1) % kInputQueueSize;
    if (++count_ == 1 && !SetEvent(input_available_)) warn("zantty: warning - failed to set input synch event\n");
  }
}

// A canonical erase stops at the start of the line.
bool LineDiscipline::erasable_locked(const TermiosRecord& t) const {
  if (count_ == 0) return false;
  char last = queue_[(write_ + kInputQueueSize - 1) % kInputQueueSize];
  return last != '\n' && static_cast<uint8_t>(last) != t.cc[kVEof];
}

int LineDiscipline::take_locked() {
  uint8_t c = static_cast<uint8_t>(queue_[read_]);
  queue_[read_] = 0;
  read_ = (read_ + 1) % kInputQueueSize;
  if (--count_ == 0 && !ResetEvent(input_available_)) warn("zantty: warning - failed to reset input synch event\n");
  // The counters follow the queue in any mode.
  if (c == '\n' && lines_ > 0) --lines_;
  else if (c == termios_.cc[kVEof] && eofs_ > 0) --eofs_;
  update_line_event_locked();
  return c;
}

void LineDiscipline::update_line_event_locked() {
  if (lines_ > 0 || eofs_ > 0) {
    if (!SetEvent(line_available_)) warn("zantty: warning - failed to set canonical input event\n");
  } else if (!ResetEvent(line_available_)) {
    warn("zantty: warning - failed to reset canonical input event\n");
  }
}

void LineDiscipline::want_locked(bool on) {
  wanters_ += on ? 1 : -1;
  if (on && wanters_ == 1) SetEvent(read_wanted_);
  if (!on && wanters_ == 0) ResetEvent(read_wanted_);
}

void LineDiscipline::process_key(const KEY_EVENT_RECORD& key) {
  TermiosRecord t;
  {
    std::lock_guard<std::mutex> g(input_lock_);
    t = termios_;
  }
  KeyText k = key_text(key, t);
  bool echo_on = t.lflag & kEcho;
  bool canonical = t.lflag & kICanon;
  if (k.kind == KeyText::kNothing) return;
  if (k.kind == KeyText::kErase) {
    bool erased = false;
    {
      std::lock_guard<std::mutex> g(input_lock_);
      in_flight_ = false;
      if (erasable_locked(termios_)) {
        write_ = (write_ + kInputQueueSize - 1) % kInputQueueSize;
        queue_[write_] = 0;
        if (--count_ == 0) ResetEvent(input_available_);
        erased = true;
      }
    }
    if (!erased || !hooks_.echo) return;
    if (echo_on) hooks_.echo(k.text, k.length);
    else if (key.wVirtualKeyCode == 8 && k.length == 3) hooks_.echo(k.text + 1, 2);
    return;
  }
  bool is_veof = k.length == 1 && k.ch == t.cc[kVEof];
  if (!k.sequence && echo_on && !(canonical && is_veof) && hooks_.echo) hooks_.echo(k.text, k.length);
  std::lock_guard<std::mutex> g(input_lock_);
  in_flight_ = false;
  size_t before = count_;
  append_locked(k.text, k.length);
  bool stored = count_ > before;
  if (!stored || k.length != 1 || !(termios_.lflag & kICanon)) return;
  if (k.ch == '\n') {
    ++lines_;
    update_line_event_locked();
  } else if (k.ch == termios_.cc[kVEof]) {
    ++eofs_;
    update_line_event_locked();
  }
}

bool LineDiscipline::reader_take_one() {
  DWORD pending = 0;
  if (!source_->GetNumberOfConsoleInputEvents(&pending)) {
    warn("zantty: Could not get event buffer count\n");
    return false;
  }
  if (pending == 0) return false;
  INPUT_RECORD r;
  DWORD got = 0;
  BOOL ok;
  {
    std::lock_guard<std::mutex> g(source_lock_);
    ok = source_->ReadConsoleInputA(&r, 1, &got);
    if (ok && got == 1) {
      ++consumed_;
      std::lock_guard<std::mutex> q(input_lock_);
      in_flight_ = true;
      in_flight_record_ = r;
    }
  }
  if (!ok || got != 1) {
    warn("zantty: warning - keyboard server failed\n");
    return false;
  }
  if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown) process_key(r.Event.KeyEvent);
  {
    std::lock_guard<std::mutex> q(input_lock_);
    in_flight_ = false;
    explicit_bzero(&in_flight_record_, sizeof in_flight_record_);
  }
  explicit_bzero(&r, sizeof r);
  return true;
}

void LineDiscipline::watcher_pass(const std::function<void(int signal)>& deliver) {
  std::vector<INPUT_RECORD> records(kPeekRecords);
  DWORD n = 0;
  uint64_t base;
  uint64_t first_new;
  {
    std::lock_guard<std::mutex> g(source_lock_);
    if (!source_->PeekConsoleInputA(records.data(), kPeekRecords, &n)) return;
    base = consumed_;
    first_new = watched_ > base ? watched_ : base;
    watched_ = base + n;
  }
  TermiosRecord t;
  {
    std::lock_guard<std::mutex> g(input_lock_);
    t = termios_;
  }
  for (DWORD i = 0; i < n; ++i) {
    if (base + i < first_new) continue;
    const INPUT_RECORD& r = records[i];
    if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown || !(t.lflag & kISig)) continue;
    uint8_t ch = static_cast<uint8_t>(r.Event.KeyEvent.uChar.AsciiChar);
    if (ch == t.cc[kVIntr]) deliver(2);
    else if (ch == t.cc[kVQuit]) deliver(3);
  }
  explicit_bzero(records.data(), records.size() * sizeof(INPUT_RECORD));
  SetEvent(watcher_done_);
}

void LineDiscipline::control_character(DWORD event, const std::function<void(int signal)>& deliver) {
  if (event > 1) return;
  uint8_t ch = event == 0 ? 0x03 : 0x7F;
  std::unique_lock<std::mutex> g(input_lock_);
  bool isig = termios_.lflag & kISig;
  if (isig && ch == termios_.cc[kVIntr]) {
    g.unlock();
    deliver(2);
  } else if (isig && ch == termios_.cc[kVQuit]) {
    g.unlock();
    deliver(3);
  } else {
    append_locked(reinterpret_cast<const char*>(&ch), 1);
  }
}

// What the queue and the pending records will give, under the present
// attributes, up to the queue's size.
std::string LineDiscipline::simulate(const TermiosRecord& t, bool* line_ahead) {
  std::string s;
  // Both locks at once: a record the reader is taking is in the source, in
  // flight or in the queue, never in none of them.
  std::vector<INPUT_RECORD> records(kPeekRecords + 1);
  DWORD n = 0;
  {
    std::lock_guard<std::mutex> sg(source_lock_);
    {
      std::lock_guard<std::mutex> g(input_lock_);
      for (size_t i = 0; i < count_; ++i) s += queue_[(read_ + i) % kInputQueueSize];
      if (line_ahead) *line_ahead = lines_ > 0 || eofs_ > 0;
      if (in_flight_) records[n++] = in_flight_record_;
    }
    DWORD peeked = 0;
    if (!source_->PeekConsoleInputA(records.data() + n, kPeekRecords, &peeked)) peeked = 0;
    n += peeked;
  }
  for (DWORD i = 0; i < n; ++i) {
    const INPUT_RECORD& r = records[i];
    if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
    KeyText k = key_text(r.Event.KeyEvent, t);
    if (k.kind == KeyText::kErase) {
      if (!s.empty() && s.back() != '\n' && static_cast<uint8_t>(s.back()) != t.cc[kVEof]) s.pop_back();
    } else if (k.kind == KeyText::kText) {
      s.append(k.text, k.length);
      // A key that ends a line in canonical mode (what the reader counts).
      bool ends = k.length == 1 && (k.ch == '\n' || k.ch == t.cc[kVEof]) && (t.lflag & kICanon);
      if (line_ahead && ends && s.size() <= kInputQueueSize) *line_ahead = true;
    }
  }
  explicit_bzero(records.data(), records.size() * sizeof(INPUT_RECORD));
  if (s.size() > kInputQueueSize) s.resize(kInputQueueSize);
  return s;
}

long LineDiscipline::peek(char* buffer, long length) {
  TermiosRecord t = attributes();
  std::string s = simulate(t, nullptr);
  size_t n = length > 0 ? std::min<size_t>(static_cast<size_t>(length), s.size()) : 0;
  if (n) memcpy(buffer, s.data(), n);
  long result = static_cast<long>(s.size());
  explicit_bzero(s.data(), s.size());
  return result;
}

// A canonical read: waits for a complete line (or VEOF), then takes it up
// to its newline, its VEOF or the length. A read that finds the attributes
// turned non-canonical while it waited reads as such.
long LineDiscipline::read_canonical(char* buffer, long length, HANDLE interrupt, DWORD cap_ms, bool* timed_out,
                                    bool* eof, long* error) {
  DWORD start = GetTickCount();
  std::unique_lock<std::mutex> g(input_lock_);
  for (;;) {
    if (!(termios_.lflag & kICanon)) {
      g.unlock();
      return read_raw(buffer, interrupt, cap_ms, timed_out, eof, error);
    }
    if (lines_ > 0 || eofs_ > 0) break;
    want_locked(true);
    g.unlock();
    int w = wait_any({line_available_, interrupt}, remaining(start, cap_ms));
    g.lock();
    want_locked(false);
    if (w == -1) {
      *timed_out = true;
      return 0;
    }
    if (w != 0) {
      *error = kErrIntr;
      return -1;
    }
  }
  long stored = 0;
  while (stored < length && count_ > 0) {
    int c = take_locked();
    if (c == termios_.cc[kVEof] && c != '\n') {
      *eof = true;
      break;
    }
    buffer[stored++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return stored;
}

// A read outside canonical mode: one byte, waiting as VMIN and VTIME say
// (at most cap_ms when that is not INFINITE).
long LineDiscipline::read_raw(char* buffer, HANDLE interrupt, DWORD cap_ms, bool* timed_out, bool* eof,
                              long* error) {
  std::unique_lock<std::mutex> g(input_lock_);
  DWORD ms = termios_.cc[kVTime] ? termios_.cc[kVTime] * 100u : termios_.cc[kVMin] ? INFINITE : 0;
  if (cap_ms != INFINITE) ms = cap_ms;
  DWORD start = GetTickCount();
  for (;;) {
    if (count_ > 0) {
      buffer[0] = static_cast<char>(take_locked());
      *eof = false;
      return 1;
    }
    want_locked(true);
    g.unlock();
    int w = wait_any({input_available_, interrupt}, remaining(start, ms));
    g.lock();
    want_locked(false);
    if (w == -1) {
      *timed_out = true;
      return 0;
    }
    if (w != 0) {
      *error = kErrIntr;
      return -1;
    }
  }
}

long LineDiscipline::read(char* buffer, long length, HANDLE interrupt, bool nonblocking, bool* eof, long* error) {
  *eof = false;
  if (length <= 0) return 0;
  TermiosRecord t = attributes();
  bool canonical = t.lflag & kICanon;
  bool timed_out = false;
  if (!nonblocking) {
    return canonical ? read_canonical(buffer, length, interrupt, INFINITE, &timed_out, eof, error)
                     : read_raw(buffer, interrupt, INFINITE, &timed_out, eof, error);
  }
  // Non-blocking: only what the queue and the pending keys will give; a
  // canonical read only when they end a line.
  bool line_ahead = false;
  std::string s = simulate(t, &line_ahead);
  bool have = canonical ? line_ahead : !s.empty();
  explicit_bzero(s.data(), s.size());
  if (!have) {
    *error = kErrAgain;
    return -1;
  }
  long n = canonical ? read_canonical(buffer, length, interrupt, kNonBlockingCapMs, &timed_out, eof, error)
                     : read_raw(buffer, interrupt, kNonBlockingCapMs, &timed_out, eof, error);
  if (n == 0 && timed_out) {
    *error = kErrAgain;
    return -1;
  }
  return n;
}

void LineDiscipline::wait_ready(HANDLE cancel, uint16_t* flags, DWORD timeout_ms, HANDLE drained) {
  uint16_t asked = *flags;
  bool want_read = asked & kReadyRead;
  HANDLE readable = nullptr;
  if (want_read) {
    std::lock_guard<std::mutex> g(input_lock_);
    readable = (termios_.lflag & kICanon) ? line_available_ : input_available_;
    want_locked(true);
  }
  int w = wait_any({cancel, readable, (asked & kReadyWrite) ? drained : nullptr}, timeout_ms);
  DWORD failure = w == -2 ? GetLastError() : 0;
  if (want_read) {
    std::lock_guard<std::mutex> g(input_lock_);
    want_locked(false);
  }
  static constexpr uint16_t kValues[] = {kReadyCancelled, kReadyRead, kReadyWrite};
  if (w >= 0) *flags = kValues[w];
  else if (w == -1) *flags = 0;
  else *flags = static_cast<uint16_t>(failure);
}

long LineDiscipline::set_attributes(long when, const TermiosRecord& t, long* error) {
  if (when < 0 || when > 2) {
    *error = kErrInval;
    return -1;
  }
  if (when >= 1 && hooks_.drain) hooks_.drain();  // when 2 the queue flush does nothing
  bool no_line;
  {
    std::lock_guard<std::mutex> g(input_lock_);
    termios_ = t;
    no_line = lines_ == 0 && eofs_ == 0;
  }
  if (hooks_.output_modes) hooks_.output_modes(t.oflag);
  if (no_line) PulseEvent(line_available_);
  return 0;
}

TermiosRecord LineDiscipline::attributes() {
  std::lock_guard<std::mutex> g(input_lock_);
  return termios_;
}

long LineDiscipline::flow(long action, long* error) {
  if (action < 0 || action > 3) {
    *error = kErrInval;
    return -1;
  }
  return 0;
}

long LineDiscipline::flush(long queue, long* error) {
  if (queue < 0 || queue > 2) {
    *error = kErrInval;
    return -1;
  }
  return 0;
}

long LineDiscipline::get_screen_size(uint16_t words[4]) {
  uint16_t rows = 0, columns = 0;
  if (hooks_.screen_size && !hooks_.screen_size(&rows, &columns)) rows = columns = 0;
  words[0] = rows;
  words[1] = columns;
  words[2] = 0;
  words[3] = 0;
  return 0;
}

long LineDiscipline::set_screen_size(const uint16_t*, long* error) {
  *error = kErrNotSupported;
  return -1;
}

void LineDiscipline::reader_main() {
  while (!stopping_) {
    if (wait_any({read_wanted_, stop_}, INFINITE) != 0) break;
    if (wait_any({watcher_done_, stop_}, INFINITE) != 0) break;
    // The read that woke it may have ended while the watcher passed.
    if (WaitForSingleObject(read_wanted_, 0) != WAIT_OBJECT_0) continue;
    reader_take_one();
  }
}

void LineDiscipline::watcher_main(std::function<void(int)> deliver) {
  while (!stopping_) {
    if (WaitForSingleObject(stop_, 20) != WAIT_TIMEOUT) break;
    // Without a wait handle the passes run every 20 ms.
    HANDLE input = source_->wait_handle();
    if (input && wait_any({input, stop_}, INFINITE) != 0) break;
    watcher_pass(deliver);
  }
}

bool LineDiscipline::start(const std::function<void(int signal)>& deliver) {
  if (!ok() || reader_.joinable()) return false;
  reader_ = std::thread([this] { reader_main(); });
  watcher_ = std::thread([this, deliver] { watcher_main(deliver); });
  return true;
}

void LineDiscipline::stop() {
  stopping_ = true;
  if (stop_) SetEvent(stop_);
  if (reader_.joinable()) reader_.join();
  if (watcher_.joinable()) watcher_.join();
}

std::string LineDiscipline::queued() {
  std::lock_guard<std::mutex> g(input_lock_);
  std::string s;
  for (size_t i = 0; i < count_; ++i) s += queue_[(read_ + i) % kInputQueueSize];
  return s;
}

int LineDiscipline::lines() {
  std::lock_guard<std::mutex> g(input_lock_);
  return lines_;
}

}  // namespace ostrel::zantty
