// Host signals handed to a routine of the program instead of their host
// action: a process with signals of its own (the emulation runtime's) takes
// what a host program sends it (a shell's kill -TERM) as its own signal of
// the same name.
//
// The held signals are blocked on the thread that holds them, and so on
// every thread it starts later; one thread of this module takes them
// (sigwaitinfo) and calls the routine with each. A thread that still has
// one unblocked (made before the hold) passes it on to that thread. An exec
// (process_exec) lets them go: the new image starts with them unblocked and
// with their default actions, as any host program does; a started program
// (process_start) starts so too.
#pragma once

#include <cstdint>

namespace ostrel {

// Holds the host signals of set (bit n - 1 for signal n; SIGKILL, SIGSTOP
// and the faults are never held) from now on. A signal the process ignores
// (SIG_IGN) keeps that action: held, it still reaches the routine.
void host_signals_hold(uint32_t set);
// The set held (0 before host_signals_hold).
uint32_t host_signals_held();
// Starts the taking thread before there is a routine, so that a held
// signal is acted on when it comes while the process is still setting up:
// one that a process sent, whose host action was the default one and ends
// a process, ends this one as it would a host program; the others (sent by
// the kernel, ignored, or ignored by default) are kept for the routine that
// host_signals_deliver gives. true when the thread runs in this process
// already; false with the last error set when it cannot start (see
// host_signals_release).
bool host_signals_start();
// Gives the routine(host signal, from_kernel) that the taking thread calls
// for each held signal, on that thread, in the order they come
// (from_kernel: the kernel sent it, as a terminal's hang-up, not a
// process's kill); signals kept before it was given are handed to it
// first. Starts the thread when this process has none yet (a fork child,
// whose copy of the thread did not come along); a second call in the same
// process only changes the routine (null: the signals are taken and
// dropped). false with the last error set when the thread cannot start.
bool host_signals_deliver(void (*routine)(int host_signal, bool from_kernel));
// For a process whose taking thread cannot start: it holds no signal any
// more. The held ones get their host actions back and are unblocked on the
// calling thread, so one that came meanwhile, or comes later, acts as on a
// host program instead of waiting for a thread that will not come.
void host_signals_release();

// The wake signal: a real-time signal that the taking thread takes beside
// the held ones (never handed to the routine). The wake routine runs on
// the taking thread: with true once the thread has started (in each
// process, a fork child's too), with false for each wake signal. A
// descriptor whose readiness should wake the process, with no thread of
// its own waiting on it, is told there to send the signal to the calling
// thread (F_SETSIG, F_SETOWN_EX): the signal is that thread's alone, so it
// goes with the thread at an exec and never reaches the image that follows.
int host_signals_wake_signal();
void host_signals_on_wake(void (*routine)(bool taker_started));
// The taking thread of this process (its thread id) once it runs, else 0.
int host_signals_taker();
// Whether this process has started its taking thread: true from the start
// on, before the thread runs, so that a caller knows of a second thread
// without asking the kernel (the thread waits until the process ends).
bool host_signals_started();

// The process ends now (ExitProcess, just before its exit_group): the
// taking thread is made to end on the calling thread's processor rather
// than wake another. Nothing else changes: a held signal that comes
// meanwhile is still taken and handed on.
void host_signals_process_ending();

// An exec of this process is under way on the calling thread: held
// signals are no longer handed to the routine (whose process is about to
// go) but left for that thread, where process_exec lets them reach their
// host action (the default one of the new image) just before the exec.
// host_signals_exec_end: the exec failed, they are handed on again.
void host_signals_exec_begin();
void host_signals_exec_end();

}  // namespace ostrel
