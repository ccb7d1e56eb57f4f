// Remote entries: a process registers routines that other processes may
// start a thread at. A registration gives a 32-bit token, and
// CreateRemoteThread(process, token, parameter) asks that process to start
// a thread at the routine with the parameter; a token it did not give out
// is refused. Requests travel over a local socket per process in a
// root-only directory, named by pid and start time; the listener learns the
// sender from the socket's credentials and records it in the event log.
#pragma once

#include <cstdint>

#include "platform/process/thread.h"

namespace ostrel {

// Registers routine and starts the listener on first use; 0 on failure
// (last error set).
uint32_t RegisterRemoteEntry(LPTHREAD_START_ROUTINE routine);
// The event-log source and ids of the listener's records (strings: the
// sender's pid and uid, the token).
constexpr const char* kRemoteEventSource = "Remote entries";
constexpr DWORD kRemoteEventAccepted = 1;
constexpr DWORD kRemoteEventRefused = 2;
// Console control events travel the same way: a request for the reserved
// token kControlEventToken (never given out for an entry) carries the event
// number, and the process's control routine (console_events.h) runs it.
// Only processes that set a routine accept them.
constexpr uint32_t kControlEventToken = 1;
// Sets the routine (null: control events are refused) and starts the
// listener; false with the last error set when it cannot listen.
bool remote_set_control_routine(void (*routine)(DWORD event));
// Sends a control event to process pid: FALSE with ERROR_INVALID_PARAMETER
// when it has no listener or accepts none.
BOOL remote_send_control_event(DWORD pid, DWORD event);
// Stops the listener and removes the socket (at the process's end): true
// when this process had made one and removed it now.
bool CloseRemoteEntries();
// From now on a listener that starts in this process, or in a child of
// its process_fork, listens on its socket at once but starts its thread
// only when the first request comes, woken through the host-signal thread
// (hostsignals.h): a process that nobody asks for a thread starts no
// thread for it. The caller (in a fork child too) starts the host-signal
// thread (host_signals_deliver) or, when it cannot, calls
// remote_entries_start_listener; until then requests wait in the socket.
void remote_entries_defer_listener();
// Starts the thread of a listener that waits for its first request (true
// when there is none to start); the last error set on failure.
bool remote_entries_start_listener();

// Sockets that ended processes left behind. A process sweeps them from the
// directory when its listener starts, unless it leaves that to a service
// that watches it to its end: such a service removes the socket of each
// process that ended (remote_entries_remove_left) and sweeps once when it
// starts itself (remote_entries_sweep). A fork child never sweeps.
void remote_entries_leave_sweep(bool leave);
void remote_entries_sweep();
// Removes the socket of process pid started at start, if it left one.
void remote_entries_remove_left(int pid, uint64_t start);

// Starts a thread in process at the entry of token with parameter. The
// result is a handle that can only be closed; thread_id gets the new
// thread's id. Failure: null, last error ERROR_INVALID_PARAMETER for a
// token the target refused, ERROR_INVALID_HANDLE for a bad handle,
// ERROR_ACCESS_DENIED or ERROR_INVALID_PARAMETER when the target has no
// listener (a process that registered nothing, or that has ended).
HANDLE CreateRemoteThread(HANDLE process, SECURITY_ATTRIBUTES* sa, size_t stack_size, uint32_t token,
                          void* parameter, DWORD flags, DWORD* thread_id);

}  // namespace ostrel
