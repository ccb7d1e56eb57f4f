// Children of an emulated process. Every process that the exec engine
// starts is recorded in the process-local child list, guarded by the list
// mutex. One watcher thread, made with the first child, waits for the ends
// of the running children, which join its set of processes as they are
// added without waking it; a child that ends wakes it at once, has its
// exit code and times recorded, SIGCHLD raised on the watcher (a handler's
// wait finds the record at once), and its handle closed. wait and waitpid
// take recorded children, or wait for the watcher to record them.
//
// Exec keeps the host process: the image that replaces this one keeps its
// pid and slot, and takes the child list and the start pid over through the
// transfer zone, written right before the exec (zan_exec.cc).
#include "emulation/runtime/zan_child.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_interface.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_longjmp.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_shmseg.h"
#include "emulation/runtime/zan_signal.h"
#include "emulation/runtime/zan_transfer.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/process/endset.h"
#include "platform/process/exception.h"
#include "platform/process/exitcode.h"
#include "platform/files/fileinfo.h"
#include "platform/sync/handles.h"
#include "platform/process/process.h"
#include "platform/sync/section.h"
#include "platform/base/procstat.h"
#include "platform/process/procinfo.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr int kSigChld = 18;
// Ends taken from the watcher's set at a time.
constexpr int kEndsPerWake = 16;
// How often a wait that another waiter may have robbed looks at the list.
constexpr DWORD kListRecheckMs = 50;

constexpr DWORD kEventChildEnded = 0x400007F2;
constexpr DWORD kEventChildKept = 0x400007F3;
constexpr DWORD kEventChildReaped = 0x400007F4;
constexpr DWORD kEventChildTaken = 0x400007F5;
constexpr DWORD kEventCloseFailed = 0x80000BC0;
constexpr DWORD kEventNoMemory = 0xC0000FA4;

