// Process watching. Every registered process has a record in ChildList and
// one watched handle: while its tree pipe is whole, an event that the pipe
// watcher sets once the pipe breaks (or carries data), else the process
// itself. One pipe watcher thread waits on the pipes of every registered
// process, so a registration starts no thread of its own. Up to nine
// watcher threads wait on up to 62 handles each; a watcher copies its
// array under PtabCS and waits outside it, in a wait set of its own that
// keeps the processes watched from one wake to the next; only the watcher
// itself removes from its array, others only append (and set its
// NewChildEvent, so no addition is lost while it is busy). When a process
// ended, its watcher checks the five global critical sections for damage
// on its behalf and releases what it left.
//
// The checks wait for sections that a live process owns, for as long as it
// owns them. They run under the clean-up lock (they act on behalf of one
// process at a time, through OurProcessTableEntry), never under PtabCS, so
// an owner that is stuck holds up clean-ups alone: registrations go on, and
// a deregistration gives its check up after a bounded wait (the watcher
// checks again, without bound, once the process has ended).
//
// A process at its end sends its deregistration without waiting for it,
// and the check runs after: the check knows the process by its pid and the
// start time of its record, and acts on a section owned by that pid only
// while the pid names that process or none, never a later process given the
// same pid. A deregistration that comes after the watcher cleaned up and
// removed the record finds the process among those ended lately.
#include "emulation/kernel/zk_childwatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_service.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/net/remote.h"
#include "platform/base/procstat.h"
#include "platform/process/thread.h"
#include "platform/sync/handles.h"
#include "platform/sync/readyset.h"
#include "platform/sync/waitset.h"

