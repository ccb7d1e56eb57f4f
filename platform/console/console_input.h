// Console input as records: the keys typed at the console, one key-down
// record each (console_keys.h), read with ReadConsoleInputA and looked at
// with PeekConsoleInputA and GetNumberOfConsoleInputEvents.
//
// The first of these calls on the console input handle (console_open
// ("CONIN$"), console.h) starts a reader thread that owns the terminal's
// input from then on: it turns the terminal's line discipline off for input
// (no canonical mode, echo, signal keys or CR translation; put back at
// exit), decodes what is typed and queues the records. A process reads its
// console either as records or with ReadConsoleA, not both.
//
// Processed input (on by default, console_input_set_mode): Ctrl+C is not a
// record but the Ctrl-C control event, given to the control sink; the
// default sink raises it for the process's control handlers
// (console_events.h). A terminal has no Break key: the Ctrl-Break event
// comes from outside ("ostrelctl console-event break PID").
//
// Waits: the terminal descriptor is no kernel object, so a wait for input
// waits on console_input_wait_handle, a manual-reset event that is set while
// records are pending.
//
// The queue holds at most kConsoleInputMax records; keys typed beyond that
// are dropped with a line on standard error, as the console's own buffer
// drops them.
#pragma once

#include "platform/console/console_keys.h"
#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD kConsoleInputMax = 4096;
// The control event Ctrl+C raises (CTRL_C_EVENT).
constexpr DWORD kConsoleCtrlCEvent = 0;

BOOL GetNumberOfConsoleInputEvents(HANDLE input, DWORD* count);
// Waits until at least one record is pending, then moves up to length
// records into records. Fails with ERROR_HANDLE_EOF once the terminal is
// gone (hung up) and nothing is left.
BOOL ReadConsoleInputA(HANDLE input, INPUT_RECORD* records, DWORD length, DWORD* read);
// Copies up to length pending records without removing them; never waits.
BOOL PeekConsoleInputA(HANDLE input, INPUT_RECORD* records, DWORD length, DWORD* read);

// The event that is set while records of the input are pending; owned by
// the console (not to be closed). Null with ERROR_INVALID_HANDLE for a
// handle that is not the console input.
HANDLE console_input_wait_handle(HANDLE input);

// The input mode that applies to records: ENABLE_PROCESSED_INPUT is looked
// at; the line and echo modes belong to ReadConsoleA. SetConsoleMode on the
// input handle sets it too. Neither call starts the reader: a mode set
// before the first record call is the mode the queue starts with.
BOOL console_input_get_mode(HANDLE input, DWORD* mode);
BOOL console_input_set_mode(HANDLE input, DWORD mode);
// Whether the record reader has taken the terminal's input (the first
// record call was made).
bool console_input_owns_terminal();

// Where control events of processed input go; null puts the default back.
using ConsoleControlSink = void (*)(DWORD event);
void console_input_set_control_sink(ConsoleControlSink sink);

// A record queue over any descriptor, as the console runs one over the
// terminal: for the console's own use and for tests over a pipe. The
// reader thread starts with the queue and ends with it.
class ConsoleInputQueue {
 public:
  // fd stays the caller's. processed: the initial processed-input mode.
  explicit ConsoleInputQueue(int fd, bool processed = true);
  ~ConsoleInputQueue();
  ConsoleInputQueue(const ConsoleInputQueue&) = delete;
  ConsoleInputQueue& operator=(const ConsoleInputQueue&) = delete;

  bool started() const;
  DWORD count();
  // wait: block until a record is pending or the input ended.
  // Returns false (ERROR_HANDLE_EOF) when it ended and nothing is left.
  bool read(INPUT_RECORD* records, DWORD length, DWORD* read, bool remove, bool wait);
  HANDLE wait_handle() const;
  void set_processed(bool on);
  bool processed();
  // The sink of this queue's control events (the global one when null).
  void set_sink(ConsoleControlSink sink);

  struct State;

 private:
  State* s_;
};

}  // namespace ostrel
