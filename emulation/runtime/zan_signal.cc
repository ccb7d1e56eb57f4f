// Signals of an emulated process: the signal and exception tables, the
// dispatcher that decides every signal (software ones raised as exceptions
// whose code is the signal number, host faults as exception records), raise,
// the remote raise entry other processes start threads at, the actions and
// masks with the delivery of released pending signals, and psignal.
//
// Dispositions, mask and pending set live here; the action table and the
// handler counts are written through to the process's table entry, with
// tokens in place of handler addresses (the entry is 32-bit wide).
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_flock.h"
#include "emulation/kernel/zan_msq.h"
#include "emulation/kernel/zan_sem.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_child.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_longjmp.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/forklock.h"
#include "platform/process/exception.h"
#include "platform/process/hostsignals.h"
#include "platform/process/procinfo.h"
#include "platform/net/remote.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

extern "C" const char* const __sys_siglist_dll[] = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "abort",
    "emulation trap",
    "arithmetic exception",
    "killed",
    "bus error",
    "segmentation fault",
    "bad system call",
    "broken pipe",
    "alarm clock",
    "terminated",
    "user signal 1",
    "user signal 2",
    "child status",
    "power failure",
    "window size change",
    "urgent socket condition",
    "socket I/O possible",
    "stopped (signal)",
    "stopped (user)",
    "continued",
    "stopped (tty input)",
    "stopped (tty output)",
    "virtual timer expired",
    "profiling timer expired",
    "CPU time limit exceeded",
    "file size limit exceeded"};