namespace ostrel::zan {

namespace {

constexpr DWORD kEventProcessCleanedUp = 0x400007D2u;
constexpr DWORD kEventProcessEndedNoSlot = 0x400007D3u;
constexpr DWORD kEventWatcherEnds = 0x400007D4u;
constexpr DWORD kEventRegistered = 0x400007D5u;
constexpr DWORD kEventDeregistered = 0x400007D6u;
constexpr DWORD kEventDeadOwner = 0x80000BB8u;
constexpr DWORD kEventWaitFailed = 0x80000BBBu;
constexpr DWORD kEventUnknownPid = 0x80000BBDu;
constexpr DWORD kEventSameOwner = 0x80000BC6u;
constexpr DWORD kEventOtherOwner = 0x80000BC7u;
constexpr DWORD kEventAdjusted = 0x80000BC8u;
constexpr DWORD kEventNoWatcher = 0xC0000FADu;
constexpr DWORD kEventOpenFailed = 0xC0000FAFu;
constexpr DWORD kEventAlreadyRegistered = 0xC0000FB0u;
constexpr DWORD kEventHandleDropped = 0xC0000FB2u;
constexpr DWORD kEventOwnerStillRuns = 0xC0000FD3u;
constexpr DWORD kSectionWaitMs = 20000;
// How long a deregistration waits for the clean-up lock and for each
// section.
constexpr DWORD kDeregisterWaitMs = 2000;
// Pipes taken from the pipe watcher's set at a time.
constexpr int kPipesPerWake = 16;
// A check that acts for whatever process the pid names.
constexpr uint64_t kAnyStart = ~uint64_t{0};

ZanFamilyService g_families[kPoolFamilies];
// The pids whose records watchers removed last, oldest overwritten first
// (under PtabCS): enough for the deregistrations still on their way when
// many processes end at once.
constexpr size_t kEndedKept = 256;
uint32_t g_ended[kEndedKept];
size_t g_ended_next = 0;
// Held while checks or clean-ups act on behalf of a process.
std::timed_mutex g_cleanup_lock;

// Sections of each family, in the order of the checks.
struct FamilySections {
  int family;
  int ids[2];
  int count;
};
constexpr FamilySections kChecks[] = {
    {kSemFamily, {0, 0}, 1}, {kMsqFamily, {1, 0}, 1}, {kFlockFamily, {2, 3}, 2}, {kShmFamily, {4, 0}, 1}};

std::string section_name(int id) { return kSectionNames[id]; }

// Whether pid no longer names the process that was registered (or any).
bool owner_ended(uint32_t pid) {
  uint64_t now = process_start_time(static_cast<int>(pid));
  if (now == 0) return true;
  process_entry key = {pid, nullptr, nullptr, nullptr, 0};
  EnterCriticalSection(&PtabCS);
  ZanRewindLinkedList(ChildList);
  auto* e = static_cast<process_entry*>(ZanFindAndRetrieveLinkedListElement(ChildList, &key, Pid_ElemCompare));
  bool ended = e && e->start_time != 0 && e->start_time != now;
  LeaveCriticalSection(&PtabCS);
  return ended;
}

void check_family(const FamilySections& f, uint32_t pid, DWORD limit_ms, uint64_t start);
void release_all_families(uint32_t pid, uint64_t start);

// Whether pid still names the process that started at start, or none.
bool same_or_gone(uint32_t pid, uint64_t start) {
  if (start == kAnyStart) return true;
  uint64_t now = process_start_time(static_cast<int>(pid));
  return now == 0 || now == start;
}

// Step 2: waits until the section can be entered, treating an owner that
// has ended as dead; a live owner is waited for, never rolled back. With a
// limit (not INFINITE) the wait gives up after about that long: false.
bool enter_for_check(int id, const FamilySections& f, DWORD limit_ms) {
  _GLOBAL_LOCAL_CRITICAL_SECTION* local = &ZanKernelSections[id];
  uint32_t seen = WhoOwnsCriticalSection(local->GlobalPortion);
  DWORD left = limit_ms;
  for (;;) {
    DWORD slice = limit_ms == INFINITE || left > kSectionWaitMs ? kSectionWaitMs : left;
    if (EnterGlobalCriticalSectionEx(local, slice)) return true;
    if (limit_ms != INFINITE) left -= slice;
    uint32_t now = WhoOwnsCriticalSection(local->GlobalPortion);
    if (now == seen && now != 0) {
      ZAN_LOG_EVENT(kEventSameOwner, kLogInt, static_cast<int>(now));
      if (!owner_ended(now)) {
        ZAN_LOG_EVENT(kEventOwnerStillRuns, kLogInt, static_cast<int>(now));
        if (limit_ms != INFINITE && left == 0) return false;
      } else {
        int saved = OurProcessTableEntry;
        OurProcessTableEntry = ZanQueryProcessTableEntry(static_cast<int>(now));
        release_all_families(now, kAnyStart);
        check_family(f, now, limit_ms, kAnyStart);
        OurProcessTableEntry = saved;
      }
    } else if (now == seen) {
      AdjustGlobalCriticalSection(local);
      ZAN_LOG_EVENT(kEventAdjusted, kLogString, section_name(id).c_str());
    } else {
      ZAN_LOG_EVENT(kEventOtherOwner, kLogString, section_name(id).c_str(), kLogInt, static_cast<int>(now));
    }
    if (limit_ms != INFINITE && left == 0) return false;
    seen = now;
  }
}

// Step 1: the family's sections that pid holds are rolled back and given
// up. No wait.
void release_family(const FamilySections& f, uint32_t pid, uint64_t start) {
  try {
    bool rolled_back = false;
    for (int k = 0; k < f.count; ++k) {
      _GLOBAL_LOCAL_CRITICAL_SECTION* local = &ZanKernelSections[f.ids[k]];
      if (!local->GlobalPortion || WhoOwnsCriticalSection(local->GlobalPortion) != pid) continue;
      // Looked at after the owner was read: a later process given the pid
      // cannot own a section that the earlier one still holds.
      if (!same_or_gone(pid, start)) continue;
      ZAN_LOG_EVENT(kEventDeadOwner, kLogString, section_name(f.ids[k]).c_str(), kLogInt, static_cast<int>(pid));
      if (!rolled_back && g_families[f.family].rollback) g_families[f.family].rollback(pid);
      rolled_back = true;
      while (WhoOwnsCriticalSection(local->GlobalPortion) == pid) LeaveGlobalCriticalSection(local);
    }
  } catch (const ZanWaitFailed& failure) {
    ZAN_LOG_EVENT(kEventWaitFailed, kLogString, "CheckResourceConsistency", kLogInt, static_cast<int>(pid), kLogInt,
                  static_cast<int>(failure.error));
  }
}

// Step 1 for every family before any family's wait: a live process that
// holds an earlier family's section (an exit takes them all, the IPC tables
// first) may be waiting for a later one that the dead process held, and
// the checks would wait for it while it waits for them.
void release_all_families(uint32_t pid, uint64_t start) {
  for (const FamilySections& f : kChecks) release_family(f, pid, start);
}

void check_family(const FamilySections& f, uint32_t pid, DWORD limit_ms, uint64_t start) {
  try {
    release_family(f, pid, start);
    int entered = 0;
    for (int k = 0; k < f.count; ++k) {
      if (!ZanKernelSections[f.ids[k]].GlobalPortion || !enter_for_check(f.ids[k], f, limit_ms)) break;
      ++entered;
    }
    for (int k = 0; k < entered; ++k) CleanupGlobalCriticalSection(&ZanKernelSections[f.ids[k]]);
    for (int k = entered - 1; k >= 0; --k) LeaveGlobalCriticalSection(&ZanKernelSections[f.ids[k]]);
  } catch (const ZanWaitFailed& failure) {
    ZAN_LOG_EVENT(kEventWaitFailed, kLogString, "CheckResourceConsistency", kLogInt, static_cast<int>(pid), kLogInt,
                  static_cast<int>(failure.error));
  }
}

// Removes slot i of a watcher; true when the watcher stopped (it was empty
// and not watcher 0). Caller holds PtabCS.
bool remove_slot(int index, DWORD i) {
  _ChildWatcherInfo* w = &ChildWatcherList[index];
  --w->ChildProcesses;
  --ChildProcesses;
  if (w->ChildProcesses == 0 && index != 0) {
    w->ThreadRunning = 0;
    CloseHandle(w->ProcessList[1]);
    CloseHandle(w->NewChildEvent);
    free(w->ProcessList);
    w->ProcessList = nullptr;
    w->NewChildEvent = nullptr;
    CloseHandle(w->ChildWatcherHandle);
    w->ChildWatcherHandle = nullptr;
    --NumberOfChildWatchersRunning;
    return true;
  }
  memmove(&w->ProcessList[i], &w->ProcessList[i + 1], (w->ChildProcesses + 2 - i) * sizeof(HANDLE));
  w->ProcessList[w->ChildProcesses + 2] = nullptr;
  return false;
}

// After failed waits: each watched handle is tested alone and only a bad
// one is dropped. True when the watcher stopped.
bool drop_bad_handles(int index) {
  _ChildWatcherInfo* w = &ChildWatcherList[index];
  EnterCriticalSection(&PtabCS);
  bool stopped = false;
  for (DWORD i = 2; i < w->ChildProcesses + 2 && !stopped;) {
    if (WaitForSingleObject(w->ProcessList[i], 0) != WAIT_FAILED) {
      ++i;
      continue;
    }
    ZAN_LOG_EVENT(kEventHandleDropped, kLogInt, static_cast<int>(i));
    stopped = remove_slot(index, i);
  }
  LeaveCriticalSection(&PtabCS);
  return stopped;
}

}  // namespace

CRITICAL_SECTION PtabCS;
_LINKED_LIST* ChildList = nullptr;
_ChildWatcherInfo ChildWatcherList[kChildWatchers];
unsigned NumberOfChildWatchersRunning = 0;
unsigned ChildProcesses = 0;
volatile LONG ProcessAlive = 0;
_GLOBAL_LOCAL_CRITICAL_SECTION ZanKernelSections[kGlobalSections];

void ZanSetFamilyService(int family, ZanFamilyService service) {
  if (family >= 0 && family < kPoolFamilies) g_families[family] = service;
}

int Pid_ElemCompare(void* key, void* element) {
  uint32_t a = static_cast<process_entry*>(key)->pid, b = static_cast<process_entry*>(element)->pid;
  return a < b ? -1 : a > b ? 1 : 0;
}

int Handle_ElemCompare(void* key, void* element) {
  HANDLE h = static_cast<process_entry*>(key)->hProcess;
  auto* e = static_cast<process_entry*>(element);
  return h == e->hProcess || h == e->hProcessTreeReadEvent ? 0 : 1;
}

namespace {

// The pipe watcher's set of tree pipes, each under a key that holds its
// descriptor and the value of the event that stands for it (handle values
// fit in 32 bits); -1 until the first pipe comes, or when none could be made.
int g_pipe_set = -1;
std::once_flag g_pipe_watcher_started;

uint64_t pipe_key(int fd, HANDLE event) {
  return static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32 | handle_value(event);
}

// A pipe that is ready leaves the set before its event is set: once set,
// the process's watcher may close the event and the pipe at any time.
DWORD PipeWatcher(void*) {
  READY_EVENT ready[kPipesPerWake];
  for (;;) {
    int n = ready_set_wait(g_pipe_set, ready, kPipesPerWake, -1);
    if (n < 0 && errno != EINTR) Sleep(100);
    for (int i = 0; i < n; ++i) {
      int fd = static_cast<int>(ready[i].key >> 32);
      ready_set_change(g_pipe_set, fd, READY_IN, 0, 0);
      SetEvent(handle_from_value(static_cast<uint32_t>(ready[i].key)));
    }
  }
}

void start_pipe_watcher() {
  int set = ready_set_create();
  if (set < 0) return;
  g_pipe_set = set;
  HANDLE thread = CreateThread(nullptr, 0, PipeWatcher, nullptr, 0, nullptr);
  if (thread) {
    CloseHandle(thread);
  } else {
    g_pipe_set = -1;
    ready_set_close(set);
  }
}

}  // namespace

HANDLE WatchTreePipe(HANDLE pipe) {
  if (!pipe) return nullptr;
  std::call_once(g_pipe_watcher_started, start_pipe_watcher);
  int fd = handle_fd_of(pipe);
  if (g_pipe_set < 0 || fd < 0) return nullptr;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!event) return nullptr;
  if (ready_set_change(g_pipe_set, fd, 0, READY_IN, pipe_key(fd, event)) != 0) {
    CloseHandle(event);
    return nullptr;
  }
  return event;
}

