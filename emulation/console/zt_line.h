// The console server's line discipline: the terminal attributes (the
// 44-byte termios), the keyboard reader that turns console key records into
// the bytes programs read, canonical editing and echo, the input queue and
// its line counter, and the read, peek, readiness, attribute, flow, flush
// and screen-size procedures of the console interface. The key watcher and
// the Ctrl-C/Ctrl-Break characters of the control handler live here too,
// since they act on the attributes and the queue.
//
// The unit stands alone: keys come from a KeySource (the console's input
// records, or a fake in tests), echo and drains go to the output path
// through LineHooks, signals through a deliver callback. Nothing here
// knows the RPC.
//
// Decisions beyond the plain algorithm:
//   - Erase stops at the start of the line: a newline or VEOF already
//     queued is never erased, and a Backspace that erases nothing echoes
//     nothing.
//   - VEOF ends a read only in canonical mode; outside it 0x04 is data.
//   - VEOF is not echoed in canonical mode. Local-mode bit 0x40000 is kept.
//   - Peek and readiness count what pending records will give: a Shift
//     alone gives nothing, an arrow key three bytes, a canonical Backspace
//     takes one back.
//   - canonical-line-available is set while a complete line or a VEOF is
//     queued: a read that takes a VEOF counts it off, so the next read
//     waits for its own line.
//   - A canonical read takes only a complete line; a second reader woken
//     by the same line waits for the next one.
//   - The key watcher delivers the signal of a signal key once, not on
//     every pass that still sees the record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console/console_keys.h"
#include "platform/base/types.h"

namespace ostrel::zantty {

// termios as clients exchange it.
struct TermiosRecord {
  uint32_t iflag;
  uint32_t oflag;
  uint32_t cflag;
  uint32_t lflag;
  uint8_t cc[20];
  uint32_t ispeed;
  uint32_t ospeed;
};
static_assert(sizeof(TermiosRecord) == 44, "termios is 44 bytes");

// The bits and indexes the line discipline acts on.
constexpr uint32_t kIgnCr = 0x80;
constexpr uint32_t kICrNl = 0x100;
constexpr uint32_t kISig = 0x1;
constexpr uint32_t kICanon = 0x2;
constexpr uint32_t kEcho = 0x8;
constexpr uint32_t kEchoE = 0x10;
constexpr int kVEof = 0;
constexpr int kVEol = 1;
constexpr int kVErase = 3;
constexpr int kVKill = 5;
constexpr int kVIntr = 8;
constexpr int kVQuit = 9;
constexpr int kVSusp = 10;
constexpr int kVStart = 12;
constexpr int kVStop = 13;
constexpr int kVMin = 16;
constexpr int kVTime = 17;

// The server's defaults: ICRNL; OPOST ONLCR; CS8; ISIG ICANON ECHO ECHOE
// and 0x40000; VEOF ^D, VERASE ^H, VKILL ESC, VINTR ^C, VQUIT DEL, VSUSP ^Z,
// VSTART ^Q, VSTOP ^S, VMIN 1, VTIME 0; speeds 15.
TermiosRecord default_termios();

constexpr size_t kInputQueueSize = 512;
constexpr DWORD kPeekRecords = 512;

// Readiness flags of ConsoleWaitReady.
constexpr uint16_t kReadyRead = 1;
constexpr uint16_t kReadyWrite = 2;
constexpr uint16_t kReadyCancelled = 16;

// UNIX error numbers the procedures give.
constexpr long kErrAgain = 11;
constexpr long kErrIntr = 4;
constexpr long kErrInval = 22;
constexpr long kErrNotSupported = 90;

// Where key records come from.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual BOOL GetNumberOfConsoleInputEvents(DWORD* count) = 0;
  virtual BOOL ReadConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) = 0;
  virtual BOOL PeekConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) = 0;
  // Signalled while records are pending.
  virtual HANDLE wait_handle() = 0;
};

// The console's input records (console_input.h) on `conin`.
class ConsoleKeySource : public KeySource {
 public:
  explicit ConsoleKeySource(HANDLE conin) : conin_(conin) {}
  BOOL GetNumberOfConsoleInputEvents(DWORD* count) override;
  BOOL ReadConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) override;
  BOOL PeekConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) override;
  HANDLE wait_handle() override;

 private:
  HANDLE conin_;
};

// A keyboard that never types (a server without a console input): no
// records, and a wait handle that is never set.
class SilentKeySource : public KeySource {
 public:
  SilentKeySource();
  ~SilentKeySource() override;
  BOOL GetNumberOfConsoleInputEvents(DWORD* count) override;
  BOOL ReadConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) override;
  BOOL PeekConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) override;
  HANDLE wait_handle() override { return never_; }

 private:
  HANDLE never_;
};

