// Console control events: what the console tells its programs (Ctrl-C,
// Ctrl-Break, the console closed, the user logging off, the system shutting
// down), and the routines a program installs to hear of them. Here:
//   - close (2) when the controlling terminal hangs up: SIGHUP, or the
//     terminal reporting the hang-up (its other side closed, the end of its
//     input), once per process;
//   - Ctrl-C (0), Ctrl-Break (1), log-off (5) and shutdown (6) sent by
//     another process
//     (console_send_control_event, "ostrelctl console-event"), over the
//     process's remote-entry socket (remote.h);
//   - any event raised by the process itself (console_raise_control_event).
// Each event runs the handlers on a new thread, the last installed first,
// until one returns TRUE; when none does, the process ends with exit code
// STATUS_CONTROL_C_EXIT, as the console's own handler ends it.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;
constexpr DWORD STATUS_CONTROL_C_EXIT = 0xC000013Au;

using PHANDLER_ROUTINE = BOOL (*)(DWORD event);

// Adds or removes a handler (null handler: not supported here,
// ERROR_INVALID_PARAMETER). The first handler starts the delivery of the
// events above; FALSE with the last error when it cannot start.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
// Runs event through the handlers as the console would (on a new thread).
BOOL console_raise_control_event(DWORD event);
// Sends event (0, 1, 5 or 6; others ERROR_INVALID_PARAMETER) to process
// pid, which must have installed a handler. Ctrl-C and Ctrl-Break so sent
// stand for keys a terminal cannot send (it has no Break key).
BOOL console_send_control_event(DWORD pid, DWORD event);
// A process that serves a terminal without being its foreground job (the
// console server) reads and writes it without being stopped for it
// (SIGTTIN and SIGTTOU ignored).
void console_ignore_job_control();
// Whether a handle (a file, device or standard handle) is on a terminal:
// a console handle by its descriptor.
BOOL console_handle_is_terminal(HANDLE handle);

}  // namespace ostrel