int InitializeChildWatch() {
  InitializeCriticalSection(&PtabCS);
  ChildList = ZanCreateLinkedList();
  if (!ChildList) return 0;
  ChildProcesses = 0;
  NumberOfChildWatchersRunning = 0;
  memset(ChildWatcherList, 0, sizeof ChildWatcherList);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  for (int id = 0; id < kGlobalSections; ++id)
    if (!AttachToGlobalCriticalSection(&ZanKernelSections[id], ZanGlobalPortionOf(s, id), kSectionNames[id]))
      return 0;
  // Watchers loop while this is set.
  InterlockedExchange(&ProcessAlive, 1);
  EnterCriticalSection(&PtabCS);
  int ok = ZanCreatChildWatcher(0);
  LeaveCriticalSection(&PtabCS);
  return ok;
}

int ZanCreatChildWatcher(int index) {
  _ChildWatcherInfo* w = &ChildWatcherList[index];
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!event) return 0;
  auto* list = static_cast<HANDLE*>(calloc(kWatchSlots, sizeof(HANDLE)));
  HANDLE self = GetCurrentProcess();
  if (!list || !ZanUninheritHandle(&self)) {
    free(list);
    CloseHandle(event);
    return 0;
  }
  list[0] = event;
  list[1] = self;
  w->ProcessList = list;
  w->NewChildEvent = event;
  w->ChildProcesses = 0;
  w->ThreadRunning = 1;
  w->ChildWatcherHandle =
      CreateThread(nullptr, 0, ChildWatcher, reinterpret_cast<void*>(static_cast<intptr_t>(index)), 0, nullptr);
  if (!w->ChildWatcherHandle) {
    w->ThreadRunning = 0;
    w->ProcessList = nullptr;
    w->NewChildEvent = nullptr;
    CloseHandle(self);
    CloseHandle(event);
    free(list);
    return 0;
  }
  ++NumberOfChildWatchersRunning;
  return 1;
}

