// fork over the platform's process copy (process_fork): the child has the
// parent's memory at the same addresses, its descriptors and handles, and
// only the calling thread.
//
// Parent: the refusals (not the primary thread, inside a vfork), the heap
// check, every signal blocked, the child-ready event "ZanForkChildReady%X"
// (own pid) and a slot for the child under a stand-in pid. Every lock of the
// process is taken in the global order around the copy, so no lock that
// another thread held is left held in the child; the parent then releases
// them, the child makes its copies afresh (their owner is a thread it does not
// have). The parent adds the child as a fork child (its entry, descriptors,
// segment attachments), sets "ZanForkParentReady%X" (the child's pid),
// registers the child with the kernel service while the child sets itself up,
// and waits up to the set-up delay for the child's readiness; a child that
// does not answer in time is killed unless the environment holds
// ZAN_DO_NOT_KILL_CHILD_ON_FORK_FAILURE.
//
// Child: waits for the parent to have prepared its slot, takes the slot with
// its own pid (its registration with the kernel service is the parent's, and
// the service learns of its end from the host), re-creates what belongs to one
// process (events, the child list and its watchers, the signal state under its
// own raise entry, descriptor and file-type state, the segments' views), gets
// the saved mask back, has no alarm and no children's times, publishes its
// raise entry, sets child-ready, starts taking host signals and returns 0.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_child.h"
#include "emulation/runtime/zan_env.h"
#include "emulation/runtime/zan_errnum.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_longjmp.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_shmseg.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/base/euid.h"
#include "platform/process/fork.h"
#include "platform/sync/handles.h"
#include "platform/sync/section.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr int kSigSegv = 11;
constexpr int kSigKill = 9;
// The slots a fork child maps ahead from the first when its own and those
// in use are all among them (a few pages).
constexpr int kSlotsMappedAhead = 8;
constexpr DWORD kEventNotPrimary = 0xC0000FE8;
constexpr DWORD kEventInVfork = 0xC0000FE3;
constexpr DWORD kEventHeapInvalid = 0xC0000FE9;
constexpr DWORD kEventNoEvent = 0xC0000FEA;
constexpr DWORD kEventNotStarted = 0xC0000FEB;
constexpr DWORD kEventTimedOut = 0xC0000FEC;
constexpr DWORD kEventCloseFailed = 0x80000BC0;

// The set-up delay bounds the parent's wait for its child's readiness. The
// clean-up delay is kept as ZanSetForkDelays sets it: the process copy has
// no stage after the child's readiness to wait for.
DWORD g_setup_delay = 60000;
DWORD g_cleanup_delay = 5000;
// How often a fork child waiting for its parent's readiness looks whether
// the parent still lives.
constexpr DWORD kParentLookMs = 10;
// Test hook: the child waits this long before it reports ready.
unsigned g_child_test_delay = 0;
// Test hook: the descriptor (-1: none) the parent reads a byte from before
// it registers its next child, so that a test orders the child's first
// calls to the kernel service before its registration.
int g_registration_gate = -1;

void log_event(DWORD id, DWORD error) {
  ZAN_LOG_EVENT(id, kLogInt, static_cast<int>(g_pid), kLogInt, static_cast<int>(error), kLogString, "fork");
}

void close_logged(HANDLE h) {
  if (h && !CloseHandle(h))
    ZAN_LOG_EVENT(kEventCloseFailed, kLogInt, static_cast<int>(handle_value(h)), kLogInt,
                  static_cast<int>(GetLastError()), kLogString, "fork");
}

void restore_mask(uint32_t mask) { ZanChangeSignalMask(3, mask, nullptr); }

