// The console server zantty: one process per console on which emulated
// programs run, started by the first of them with the console id (its pid)
// as the only argument. This header holds the server's own state and calls
// between its files:
//   zt_start.cc    start-up, the RPC thread, the pipe watcher and the
//                  queued writes
//   zt_procs.cc    the process list and the console interface's procedures
//   zt_control.cc  control events: close, log-off and shutdown escalations,
//                  signal delivery, the accepts-event test
//   zt_outpath.cc  the output path the procedures write through
//   zt_input.cc    the line discipline over the console's input
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/rpc.h"
#include "platform/base/types.h"

namespace ostrel::zantty {

// zt_start.cc
constexpr const char* kUsage = "Zantty: Zantrix console server program can only be invoked by zanc.DLL.\n";
int zantty_main(int argc, char** argv);
// The console id as given (the decimal text of the starting process's pid).
const std::string& console_id_text();
// Takes the clients' queued writes that wait in the data pipe now, in
// their order, into the output path; every procedure does so first.
void take_queued_writes();

// zt_procs.cc: the process list. One entry per pid: the registered raise
// token of the process's signal routine, zantty's handle of the process's
// interrupt event (0 when it could not be had), and a handle of the process
// itself, held from its registration so that a later process under the
// same pid is never signalled. The entry's handles close with it.
struct ClientProcess {
  DWORD pid = 0;
  uint32_t raise_token = 0;
  uint32_t interrupt_event = 0;
  HANDLE process = nullptr;
};
class ProcessList {
 public:
  // False when pid has an entry (the new record is dropped; its handle
  // closed).
  bool add(const ClientProcess& p);
  // Removes pid's entry and closes its handles; false when it had none.
  bool remove(DWORD pid);
  // Removes the entries of processes that have ended (add does so too).
  void drop_ended();
  size_t size();
  // A handle of pid's interrupt event of its own (the caller closes it), so
  // a deregistration cannot close it under a read; null when there is none.
  HANDLE interrupt_event_copy(DWORD pid);
  // Runs fn over every entry in list order under the list's lock.
  template <typename Fn>
  void for_each(Fn fn) {
    std::lock_guard<std::mutex> g(lock_);
    for (const ClientProcess& p : entries_) fn(p);
  }

 private:
  void drop_ended_locked();
  std::mutex lock_;
  std::vector<ClientProcess> entries_;
};
ProcessList& process_list();

// The console interface as zantty serves it on "Zantrix Console ID".
RPC_IF_HANDLE console_server_interface(const std::string& id_text);
// Who may call the console interface at all: root and the console's owner
// (zantty's own user).
bool may_call(uint32_t caller_uid);
// The thread that lets the registrations of ended processes go; false
// when it cannot start.
bool start_registration_watch();

// zt_control.cc
bool control_init();  // the control lock; false when it cannot be made
// The console control handler: TRUE when the event was handled.
BOOL control_handler(DWORD event);
// ConsoleDeliverControlEvent: 0 when the control lock was not had in 10 s.
int deliver_control_event(DWORD event);
// Starts signal s at the raise routine of every registered process.
void deliver_signal(int s);
// Log-off is taken only on a visible window station.
bool accepts_control_event(DWORD event);
// The escalation's pauses in milliseconds (tests shorten nothing: these
// are the console's).
constexpr DWORD kControlLockWaitMs = 10000;

// zt_outpath.cc: the output path. Open with the console's output handle.
bool output_start(HANDLE conout);
long output_write(const char* data, long length, long* error);
long output_drain();
void output_flush();
// The flusher thread; false when it cannot start.
bool output_start_flusher();
// The output modes of the terminal attributes, for the post-processing.
void output_set_modes(uint32_t oflag);
// Pulsed by a flush that finds the buffer empty (write readiness).
HANDLE output_drained_event();
// Rows and columns of the screen buffer drawn on.
bool output_screen_size(uint16_t* rows, uint16_t* columns);

// zt_input.cc: the line discipline over the console's input (conin null or
// invalid: a console without keys). input_start makes it; the keyboard
// reader and key watcher start with input_start_threads.
class LineDiscipline;
bool input_start(HANDLE conin);
bool input_start_threads();
LineDiscipline& line();

}  // namespace ostrel::zantty