int ZanAddChildWatcherEntry(HANDLE handle) {
  for (int i = 0; i < kChildWatchers; ++i) {
    _ChildWatcherInfo* w = &ChildWatcherList[i];
    if (w->ThreadRunning == 1 && w->ChildProcesses < kWatchedPerWatcher) {
      w->ProcessList[w->ChildProcesses + 2] = handle;
      ++w->ChildProcesses;
      ++ChildProcesses;
      SetEvent(w->NewChildEvent);
      return 1;
    }
  }
  for (int i = 0; i < kChildWatchers; ++i) {
    _ChildWatcherInfo* w = &ChildWatcherList[i];
    if (w->ThreadRunning != 0) continue;
    if (!ZanCreatChildWatcher(i)) return 0;
    w->ProcessList[2] = handle;
    w->ChildProcesses = 1;
    ++ChildProcesses;
    SetEvent(w->NewChildEvent);
    return 1;
  }
  return 0;
}

void AddProcess(uint32_t pid, HANDLE pipe) {
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  AddProcess(pid, pipe, process, process_start_time(static_cast<int>(pid)));
}

void AddProcess(uint32_t pid, HANDLE pipe, HANDLE process, uint64_t start) {
  if (!process && start == 0) {
    // The process is gone already, killed and waited for before its
    // registration was read: it is watched by an event already set, so
    // that a watcher cleans up after it as after any process that ended
    // (not this thread, whose connection may carry more calls).
    process = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  }
  if (!process) ZAN_LOG_EVENT(kEventOpenFailed, kLogInt, static_cast<int>(pid));
  auto* e = static_cast<process_entry*>(malloc(sizeof(process_entry)));
  if (!e) {
    if (process) CloseHandle(process);
    if (pipe) CloseHandle(pipe);
    ZAN_LOG_EVENT(kEventNoWatcher, kLogInt, static_cast<int>(pid));
    return;
  }
  // Watched from here on: the pipe is closed only once its event is set.
  HANDLE pipe_event = WatchTreePipe(pipe);
  if (pipe && !pipe_event) {
    CloseHandle(pipe);
    pipe = nullptr;
  }
  *e = {pid, process, pipe, pipe_event, start};
  EnterCriticalSection(&PtabCS);
  ZanRewindLinkedList(ChildList);
  if (ZanFindLinkedListElement(ChildList, e, Pid_ElemCompare))
    ZAN_LOG_EVENT(kEventAlreadyRegistered, kLogInt, static_cast<int>(pid));
  ZanAddLinkedListElementAtHead(ChildList, e);
  HANDLE watched = pipe_event ? pipe_event : process;
  if (!watched || !ZanAddChildWatcherEntry(watched)) ZAN_LOG_EVENT(kEventNoWatcher, kLogInt, static_cast<int>(pid));
  LeaveCriticalSection(&PtabCS);
  ZAN_LOG_EVENT(kEventRegistered, kLogInt, static_cast<int>(pid));
}

