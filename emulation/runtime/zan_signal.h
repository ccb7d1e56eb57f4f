// Signals inside the runtime: the tables, the signal lock and events, and
// the calls the signal, kill, thread and exit modules make of each other.
#pragma once

#include <cstdint>

#include "platform/net/completion.h"
#include "platform/base/types.h"

namespace ostrel::zan {

constexpr int kSignals = 32;  // numbers 1..31; index 0 stays empty

enum SignalAction { kActCore = 1, kActTerminate = 2, kActStop = 3, kActIgnore = 4 };
struct SignalDefault {
  int action;
  DWORD status;  // exit code of the default end, 0: from the number
};
extern const SignalDefault ZanSignalDefaults[kSignals];
extern const char* const kSignalNames[kSignals];

constexpr uint32_t SA_FLAG_ONSTACK = 1;
constexpr uint32_t SA_FLAG_RESETHAND = 2;
constexpr uint32_t SA_FLAG_NODEFER = 4;
constexpr uint32_t SA_FLAG_RESTART = 8;

// The program's struct sigaction and struct sigvec (natural widths).
struct ZanProgramAction {
  uintptr_t handler;
  uint32_t mask;
  int32_t flags;
};
struct ZanProgramVector {
  uintptr_t handler;
  int32_t mask;
  int32_t flags;
};

constexpr uint32_t bit(int s) { return 1u << (s - 1); }

// The thread signal record (zan_threadrec.cc). The jump buffers hold words
// of the pointer width, so the record is larger than on a 32-bit system.
struct ZanThreadSignalRecord {
  int32_t error_number;          // errno as the runtime set it on this thread
  int32_t current_signal;        // being dispatched on this thread, 0 none
  int32_t bracket_depth;         // standard-library bracket, never below 0
  uintptr_t dispatch_jump[16];   // the dispatcher's jump point
  uintptr_t longjmp_target[16];  // where a handler's long jump goes,
  int32_t longjmp_value;         // and with which value
  OVERLAPPED overlapped;         // overlapped pipe connects
  void* reaped_child;            // child record whose end is being signalled
};
// The calling thread's record, made on first use; null when it cannot be
// made (or is being made).
ZanThreadSignalRecord* ZanThreadRecord();
// The same, for callers that cannot go on without it: a missing record ends
// the process with an assertion.
ZanThreadSignalRecord* ZanRequireThreadRecord();
// Frees the calling thread's record (thread end and detach).
void ZanFreeThreadRecord();
// Makes record, cleared, the calling thread's own, in place of one from the
// heap: a record that lives as long as the thread (on its stack, below its
// routine); ZanFreeThreadRecord lets go of it without freeing it. Only
// before the thread's first use of a record.
void ZanUseThreadRecord(ZanThreadSignalRecord* record);
// The signal of an exception status by the exception table; -1 when the
// table does not hold it.
int ZanExceptionToSignal(DWORD code);
// The exit code of a default end by software signal s.
DWORD ZanSignalExitCode(int s);
bool ZanInitSignals(bool inherited);
// The signals the process ignores, as host signals (bit n - 1 for host
// signal n): what a host program it starts begins with ignored.
uint32_t ZanHostIgnoredSignals();
// Holds the host signals that have a signal of the same name here (a host
// program's kill -TERM, -USR1, -HUP...), at the very start, before any
// thread is made: they reach the program as its own signals from the raise
// entry's publication on.
void ZanHoldHostSignals();
// Writes the raise entry to the slot once the start-up is complete: other
// processes' signals (kill waits for the entry of a slot still prepared)
// and host programs' signals reach the program, not a start-up that has
// not yet built what a signal's delivery and default end use.
void ZanPublishRaiseEntry();
// Its two steps, for a fork child that reports its readiness between them.
// The token first: a signal sent meanwhile, by another process's kill or
// by a host program, waits (for the listener, or blocked on this thread)
// until the delivery starts, and nothing is lost. Then the delivery: the
// host-signal thread, or where it cannot start, the listener and the host
// actions.
void ZanPublishRaiseToken();
void ZanDeliverHostSignals();
// True when the process removed the socket of its remote entries now.
bool ZanTermSignals();
// sigprocmask over the runtime's own variables (no check of the pointers,
// each of which costs the check a system call): how 1 blocks, 2 unblocks,
// 3 sets; old, when given, receives the mask before the change.
void ZanChangeSignalMask(int how, uint32_t set, uint32_t* old);
void ZanEnterSignalLock();
void ZanLeaveSignalLock();
HANDLE ZanInterruptEvent();
HANDLE ZanRestartEvent();
// How many handlers have ended with the interrupt event pulsed: a call that
// waits outside the interrupt event (in another process) compares it before
// and after to fail with EINTR.
uint32_t ZanInterruptCount();
HANDLE ZanPrimaryThreadHandle();
uint32_t ZanRaiseToken();
void ZanSuspendPrimaryThread();
// zan_start.cc: whether the parent holds a slot of the process table.
bool ZanHasEmulatedParent();
// zan_exit.cc: ends the process with code as a default signal action does
// (no exit handlers).
[[noreturn]] void ZanExitBySignal(DWORD code);
// zan_exit.cc: whether the calling thread is the one ending the process.
bool ZanIsExitingThread();

}  // namespace ostrel::zan

extern "C" {
int zan_raise(int s);
int zan_kill(int pid, int s);
int zan_pause(void);
int zan_psignal(int s, const char* text);
unsigned zan_alarm(unsigned seconds);
void ZanRestartAlarm();
}