HANDLE g_list_mutex OSTREL_FORK_STATE = nullptr;
HANDLE g_ended OSTREL_FORK_STATE = nullptr;  // one count per child that ended
// A thread waiting for one child's end to be recorded: its event, listed
// from the waiter's own stack (which it leaves only off the list, or once
// the event is set), so that a wait writes no heap page for the list.
struct EndWaiter {
  HANDLE h = nullptr;
  EndWaiter* next = nullptr;
};
// The waiters (under the list mutex): each recorded end sets them all and
// empties the list. An event of its own per waiter, so that a waiter that
// wakes for another child's end and waits again cannot take the wake-up of
// the one whose child it was.
EndWaiter* g_end_waiters OSTREL_FORK_STATE = nullptr;
// The list of children, in the order listed: pointers in a buffer that
// only grows. Its counts lie on the fork's page, and a push leaves a slot
// that holds the pointer already as it is: a process that makes child after
// child lists the same kept record in the same slot each time, and so
// writes no heap page for the list (after a fork, each page written is a
// copy). Never destroyed: the watcher may use it while the process exits.
class ChildList {
 public:
  ZanChildRecord** begin() const { return items_; }
  ZanChildRecord** end() const { return items_ + size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void push_back(ZanChildRecord* c) {
    if (size_ == capacity_) grow();
    if (items_[size_] != c) items_[size_] = c;
    ++size_;
  }
  ZanChildRecord** erase(ZanChildRecord** at) {
    std::copy(at + 1, end(), at);
    --size_;
    return at;
  }

 private:
  void grow() {
    size_t capacity = capacity_ ? 2 * capacity_ : 16;
    auto* items = new ZanChildRecord*[capacity]();
    std::copy(begin(), end(), items);
    delete[] items_;
    items_ = items;
    capacity_ = capacity;
  }
  ZanChildRecord** items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
static_assert(std::is_trivially_destructible_v<ChildList>);
ChildList g_child_list OSTREL_FORK_STATE;
ChildList* g_children = nullptr;
// The watcher thread and the set of the running children it waits on,
// keyed by their handle values and slots (end_key); children whose handle
// the set could not take are looked at every kListRecheckMs instead.
HANDLE g_watcher OSTREL_FORK_STATE = nullptr;
// Its stack, which forks leave out of their copies: the watcher writes it
// after each child's end, which would otherwise copy those pages.
ForkWipedStack g_watcher_stack OSTREL_FORK_STATE;
ProcessEndSet* g_end_set OSTREL_FORK_STATE = nullptr;
std::vector<uint64_t>* g_unwatched = nullptr;
std::atomic<bool> g_any_unwatched OSTREL_FORK_STATE{false};
std::atomic<bool> g_running OSTREL_FORK_STATE{false};
// The handle value of the fork child that the fork registers with the
// kernel service meanwhile (0: none), and whether it ended meanwhile.
std::atomic<uint32_t> g_registering OSTREL_FORK_STATE{0};
std::atomic<bool> g_registering_ended OSTREL_FORK_STATE{false};
int g_start_pid OSTREL_FORK_STATE = 0;
// One child's record kept on the fork's page: a process that makes child
// after child (each waited for before the next) takes and gives back this
// same one, so that listing and reaping a child write no heap page (after
// a fork, each page either process writes is a copy). Others come from the
// runtime's heap.
ZanChildRecord g_kept_record OSTREL_FORK_STATE = {};
std::atomic<bool> g_kept_record_taken OSTREL_FORK_STATE{false};

ZanChildRecord* new_record() {
  if (!g_kept_record_taken.exchange(true)) return &g_kept_record;
  return static_cast<ZanChildRecord*>(ZanMalloc(sizeof(ZanChildRecord)));
}

void free_record(ZanChildRecord* c) {
  if (c == &g_kept_record) g_kept_record_taken.store(false);
  else ZanFree(c);
}

// vfork: the child runs in this process on a slot of its own until it
// execs (a spawn) or calls _exit; then the caller's slot, mask and alarm
// come back and its vfork returns the new pid.
std::atomic<int> g_vfork_count{0};
int g_vfork_caller_slot = -1;
int g_vfork_slot = -1;
int g_vfork_placeholder = 0;
uint32_t g_vfork_mask = 0;
unsigned g_vfork_alarm = 0;
uintptr_t g_vfork_jump[kJumpWords];  // the runtime's buffer, saved by the vfork macro's setjmp
constexpr DWORD kEventVforkBusy = 0xC0000FF0;
constexpr DWORD kEventNoVfork = 0xC0000FF1;
constexpr DWORD kEventVforkFailed = 0xC0000FF2;
// Entries the vfork child shares with its caller (none could be copied).
std::vector<int16_t>* g_vfork_shared = nullptr;

// The vfork child runs in the caller's process: each of its descriptors
// gets a private entry with handles of its own (inheritable unless
// close-on-exec), so what the child closes, and what its end releases, are
// never the caller's handles. An entry whose handle cannot be duplicated
// stays shared and is only let go of at the end.
void make_private_descriptors(int vfork_slot) {
  if (!g_vfork_shared) g_vfork_shared = new std::vector<int16_t>;
  g_vfork_shared->clear();
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE& child = s->ProcessTable[vfork_slot];
  uint32_t max = child.MaxFmapUsed < static_cast<uint32_t>(kMaxDescriptors) ? child.MaxFmapUsed : kMaxDescriptors;
  for (uint32_t fd = 0; fd < max; ++fd) {
    int16_t index = child.ZanFmOffsets[fd];
    if (index < 0 || index >= kFileMaps) continue;
    ZAN_FILE_MAP& original = s->ZanFm[index];
    bool inherit = !(original.fd_flags & kFdCloseOnExec);
    HANDLE handle = nullptr, async = nullptr;
    int free_index = original.handle == kNoHandle ? -1 : ZanFindFreeFmapEntry();
    bool copied = free_index >= 0 &&
                  DuplicateHandle(GetCurrentProcess(), handle_from_value(original.handle), GetCurrentProcess(),
                                  &handle, 0, inherit, DUPLICATE_SAME_ACCESS);
    if (copied && original.async_handle != kNoHandle && original.async_handle != 0 &&
        !DuplicateHandle(GetCurrentProcess(), handle_from_value(original.async_handle), GetCurrentProcess(), &async, 0,
                         inherit, DUPLICATE_SAME_ACCESS)) {
      CloseHandle(handle);
      copied = false;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE mutex = copied ? CreateMutexA(&sa, FALSE, nullptr) : nullptr;
    if (!mutex) {
      if (handle && copied) CloseHandle(handle);
      if (async) CloseHandle(async);
      g_vfork_shared->push_back(index);
      continue;
    }
    ZAN_FILE_MAP& copy = s->ZanFm[free_index];
    copy = original;
    copy.ref_count = 1;
    copy.handle = handle_value(handle);
    if (async) copy.async_handle = handle_value(async);
    copy.InUseEvent = handle_value(mutex);
    std::atomic_ref<int32_t>(original.ref_count).fetch_sub(1);
    child.ZanFmOffsets[fd] = static_cast<int16_t>(free_index);
  }
  ZanReleaseSharedMemoryAccess();
}

// The vfork child's descriptors at its end: its private ones closed, the
// shared ones let go of.
void end_vfork_descriptors() {
  for (int fd = 0; fd < ZanMaxFmapUsed(); ++fd) {
    _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
    int16_t& element = s->ProcessTable[g_slot].ZanFmOffsets[fd];
    int16_t index = element;
    bool shared = false;
    if (index >= 0 && g_vfork_shared)
      for (int16_t i : *g_vfork_shared)
        if (i == index) shared = true;
    if (shared) {
      std::atomic_ref<int32_t>(s->ZanFm[index].ref_count).fetch_sub(1);
      element = -1;
    }
    ZanReleaseSharedMemoryAccess();
    if (index >= 0 && !shared) zan_close(fd);
  }
}
// Children's times of the reaped children (for times()).
uint64_t g_children_user OSTREL_FORK_STATE = 0, g_children_system OSTREL_FORK_STATE = 0;

void lock() { WaitForSingleObject(g_list_mutex, INFINITE); }
void unlock() { ReleaseMutex(g_list_mutex); }

void log_pids(DWORD id, int pid) { ZAN_LOG_EVENT(id, kLogInt, pid, kLogInt, static_cast<int>(g_pid)); }

unsigned long watch(void* parameter);

// A child's key in the watcher's set and list: its handle value, and its
// slot above it, which the end's recording needs before it may look at the
// list.
uint64_t end_key(uint32_t handle, int slot) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(slot)) << 32) | handle;
}
HANDLE handle_of_key(uint64_t key) { return handle_from_value(static_cast<uint32_t>(key)); }
int slot_of_key(uint64_t key) { return static_cast<int32_t>(key >> 32); }

// The exit-record hook: the mark that its slot has no record comes off
// before a record of pid's code is written (this process's own, or that of
// a process this one terminates).
void clear_no_record(int pid) {
  if (ZanRequestSharedMemoryAddress()) ZanClearNoExitRecordMark(pid, g_slot);
}

[[maybe_unused]] const bool g_record_hook_set = (exit_code_set_record_hook(clear_no_record), true);

// The watcher's set, and its thread while the watchers run (called under
// the list mutex). Made with the first child, so that a process that starts
// no child (most that a shell runs, and most fork children) makes and ends
// no thread for them.
bool ensure_watcher_locked() {
  // Without a set the watcher looks at the children in turn.
  if (!g_end_set) g_end_set = process_end_set_create();
  if (!g_watcher && g_running.load()) {
    unsigned long id = 0;
    g_watcher = static_cast<HANDLE>(ZanCreateThreadOnWipedStack(&g_watcher_stack, watch, nullptr, &id));
  }
  return g_end_set && (g_watcher || !g_running.load());
}

// A running child's end goes to the watcher (under the list mutex).
void watch_locked(const ZanChildRecord* c) {
  if (c->handle == kChildEnded) return;
  uint64_t key = end_key(c->handle, c->slot);
  if (!ensure_watcher_locked() || !process_end_set_add(g_end_set, handle_from_value(c->handle), key)) {
    g_unwatched->push_back(key);
    g_any_unwatched.store(true);
  }
}

