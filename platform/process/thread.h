// Threads and processes as handles.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

using LPTHREAD_START_ROUTINE = DWORD (*)(void* argument);
constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
constexpr DWORD STILL_ACTIVE = 259;

HANDLE CreateThread(SECURITY_ATTRIBUTES* sa, size_t stack_size, LPTHREAD_START_ROUTINE start,
                    void* argument, DWORD flags, DWORD* thread_id);
// A thread stack that fork children leave out of their copy (theirs reads
// as zeros): for a long-lived thread that writes its stack after each fork
// (the child watcher, woken by each child's end), so that neither process
// copies those pages. The C library's thread block lies on it as well,
// which a child, where that thread does not run, never reads. A fork made
// on that thread keeps the stack whole for its child, which runs on it.
struct ForkWipedStack {
  void* base = nullptr;  // the stack (a no-access page below it), or null
  int tid = 0;           // the last thread started on it here, 0 for none
};
// CreateThread (no flags, the C library's default stack size) on s's
// stack: a new one is mapped when s has none or the last thread started
// on it may still be there (a fork child takes over its copy of the
// parent's, where no thread of the parent runs).
HANDLE CreateThreadOnWipedStack(ForkWipedStack* s, LPTHREAD_START_ROUTINE start, void* argument,
                                DWORD* thread_id);
// The run-time library's thread start: as CreateThread, returning the handle
// as an integer (0 on failure, errno set).
// A real handle of the calling thread, also of one the platform did not
// start (which can then be suspended, resumed and terminated like others).
HANDLE thread_open_current();
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start)(void*),
                         void* argument, unsigned flags, unsigned* thread_id);
void _endthreadex(unsigned status);
DWORD ResumeThread(HANDLE thread);   // previous suspend count, or 0xFFFFFFFF
DWORD SuspendThread(HANDLE thread);  // previous suspend count, or 0xFFFFFFFF
BOOL TerminateThread(HANDLE thread, DWORD exit_code);
// The registers of a thread that SuspendThread holds (another thread of
// this process, stopped in its suspend handler), as ContextFlags asks
// (exception.h). SetThreadContext writes them back: a new Rip takes effect
// when the thread resumes, also when it was stopped in a blocking system
// call, which is then left rather than restarted. FALSE with
// ERROR_INVALID_PARAMETER for the calling thread, ERROR_GEN_FAILURE for a
// thread that is not held.
struct CONTEXT;
BOOL GetThreadContext(HANDLE thread, CONTEXT* context);
BOOL SetThreadContext(HANDLE thread, const CONTEXT* context);
[[noreturn]] void ExitThread(DWORD exit_code);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
// The platform's internal locks (the object table's, the handle table's, a
// heap's) are held briefly and other threads and processes wait for them,
// so no thread is stopped inside one: a suspend or terminate that reaches a
// thread between platform_lock_enter and the matching platform_lock_leave
// (pairs nest) takes effect when it leaves the last, and a thread held by
// SuspendThread, and so redirected by SetThreadContext, never holds one.
// The pair is taken around the wait for such a lock too.
void platform_lock_enter();
void platform_lock_leave();
// Whether the calling thread is inside such a pair (holds one of the locks,
// or is on its way to or from one).
bool platform_lock_held();

// A platform call that holds something while its thread may be stopped (a
// wait: its registrations in its objects and its handle references) keeps a
// record of it on its stack while it does. A thread that leaves such calls
// for good (a long jump, also one that SetThreadContext redirected it to)
// gives back, through thread_abandon_calls, what the records below
// stack_pointer hold: those of the frames it leaves. Push and pop inside a
// platform_lock_enter/leave pair, with what they record.
struct AbandonRecord {
  void (*undo)(AbandonRecord* record) = nullptr;
  AbandonRecord* next = nullptr;
};
void thread_push_abandon(AbandonRecord* record);
void thread_pop_abandon(AbandonRecord* record);
void thread_abandon_calls(const void* stack_pointer);

// Alerts (ntnative.h): marks the thread alerted, which its next alertable
// wait takes; false for a handle that is no thread.
bool thread_alert(HANDLE thread);
// Takes the calling thread's alert: true when it was alerted.
bool thread_take_alert();
// The calling thread's alert word (null for a thread without a record):
// every alert changes it and wakes its sleepers. A wait reads it before it
// takes the alert and sleeps on it with its other words.
uint32_t* thread_alert_word();
// Restores `sig`'s default action, unblocks it on the calling thread and
// sends it there: a signal whose default ends a process ends it now.
void thread_take_default_action(int sig);
// Starts routine(argument) on a detached host thread that takes no process
// signals (they belong to the program and the threads it made); the
// result of pthread_create (0 when started). stack: memory of stack_bytes
// that the thread runs on for good (null: a stack the host gives it).
int thread_start_detached_quiet(void* (*routine)(void*), void* argument, void* stack = nullptr,
                                size_t stack_bytes = 0);