bool EndedAndCleanedUp(uint32_t pid) {
  EnterCriticalSection(&PtabCS);
  bool found = pid != 0 && std::find(std::begin(g_ended), std::end(g_ended), pid) != std::end(g_ended);
  LeaveCriticalSection(&PtabCS);
  return found;
}

void NoteDeregistered(uint32_t pid) { ZAN_LOG_EVENT(kEventDeregistered, kLogInt, static_cast<int>(pid)); }

uint64_t RegisteredStartTime(uint32_t pid, bool* known) {
  process_entry key = {pid, nullptr, nullptr, nullptr, 0};
  EnterCriticalSection(&PtabCS);
  ZanRewindLinkedList(ChildList);
  auto* e = static_cast<process_entry*>(ZanFindAndRetrieveLinkedListElement(ChildList, &key, Pid_ElemCompare));
  uint64_t start = e ? e->start_time : 0;
  if (known) *known = e != nullptr;
  LeaveCriticalSection(&PtabCS);
  return start ? start : process_start_time(static_cast<int>(pid));
}

// The process is ending by itself: its check waits a bounded time for the
// clean-up lock and for each section, and what it could not check then is
// checked by its watcher once it has ended.
void RemoveProcess(uint32_t pid, uint64_t start_time, int known) {
  std::unique_lock<std::timed_mutex> cleanup(g_cleanup_lock, std::chrono::milliseconds(kDeregisterWaitMs));
  if (cleanup.owns_lock()) {
    OurProcessTableEntry = -1;
    release_all_families(pid, start_time);
    for (const FamilySections& f : kChecks) check_family(f, pid, kDeregisterWaitMs, start_time);
    OurProcessTableEntry = KernelProcessTableEntry;
    cleanup.unlock();
  } else {
    ZAN_LOG_EVENT(kEventWaitFailed, kLogString, "RemoveProcess", kLogInt, static_cast<int>(pid), kLogInt,
                  static_cast<int>(WAIT_TIMEOUT));
  }
  if (known < 0) {
    EnterCriticalSection(&PtabCS);
    process_entry key = {pid, nullptr, nullptr, nullptr, 0};
    ZanRewindLinkedList(ChildList);
    known = ZanFindLinkedListElement(ChildList, &key, Pid_ElemCompare) ? 1 : 0;
    LeaveCriticalSection(&PtabCS);
  }
  if (!known) ZAN_LOG_EVENT(kEventUnknownPid, kLogInt, static_cast<int>(pid));
  ZAN_LOG_EVENT(kEventDeregistered, kLogInt, static_cast<int>(pid));
}