// A child ended: its code and times are recorded, SIGCHLD raised, its
// handle closed.
void child_ended(uint64_t key) {
  HANDLE handle = handle_of_key(key);
  // The code and times are read before the list mutex is taken, so a
  // waiter that wants the list meanwhile does not sleep through the file
  // reads they take. The handle stays open for them: while the watchers
  // run, a listed child's handle is closed only here, on this thread (the
  // exec hand-over and the process's end stop the watchers first, and a
  // fork child has none), and an ended child's handle stays in the list
  // until this call has recorded it.
  DWORD code = 0;
  if (ZanEndedWithoutExitRecord(slot_of_key(key), static_cast<int>(process_id_of(handle))))
    process_exit_code_unrecorded(handle, &code);
  else
    GetExitCodeProcess(handle, &code);
  FILETIME creation, exit_time, kernel, user;
  bool timed = GetProcessTimes(handle, &creation, &exit_time, &kernel, &user) != FALSE;
  lock();
  // A fork child that ended while the fork still registers it with the
  // kernel service is recorded, and reaped, once the service has it (the
  // service is never asked to watch a pid that is no longer the caller's
  // child, or is already another process's): it is looked at again with
  // the children the set does not watch, and the fork's end wakes the
  // watcher for it.
  if (g_registering.load() == handle_value(handle)) {
    process_end_set_remove(g_end_set, key);
    g_unwatched->push_back(key);
    g_any_unwatched.store(true);
    g_registering_ended.store(true);
    unlock();
    return;
  }
  ZanChildRecord* record = nullptr;
  for (ZanChildRecord* c : *g_children)
    if (c->handle == handle_value(handle)) record = c;
  if (!record) {
    unlock();
    return;
  }
  if (timed) {
    record->user_ticks = static_cast<uint32_t>(ZanFileTimeToTicks(&user));
    record->system_ticks = static_cast<uint32_t>(ZanFileTimeToTicks(&kernel));
  }
  record->exit_code = code;
  // Recorded as ended before SIGCHLD: a wait in the handler takes it.
  record->handle = kChildEnded;
  ZanThreadSignalRecord* own = ZanRequireThreadRecord();
  own->reaped_child = record;
  int pid = record->pid;
  int slot = record->slot;
  unlock();
  if (!ZanIsProcessExiting()) zan_raise(kSigChld);
  log_pids(kEventChildEnded, pid);
  lock();
  if (own->reaped_child == nullptr) {
    // A wait in the handler took it (and took it off the list).
    for (auto it = g_children->begin(); it != g_children->end(); ++it)
      if (*it == record) {
        g_children->erase(it);
        break;
      }
    free_record(record);
    log_pids(kEventChildTaken, pid);
  } else {
    if (own->reaped_child != record) ZanAssertionFailed("ptr == DeathPtr", "zrchild");
    own->reaped_child = nullptr;
    log_pids(kEventChildKept, pid);
  }
  // A child that never took its slot over (a native program, or one that
  // died before its runtime attached) leaves it prepared: it is freed here,
  // before the handle's close reaps the pid.
  if (slot >= 0) ZanReleaseProcessTableEntry(slot, pid);
  // Out of the set before the handle goes: its value may name another
  // child next.
  process_end_set_remove(g_end_set, key);
  if (!CloseHandle(handle)) log_pids(kEventCloseFailed, pid);
  // The waiters for this end are taken off the list under the list mutex
  // and woken last, once the list is free and the count of the end is
  // there: the waiter that its event wakes takes both at once, instead of
  // sleeping again on the list mutex (and the object table behind it) that
  // this thread still held. A waiter whose wait ended otherwise and finds
  // its event taken off the list waits for its set before it closes it.
  // Each waiter's next is read before its event is set: once set, the
  // waiter may leave and its entry with it.
  EndWaiter* waking = g_end_waiters;
  if (waking) g_end_waiters = nullptr;
  unlock();
  ReleaseSemaphore(g_ended, 1, nullptr);
  while (waking) {
    EndWaiter* next = waking->next;
    SetEvent(waking->h);
    waking = next;
  }
}

// The children the set could not take: each that has ended.
void look_at_unwatched() {
  lock();
  std::vector<uint64_t> ended;
  for (auto it = g_unwatched->begin(); it != g_unwatched->end();) {
    if (WaitForSingleObject(handle_of_key(*it), 0) == WAIT_TIMEOUT) {
      ++it;
      continue;
    }
    ended.push_back(*it);
    it = g_unwatched->erase(it);
  }
  g_any_unwatched.store(!g_unwatched->empty());
  unlock();
  for (uint64_t key : ended) child_ended(key);
}

unsigned long watch(void*) {
  uint64_t keys[kEndsPerWake];
  while (g_running.load()) {
    bool look = g_any_unwatched.load();
    int n = process_end_set_wait(g_end_set, keys, kEndsPerWake, look ? kListRecheckMs : INFINITE);
    if (n < 0) {
      // Looked at again after a while: the ends wait in the set meanwhile.
      Sleep(kListRecheckMs);
      look = true;
    }
    // Each end is reported once: it is recorded even when the watchers are
    // stopping (before the list is handed over).
    for (int i = 0; i < n && n > 0; ++i) child_ended(keys[i]);
    if (look) look_at_unwatched();
  }
  return 0;
}

ZanChildRecord* take_locked(int pid) {
  for (auto it = g_children->begin(); it != g_children->end(); ++it)
    if ((*it)->pid == pid) {
      ZanChildRecord* c = *it;
      g_children->erase(it);
      return c;
    }
  return nullptr;
}

long reap(ZanChildRecord* c, int* pid) {
  *pid = c->pid;
  long code = static_cast<long>(c->exit_code);
  g_children_user += c->user_ticks;
  g_children_system += c->system_ticks;
  log_pids(kEventChildReaped, c->pid);
  free_record(c);
  return code;
}

