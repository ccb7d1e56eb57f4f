// Process watching. Every registered process has a record in ChildList,
// under a key of its own that no later record is given, and counts on one
// of up to nine watcher threads of up to 62 processes each. While its tree
// pipe is whole, the pipe is watched: one pipe watcher thread waits on the
// pipes of every registered process, so a registration starts no thread of
// its own, and when a pipe breaks (or carries data) that thread closes it
// and hands the process itself to the watcher. A watcher waits in a set of
// process ends (platform/process/endset.h): a registration adds its process
// to the set without waking the watcher, and a process's end wakes the
// watcher itself with the record's key, once. A process that was gone
// before its registration was read has nothing to wait for: its key is
// queued for watcher 0, which is woken for it. When a process ended, its
// watcher checks the five global critical sections for damage on its
// behalf, releases what it left, and removes the record.
//
// The sets are the service's own: a copy of the service (fork) shares the
// epoll sets behind them with the service, and keys that the service gives
// out after the copy was made, so it adds nothing to them.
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
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_service.h"
#include "platform/sync/sync_broker.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/net/remote.h"
#include "platform/base/procstat.h"
#include "platform/process/thread.h"
#include "platform/sync/handles.h"
#include "platform/sync/readyset.h"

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
constexpr DWORD kEventOwnerStillRuns = 0xC0000FD3u;
constexpr DWORD kSectionWaitMs = 20000;
// How long a deregistration waits for the clean-up lock and for each
// section.
constexpr DWORD kDeregisterWaitMs = 2000;
// Pipes taken from the pipe watcher's set at a time.
constexpr int kPipesPerWake = 16;
// Ends taken from a watcher's set at a time.
constexpr int kEndsPerWake = 16;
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
// Group changes for processes not registered yet (under PtabCS), each for
// the process that ran then under its pid (its start time): a fork child
// runs before its parent's registration of it has been read, and tells its
// own group on a connection of its own. Its registration takes the change.
// Those of processes that ended unregistered go as more are kept.
struct EarlyGroup {
  uint32_t pid;
  uint64_t start;
  int32_t group;
};
std::vector<EarlyGroup> g_early_groups;
// The count at which the kept changes are swept next: twice those that
// stayed at the last sweep, so that each change costs a bounded share.
size_t g_early_groups_sweep_at = 32;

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
  process_entry key = {pid, nullptr, nullptr, 0, 0, -1, 0};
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

// The process that the watchers and the sets belong to.
DWORD g_watch_owner = 0;
// The next record's key (under PtabCS).
uint64_t g_next_key = 1;
// Keys of records with no process to wait for, queued for watcher 0 (under
// PtabCS).
std::vector<uint64_t> g_gone;