// The event named PREFIX followed by PID in upper-case hex. Written by hand
// rather than by snprintf, whose deep frame reaches stack pages that the
// copy shares between the two processes: each process would copy one more
// page to name its event.
HANDLE ready_event(const char* prefix, DWORD pid) {
  char name[40];
  size_t n = 0;
  while (prefix[n] && n < sizeof name - 9) {
    name[n] = prefix[n];
    ++n;
  }
  char digits[8];
  int count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[pid & 0xF];
    pid >>= 4;
  } while (pid);
  while (count) name[n++] = digits[--count];
  name[n] = '\0';
  return CreateEventA(nullptr, FALSE, FALSE, name);
}

// The child's half, from the return of the copy to the return of fork.
// Every step that fails leaves the process unusable: it ends through panic,
// which the parent sees as a child that never became ready.
[[noreturn]] void fail_child(const char* text) { panic("%s", text); }

int child_after_copy(int slot, HANDLE child_ready, uint32_t saved_mask, pid_t parent_pid) {
  // The objects the child meets here are held by the parent and the kernel
  // service: the state of each holder is read once for the whole run. The
  // parent is watched through its pid, not through that state.
  SyncLivenessScope one_look;
  // The locks the parent's thread held at the copy are made afresh: their
  // owner is a thread this process does not have.
  ZanRenewLocksInChild();
  ZanRenewChildListLockInChild();
  // The writer mutex and other objects of the drive root's owner came as
  // brokered handles, held by the parent: the child holds them itself
  // before it waits on any.
  sync_broker_inherit_holds();
  // The event source came with the copy and records the child's own pid.
  // Until it takes its own slot the child holds none: an end before that
  // leaves the parent's slot alone.
  ZanForkChildIdentity();
  // The parent registered this process with the kernel service, which
  // watches it and records its end, checks and cleans up after it once the
  // host process has ended: the child has no registration of its own to
  // take back at its end (nor a connection of its own to do it on).
  g_registered = 0;
  g_slot = -1;
  OurProcessTableEntry = -1;
  // The parent prepares the slot once the copy is made: the child waits
  // for it, or ends with the parent.
  HANDLE parent_ready = ready_event("ZanForkParentReady", g_pid);
  if (!parent_ready) fail_child("Child process unable to create parent ready event\n");
  // Without its parent the child has no slot to take: it ends, holding
  // nothing of the runtime yet. The parent is looked at between waits for
  // the event alone: a wait for both would start a watcher thread of
  // process ends in every child for a parent that nearly always lives.
  // The host gives an orphan another parent, so a parent pid that changed
  // is a parent that ended; the pid is the forking process's own, with no
  // handle to open for it.
  for (;;) {
    DWORD r = WaitForSingleObject(parent_ready, kParentLookMs);
    if (r == WAIT_OBJECT_0) break;
    if (r != WAIT_TIMEOUT || getppid() != parent_pid) _exit(1);
  }
  CloseHandle(parent_ready);
  // The shared section's pages that the set-up changes first: its lock
  // and the slot's entry. With the entry the slots before it in use, which
  // the end of the process walks (for children of its slot), in the same
  // call while they are few.
  _SHARED_MEMORY* shared = ZanRequestSharedMemoryAddress();
  process_fork_map_shared(shared, 1);
  int used = static_cast<int>(std::min<uint32_t>(shared->MaxProcessesUsed, kProcessSlots));
  int first = slot, end = slot + 1;
  if (std::max(end, used) <= kSlotsMappedAhead) first = 0, end = std::max(end, used);
  process_fork_map_shared(&shared->ProcessTable[first], sizeof(_PROCESS_TABLE) * static_cast<size_t>(end - first));
  // 3: re-initialise.
  if (!ZanInitSecurityMutex()) fail_child("Child unable to reinitialize security mutex\n");
  if (!ZanRenewBlockingSocketEvents()) fail_child("Child unable to reinitialize blocking socket event\n");
  // The slot the parent prepared under this pid, looked at where it is
  // rather than found by a walk over the table, and taken over.
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE& entry = s->ProcessTable[slot];
  bool prepared = entry.Raise != 0 && entry.pid == static_cast<int>(g_pid);
  if (prepared) entry.flags |= kFlagNoExitRecord;
  ZanReleaseSharedMemoryAccess();
  if (!prepared) fail_child("Child unable to reinitialize shared memory\n");
  g_slot = slot;
  OurProcessTableEntry = g_slot;
  g_inherited = 1;
  g_took_over = 0;
  // The segments' views came with the copy; they are mapped again as the
  // child's own, at the same addresses, and counted as attached.
  uintptr_t* views = ZanShmViewAddresses();
  for (int i = 0; i < kShmAttachments; ++i)
    if (views[i]) UnmapViewOfFile(reinterpret_cast<void*>(views[i]));
  ZanReattachShmInChild();
  ZanResetProcessToken();
  if (!ZanRenewChildWatcher()) fail_child("Child unable to reinitialize child process sentinal\n");
  if (!ZanRenewSignals()) fail_child("Child unable to reinitialize exception handling\n");
  ZanReinitLongjmpInChild();
  ZanInitExitLock();
  ZanInitSelectThreads();
  ZanShutdownFileIo();
  ZanReinitFileIoInChild();
  ZanBindKernel();
  ZanConsoleForkChild();
  // 4: the mask from before the fork; no alarm (it stays the parent's).
  ZanResetAlarm();
  restore_mask(saved_mask);
  if (g_child_test_delay) Sleep(g_child_test_delay);
  // 5: other processes' signals reach the child from here on: they wait
  // for the host-signal thread, which starts once the parent has been told
  // (its start is no part of the parent's wait), before fork returns here.
  ZanPublishRaiseToken();
  SetEvent(child_ready);
  CloseHandle(child_ready);
  ZanDeliverHostSignals();
  return 0;
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int zan_fork(void) {
  // 3: refusals.
  if (GetCurrentThreadId() != ZanGetPrimaryThreadId()) {
    log_event(kEventNotPrimary, 0);
    ZanSetErrno(ZAN_ENOSYS);
    return -1;
  }
  if (ZanIsInVfork()) {
    log_event(kEventInVfork, 0);
    ZanSetErrno(ZAN_ENOSYS);
    return -1;
  }
  // 4: a growable heap that is not sound.
  if (ZanHeapReserve() == 0 && !ZanValidateApplicationHeap()) {
    log_event(kEventHeapInvalid, 0);
    zan_raise(kSigSegv);
  }
  // The identities are built before they are copied.
  ZanWaitForSecurityThread();
  // So is the console connection: the child takes over its pipe, while the
  // start-up thread and its handle are this process's alone (the child's
  // pre-fork hooks would otherwise wait on a handle it does not have).
  ZanWaitForConsoleInit();
  // 5.
  uint32_t saved_mask = 0;
  ZanChangeSignalMask(3, 0xFFFFFFFFu, &saved_mask);
  // The effective user id is asked once for the round: its events, the
  // copy and the registration change no ids (a change the platform makes
  // on another thread meanwhile is seen at the next use).
  EuidKept round_euid;
  // 6.
  HANDLE child_ready = ready_event("ZanForkChildReady", g_pid);
  if (!child_ready) {
    DWORD error = GetLastError();
    restore_mask(saved_mask);
    log_event(kEventNoEvent, error);
    ZanSetErrno(ZanWinErrToPosixCode(error));
    return -1;
  }
  // 7: the child's slot, under a stand-in pid until its own is known. The
  // kernel service watches the child itself from its registration on: a
  // tree pipe, as a started program has until it attaches, would tell the
  // service nothing here (the child is the very process it watches, and it
  // takes its slot before it can start any other), and cost the service
  // two wake-ups per fork, one as the pipe breaks and one to watch the
  // process instead.
  auto not_started = [&](DWORD error) {
    close_logged(child_ready);
    restore_mask(saved_mask);
    log_event(kEventNotStarted, error);
    ZanSetErrno(ZAN_EAGAIN);
    return -1;
  };
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  int console = g_slot >= 0 ? s->ProcessTable[g_slot].ConsoleId : static_cast<int>(g_pid);
  int placeholder = -static_cast<int>(g_pid) - 0x20000000;
  int taken_over = 0;
  int slot = ZanAllocateProcessTableEntry(placeholder, console, &taken_over, 1, 0, kFreshSlot);
  if (slot < 0 || taken_over) return not_started(ERROR_NOT_ENOUGH_MEMORY);
  // The copy, with every lock of the process held. The child takes its
  // holds of what it inherited while this thread registers it; nothing is
  // closed here before it has.
  ZanHoldChildListForFork();
  ZanTakeLocksForFork();
  ZanShareDescriptorsForFork(slot);
  ForkSettle settle;
  pid_t parent_pid = static_cast<pid_t>(GetCurrentProcessId());
  // The round's kept effective user id goes on in the child for its whole
  // set-up: the child has only this thread until fork returns, and its
  // set-up changes no ids.
  int pid = process_fork(&settle);
  if (pid == 0) return child_after_copy(slot, child_ready, saved_mask, parent_pid);
  DWORD error = GetLastError();
  ZanReleaseLocksAfterFork();
  ZanReleaseChildListAfterFork();
  HANDLE process = pid > 0 ? OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid)) : nullptr;
  if (!process) {
    if (pid > 0) {
      error = GetLastError();
      process_fork_settle(&settle);
      zan_kill(pid, kSigKill);
    }
    ZanReleaseProcessTableEntry(slot, placeholder);
    return not_started(error);
  }
  // The child in the list, its entry prepared as a fork child's.
  ZanListChild(slot, process, pid, true, false, nullptr, true, true);
  // 8 and 10. The child may take its slot over as soon as it holds what it
  // inherited (before that it does not wait for the event). Meanwhile the
  // kernel service registers it, and the child settles: this thread reads the
  // service's answer and the child's settling once the child is ready, by when
  // both have nearly always come. Until the answer is read the watcher leaves
  // an end of this child alone.
  int e = 0;
  HANDLE parent_ready = ready_event("ZanForkParentReady", static_cast<DWORD>(pid));
  if (!parent_ready) {
    DWORD failure = GetLastError();
    log_event(kEventNoEvent, failure);
    e = ZanWinErrToPosixCode(failure);
  } else {
    SetEvent(parent_ready);
  }
  if (g_registration_gate >= 0) {
    char byte = 0;
    zan_read(g_registration_gate, &byte, 1);
    g_registration_gate = -1;
  }
  void* registration = ZanSendChildRegistration(pid, nullptr);
  if (parent_ready && WaitForSingleObject(child_ready, g_setup_delay) != WAIT_OBJECT_0) {
    log_event(kEventTimedOut, 0);
    e = ZAN_EAGAIN;
  }
  ZanFinishChildRegistration(registration);
  process_fork_settle(&settle);
  close_logged(parent_ready);
  close_logged(child_ready);
  restore_mask(saved_mask);
  if (e == 0) return pid;
  // The failure path: the half-made child goes, unless told to stay.
  if (!zan_getenv("ZAN_DO_NOT_KILL_CHILD_ON_FORK_FAILURE")) zan_kill(pid, kSigKill);
  ZanSetErrno(e);
  return -1;
}

void ZanSetForkDelays(unsigned long setup, unsigned long cleanup) {
  if (setup) g_setup_delay = static_cast<DWORD>(setup);
  if (cleanup) g_cleanup_delay = static_cast<DWORD>(cleanup);
}

void ZanSetForkChildTestDelay(unsigned milliseconds) { g_child_test_delay = milliseconds; }

void ZanSetForkRegistrationGate(int fd) { g_registration_gate = fd; }

// The address-space copy is the platform's process copy: there are no
// heap ranges of the parent to reserve.
int ZanCommitAppHeap(void) { return 1; }

}  // extern "C"