void CheckResourceConsistency(uint32_t pid) {
  release_all_families(pid, kAnyStart);
  for (const FamilySections& f : kChecks) check_family(f, pid, INFINITE, kAnyStart);
}

void CleanUp(uint32_t pid) {
  for (const FamilySections& f : kChecks)
    if (g_families[f.family].cleanup) g_families[f.family].cleanup(pid);
  ZanReleaseProcessTableEntry(OurProcessTableEntry, static_cast<int>(pid));
}

DWORD ChildWatcher(void* argument) {
  int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  _ChildWatcherInfo* w = &ChildWatcherList[index];
  HANDLE local[kWatchSlots];
  // Keeps the watch of the processes between waits: a wake costs what
  // changed in the list, not the whole list (null: each wait watches them
  // afresh).
  WAIT_SET* set = CreateWaitSet();
  int failures = 0;
  bool stopped = false;
  while (ProcessAlive != 0 && !stopped) {
    EnterCriticalSection(&PtabCS);
    if (w->ThreadRunning != 1) {
      LeaveCriticalSection(&PtabCS);
      break;
    }
    DWORD count = w->ChildProcesses + 2;
    memcpy(local, w->ProcessList, count * sizeof(HANDLE));
    LeaveCriticalSection(&PtabCS);
    DWORD r = WaitForMultipleObjectsInSet(set, count, local, INFINITE);
    if (r == WAIT_FAILED) {
      ZAN_LOG_EVENT(kEventWaitFailed, kLogString, "ChildWatcher", kLogInt, static_cast<int>(GetCurrentProcessId()),
                    kLogInt, static_cast<int>(GetLastError()));
      if (++failures >= 2) {
        stopped = drop_bad_handles(index);
        failures = 0;
      }
      continue;
    }
    failures = 0;
    DWORD i = r - WAIT_OBJECT_0;
    if (i == 0 || i >= count) continue;
    if (i == 1) break;  // the service's own process ended
    HANDLE h = local[i];
    EnterCriticalSection(&PtabCS);
    process_entry key = {0, h, nullptr, nullptr, 0};
    ZanRewindLinkedList(ChildList);
    auto* e = static_cast<process_entry*>(ZanFindAndRetrieveLinkedListElement(ChildList, &key, Handle_ElemCompare));
    if (e && e->hProcessTreeReadEvent == h && e->hProcess) {
      // The pipe broke (its watcher let go of it): from now on the process
      // itself is watched.
      CloseHandle(h);
      CloseHandle(e->hProcessTreeReadPipe);
      e->hProcessTreeReadEvent = nullptr;
      e->hProcessTreeReadPipe = nullptr;
      w->ProcessList[i] = e->hProcess;
      LeaveCriticalSection(&PtabCS);
      continue;
    }
    if (e && e->hProcess == h) {
      // The checks and the clean-up wait outside PtabCS (a live owner of a
      // section may keep them waiting); the record and the slot stay until
      // they are done, and only this watcher removes either.
      uint32_t pid = e->pid;
      uint64_t start = e->start_time;
      LeaveCriticalSection(&PtabCS);
      {
        std::lock_guard<std::timed_mutex> cleanup(g_cleanup_lock);
        OurProcessTableEntry = ZanQueryProcessTableEntry(static_cast<int>(pid));
        if (OurProcessTableEntry == -1)
          ZAN_LOG_EVENT(kEventProcessEndedNoSlot, kLogInt, static_cast<int>(pid));
        else
          ZAN_LOG_EVENT(kEventProcessCleanedUp, kLogInt, OurProcessTableEntry, kLogInt, static_cast<int>(pid));
        CheckResourceConsistency(pid);
        if (OurProcessTableEntry != -1) CleanUp(pid);
        OurProcessTableEntry = KernelProcessTableEntry;
        // The socket of its remote entries, when it died with it there
        // (the processes the service watches do not sweep them).
        remote_entries_remove_left(static_cast<int>(pid), start);
      }
      EnterCriticalSection(&PtabCS);
      // The record (found again: others moved the cursor) goes.
      process_entry again = {0, h, nullptr, nullptr, 0};
      ZanRewindLinkedList(ChildList);
      if (ZanFindLinkedListElement(ChildList, &again, Handle_ElemCompare)) {
        ZanDeleteLinkedListElementAtCursor(ChildList, 1);
        g_ended[g_ended_next] = pid;
        g_ended_next = (g_ended_next + 1) % kEndedKept;
      }
    } else if (e) {
      // A pipe whose process could not be opened: nothing is left to watch.
      CloseHandle(e->hProcessTreeReadPipe);
      e->hProcessTreeReadPipe = nullptr;
      e->hProcessTreeReadEvent = nullptr;
    }
    CloseHandle(h);
    stopped = remove_slot(index, i);
    LeaveCriticalSection(&PtabCS);
  }
  CloseWaitSet(set);
  ZAN_LOG_EVENT(kEventWatcherEnds, kLogInt, index);
  return 0;
}

}  // namespace ostrel::zan