long wait_host_child(int* pid, unsigned long timeout) {
  HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(*pid));
  if (!h) {
    ZanSetErrno(ZAN_ECHILD);
    return -1;
  }
  int r = ZanWaitForMultipleHandles(timeout, 1, h);
  if (r < 0) {
    CloseHandle(h);
    if (r == -2) *pid = 0;
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);  // the last handle of an ended child reaps it
  return static_cast<long>(code);
}

// ---- transfer items -------------------------------------------------------

int save_start_pid(void* at) {
  memcpy(at, &g_start_pid, 4);
  return 1;
}
int restore_start_pid(const void* at) {
  memcpy(&g_start_pid, at, 4);
  return 1;
}

// Whether the process handles of the running children pass to the image
// that exec puts in place of this one (only for that exec: a spawned
// child never takes them).
void pass_child_handles_locked(bool pass) {
  for (ZanChildRecord* c : *g_children)
    if (c->handle != kChildEnded)
      SetHandleInformation(handle_from_value(c->handle), HANDLE_FLAG_INHERIT, pass ? HANDLE_FLAG_INHERIT : 0);
}

// The whole list (running and ended children): the new image is this very
// process, so every child stays its own, and the running ones' handles
// pass to it under their values.
int save_children(void* at) {
  auto* out = static_cast<ZanChildRecord*>(at);
  memset(out, 0, sizeof(ZanChildRecord) * kChildRecords);
  if (!g_children) return 1;
  lock();
  pass_child_handles_locked(true);
  int n = 0;
  for (ZanChildRecord* c : *g_children) {
    if (n == kChildRecords) break;
    out[n++] = *c;
  }
  unlock();
  return 1;
}

// A running child's handle as the old image passed it: a process handle of
// that pid under the same value. Without one (an image of a program that
// passed none) the child is opened by its pid, which names it for sure only
// while it is this process's child.
HANDLE inherited_child_handle(const ZanChildRecord& r) {
  HANDLE h = handle_from_value(r.handle);
  if (handle_kind(h) == HandleKind::kProcess && process_id_of(h) == static_cast<DWORD>(r.pid)) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    return h;
  }
  if (process_parent_pid(r.pid) != static_cast<int>(GetCurrentProcessId())) return nullptr;
  return OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(r.pid));
}

// Records up to the first zero pid; a running child keeps the handle the
// old image passed on.
int restore_children(const void* at) {
  ZanChildRecord records[kChildRecords];
  memcpy(records, at, sizeof records);
  lock();
  int ok = 1;
  for (const ZanChildRecord& r : records) {
    if (r.pid == 0) break;
    auto* c = new_record();
    if (!c) {
      ZAN_LOG_EVENT(kEventNoMemory, kLogString, "ChildList", kLogString, "zrchild");
      ok = 0;
      break;
    }
    *c = r;
    if (c->handle != kChildEnded) {
      HANDLE h = inherited_child_handle(r);
      c->handle = h ? handle_value(h) : kChildEnded;
      if (!h) ReleaseSemaphore(g_ended, 1, nullptr);
    } else {
      ReleaseSemaphore(g_ended, 1, nullptr);
    }
    g_children->push_back(c);
    watch_locked(c);
  }
  unlock();
  return ok;
}

const ZanTransferItem kStartPidItem = {4, 1001, save_start_pid, restore_start_pid, nullptr};
const ZanTransferItem kChildListItem = {sizeof(ZanChildRecord) * kChildRecords, 1000, save_children,
                                        restore_children, nullptr};

_PROCESS_TABLE* entry_of(_SHARED_MEMORY* s, int slot) {
  return slot >= 0 && slot < kProcessSlots ? &s->ProcessTable[slot] : nullptr;
}

int fail(int e) {
  ZanSetErrno(e);
  return -1;
}

}  // namespace

void ZanRegisterChildTransferItems() {
  g_start_pid = static_cast<int>(g_pid);
  ZanTransferRegister(kStartPidItem, kTransferHandOver);
  ZanTransferRegister(kChildListItem, kTransferHandOver);
}

namespace {

// The watchers stop before the list is handed over: none may reap a child
// the saved list still names as running.
// With a limit (the end of the process, where the thread that holds the
// list may have been stopped for good): false when the list could not be
// had or a watcher did not end in time.
bool stop_watchers(DWORD limit = INFINITE) {
  if (!g_running.exchange(false)) return true;
  DWORD r = WaitForSingleObject(g_list_mutex, limit);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) return false;
  HANDLE watcher = g_watcher;
  g_watcher = nullptr;
  process_end_set_wake(g_end_set);
  unlock();
  if (!watcher) return true;
  // Not ended in time: left as it is, the process ends.
  if (WaitForSingleObject(watcher, limit) != WAIT_OBJECT_0) return false;
  CloseHandle(watcher);
  return true;
}

}  // namespace

bool ZanHandChildrenToExec() {
  stop_watchers();
  return ZanTransferZoneWrite(1, static_cast<int>(g_pid), static_cast<int>(g_pid)) == 1;
}

void ZanHoldChildListForFork() {
  if (g_list_mutex) lock();
}

void ZanReleaseChildListAfterFork() {
  if (g_list_mutex) unlock();
}

void ZanRenewChildListLockInChild() {
  if (!g_list_mutex) return;
  CloseHandle(g_list_mutex);
  g_list_mutex = CreateMutexA(nullptr, FALSE, nullptr);
}

void ZanResumeChildWatchers() {
  if (g_running.exchange(true) || !g_list_mutex) return;
  lock();
  pass_child_handles_locked(false);
  if (g_end_set || !g_unwatched->empty()) ensure_watcher_locked();
  unlock();
}