// Takes a process off watcher index's count (caller holds PtabCS); an
// empty watcher other than watcher 0 is woken to stop.
void uncount(int index) {
  if (index < 0) return;
  _ChildWatcherInfo* w = &ChildWatcherList[index];
  --w->ChildProcesses;
  --ChildProcesses;
  if (w->ChildProcesses == 0 && index != 0) process_end_set_wake(w->Ends);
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

namespace {

int key_compare(void* key, void* element) {
  return static_cast<process_entry*>(key)->key == static_cast<process_entry*>(element)->key ? 0 : 1;
}

// The record of key (caller holds PtabCS), or null.
process_entry* find_by_key(uint64_t key) {
  process_entry wanted = {0, nullptr, nullptr, 0, key, -1, 0};
  ZanRewindLinkedList(ChildList);
  return static_cast<process_entry*>(ZanFindAndRetrieveLinkedListElement(ChildList, &wanted, key_compare));
}

// Watches the process of a record whose pipe is done with or that had none
// (caller holds PtabCS): in its watcher's set, queued for watcher 0 when it
// was gone already, else (it could not be opened) nothing is left to watch.
void watch_process_locked(process_entry* e) {
  if (e->watcher < 0) return;
  if (e->hProcess) {
    if (process_end_set_add(ChildWatcherList[e->watcher].Ends, e->hProcess, e->key)) return;
    ZAN_LOG_EVENT(kEventNoWatcher, kLogInt, static_cast<int>(e->pid));
  } else if (e->start_time == 0) {
    g_gone.push_back(e->key);
    process_end_set_wake(ChildWatcherList[0].Ends);
    return;
  }
  uncount(e->watcher);
  e->watcher = -1;
}

// The pipe watcher's set of tree pipes, each under a key that holds its
// descriptor and the low half of its record's key; -1 until the first pipe
// comes, or when none could be made.
int g_pipe_set = -1;
std::once_flag g_pipe_watcher_started;

uint64_t pipe_key(int fd, uint64_t record_key) {
  return static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32 | static_cast<uint32_t>(record_key);
}

// A record whose pipe is watched under a pipe key. The descriptor alone
// names one record: the record holds it open while it is watched.
int pipe_compare(void* key, void* element) {
  auto* e = static_cast<process_entry*>(element);
  if (!e->hProcessTreeReadPipe) return 1;
  return pipe_key(handle_fd_of(e->hProcessTreeReadPipe), e->key) == *static_cast<uint64_t*>(key) ? 0 : 1;
}

// A pipe that is ready leaves the set (also one whose record is gone) and
// is closed, and its process is watched instead, all under PtabCS: the
// record's watcher sees the process only from then on.
DWORD PipeWatcher(void*) {
  READY_EVENT ready[kPipesPerWake];
  for (;;) {
    int n = ready_set_wait(g_pipe_set, ready, kPipesPerWake, -1);
    if (n < 0 && errno != EINTR) Sleep(100);
    for (int i = 0; i < n; ++i) {
      EnterCriticalSection(&PtabCS);
      ready_set_change(g_pipe_set, static_cast<int>(ready[i].key >> 32), READY_IN, 0, 0);
      ZanRewindLinkedList(ChildList);
      auto* e =
          static_cast<process_entry*>(ZanFindAndRetrieveLinkedListElement(ChildList, &ready[i].key, pipe_compare));
      if (e) {
        CloseHandle(e->hProcessTreeReadPipe);
        e->hProcessTreeReadPipe = nullptr;
        watch_process_locked(e);
      }
      LeaveCriticalSection(&PtabCS);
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

// Puts the record's tree pipe in the pipe watcher's set (caller holds
// PtabCS, the record is listed): false when it cannot be watched.
bool watch_tree_pipe_locked(process_entry* e) {
  std::call_once(g_pipe_watcher_started, start_pipe_watcher);
  int fd = handle_fd_of(e->hProcessTreeReadPipe);
  return g_pipe_set >= 0 && fd >= 0 && ready_set_change(g_pipe_set, fd, 0, READY_IN, pipe_key(fd, e->key)) == 0;
}

}  // namespace

int InitializeChildWatch() {
  InitializeCriticalSection(&PtabCS);
  ChildList = ZanCreateLinkedList();
  if (!ChildList) return 0;
  ChildProcesses = 0;
  NumberOfChildWatchersRunning = 0;
  memset(ChildWatcherList, 0, sizeof ChildWatcherList);
  g_gone.clear();
  g_watch_owner = GetCurrentProcessId();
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
  ProcessEndSet* ends = process_end_set_create();
  if (!ends) return 0;
  w->Ends = ends;
  w->ChildProcesses = 0;
  w->ThreadRunning = 1;
  w->ChildWatcherHandle =
      CreateThread(nullptr, 0, ChildWatcher, reinterpret_cast<void*>(static_cast<intptr_t>(index)), 0, nullptr);
  if (!w->ChildWatcherHandle) {
    w->ThreadRunning = 0;
    w->Ends = nullptr;
    process_end_set_close(ends);
    return 0;
  }
  ++NumberOfChildWatchersRunning;
  return 1;
}

int ZanAddChildWatcherEntry() {
  if (GetCurrentProcessId() != g_watch_owner) return -1;
  for (int i = 0; i < kChildWatchers; ++i) {
    _ChildWatcherInfo* w = &ChildWatcherList[i];
    if (w->ThreadRunning == 1 && w->ChildProcesses < kWatchedPerWatcher) {
      ++w->ChildProcesses;
      ++ChildProcesses;
      return i;
    }
  }
  for (int i = 0; i < kChildWatchers; ++i) {
    _ChildWatcherInfo* w = &ChildWatcherList[i];
    if (w->ThreadRunning != 0) continue;
    if (!ZanCreatChildWatcher(i)) return -1;
    w->ChildProcesses = 1;
    ++ChildProcesses;
    return i;
  }
  return -1;
}

void AddProcess(uint32_t pid, HANDLE pipe) {
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  AddProcess(pid, pipe, process, process_start_time(static_cast<int>(pid)));
}

void AddProcess(uint32_t pid, HANDLE pipe, HANDLE process, uint64_t start) {
  AddProcess(pid, pipe, process, start, 0);
}

void AddProcess(uint32_t pid, HANDLE pipe, HANDLE process, uint64_t start, int32_t group) {
  // A process gone already (killed and waited for before its registration
  // was read) is cleaned up after by a watcher as any process that ended,
  // not by this thread, whose connection may carry more calls.
  if (!process && start != 0) ZAN_LOG_EVENT(kEventOpenFailed, kLogInt, static_cast<int>(pid));
  auto* e = static_cast<process_entry*>(malloc(sizeof(process_entry)));
  if (!e) {
    if (process) CloseHandle(process);
    if (pipe) CloseHandle(pipe);
    ZAN_LOG_EVENT(kEventNoWatcher, kLogInt, static_cast<int>(pid));
    return;
  }
  EnterCriticalSection(&PtabCS);
  for (auto it = g_early_groups.begin(); it != g_early_groups.end(); ++it)
    if (it->pid == pid) {
      if (start != 0 && it->start == start) group = it->group;
      g_early_groups.erase(it);
      break;
    }
  *e = {pid, process, pipe, start, g_next_key++, -1, group != 0 ? group : static_cast<int32_t>(pid)};
  ZanRewindLinkedList(ChildList);
  if (ZanFindLinkedListElement(ChildList, e, Pid_ElemCompare))
    ZAN_LOG_EVENT(kEventAlreadyRegistered, kLogInt, static_cast<int>(pid));
  ZanAddLinkedListElementAtHead(ChildList, e);
  // Listed before it joins a set: whoever sees it ready finds its record.
  e->watcher = process || start == 0 || pipe ? ZanAddChildWatcherEntry() : -1;
  if (e->watcher < 0) {
    ZAN_LOG_EVENT(kEventNoWatcher, kLogInt, static_cast<int>(pid));
  } else {
    if (pipe && !watch_tree_pipe_locked(e)) {
      CloseHandle(pipe);
      e->hProcessTreeReadPipe = nullptr;
    }
    if (!e->hProcessTreeReadPipe) watch_process_locked(e);
  }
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
  process_entry key = {pid, nullptr, nullptr, 0, 0, -1, 0};
  EnterCriticalSection(&PtabCS);
  ZanRewindLinkedList(ChildList);
  auto* e = static_cast<process_entry*>(ZanFindAndRetrieveLinkedListElement(ChildList, &key, Pid_ElemCompare));
  uint64_t start = e ? e->start_time : 0;
  if (known) *known = e != nullptr;
  LeaveCriticalSection(&PtabCS);
  return start ? start : process_start_time(static_cast<int>(pid));
}

uint64_t RecordedStartTime(uint32_t pid) {
  process_entry key = {pid, nullptr, nullptr, 0, 0, -1, 0};
  EnterCriticalSection(&PtabCS);
  ZanRewindLinkedList(ChildList);
  auto* e = static_cast<process_entry*>(ZanFindAndRetrieveLinkedListElement(ChildList, &key, Pid_ElemCompare));
  uint64_t start = e ? e->start_time : 0;
  LeaveCriticalSection(&PtabCS);
  return start;
}

int32_t RecordedGroup(uint32_t pid) {
  process_entry key = {pid, nullptr, nullptr, 0, 0, -1, 0};
  EnterCriticalSection(&PtabCS);
  ZanRewindLinkedList(ChildList);
  auto* e = static_cast<process_entry*>(ZanFindAndRetrieveLinkedListElement(ChildList, &key, Pid_ElemCompare));
  int32_t group = e ? e->group : 0;
  LeaveCriticalSection(&PtabCS);
  return group;
}

bool SetRecordedGroup(uint32_t pid, int32_t group) {
  // Read before the record is looked for: a registration read meanwhile
  // finds the change kept.
  uint64_t start = process_start_time(static_cast<int>(pid));
  if (start == 0) return false;
  process_entry key = {pid, nullptr, nullptr, 0, 0, -1, 0};
  EnterCriticalSection(&PtabCS);
  ZanRewindLinkedList(ChildList);
  auto* e = static_cast<process_entry*>(ZanFindAndRetrieveLinkedListElement(ChildList, &key, Pid_ElemCompare));
  if (e && e->start_time == start) {
    e->group = group;
  } else {
    auto kept = std::find_if(g_early_groups.begin(), g_early_groups.end(),
                             [&](const EarlyGroup& g) { return g.pid == pid; });
    if (kept != g_early_groups.end()) {
      *kept = {pid, start, group};
    } else {
      if (g_early_groups.size() >= g_early_groups_sweep_at) {
        std::erase_if(g_early_groups, [](const EarlyGroup& g) {
          return process_start_time(static_cast<int>(g.pid)) != g.start;
        });
        g_early_groups_sweep_at = std::max<size_t>(32, 2 * g_early_groups.size());
      }
      g_early_groups.push_back({pid, start, group});
    }
  }
  LeaveCriticalSection(&PtabCS);
  return true;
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
    process_entry key = {pid, nullptr, nullptr, 0, 0, -1, 0};
    ZanRewindLinkedList(ChildList);
    known = ZanFindLinkedListElement(ChildList, &key, Pid_ElemCompare) ? 1 : 0;
    LeaveCriticalSection(&PtabCS);
  }
  if (!known) ZAN_LOG_EVENT(kEventUnknownPid, kLogInt, static_cast<int>(pid));
  ZAN_LOG_EVENT(kEventDeregistered, kLogInt, static_cast<int>(pid));
  // The memory it deposited goes once no live process holds its section.
  sync_broker_sweep_deposits();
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

namespace {

// The process of key ended (or was gone already): the checks and the
// clean-up on its behalf, then its record and its watch go. The checks wait
// outside PtabCS (a live owner of a section may keep them waiting); the
// record stays until they are done, and only the watcher that was told of
// the end removes it.
void process_ended(ProcessEndSet* ends, uint64_t key) {
  EnterCriticalSection(&PtabCS);
  process_entry* e = find_by_key(key);
  if (!e) {
    process_end_set_remove(ends, key);
    LeaveCriticalSection(&PtabCS);
    return;
  }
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
    bool held_slot = OurProcessTableEntry != -1;
    if (held_slot) CleanUp(pid);
    OurProcessTableEntry = KernelProcessTableEntry;
    // The socket of its remote entries, when it died with it there
    // (the processes the service watches do not sweep them). A process
    // that left its slot itself says there whether it removed its own; one
    // that died holding its slot, or that never took one (a fork child
    // killed before it did), may have left its socket.
    if (held_slot || !ZanTakeSocketRemovedMark(static_cast<int>(pid)))
      remote_entries_remove_left(static_cast<int>(pid), start);
  }
  sync_broker_sweep_deposits();
  EnterCriticalSection(&PtabCS);
  // Found again: others moved the cursor.
  e = find_by_key(key);
  if (e) {
    HANDLE process = e->hProcess;
    int watcher = e->watcher;
    ZanDeleteLinkedListElementAtCursor(ChildList, 1);
    g_ended[g_ended_next] = pid;
    g_ended_next = (g_ended_next + 1) % kEndedKept;
    if (watcher >= 0) process_end_set_remove(ChildWatcherList[watcher].Ends, key);
    if (process) CloseHandle(process);
    uncount(watcher);
  }
  LeaveCriticalSection(&PtabCS);
}

}  // namespace

DWORD ChildWatcher(void* argument) {
  int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  _ChildWatcherInfo* w = &ChildWatcherList[index];
  EnterCriticalSection(&PtabCS);
  ProcessEndSet* ends = w->Ends;
  LeaveCriticalSection(&PtabCS);
  uint64_t keys[kEndsPerWake];
  std::vector<uint64_t> gone;
  bool stopped = false;
  while (ProcessAlive != 0 && !stopped) {
    int n = process_end_set_wait(ends, keys, kEndsPerWake, INFINITE);
    if (n < 0) {
      ZAN_LOG_EVENT(kEventWaitFailed, kLogString, "ChildWatcher", kLogInt, static_cast<int>(GetCurrentProcessId()),
                    kLogInt, static_cast<int>(GetLastError()));
      Sleep(100);
      continue;
    }
    for (int i = 0; i < n; ++i) process_ended(ends, keys[i]);
    EnterCriticalSection(&PtabCS);
    if (index == 0) gone.swap(g_gone);
    LeaveCriticalSection(&PtabCS);
    for (uint64_t key : gone) process_ended(ends, key);
    gone.clear();
    // A watcher other than watcher 0 stops once it is left empty; while the
    // watchers are being stopped, the one stopping them frees what they hold.
    EnterCriticalSection(&PtabCS);
    if (index != 0 && w->ChildProcesses == 0 && ProcessAlive != 0) {
      w->ThreadRunning = 0;
      w->Ends = nullptr;
      CloseHandle(w->ChildWatcherHandle);
      w->ChildWatcherHandle = nullptr;
      --NumberOfChildWatchersRunning;
      stopped = true;
    }
    LeaveCriticalSection(&PtabCS);
  }
  if (stopped) process_end_set_close(ends);
  ZAN_LOG_EVENT(kEventWatcherEnds, kLogInt, index);
  return 0;
}

bool StopChildWatch(DWORD milliseconds) {
  InterlockedExchange(&ProcessAlive, 0);
  HANDLE threads[kChildWatchers];
  int running[kChildWatchers];
  int count = 0;
  EnterCriticalSection(&PtabCS);
  for (int i = 0; i < kChildWatchers; ++i) {
    if (ChildWatcherList[i].ThreadRunning != 1) continue;
    threads[count] = ChildWatcherList[i].ChildWatcherHandle;
    running[count++] = i;
    process_end_set_wake(ChildWatcherList[i].Ends);
  }
  LeaveCriticalSection(&PtabCS);
  for (int k = 0; k < count; ++k)
    if (WaitForSingleObject(threads[k], milliseconds) != WAIT_OBJECT_0) return false;
  for (int k = 0; k < count; ++k) {
    _ChildWatcherInfo* w = &ChildWatcherList[running[k]];
    CloseHandle(w->ChildWatcherHandle);
    process_end_set_close(w->Ends);
    *w = _ChildWatcherInfo{};
  }
  NumberOfChildWatchersRunning = 0;
  return true;
}

}  // namespace ostrel::zan