DWORD GetCurrentThreadId();
HANDLE GetCurrentThread();  // pseudo handle

DWORD GetCurrentProcessId();
// Makes the next GetCurrentProcessId look the id up again: for the child of
// a process copy made without the fork handlers (a raw clone).
void process_id_forget();
HANDLE GetCurrentProcess();  // pseudo handle
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
// OpenProcess that also gives what the one read of the process's stat
// file behind the handle said (its parent, its start time), for a caller
// that checks them: no second read that another process could have
// changed in between.
struct ProcessStat;
HANDLE OpenProcessIdentified(DWORD access, DWORD pid, ProcessStat* id);
// Declares that this process adopts no process: it is not the first
// process of its pid namespace nor a child subreaper, and it promises not
// to become one. A process that is not its child when a handle of it is
// opened then never becomes its child, so the handle skips what only a
// child needs (the look for its exit status, the reaping at the last
// close). False, and nothing changes, for the first process of a pid
// namespace or a subreaper. A fork child does not inherit the declaration.
bool process_declare_adopts_nothing();
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
// GetExitCodeProcess for a process known to have written no record of its
// full code (exit_code_record) before it ended: when it exited by itself,
// the code is its exit status, taken without looking for a record. A
// process ended by a signal (TerminateProcess's kill among them, which any
// process may have recorded) is looked up as by GetExitCodeProcess.
BOOL process_exit_code_unrecorded(HANDLE process, DWORD* exit_code);
// The exit code of a process that a host signal ended: the exception status
// of a fault (SIGSEGV 0xC0000005, SIGILL 0xC000001D, SIGBUS, SIGFPE,
// SIGTRAP), else 0x1000000 + the signal's number in the emulation's
// numbering (SIGTERM 0x100000F, SIGUSR1 0x1000010).
DWORD exit_code_of_signal(int sig);
// The emulation's number of a host signal, and the host signal of a number
// of the emulation; 0 for a signal the other side lacks.
int emulation_signal_of(int host_signal);
int host_signal_of(int emulation_signal);
// The host signals this process ignores now (SIG_IGN), bit n - 1 for
// signal n (1..31): at its start, those it was started with ignored.
uint32_t process_ignored_signals();
// The host signals this process was started with ignored: those the first
// read of its stat file noted (made when the process began holding host
// signals, before it changed any action), else those it ignores now.
uint32_t process_started_ignored_signals();
BOOL TerminateProcess(HANDLE process, UINT exit_code);
// Runs the modules' process detach routines, then ends the process. A
// thread inside a platform lock (an allocator called under one that ends
// the process) ends it without them: they take the platform's locks, one of
// which it holds itself, so the process ends as a killed one does.
[[noreturn]] void ExitProcess(UINT exit_code);
// Ends the process as ExitProcess(exit_code) does (the code recorded, the
// modules' detach run), then by the host signal sig with its default
// action, so that a host parent sees the process ended by that signal
// while GetExitCodeProcess still gives the code; a signal that does not
// end a process (a stop, one ignored by default) leaves the exit with the
// code.
[[noreturn]] void ExitProcessBySignal(UINT exit_code, int sig);

// Thread priorities relative to normal (0).
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
// Sets a thread's priority (a handle or GetCurrentThread()); FALSE with the
// last error set when the value is out of range, the handle names no live
// thread, or raising it is not permitted.
BOOL SetThreadPriority(HANDLE thread, int priority);

// Waiting on a 32-bit word of this process: WaitOnAddress sleeps while the
// word at address equals the one at compare (size 4 only; others fail with
// ERROR_INVALID_PARAMETER), until a wake for the address, a spurious wake or
// the time-out (ms; INFINITE = none, then FALSE with ERROR_TIMEOUT). The
// caller looks at the word again after each return.
BOOL WaitOnAddress(volatile void* address, void* compare, size_t size, DWORD milliseconds);
void WakeByAddressSingle(void* address);

// Lets the threads of this process share at most count C-heap arenas. By
// default each thread that allocates may get an arena of its own (up to
// eight per processor), each keeping pages of its own; a process of hundreds
// of mostly idle relay threads then holds far more memory than it uses.
void limit_thread_heaps(int count);

}  // namespace ostrel