namespace {

// A child's slot names the parent's entries, each counted once more (under
// the writer mutex). A child that is not forked shares every entry that has
// a handle and is not close-on-exec; the caller's record locks stay with the
// caller. When the parent is this process, its cached counts follow the
// shared ones, so that a fork child's copy of the cache is already right.
void share_descriptors(_SHARED_MEMORY* s, int parent_slot, const _PROCESS_TABLE& parent, _PROCESS_TABLE& child,
                       bool forked) {
  child.MaxFmapUsed = parent.MaxFmapUsed;
  bool own = parent_slot == g_slot;
  uint32_t max = parent.MaxFmapUsed < static_cast<uint32_t>(kMaxDescriptors) ? parent.MaxFmapUsed : kMaxDescriptors;
  for (int fd = 0; fd < kMaxDescriptors; ++fd) {
    int16_t index = static_cast<uint32_t>(fd) < max ? parent.ZanFmOffsets[fd] : static_cast<int16_t>(-1);
    child.ZanFmOffsets[fd] = -1;
    if (index < 0 || index >= kFileMaps) continue;
    ZAN_FILE_MAP& e = s->ZanFm[index];
    if (!forked && (e.handle == kNoHandle || (e.fd_flags & kFdCloseOnExec))) continue;
    int32_t count = std::atomic_ref<int32_t>(e.ref_count).fetch_add(1) + 1;
    child.ZanFmOffsets[fd] = index;
    if (own) ZanKeepCachedCount(fd, count);
  }
}

}  // namespace

void ZanShareDescriptorsForFork(int child_slot) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE* parent = entry_of(s, g_slot);
  _PROCESS_TABLE* child = entry_of(s, child_slot);
  if (parent && child) share_descriptors(s, g_slot, *parent, *child, true);
  ZanReleaseSharedMemoryAccess();
}

void ZanPrepareChildEntry(int parent_slot, int child_slot, bool forked, bool execed, uint32_t alarm_left,
                          uint32_t mask, uint32_t pending, int pid, uint32_t tree_pipe, bool descriptors_shared) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE* parent = entry_of(s, parent_slot);
  _PROCESS_TABLE* child = entry_of(s, child_slot);
  if (!parent || !child || parent->Raise == 0 || child->Raise == 0) {
    ZanReleaseSharedMemoryAccess();
    return;
  }
  // 1: fields. A spawned child's parent is the caller; an exec image stands
  // in the caller's place.
  if (pid != -1) child->pid = pid;
  // A program started from inside a vfork child stands in that child's
  // place: its parent is the vfork caller.
  bool in_place = execed || (!forked && g_vfork_count.load() != 0);
  if (!in_place) {
    child->ParentOffset = parent_slot;
    child->ppid = parent->pid;
  } else {
    child->ParentOffset = parent->ParentOffset;
    child->ppid = parent->ppid;
    if (execed) child->StackSize = static_cast<uint32_t>(parent->pid);
  }
  child->hInput = parent->hInput;
  child->hOutput = parent->hOutput;
  child->pgroup = parent->pgroup;
  child->ConsoleId = parent->ConsoleId;
  child->ZanUmask = parent->ZanUmask;
  ZanEnterSecurityCriticalSection();
  child->SecurityInformation = parent->SecurityInformation;
  ZanLeaveSecurityCriticalSection();
  child->alarm_left = alarm_left;
  child->signal_mask = mask;
  child->signals_pending = pending;
  child->ProcessTreePipe = tree_pipe;
  // 2: descriptors, unless a fork shared them before its copy.
  if (!descriptors_shared) share_descriptors(s, parent_slot, *parent, *child, forked);
  // 4: the actions (the child keeps the ignored ones at its attach).
  memcpy(child->signal_table, parent->signal_table, sizeof child->signal_table);
  // 5.
  child->Raise = 1;
  child->flags &= ~(kFlagForked | kFlagExeced | kFlagNoExitRecord);
  if (forked) child->flags |= kFlagForked;
  else if (execed) child->flags |= kFlagExeced;
  ZanReleaseSharedMemoryAccess();
  // 3: the file types' exec hand-over.
  if (pid != static_cast<int>(g_pid)) ZanCallExecHandoverHooks();
}

void ZanChildrenTicks(uint64_t* user, uint64_t* system) {
  lock();
  *user = g_children_user;
  *system = g_children_system;
  unlock();
}

void ZanListChild(int slot, void* process, int pid, bool forked, bool execed, void* tree_pipe, bool registering,
                  bool descriptors_shared) {
  auto* record = new_record();
  if (!record) ZanAssertionFailed("NULL != ptr", "zrchild");
  *record = {pid, handle_value(static_cast<HANDLE>(process)), 0, 0, 0, slot};
  // A spawned child starts with an empty mask and pending set and no alarm.
  // Its slot names the tree pipe's end it inherits, which it closes when it
  // takes the slot over.
  ZanPrepareChildEntry(g_slot, slot, forked, execed, 0, 0, 0, pid,
                       tree_pipe ? handle_value(static_cast<HANDLE>(tree_pipe)) : 0, descriptors_shared);
  // A fork child holds the parent's segment attachments, which it maps
  // again as its own.
  if (forked && !execed) ZanCopyShmAttachInfo(ZanRequestSharedMemoryAddress(), g_slot, slot);
  if (registering) g_registering.store(record->handle);
  lock();
  g_children->push_back(record);
  watch_locked(record);
  unlock();
}

void* ZanSendChildRegistration(int pid, void* kernel_handle) {
  int pipe_fd = kernel_handle ? handle_fd_of(static_cast<HANDLE>(kernel_handle)) : -1;
  return ZanSendKernelRegistration(static_cast<DWORD>(pid), g_pid, pipe_fd);
}