namespace ostrel::zan {

const char* const kSignalNames[kSignals] = {
    "",        "SIGHUP",  "SIGINT",    "SIGQUIT",  "SIGILL",  "SIGTRAP", "SIGABRT", "SIGEMT",
    "SIGFPE",  "SIGKILL", "SIGBUS",    "SIGSEGV",  "SIGSYS",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGUSR1", "SIGUSR2", "SIGCHLD",   "SIGPWR",   "SIGWINCH", "SIGURG", "SIGPOLL", "SIGSTOP",
    "SIGTSTP", "SIGCONT", "SIGTTIN",   "SIGTTOU",  "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGXFSZ"};

const SignalDefault ZanSignalDefaults[kSignals] = {
    {0, 0},
    {kActTerminate, 0},                        // SIGHUP
    {kActTerminate, 0},                        // SIGINT
    {kActCore, 0},                             // SIGQUIT
    {kActCore, STATUS_PRIVILEGED_INSTRUCTION}, // SIGILL
    {kActCore, STATUS_BREAKPOINT},             // SIGTRAP
    {kActCore, 0},                             // SIGABRT
    {kActCore, 0},                             // SIGEMT
    {kActCore, 0},                             // SIGFPE
    {kActTerminate, 0},                        // SIGKILL
    {kActCore, STATUS_DATATYPE_MISALIGNMENT},  // SIGBUS
    {kActCore, STATUS_ACCESS_VIOLATION},       // SIGSEGV
    {kActCore, 0},                             // SIGSYS
    {kActTerminate, 0},                        // SIGPIPE
    {kActTerminate, 0},                        // SIGALRM
    {kActTerminate, 0},                        // SIGTERM
    {kActTerminate, 0},                        // SIGUSR1
    {kActTerminate, 0},                        // SIGUSR2
    {kActIgnore, 0},                           // SIGCHLD
    {kActIgnore, 0},                           // SIGPWR
    {kActIgnore, 0},                           // SIGWINCH
    {kActIgnore, 0},                           // SIGURG
    {kActIgnore, 0},                           // SIGPOLL
    {kActStop, 0},                             // SIGSTOP
    {kActStop, 0},                             // SIGTSTP
    {kActIgnore, 0},                           // SIGCONT
    {kActStop, 0},                             // SIGTTIN
    {kActStop, 0},                             // SIGTTOU
    {kActTerminate, 0},                        // SIGVTALRM
    {kActTerminate, 0},                        // SIGPROF
    {kActCore, 0},                             // SIGXCPU
    {kActCore, 0}};                            // SIGXFSZ

namespace {

struct ExceptionSignal {
  DWORD code;
  int s;
};

// Searched in order; the first match wins.
constexpr ExceptionSignal kExceptionToSignal[] = {
    {STATUS_ACCESS_VIOLATION, 11},        {STATUS_DATATYPE_MISALIGNMENT, 10}, {STATUS_BREAKPOINT, 5},
    {STATUS_SINGLE_STEP, 5},              {0xC000008Cu, 0},                   {STATUS_FLOAT_DENORMAL_OPERAND, 8},
    {STATUS_FLOAT_DIVIDE_BY_ZERO, 8},     {STATUS_FLOAT_INEXACT_RESULT, 8},   {STATUS_FLOAT_INVALID_OPERATION, 8},
    {STATUS_FLOAT_OVERFLOW, 8},           {STATUS_FLOAT_STACK_CHECK, 8},      {STATUS_FLOAT_UNDERFLOW, 8},
    {STATUS_INTEGER_DIVIDE_BY_ZERO, 8},   {STATUS_INTEGER_OVERFLOW, 8},       {STATUS_PRIVILEGED_INSTRUCTION, 4},
    {STATUS_IN_PAGE_ERROR, 0},            {STATUS_DATATYPE_MISALIGNMENT, 10}, {STATUS_BREAKPOINT, 5},
    {STATUS_SINGLE_STEP, 5}};
static_assert(sizeof kExceptionToSignal / sizeof kExceptionToSignal[0] == 19);

constexpr uint32_t kUnblockable = (1u << (9 - 1)) | (1u << (23 - 1));  // SIGKILL, SIGSTOP
constexpr uint32_t kStopSignals = bit(23) | bit(24) | bit(26) | bit(27);

constexpr DWORD kEventDispatch = 0x400007E9;
constexpr DWORD kEventNotSignal = 0x80000BC9;
constexpr DWORD kEventNonContinuable = 0x80000BCB;
constexpr DWORD kEventIgnored = 0x80000BCA;
constexpr DWORD kEventBlocked = 0x400007E4;
constexpr DWORD kEventDefault = 0x80000BCD;
constexpr DWORD kEventBeforeHandler = 0x400007E5;
constexpr DWORD kEventAfterHandler = 0x400007E6;
constexpr DWORD kEventBeforePending = 0x400007E7;
constexpr DWORD kEventAfterPending = 0x400007E8;

struct Action {
  uintptr_t handler;  // 0 default, 1 ignore, else the routine
  uint32_t mask;
  uint32_t flags;
};

CRITICAL_SECTION g_lock OSTREL_FORK_LOCK;
bool g_lock_made = false;
// Written by fork around the copy (every signal blocked, then restored).
uint32_t g_mask OSTREL_FORK_STATE = 0;
uint32_t g_pending OSTREL_FORK_STATE = 0;
Action g_actions[kSignals];
signal_info_storage g_info[kSignals];
HANDLE g_interrupt OSTREL_FORK_STATE = nullptr;
HANDLE g_restart OSTREL_FORK_STATE = nullptr;
std::atomic<uint32_t> g_interrupts{0};
HANDLE g_primary = nullptr;
DWORD g_primary_id OSTREL_FORK_STATE = 0;
uint32_t g_raise_token = 1;

// Handler addresses behind the tokens written to the table entry.
constexpr int kHandlerTokens = 256;
constexpr uint32_t kTokenBase = 0x5A480000;  // never 0, 1 or 0xFFFFFFFF
uintptr_t g_token_handlers[kHandlerTokens];
int g_token_count = 0;

uint32_t token_of(uintptr_t handler) {
  if (handler <= 1) return static_cast<uint32_t>(handler);
  for (int i = 0; i < g_token_count; ++i)
    if (g_token_handlers[i] == handler) return kTokenBase + static_cast<uint32_t>(i);
  if (g_token_count == kHandlerTokens) return kTokenBase + kHandlerTokens;  // beyond the list: shown alike
  g_token_handlers[g_token_count] = handler;
  return kTokenBase + static_cast<uint32_t>(g_token_count++);
}

_PROCESS_TABLE* own_entry() {
  if (g_slot < 0) return nullptr;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  return s ? &s->ProcessTable[g_slot] : nullptr;
}

// Write-through of one action (s) or, with s 0, the whole table and the
// counts.
void write_action(int s) {
  _PROCESS_TABLE* e = own_entry();
  if (!e) return;
  e->signal_table[s] = {token_of(g_actions[s].handler), g_actions[s].mask, g_actions[s].flags};
}

void write_info() {
  _PROCESS_TABLE* e = own_entry();
  if (!e) return;
  memcpy(e->signal_info, g_info, sizeof g_info);
}

void log_signal(DWORD id, int s) {
  ZAN_LOG_EVENT(id, kLogInt, s, kLogInt, static_cast<int>(g_pid));
}

int map_exception(DWORD code) {
  for (const ExceptionSignal& e : kExceptionToSignal)
    if (e.code == code) return e.s;
  return static_cast<int>(code);
}

bool is_hardware(DWORD code) { return code > 31; }

[[noreturn]] void end_process(DWORD code) {
  LeaveCriticalSection(&g_lock);
  ZanExitBySignal(code);
}

// The restore of the mask after a handler: a signal stays blocked while a
// running handler blocks it; one blocked before the handler stays blocked.
void restore_handler_masks(uint32_t saved, uint32_t add, uint32_t remove) {
  for (int t = 1; t < kSignals; ++t) {
    if (add & bit(t)) {
      --g_info[t].signal_count;
    } else if (remove & bit(t)) {
      ++g_info[t].signal_count;
    }
    if (!(saved & bit(t))) {
      if ((g_mask & bit(t)) && g_info[t].signal_count < 1) g_mask &= ~bit(t);
    } else if (!(g_mask & bit(t)) && g_info[t].signal_count > 0) {
      g_mask |= bit(t);
    }
  }
  g_mask &= ~kUnblockable;
}

// A handler runs with the signal lock left, and may raise another signal on
// its own thread: the inner dispatch gives the thread back the signal it
// found (outer) and the outer handler's jump point, so the outer handler
// still counts as running a handler and can still jump out of it.
//
// A long jump out of the handler comes back to the jump point saved here
// (zan_longjmp.cc): the dispatch ends as after a return, and with
// kDispatchLeft the thread goes on in the resume routine, which makes the
// jump; with kDispatchMovedPrimary the handler's thread moved the primary
// thread to its buffer and the dispatch just ends.
void run_handler(int s, const Action& action, ZanThreadSignalRecord* own, int outer, CONTEXT* context) {
  uint32_t saved = g_mask;
  if (action.flags & SA_FLAG_RESETHAND) g_actions[s].handler = 0;
  uint32_t add = action.mask, remove = 0;
  if (!(action.flags & (SA_FLAG_RESETHAND | SA_FLAG_NODEFER))) {
    add |= bit(s);
    g_mask |= bit(s);
  } else {
    remove |= bit(s);
    add &= ~bit(s);
    g_mask &= ~bit(s);
  }
  g_mask |= action.mask;
  g_mask &= ~kUnblockable;
  if (action.flags & SA_FLAG_RESETHAND) {
    g_actions[s] = {0, action.mask, action.flags};
    write_action(s);
  }
  for (int t = 1; t < kSignals; ++t) {
    if (add & bit(t)) {
      ++g_info[t].signal_count;
    } else if (remove & bit(t)) {
      --g_info[t].signal_count;
    }
  }
  ++g_info[s].signal_handler_executing;
  write_info();
  uintptr_t outer_jump[kJumpWords];
  memcpy(outer_jump, own->dispatch_jump, sizeof outer_jump);
  int jumped = zan_setjmp(own->dispatch_jump);
  if (jumped == 0) {
    LeaveCriticalSection(&g_lock);
    log_signal(kEventBeforeHandler, s);
    reinterpret_cast<void (*)(int)>(action.handler)(s);
    log_signal(kEventAfterHandler, s);
  } else if (jumped == kDispatchLeft) {
    context->Rip = ZanLongjmpResumeAddress();
  }
  EnterCriticalSection(&g_lock);
  restore_handler_masks(saved, add, remove);
  --g_info[s].signal_handler_executing;
  write_info();
  if (jumped != kDispatchMovedPrimary) {
    if (!(action.flags & SA_FLAG_RESTART)) g_interrupts.fetch_add(1);
    PulseEvent((action.flags & SA_FLAG_RESTART) ? g_restart : g_interrupt);
  }
  own->current_signal = outer;
  memcpy(own->dispatch_jump, outer_jump, sizeof outer_jump);
  LeaveCriticalSection(&g_lock);
}

LONG dispatch(EXCEPTION_POINTERS* pointers) {
  EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  DWORD code = record->ExceptionCode;
  int s = map_exception(code);
  log_signal(kEventDispatch, s);
  if (ZanHasProcessExited()) {
    // The process ends on another thread, which is taking down what this
    // one still used (the heaps); this thread stops here as ExitProcess
    // would have stopped it.
    if (!ZanIsExitingThread())
      for (;;) Sleep(INFINITE);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (s < 1 || s >= kSignals) {
    log_signal(kEventNotSignal, s);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) {
    log_signal(kEventNonContinuable, s);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  bool hardware = is_hardware(code);
  ZanThreadSignalRecord* own = ZanRequireThreadRecord();
  int outer = own->current_signal;
  EnterCriticalSection(&g_lock);
  Action action = g_actions[s];
  own->current_signal = s;
  // Job control first, whatever the disposition.
  if (s == 23 || s == 24 || s == 26 || s == 27) {
    if (s == 23 || s == 24) zan_kill(0, 18);
    g_pending &= ~bit(25);
    ZanSuspendPrimaryThread();
  } else if (s == 25) {
    g_pending &= ~kStopSignals;
    ZanResumeThreadFully(g_primary, 0);
    zan_kill(0, 18);
  }
  if (action.handler == 1) {
    // A fault that cannot be delivered ends the process: resuming it would
    // re-run the faulting instruction.
    if (hardware) end_process(code);
    own->current_signal = outer;
    LeaveCriticalSection(&g_lock);
    log_signal(kEventIgnored, s);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (g_mask & bit(s)) {
    if (hardware) end_process(code);
    g_pending |= bit(s);
    own->current_signal = outer;
    LeaveCriticalSection(&g_lock);
    log_signal(kEventBlocked, s);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (action.handler == 0 || action.handler == 0xFFFFFFFFu) {
    int act = ZanSignalDefaults[s].action;
    if (act == kActTerminate || act == kActCore) {
      if (!ZanHasEmulatedParent()) zan_psignal(s, nullptr);
      if (getenv("ZAN_DEFAULT_WIN32_FAULT")) {
        own->current_signal = outer;
        LeaveCriticalSection(&g_lock);
        UnhandledExceptionFilter(pointers);
      }
      log_signal(kEventDefault, s);
      if (hardware) end_process(code);
      end_process(ZanSignalExitCode(s));
    }
    own->current_signal = outer;
    LeaveCriticalSection(&g_lock);
    log_signal(kEventDefault, s);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (IsBadCodePtr(reinterpret_cast<const void*>(action.handler))) {
    own->current_signal = outer;
    LeaveCriticalSection(&g_lock);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  run_handler(s, action, own, outer, pointers->ContextRecord);
  return EXCEPTION_CONTINUE_EXECUTION;
}

bool valid(int s) { return s >= 1 && s < kSignals; }

DWORD remote_raise_entry(void* parameter) {
  int s = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
  // A descriptor another process gave this one: fetched now, while its
  // giver holds it.
  if (s == kFetchDescriptorsRequest) {
    ZanSyncFdCache();
    return 0;
  }
  return static_cast<DWORD>(ZanRemoteRaise(s));
}

// The released pending signals, ascending, each delivered without the lock.
void deliver_released(uint32_t released) {
  for (int t = 1; t < kSignals; ++t) {
    if (!(released & bit(t))) continue;
    log_signal(kEventBeforePending, t);
    g_pending &= ~bit(t);
    LeaveCriticalSection(&g_lock);
    if (ZanConfValue(8)) {
      ZanRaiseInNewThread(t);
    } else {
      zan_raise(t);
    }
    log_signal(kEventAfterPending, t);
    EnterCriticalSection(&g_lock);
  }
}

int set_mask_locked(int how, const uint32_t* set, uint32_t* oset) {
  if (oset) *oset = g_mask;
  if (!set) return 0;
  uint32_t before = g_pending;
  switch (how) {
    case 1: g_mask |= *set; break;
    case 2: g_mask &= ~*set; break;
    default: g_mask = *set; break;
  }
  g_mask &= ~kUnblockable;
  deliver_released(before & ~g_mask);
  return 0;
}

}  // namespace

void ZanChangeSignalMask(int how, uint32_t set, uint32_t* old) {
  EnterCriticalSection(&g_lock);
  set_mask_locked(how, &set, old);
  LeaveCriticalSection(&g_lock);
}

int ZanExceptionToSignal(DWORD code) {
  for (const ExceptionSignal& e : kExceptionToSignal)
    if (e.code == code) return e.s;
  return -1;
}

DWORD ZanSignalExitCode(int s) {
  if (ZanSignalDefaults[s].status) return ZanSignalDefaults[s].status;
  DWORD code = 0x1000000u + static_cast<DWORD>(s);
  if (ZanSignalDefaults[s].action == kActCore) code += 0x2000000u;
  return code;
}

void ZanEnterSignalLock() {
  if (g_lock_made) EnterCriticalSection(&g_lock);
}
void ZanLeaveSignalLock() {
  if (g_lock_made) LeaveCriticalSection(&g_lock);
}
HANDLE ZanInterruptEvent() { return g_interrupt; }
HANDLE ZanRestartEvent() { return g_restart; }
uint32_t ZanInterruptCount() { return g_interrupts.load(); }
HANDLE ZanPrimaryThreadHandle() { return g_primary; }
uint32_t ZanRaiseToken() { return g_raise_token; }

void ZanSuspendPrimaryThread() {
  if (!g_primary) return;
  if (GetCurrentThreadId() == g_primary_id) {
    // The primary thread stops itself: without the lock, so that the
    // thread that continues it can take it.
    LeaveCriticalSection(&g_lock);
    SuspendThread(GetCurrentThread());
    EnterCriticalSection(&g_lock);
    return;
  }
  ZanSafeSuspendThread(g_primary);
}

bool ZanInitSignals(bool inherited) {
  if (!g_lock_made) {
    ZanRequireThreadRecord();
    InitializeCriticalSection(&g_lock);
    g_lock_made = true;
  }
  EnterCriticalSection(&g_lock);
  // A program that a host program started ignores what it was started
  // with ignored, as a host program would.
  uint32_t host_ignored = inherited ? 0 : process_started_ignored_signals();
  _SHARED_MEMORY* shared = ZanRequestSharedMemoryAccess();
  if (shared && g_slot >= 0) {
    _PROCESS_TABLE& e = shared->ProcessTable[g_slot];
    g_pending = e.signals_pending;
    g_mask = e.signal_mask & ~kUnblockable;
    for (int s = 1; s < kSignals; ++s) {
      // Ignored signals stay ignored across exec and spawn.
      int host = host_signal_of(s);
      bool keep = inherited ? e.signal_table[s].handler == 1
                            : s != 9 && s != 23 && host > 0 && (host_ignored & (1u << (host - 1)));
      g_actions[s] = keep ? Action{1, 0, 0} : Action{0, 0, 0};
      e.signal_table[s] = {token_of(g_actions[s].handler), 0, 0};
    }
    memset(g_info, 0, sizeof g_info);
    memcpy(e.signal_info, g_info, sizeof g_info);
  }
  if (shared) ZanReleaseSharedMemoryAccess();
  LeaveCriticalSection(&g_lock);
  g_interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_restart = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_interrupt || !g_restart) return false;
  g_primary_id = GetCurrentThreadId();
  g_primary = thread_open_current();
  SetExceptionFilter(dispatch);
  // The raise routine other processes start threads at; the slot names it
  // when the start-up is complete (ZanPublishRaiseEntry). Its listener
  // starts its thread at the first request: most programs are never
  // signalled by another process.
  remote_entries_defer_listener();
  uint32_t token = RegisterRemoteEntry(remote_raise_entry);
  g_raise_token = token ? token : 1;
  return true;
}

uint32_t ZanHostIgnoredSignals() {
  uint32_t set = 0;
  EnterCriticalSection(&g_lock);
  for (int s = 1; s < kSignals; ++s) {
    int host = host_signal_of(s);
    if (g_actions[s].handler == 1 && host > 0) set |= 1u << (host - 1);
  }
  LeaveCriticalSection(&g_lock);
  return set;
}

namespace {

// Host signals taken as the runtime's own: the ones a host program sends to
// be heard (kill, a terminal's hang-up, interrupt and quit, timers). Not the
// faults (exceptions already), SIGPIPE and SIGCHLD (the runtime raises its
// own for its pipes and children), SIGABRT (the host library's abort ends
// the process itself), the job-control signals (a host shell stops and
// continues the whole process), SIGWINCH (the console server tells of its
// size) and the limits' SIGXCPU, SIGXFSZ and SIGSYS.
constexpr int kTakenFromHost[] = {1, 2, 3, 14, 15, 16, 17, 19, 21, 22, 28, 29};

// On the host-signal thread: the signal is raised on a new runtime thread,
// as another process's signal is. A hang-up of the host terminal is the
// console server's to tell (its close of the console: SIGTERM, SIGHUP,
// SIGQUIT, then the end), not the kernel's.
void host_signal_arrived(int host, bool from_kernel) {
  int s = emulation_signal_of(host);
  if (s == 1 && from_kernel) return;
  if (valid(s)) ZanRaiseInNewThread(s);
}

}  // namespace

void ZanHoldHostSignals() {
  uint32_t set = 0;
  for (int s : kTakenFromHost)
    if (int host = host_signal_of(s)) set |= 1u << (host - 1);
  host_signals_hold(set);
  // The thread that takes them runs from here on, so that one that comes
  // while the process starts is acted on then (a kill ends a program that
  // has not reached main yet); without it they are not held at all.
  if (!host_signals_start()) host_signals_release();
}

void ZanDeliverHostSignals() {
  // The host-signal thread also starts the remote-entry listener when the
  // first request comes; without it the listener starts now, and host
  // signals keep their host actions rather than wait for a thread that
  // will not come.
  if (!host_signals_deliver(host_signal_arrived)) {
    host_signals_release();
    remote_entries_start_listener();
  }
}

void ZanPublishRaiseToken() {
  if (g_slot < 0 || g_raise_token <= 1) return;
  _SHARED_MEMORY* shared = ZanRequestSharedMemoryAccess();
  if (!shared) return;
  shared->ProcessTable[g_slot].Raise = g_raise_token;
  ZanReleaseSharedMemoryAccess();
}

void ZanPublishRaiseEntry() {
  ZanDeliverHostSignals();
  ZanPublishRaiseToken();
}

void ZanRenewSignalLock() {
  if (g_lock_made) InitializeCriticalSection(&g_lock);
}

// A fork child keeps the actions and the mask (the parent's, blocked
// whole for the copy) and starts with nothing pending. Its events are its
// own; its raise entry has the same token, served by its own listener, and
// goes to its slot once its set-up is complete (ZanPublishRaiseEntry).
bool ZanRenewSignals() {
  EnterCriticalSection(&g_lock);
  g_pending = 0;
  _SHARED_MEMORY* shared = ZanRequestSharedMemoryAccess();
  if (shared && g_slot >= 0) {
    _PROCESS_TABLE& e = shared->ProcessTable[g_slot];
    e.signal_mask = g_mask;
    e.signals_pending = 0;
    for (int s = 1; s < kSignals; ++s) write_action(s);
    write_info();
  }
  if (shared) ZanReleaseSharedMemoryAccess();
  LeaveCriticalSection(&g_lock);
  HANDLE old_interrupt = g_interrupt, old_restart = g_restart;
  g_interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_restart = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_interrupt || !g_restart) return false;
  if (old_interrupt) CloseHandle(old_interrupt);
  if (old_restart) CloseHandle(old_restart);
  ZanSetMsqInterruptEvent(g_interrupt);
  ZanSetSemInterruptEvent(g_interrupt);
  ZanSetFlockInterruptEvent(g_interrupt);
  // The handle of the primary thread names this thread, the one the child
  // has.
  g_primary_id = GetCurrentThreadId();
  return true;
}

bool ZanTermSignals() {
  // The primary thread's record is kept: the process ends here and the
  // process heap with it, which no end of the runtime destroys, and a free
  // would only write the heap's page (a copy of it in a fork child that
  // never wrote it). The rest of the end sets errno on it as before.
  bool socket_removed = CloseRemoteEntries();
  if (g_interrupt) CloseHandle(g_interrupt);
  if (g_restart) CloseHandle(g_restart);
  g_interrupt = g_restart = nullptr;
  return socket_removed;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanSignalDispatcher(void* exception_pointers) {
  return static_cast<int>(dispatch(static_cast<EXCEPTION_POINTERS*>(exception_pointers)));
}

void* ZanGetPrimaryThread(void) { return g_primary; }

int ZanResumeThreadFully(void* thread, int alert) {
  if (!thread) return 0;
  for (;;) {
    // An alerting resume: the thread's next alertable wait ends.
    if (alert && !thread_alert(thread)) return 0;
    DWORD previous = ResumeThread(thread);
    if (previous == 0xFFFFFFFFu) return 0;
    if (previous < 2) return 1;
  }
}

int zan_raise(int s) {
  if (!valid(s)) return fail(ZAN_EINVAL);
  RaiseException(static_cast<DWORD>(s), 0, 0, nullptr);
  return 0;
}

namespace {
unsigned long raise_thread(void* parameter) {
  zan_raise(static_cast<int>(reinterpret_cast<intptr_t>(parameter)));
  return 0;
}
}  // namespace

unsigned long ZanRaiseInNewThread(int s) {
  DWORD id = 0;
  HANDLE h = static_cast<HANDLE>(
      ZanCreateThread(nullptr, 0, raise_thread,
                      reinterpret_cast<void*>(static_cast<intptr_t>(s)), 0, reinterpret_cast<unsigned long*>(&id)));
  if (h) CloseHandle(h);
  return id;
}

int ZanRemoteRaise(int s) {
  unsigned long id = ZanRaiseInNewThread(s);
  ZanExitThread(id);
}

int zan_sigemptyset(uint32_t* set) {
  if (!set) return fail(ZAN_EINVAL);
  *set = 0;
  return 0;
}

int zan_sigfillset(uint32_t* set) {
  if (!set) return fail(ZAN_EINVAL);
  *set = 0xFFFFFFFFu;
  return 0;
}

int zan_sigaddset(uint32_t* set, int s) {
  if (IsBadWritePtr(set, sizeof *set)) return fail(ZAN_EFAULT);
  if (!valid(s)) return fail(ZAN_EINVAL);
  *set |= bit(s);
  return 0;
}

int zan_sigdelset(uint32_t* set, int s) {
  if (IsBadReadPtr(set, sizeof *set)) return fail(ZAN_EFAULT);
  if (!valid(s)) return fail(ZAN_EINVAL);
  *set &= ~bit(s);
  return 0;
}

int zan_sigismember(const uint32_t* set, int s) {
  if (IsBadReadPtr(set, sizeof *set)) return fail(ZAN_EFAULT);
  if (!valid(s)) return fail(ZAN_EINVAL);
  return (*set & bit(s)) ? 1 : 0;
}

int zan_sigmask(int s) {
  if (!valid(s)) return fail(ZAN_EINVAL);
  return static_cast<int>(bit(s));
}

uintptr_t zan_signal(int s, uintptr_t disposition) {
  if (!valid(s) || s == 9 || s == 23) {
    fail(ZAN_EINVAL);
    return static_cast<uintptr_t>(-1);
  }
  EnterCriticalSection(&g_lock);
  uintptr_t old = g_actions[s].handler;
  g_actions[s].handler = disposition;
  g_actions[s].flags |= SA_FLAG_RESETHAND;
  write_action(s);
  LeaveCriticalSection(&g_lock);
  // A child that ended before its handler was set is announced at once.
  if (s == 18 && old == 0 && disposition > 1 && ZanIsZombieWaiting()) zan_raise(18);
  return old;
}

int zan_sigaction(int s, const ZanProgramAction* act, ZanProgramAction* oact) {
  if (!valid(s)) return fail(ZAN_EINVAL);
  if (oact && IsBadWritePtr(oact, sizeof *oact)) return fail(ZAN_EFAULT);
  if (act && IsBadReadPtr(act, sizeof *act)) return fail(ZAN_EFAULT);
  if (act && (s == 9 || s == 23)) return fail(ZAN_EINVAL);
  EnterCriticalSection(&g_lock);
  if (oact) *oact = {g_actions[s].handler, g_actions[s].mask, static_cast<int32_t>(g_actions[s].flags)};
  if (act) {
    g_actions[s] = {act->handler, act->mask, static_cast<uint32_t>(act->flags)};
    write_action(s);
  }
  LeaveCriticalSection(&g_lock);
  return 0;
}

int zan_sigprocmask(int how, const uint32_t* set, uint32_t* oset) {
  if (how < 1 || how > 3) return fail(ZAN_EINVAL);
  if (oset && IsBadWritePtr(oset, sizeof *oset)) return fail(ZAN_EFAULT);
  if (set && IsBadReadPtr(set, sizeof *set)) return fail(ZAN_EFAULT);
  uint32_t copy = set ? *set : 0;
  EnterCriticalSection(&g_lock);
  set_mask_locked(how, set ? &copy : nullptr, oset);
  LeaveCriticalSection(&g_lock);
  return 0;
}

int zan_pthread_sigmask(int how, const uint32_t* set, uint32_t* oset) {
  return zan_sigprocmask(how, set, oset) == 0 ? 0 : ZanQueryErrno();
}

int zan_sigblock(int mask) {
  EnterCriticalSection(&g_lock);
  uint32_t old = g_mask;
  g_mask |= static_cast<uint32_t>(mask) & ~kUnblockable;
  LeaveCriticalSection(&g_lock);
  return static_cast<int>(old);
}

int zan_sigsetmask(int mask) {
  uint32_t m = static_cast<uint32_t>(mask), old = 0;
  zan_sigprocmask(3, &m, &old);
  return static_cast<int>(old);
}

int zan_sighold(int s) {
  if (!valid(s)) return fail(ZAN_EINVAL);
  EnterCriticalSection(&g_lock);
  g_mask |= bit(s) & ~kUnblockable;
  LeaveCriticalSection(&g_lock);
  return 0;
}

int zan_sigrelse(int s) {
  if (!valid(s)) return fail(ZAN_EINVAL);
  EnterCriticalSection(&g_lock);
  g_mask &= ~bit(s);
  bool was_pending = g_pending & bit(s);
  g_pending &= ~bit(s);
  LeaveCriticalSection(&g_lock);
  if (was_pending) zan_raise(s);
  return 0;
}

int zan_sigignore(int s) { return zan_signal(s, 1) == static_cast<uintptr_t>(-1) ? -1 : 0; }

uintptr_t zan_sigset(int s, uintptr_t disposition) {
  const uintptr_t failed = static_cast<uintptr_t>(-1);
  if (disposition == 2) return zan_sighold(s) == 0 ? 2 : failed;
  ZanProgramAction act = {disposition, valid(s) ? bit(s) : 0, 0}, old = {};
  if (::zan_sigaction(s, &act, &old) != 0) return failed;
  EnterCriticalSection(&g_lock);
  bool blocked = g_mask & bit(s);
  LeaveCriticalSection(&g_lock);
  if (blocked) {
    zan_sigrelse(s);
    return 2;
  }
  return old.handler;
}

int zan_sigpending(uint32_t* set) {
  if (IsBadWritePtr(set, sizeof *set)) return fail(ZAN_EFAULT);
  EnterCriticalSection(&g_lock);
  *set = g_pending;
  LeaveCriticalSection(&g_lock);
  return 0;
}

int zan_sigsuspend(const uint32_t* set) {
  if (IsBadReadPtr(set, sizeof *set)) return fail(ZAN_EFAULT);
  EnterCriticalSection(&g_lock);
  uint32_t snapshot = g_pending;
  LeaveCriticalSection(&g_lock);
  uint32_t old = 0;
  zan_sigprocmask(3, set, &old);
  if (snapshot & ~*set) {
    zan_sigprocmask(3, &old, nullptr);
    return fail(4);
  }
  int result = zan_pause();
  zan_sigprocmask(3, &old, nullptr);
  ZanSetErrno(4);
  return result;
}

int zan_sigpause(int s) {
  if (!valid(s)) return fail(ZAN_EINVAL);
  EnterCriticalSection(&g_lock);
  bool was_pending = g_pending & bit(s);
  LeaveCriticalSection(&g_lock);
  zan_sigrelse(s);
  int result = -1;
  if (was_pending) {
    ZanSetErrno(4);
  } else {
    result = zan_pause();
  }
  EnterCriticalSection(&g_lock);
  g_mask |= bit(s) & ~kUnblockable;
  LeaveCriticalSection(&g_lock);
  ZanSetErrno(4);
  return result;
}

int zan_sigvec(int s, const ZanProgramVector* vec, ZanProgramVector* ovec) {
  if (!valid(s)) return fail(ZAN_EINVAL);
  if (vec && IsBadReadPtr(vec, sizeof *vec)) return fail(ZAN_EFAULT);
  if (ovec && IsBadWritePtr(ovec, sizeof *ovec)) return fail(ZAN_EFAULT);
  ZanProgramAction act = {}, old = {};
  if (vec) {
    act.handler = vec->handler;
    act.mask = static_cast<uint32_t>(vec->mask);  // sigmask bits are the set's bits
    act.flags = (vec->flags & 1) | (vec->flags & 2) | (vec->flags < 128 ? SA_FLAG_RESTART : 0);
  }
  if (::zan_sigaction(s, vec ? &act : nullptr, &old) != 0) return -1;
  if (ovec) {
    ovec->handler = old.handler;
    ovec->mask = static_cast<int32_t>(old.mask);
    ovec->flags = (old.flags & 3) | ((old.flags & SA_FLAG_RESTART) ? 0 : 128);
  }
  return 0;
}

char* zan_strsignal(int s) {
  if (valid(s)) return const_cast<char*>(__sys_siglist_dll[s]);
  static thread_local char unknown[32];
  snprintf(unknown, sizeof unknown, "Unknown signal %d", s);
  return unknown;
}

int zan_psignal(int s, const char* text) {
  if (!valid(s)) return 0;
  if (text) {
    if (write(2, text, strlen(text)) < 0 || write(2, ":", 1) < 0) return 0;
  }
  const char* name = __sys_siglist_dll[s];
  if (write(2, name, strlen(name)) < 0 || write(2, "\n", 1) < 0) return 0;
  return 0;
}

}  // extern "C"
