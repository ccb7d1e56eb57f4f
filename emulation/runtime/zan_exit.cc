// Ending an emulated process: the exit handlers, exit, _exit, abort, and
// the final stage that takes the process's global locks in one fixed order
// before ExitProcess (whose loader notification runs the library's detach).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_child.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/euid.h"
#include "platform/base/forklock.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr int kExitHandlers = 32;

void (*g_handlers[kExitHandlers])(void);
volatile uint16_t g_handler_count = 0;
CRITICAL_SECTION g_exit_lock OSTREL_FORK_STATE;
volatile int g_quick_exit OSTREL_FORK_STATE = 0;
volatile int g_exiting OSTREL_FORK_STATE = 0;
volatile int g_exited OSTREL_FORK_STATE = 0;
volatile DWORD g_exiting_thread OSTREL_FORK_STATE = 0;

void block_all_signals() { ZanChangeSignalMask(3, 0xFFFFFFFFu, nullptr); }

// Another thread raised the panic: it ends the process, with status 1 and
// the panic's record; this one waits for that end holding none of the
// process's locks (the panic's way out takes them).
void wait_for_a_panic_elsewhere() {
  if (!panic_raised_elsewhere()) return;
  for (;;) pause();
}

}  // namespace

void ZanInitExitLock() { InitializeCriticalSection(&g_exit_lock); }

void ZanFinalExitStage(int status, int host_signal) {
  wait_for_a_panic_elsewhere();
  g_exiting = 1;
  // The process's global locks in their fixed order, the IPC tables first,
  // so that no thread stops inside an IPC or record-lock operation.
  ZanProtectIpcResources();
  ZanLockCRuntime();
  ZanEnterSignalLock();
  ZanEnterSecurityCriticalSection();
  ZanProtectFileLockTables();
  ZanHoldFmapCriticalSectionToTheEnd();
  ZanAcquireAllFileTypeLocks();
  ZanEnterRpcBindingCS();
  // Every lock is held now: no yield or priority change is needed for the
  // rest, which no other thread of the process can enter.
  g_exiting_thread = GetCurrentThreadId();
  g_exited = 1;
  // With the security lock held no id changes any more (a change of the
  // detach itself would refresh it): the library's detach takes the
  // effective user id asked once here.
  EuidKept euid_kept;
  // The IPC tables' sections are not left here (the library's detach
  // does); waits for them that this process abandoned are withdrawn.
  ZanCleanupIpcCSs();
  if (host_signal) ExitProcessBySignal(static_cast<UINT>(status), host_signal);
  ExitProcess(static_cast<UINT>(status));
}

bool ZanIsExitingThread() { return g_exited && GetCurrentThreadId() == g_exiting_thread; }

void ZanMarkProcessEnd() {
  if (g_exited) return;
  g_exiting_thread = GetCurrentThreadId();
  g_exited = 1;
}

bool ZanProcessEndsElsewhere() { return g_exited && GetCurrentThreadId() != g_exiting_thread; }

// ExitProcess would have stopped the thread before the detach, which takes
// down what it would go on using (the interrupt event of its waits, the
// descriptors' records): a close there would fail its lock. It gives up
// the writer mutex first, which the detach takes.
void ZanStopIfProcessEnding() {
  if (!ZanProcessEndsElsewhere()) return;
  if (HANDLE writers = ZanGetSharedMemoryMutex()) mutex_release_all(writers);
  for (;;) Sleep(INFINITE);
}

namespace {

// The host signal that stands for the end of a signal's default action: a
// code of a signal (bit 24 and its number) or an exception status that
// maps to a signal; 0 for any other code.
int host_signal_of_code(DWORD code) {
  int s = 0;
  if ((code & ~0x30000FFu) == 0 && (code & 0x1000000u)) {
    s = static_cast<int>(code & 0xFFu);
  } else if (code > 0xFFFFFFu) {
    s = ZanExceptionToSignal(code);
  }
  return s > 0 && s < kSignals ? host_signal_of(s) : 0;
}

}  // namespace

// A host parent sees the process ended by the host signal of the same name;
// a parent of this system reads the code.
void ZanExitBySignal(DWORD code) {
  EnterCriticalSection(&g_exit_lock);
  g_quick_exit = 1;
  // Ended on another thread (a signal raised from another process runs on
  // a thread of its own): the primary thread stops first, holding none of
  // the process's locks, as it does for exit; left running, it went on over
  // what the process's end takes down and faulted.
  if (GetCurrentThreadId() != ZanGetPrimaryThreadId() && ZanPrimaryThreadHandle())
    ZanSafeTerminateThread(ZanPrimaryThreadHandle());
  ZanConsoleEndsWithProcess();
  ZanFinalExitStage(static_cast<int>(code), host_signal_of_code(code));
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int zan_atexit(void (*routine)(void)) {
  if (g_handler_count >= kExitHandlers) return -1;
  g_handlers[g_handler_count] = routine;
  g_handler_count = static_cast<uint16_t>(g_handler_count + 1);
  return 0;
}

void zan_exit(int status) {
  wait_for_a_panic_elsewhere();
  // Never left: a second thread that calls exit waits here for ever.
  EnterCriticalSection(&g_exit_lock);
  g_exiting = 1;
  // Last registered first; a handler that registers another sees it run.
  for (;;) {
    uint16_t count = g_handler_count;
    if (count == 0) break;
    g_handler_count = static_cast<uint16_t>(count - 1);
    if (g_handlers[count - 1]) g_handlers[count - 1]();
  }
  // Called on another thread: the primary thread stops first, holding none
  // of the process's locks.
  if (GetCurrentThreadId() != ZanGetPrimaryThreadId() && ZanPrimaryThreadHandle())
    ZanSafeTerminateThread(ZanPrimaryThreadHandle());
  // The streams are flushed and closed, then every descriptor.
  fclose(stdin);
  fclose(stdout);
  fclose(stderr);
  fcloseall();
  ZanEndCRuntimeStreams();
  ZanCloseAllFds();
  block_all_signals();
  ZanFinalExitStage(status & 255);
}

void zan__exit(int status) {
  // A vfork child ends, and its caller goes on.
  if (ZanIsInVfork()) ZanVforkChildExit(status);
  EnterCriticalSection(&g_exit_lock);
  g_quick_exit = 1;
  block_all_signals();
  ZanFinalExitStage(status & 255);
}

void zan_abort(void) {
  zan_raise(6);
  // A handler returned (or the signal is ignored or blocked): the process
  // ends as the default action of SIGABRT ends it.
  ZanExitBySignal(ZanSignalExitCode(6));
}

int ZanIsProcessExiting(void) { return g_quick_exit || g_exiting ? 1 : 0; }
int ZanHasProcessExited(void) { return g_exited; }
int ZanIsQuickExit(void) { return g_quick_exit; }

}  // extern "C"