void ZanFinishChildRegistration(void* sent) {
  ZanFinishKernelRegistration(sent);
  // Without the list mutex: an end put aside right as this runs is looked
  // at with the unwatched children within kListRecheckMs all the same.
  g_registering.store(0);
  if (g_registering_ended.exchange(false)) process_end_set_wake(g_end_set);
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanAddChild(int slot, void* process, int pid, int forked, int execed, void* kernel_handle, void* tree_pipe) {
  ZanListChild(slot, process, pid, forked != 0, execed != 0, tree_pipe, false);
  // The kernel service cleans up after the child should it die unattached;
  // it watches the read end of the child's tree pipe while one is given
  // (until the child takes its slot over), then the child itself.
  int pipe_fd = kernel_handle ? handle_fd_of(static_cast<HANDLE>(kernel_handle)) : -1;
  ZanRegisterWithKernel(static_cast<DWORD>(pid), g_pid, pipe_fd);
  return 1;
}

int ZanInheritProcessTableEntry(int parent_slot, int child_slot, int forked, int execed, void*, uint32_t alarm_left,
                                uint32_t mask, uint32_t pending, int pid, void* tree_pipe) {
  ZanPrepareChildEntry(parent_slot, child_slot, forked != 0, execed != 0, alarm_left, mask, pending, pid,
                       tree_pipe ? handle_value(static_cast<HANDLE>(tree_pipe)) : 0);
  return 1;
}

int ZanStartChildWatcher(void) {
  if (g_running.load()) return 1;
  g_list_mutex = CreateMutexA(nullptr, FALSE, nullptr);
  g_ended = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (!g_list_mutex || !g_ended) return 0;
  g_end_waiters = nullptr;
  if (!g_children) g_children = &g_child_list;
  if (!g_unwatched) g_unwatched = new std::vector<uint64_t>;
  g_children->clear();
  g_unwatched->clear();
  g_any_unwatched.store(false);
  g_running.store(true);
  // An exec image takes the list of the image it replaced.
  if (ZanIsExecedChild()) {
    _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
    int writer = static_cast<int>(s->ProcessTable[g_slot].StackSize);
    ZanTransferZoneRead(1, writer, static_cast<int>(g_pid));
  }
  return 1;
}

}  // extern "C"