struct LineHooks {
  // Echo through the output post-processing and buffer.
  std::function<void(const char* text, size_t length)> echo;
  // ConsoleDrain, for attribute changes after drain.
  std::function<void()> drain;
  // The output modes of new attributes, for the output post-processing.
  std::function<void(uint32_t oflag)> output_modes;
  // Rows and columns of the console's screen buffer.
  std::function<bool(uint16_t* rows, uint16_t* columns)> screen_size;
  // The server's warnings (on its standard output by default).
  std::function<void(const char* text)> warn;
};

class LineDiscipline {
 public:
  // source outlives the object. ok() is false when an event could not be
  // made.
  LineDiscipline(KeySource* source, LineHooks hooks);
  ~LineDiscipline();
  LineDiscipline(const LineDiscipline&) = delete;
  LineDiscipline& operator=(const LineDiscipline&) = delete;
  bool ok() const;

  // The procedures. Failures give -1 with the UNIX error in *error.
  // ConsoleRead: interrupt is the caller's interrupt event (may be null:
  // then the read waits on its input alone).
  long read(char* buffer, long length, HANDLE interrupt, bool nonblocking, bool* eof, long* error);
  long peek(char* buffer, long length);
  // ConsoleWaitReady: *flags in (bits 1 read, 2 write), out the one event
  // that ended the wait (1, 2, 16) or 0 on time-out; the Win32 error when
  // the wait failed. drained is the output path's output-drained event.
  void wait_ready(HANDLE cancel, uint16_t* flags, DWORD timeout_ms, HANDLE drained);
  long set_attributes(long when, const TermiosRecord& t, long* error);
  TermiosRecord attributes();
  long flow(long action, long* error);
  long flush(long queue, long* error);
  // Rows, columns, then two zeros.
  long get_screen_size(uint16_t words[4]);
  long set_screen_size(const uint16_t words[4], long* error);

  // The keyboard reader: one record taken and acted on (steps 2-6 after
  // the waits); false when there was none or it failed.
  bool reader_take_one();
  // Steps 4-6 for one key-down record.
  void process_key(const KEY_EVENT_RECORD& key);
  // One pass of the key watcher: signal keys among the pending records
  // delivered (2 interrupt, 3 quit) once each, then watcher-pass-done set.
  void watcher_pass(const std::function<void(int signal)>& deliver);
  // Ctrl-C (0) and Ctrl-Break (1) of the control handler: the character
  // 0x03 or 0x7F, a signal when it is VINTR or VQUIT under ISIG, else
  // queued.
  void control_character(DWORD event, const std::function<void(int signal)>& deliver);

  // The keyboard reader and key watcher threads; stop() ends both (zantty
  // never stops them; tests do).
  bool start(const std::function<void(int signal)>& deliver);
  void stop();

  // For tests: the queued bytes and the line counter.
  std::string queued();
  int lines();
  HANDLE read_wanted_event() const { return read_wanted_; }

 private:
  struct KeyText;
  KeyText key_text(const KEY_EVENT_RECORD& key, const TermiosRecord& t) const;
  void append_locked(const char* text, size_t length);
  bool erasable_locked(const TermiosRecord& t) const;
  int take_locked();
  void update_line_event_locked();
  void want_locked(bool on);
  // What the queue and the pending records will give; *line_ahead (when
  // given): a canonical read would find a complete line or VEOF.
  std::string simulate(const TermiosRecord& t, bool* line_ahead);
  long read_canonical(char* buffer, long length, HANDLE interrupt, DWORD cap_ms, bool* timed_out, bool* eof,
                      long* error);
  long read_raw(char* buffer, HANDLE interrupt, DWORD cap_ms, bool* timed_out, bool* eof, long* error);
  void warn(const char* text);
  void reader_main();
  void watcher_main(std::function<void(int)> deliver);

  KeySource* source_;
  LineHooks hooks_;
  std::mutex input_lock_;
  TermiosRecord termios_;
  char queue_[kInputQueueSize];
  size_t count_ = 0;
  size_t write_ = 0;
  size_t read_ = 0;
  int lines_ = 0;
  int eofs_ = 0;  // VEOF bytes queued in canonical mode and not yet read
  int wanters_ = 0;
  // The record the reader has taken from the source and not yet put in the
  // queue (or dropped): what would be given is then in neither place.
  bool in_flight_ = false;
  INPUT_RECORD in_flight_record_;

  // Records taken from the source, and the first pending record the watcher
  // has not looked at, both counted from the start; under source_lock_.
  // Taken before input_lock_ where both are held.
  std::mutex source_lock_;
  uint64_t consumed_ = 0;
  uint64_t watched_ = 0;

  HANDLE input_available_ = nullptr;
  HANDLE line_available_ = nullptr;
  HANDLE read_wanted_ = nullptr;
  HANDLE watcher_done_ = nullptr;
  HANDLE stop_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::thread watcher_;
};

}  // namespace ostrel::zantty