namespace ostrel::zan {

// A fork child: the parent's children are not its own, and the parent's
// watcher thread and list objects are not here. The list starts empty
// with objects of its own, and no children's times. The watcher's set is
// the parent's: the copy lets go of it without touching what it watches.
bool ZanRenewChildWatcher() {
  g_running.store(false);
  g_registering.store(0);
  g_registering_ended.store(false);
  if (g_watcher) CloseHandle(g_watcher);
  g_watcher = nullptr;
  process_end_set_forget(g_end_set);
  g_end_set = nullptr;
  if (g_children) {
    for (ZanChildRecord* c : *g_children) {
      if (c->handle != kChildEnded) CloseHandle(handle_from_value(c->handle));
      free_record(c);
    }
    g_children->clear();
  }
  for (HANDLE* h : {&g_list_mutex, &g_ended}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  g_children_user = g_children_system = 0;
  g_start_pid = static_cast<int>(g_pid);
  return ZanStartChildWatcher() != 0;
}

}  // namespace ostrel::zan

extern "C" {

void ZanShutdownChildWatcher(void) {
  if (!g_list_mutex || !g_children) return;
  // At most a second for each step: the process is ending.
  if (!stop_watchers(1000)) return;
  DWORD r = WaitForSingleObject(g_list_mutex, 1000);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) return;
  for (ZanChildRecord* c : *g_children) {
    if (c->handle != kChildEnded) CloseHandle(handle_from_value(c->handle));
    free_record(c);
  }
  g_children->clear();
  process_end_set_close(g_end_set);
  g_end_set = nullptr;
  unlock();
}

long ZanWaitForChild(int* pid, unsigned long timeout) {
  // 1: a wait in the SIGCHLD handler takes the child whose end raised it.
  ZanThreadSignalRecord* own = ZanThreadRecord();
  if (own && own->current_signal == kSigChld && own->reaped_child) {
    auto* c = static_cast<ZanChildRecord*>(own->reaped_child);
    if (*pid == -1 || *pid == c->pid) {
      own->reaped_child = nullptr;
      // Off the list now, not once the handler has returned: a wait that
      // the program makes as soon as it learns of the reaping finds no
      // child left. The watcher that raised the signal frees the record.
      lock();
      for (auto it = g_children->begin(); it != g_children->end(); ++it)
        if (*it == c) {
          g_children->erase(it);
          break;
        }
      unlock();
      *pid = c->pid;
      g_children_user += c->user_ticks;
      g_children_system += c->system_ticks;
      log_pids(kEventChildReaped, c->pid);
      return static_cast<long>(c->exit_code);
    }
  }
  if (!g_running.load()) {
    ZanSetErrno(ZAN_ECHILD);
    return -1;
  }
  if (*pid == -1) {
    for (;;) {
      lock();
      bool empty = g_children->empty();
      unlock();
      if (empty) {
        ZanSetErrno(ZAN_ECHILD);
        return -1;
      }
      // A forever wait looks at the list again now and then: a waiter for
      // one pid may take the last child, and with it the count this wait
      // would have had.
      int r = ZanWaitForMultipleHandles(timeout == INFINITE ? kListRecheckMs : timeout, 1, g_ended);
      if (r == -2 && timeout == INFINITE) continue;
      if (r == -2) {
        *pid = 0;
        ZanSetErrno(ZAN_ECHILD);
        return -1;
      }
      if (r < 0) return -1;  // EINTR
      lock();
      for (ZanChildRecord* c : *g_children) {
        if (c->handle != kChildEnded) continue;
        take_locked(c->pid);
        unlock();
        return reap(c, pid);
      }
      unlock();
    }
  }
  // Its end as the watcher records it: the watcher sees the end first,
  // and sets the event of each waiter it finds listed then.
  struct WaiterEvent : EndWaiter {
    DWORD error = 0;
    ~WaiterEvent() {
      if (h) CloseHandle(h);
    }
    bool make() {
      if (!h && !(h = CreateEventA(nullptr, FALSE, FALSE, nullptr))) error = GetLastError();
      return h != nullptr;
    }
    // Off the list (under the list mutex); false when the watcher has
    // taken it off already, to set it once it has let the list go.
    bool unlist() {
      for (EndWaiter** at = &g_end_waiters; *at; at = &(*at)->next)
        if (*at == this) {
          *at = next;
          return true;
        }
      return false;
    }
    // On the list (under the list mutex).
    void list() {
      next = g_end_waiters;
      g_end_waiters = this;
    }
  } mine;
  // A wait that may sleep has its event before it looks at the list, so
  // that finding the child running and listing the event take the list
  // mutex once: the watcher recording the end meanwhile keeps the waiter
  // off the list mutex one time less.
  if (timeout != 0) mine.make();
  lock();
  ZanChildRecord* found = nullptr;
  for (ZanChildRecord* c : *g_children)
    if (c->pid == *pid) found = c;
  if (!found) {
    unlock();
    // A child that the C library started (its own spawn or fork) is no
    // record of the list: it is waited for as the host's child.
    if (*pid > 0 && process_parent_pid(*pid) == static_cast<int>(GetCurrentProcessId()))
      return wait_host_child(pid, timeout);
    ZanSetErrno(ZAN_ECHILD);
    return -1;
  }
  uint32_t handle = found->handle;
  bool listed = handle != kChildEnded && mine.h;
  if (listed) mine.list();
  unlock();
  if (handle != kChildEnded) {
    if (!mine.make()) {
      SetLastError(mine.error);
      ZanSetErrnoFromLastError();
      return -1;
    }
    for (;;) {
      if (!listed) {
        lock();
        bool recorded = true;
        bool present = false;
        for (ZanChildRecord* c : *g_children)
          if (c == found) {
            present = true;
            recorded = c->handle == kChildEnded;
          }
        if (present && !recorded) mine.list();
        unlock();
        if (!present || recorded) break;
      }
      listed = false;
      // A look without waiting finds a child that has ended waiting, as
      // its recording follows at once.
      if (timeout == 0 && WaitForSingleObject(handle_from_value(handle), 0) != WAIT_TIMEOUT) {
        WaitForSingleObject(mine.h, INFINITE);
        continue;
      }
      int r = ZanWaitForMultipleHandles(timeout, 1, mine.h);
      if (r >= 0) continue;
      lock();
      bool taken = !mine.unlist();
      bool recorded = false;
      for (ZanChildRecord* c : *g_children)
        if (c == found) recorded = c->handle == kChildEnded;
      unlock();
      // The watcher's set of the event it took is still to come: the event
      // is closed only once it has come.
      if (taken) WaitForSingleObject(mine.h, INFINITE);
      if (r == -2) {
        *pid = 0;
        return -1;
      }
      if (!recorded) return -1;
      break;
    }
  }
  // The count of its end; a waiter for any child may have taken both the
  // count and the record meanwhile, and then this child is gone.
  while (WaitForSingleObject(g_ended, kListRecheckMs) != WAIT_OBJECT_0) {
    lock();
    bool present = false;
    for (ZanChildRecord* c : *g_children)
      if (c->pid == *pid) present = true;
    unlock();
    if (!present) {
      ZanSetErrno(ZAN_ECHILD);
      return -1;
    }
  }
  lock();
  ZanChildRecord* c = take_locked(*pid);
  unlock();
  if (!c) {
    // The count was another child's: it goes back to the other waiters.
    ReleaseSemaphore(g_ended, 1, nullptr);
    ZanSetErrno(ZAN_ECHILD);
    return -1;
  }
  return reap(c, pid);
}

int zan_waitpid(int pid, int* status, int options) {
  if (pid == 0 || pid < -1) return fail(ZAN_ENOSYS);
  if (status && IsBadWritePtr(status, sizeof *status)) return fail(ZAN_EFAULT);
  if (options < 0 || options > 3) return fail(ZAN_EINVAL);
  if (options & 2) return fail(ZAN_ENOSYS);
  int who = pid;
  long code = ZanWaitForChild(&who, (options & 1) ? 0 : INFINITE);
  if (code == -1) return (options & 1) && who == 0 ? 0 : -1;
  if (status) {
    uint32_t c = static_cast<uint32_t>(code);
    if (c & 0x80000000u) {
      int s = ZanExceptionToSignal(c);
      *status = s >= 0 ? static_cast<int>(static_cast<uint32_t>(s) | 0x1000000u) : static_cast<int>(c & 0xFFFFu);
    } else if (c & 0x1000000u) {
      *status = static_cast<int>(c);
    } else {
      *status = static_cast<int>(c << 8);
    }
  }
  return who;
}

int zan_wait(int* status) { return zan_waitpid(-1, status, 0); }

// The BSD waits: the runtime keeps no usage figures for its children, so a
// usage record given comes back zeroed (the size of the C library's record).
int zan_wait4(int pid, int* status, int options, struct rusage* usage) {
  if (usage) {
    if (IsBadWritePtr(usage, sizeof *usage)) return fail(ZAN_EFAULT);
    memset(usage, 0, sizeof *usage);
  }
  return zan_waitpid(pid, status, options);
}

int zan_wait3(int* status, int options, struct rusage* usage) { return zan_wait4(-1, status, options, usage); }

int ZanIsZombieWaiting(void) {
  // The watcher closes an ended child's handle once it has recorded the
  // end, which reaps the host process: the list's own record is what says
  // that the child waits. A child that the C library started has no record
  // and is the host's to answer for.
  if (g_list_mutex && g_children) {
    lock();
    bool ended = false;
    for (ZanChildRecord* c : *g_children)
      if (c->handle == kChildEnded) ended = true;
    unlock();
    if (ended) return 1;
  }
  return process_child_ended_unreaped() ? 1 : 0;
}

int ZanIsForkedChild(void) {
  if (g_slot < 0) return 0;
  return (ZanRequestSharedMemoryAddress()->ProcessTable[g_slot].flags & kFlagForked) ? 1 : 0;
}

int ZanIsExecedChild(void) {
  if (g_slot < 0) return 0;
  return (ZanRequestSharedMemoryAddress()->ProcessTable[g_slot].flags & kFlagExeced) ? 1 : 0;
}

int ZanQueryPid(void) { return ZanIsExecedChild() && g_start_pid ? g_start_pid : static_cast<int>(g_pid); }

// The image that replaced this one runs in this very process.
int ZanGetExecedPid(void) { return -1; }

int zan_setpgid(int pid, int pgid) {
  if (pid < 0) return fail(ZAN_ESRCH);
  if (pgid < 0) return fail(ZAN_EINVAL);
  if (g_slot < 0) return fail(ZAN_EINVAL);
  int own = static_cast<int>(g_pid);
  if (pid == 0) pid = own;
  if (pgid == 0) pgid = pid;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE& me = s->ProcessTable[g_slot];
  int result = 0;
  int target = -1;
  bool group_exists = false;
  uint32_t used = s->MaxProcessesUsed < static_cast<uint32_t>(kProcessSlots) ? s->MaxProcessesUsed : kProcessSlots;
  for (uint32_t i = 0; i < used; ++i) {
    const _PROCESS_TABLE& e = s->ProcessTable[i];
    if (e.Raise == 0) continue;
    if (e.pid == pid) target = static_cast<int>(i);
    if (e.pgroup == pgid) group_exists = true;
  }
  bool moved = false;
  if (pid == own) {
    if (!(me.pgroup == own && pgid == own)) {
      if (pgid != own && !group_exists) {
        result = ZAN_EPERM;
      } else {
        me.pgroup = pgid;
        moved = true;
      }
    }
  } else if (target < 0) {
    result = ZAN_ESRCH;
  } else {
    _PROCESS_TABLE& t = s->ProcessTable[target];
    if (t.pgroup == pgid && t.pid == pgid) {
      result = 0;
    } else if (t.ppid != own) {
      result = ZAN_EPERM;
    } else if (t.pgroup != me.pgroup) {
      result = ZAN_EPERM;
    } else if (!(t.flags & kFlagForked)) {
      result = ZAN_EACCES;
    } else if (pgid != pid && !group_exists) {
      result = ZAN_EPERM;
    } else {
      t.pgroup = pgid;
      moved = true;
    }
  }
  ZanReleaseSharedMemoryAccess();
  // The kernel service holds the group too: the table's record is anyone's
  // to write, and a group kill signals only the processes it holds in the
  // group. A vfork child stands in for no registered process.
  if (moved && g_vfork_count.load() == 0) KernelSetGroup(static_cast<DWORD>(pid), pgid);
  return result ? fail(result) : 0;
}

int zan_setpgrp(void) {
  int own = static_cast<int>(g_pid);
  if (zan_getpgrp() == own) return own;
  if (zan_setpgid(own, own) != 0) return -1;
  // A new group leader leaves the console it was started on.
  ZanDetachConsole();
  return own;
}

int zan_setsid(void) { return fail(ZAN_ENOSYS); }

int ZanIsInVfork(void) { return g_vfork_count.load(); }

void* ZanVfork(void) {
  int expected = 0;
  if (!g_vfork_count.compare_exchange_strong(expected, 1)) {
    ZAN_LOG_EVENT(kEventVforkBusy, kLogInt, static_cast<int>(g_pid));
    ZanSetErrno(ZAN_EAGAIN);
    return nullptr;
  }
  ZanWaitForSecurityThread();
  zan_sigprocmask(1, nullptr, &g_vfork_mask);
  uint32_t pending = 0;
  zan_sigpending(&pending);
  g_vfork_alarm = zan_alarm(0);
  // The child's slot, under a stand-in pid that no process has: the child
  // runs under the caller's pid.
  int taken_over = 0;
  g_vfork_placeholder = -static_cast<int>(g_pid) - 0x40000000;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  int console = g_slot >= 0 ? s->ProcessTable[g_slot].ConsoleId : static_cast<int>(g_pid);
  int slot = ZanAllocateProcessTableEntry(g_vfork_placeholder, console, &taken_over, 1);
  if (slot < 0) {
    if (g_vfork_alarm) zan_alarm(g_vfork_alarm);
    g_vfork_count.store(0);
    ZanSetErrno(67);
    return nullptr;
  }
  g_vfork_caller_slot = g_slot;
  g_vfork_slot = slot;
  ZanPrepareChildEntry(g_slot, slot, true, false, 0, g_vfork_mask, pending, g_vfork_placeholder);
  make_private_descriptors(slot);
  g_slot = slot;
  OurProcessTableEntry = slot;
  ZanInitFdMap(true);
  return &g_vfork_jump;
}

void ZanEndVforkChild(int result) {
  if (g_vfork_count.load() == 0) {
    ZAN_LOG_EVENT(kEventNoVfork, kLogInt, static_cast<int>(g_pid));
    return;
  }
  end_vfork_descriptors();
  ZanReleaseProcessTableEntry(g_vfork_slot, g_vfork_placeholder);
  g_slot = g_vfork_caller_slot;
  OurProcessTableEntry = g_slot;
  ZanInitFdMap(true);
  zan_sigprocmask(3, &g_vfork_mask, nullptr);
  if (g_vfork_alarm) zan_alarm(g_vfork_alarm);
  g_vfork_count.store(0);
  if (result < 0) ZAN_LOG_EVENT(kEventVforkFailed, kLogInt, result);
  ZanPlainJump(g_vfork_jump, result);
}

void ZanVforkChildExit(int status) {
  // The caller's vfork gets the pid of a child that ended at once with the
  // value, so nothing it waits for or signals is an unrelated process.
  PROCESS_INFORMATION pi = {};
  if (!process_start_ended(static_cast<DWORD>(status & 0xFF), &pi)) ZanEndVforkChild(-1);
  int pid = static_cast<int>(pi.dwProcessId);
  lock();
  auto* record = new_record();
  if (!record) ZanAssertionFailed("NULL != ptr", "zrchild");
  *record = {pid, handle_value(pi.hProcess), 0, 0, 0, -1};
  g_children->push_back(record);
  watch_locked(record);
  unlock();
  ZanEndVforkChild(pid);
  // Back here only when no vfork was under way after all: the process
  // itself ends with the value.
  _exit(status & 0xFF);
}

}  // extern "C"
