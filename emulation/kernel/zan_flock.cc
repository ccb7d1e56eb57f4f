// Record locks over the shared section; see zan_flock.h.
#include "emulation/kernel/zan_flock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_ipc.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_childwatch.h"
#include "platform/base/forklock.h"
#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventInserted = 0x400007D9u;
constexpr DWORD kEventReleased = 0x400007DAu;
constexpr DWORD kEventListText = 0x400007DBu;
constexpr DWORD kEventSectionAttach = 0xC0000FA0u;
constexpr DWORD kEventCacheAlloc = 0xC0000FA4u;
constexpr DWORD kEventPoolAttach = 0xC0000FA5u;
constexpr DWORD kEventSetMandatory = 0xC0000FCBu;
constexpr DWORD kEventReleaseMandatory = 0xC0000FCCu;
constexpr DWORD kEventSelfLink = 0xC0000FD0u;
constexpr int kLockSection = 2, kWaitSection = 3;
constexpr size_t kListBuffer = 256;

_SHARED_MEMORY* g_shared = nullptr;
LockNode* g_locks = nullptr;
WaitNode* g_waits = nullptr;
int32_t* g_lock_map = nullptr;
int32_t* g_wait_map = nullptr;
_GLOBAL_LOCAL_CRITICAL_SECTION g_lock_cs, g_wait_cs;
bool g_lock_attached = false, g_wait_attached = false;
ZanEventCache g_events{"%s_%d", "LockNodeEvent"};
HANDLE g_interrupt OSTREL_FORK_STATE = nullptr;

int32_t& head() { return *reinterpret_cast<int32_t*>(&g_shared->LockListHead); }
int32_t& wait_head() { return *reinterpret_cast<int32_t*>(&g_shared->WaitProcListHead); }
int max_locks() { return static_cast<int>(g_shared->MaxLockNodes); }
int max_waits() { return static_cast<int>(g_shared->MaxWaitNodes); }
int32_t self() { return static_cast<int32_t>(GetCurrentProcessId()); }

// Every walk of a list is bounded by its pool: a damaged chain ends it.
bool in_list(int32_t k, int steps) { return k >= 0 && k < max_locks() && steps < max_locks(); }
bool in_waits(int32_t w, int steps) { return w >= 0 && w < max_waits() && steps < max_waits(); }

int fail(int* error, int code) { return ZanIpcFail(error, code); }

uint64_t end_of(const LockNode& n) { return static_cast<uint64_t>(n.offset) + n.length; }
bool on_file(const LockNode& n, uint32_t hi, uint32_t lo) { return n.index_high == hi && n.index_low == lo; }
bool overlaps(const LockNode& n, uint64_t s, uint64_t e) { return n.offset < e && s < end_of(n); }

HANDLE lock_event(int i) { return ZanCachedEvent(&g_events, i); }

int free_records() {
  int n = 0;
  for (int i = 0; i < max_locks(); ++i) n += g_lock_map[i] == 0;
  return n;
}

bool nt_lock(const LockNode& n, bool lock, uint64_t s, uint64_t e) {
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(s);
  ov.OffsetHigh = static_cast<DWORD>(s >> 32);
  uint64_t len = e - s;
  HANDLE h = handle_from_value(n.file_handle);
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (n.node.l_type == kWriteLock ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  DWORD low = static_cast<DWORD>(len), high = static_cast<DWORD>(len >> 32);
  BOOL ok = lock ? LockFileEx(h, flags, 0, low, high, &ov) : UnlockFileEx(h, 0, low, high, &ov);
  if (!ok) ZAN_LOG_EVENT(lock ? kEventSetMandatory : kEventReleaseMandatory, kLogInt, static_cast<int>(GetLastError()));
  return ok;
}

// Every sleeper on the record wakes and re-runs its request.
void wake_sleepers(int i) {
  ZanWakeSleepers(lock_event(i));
  EnterGlobalCriticalSection(&g_wait_cs);
  for (int32_t w = wait_head(), k = 0; in_waits(w, k); w = g_waits[w].NextNodeOffset, ++k)
    if (g_waits[w].waited_lock_objnum == i) g_waits[w].StateOfProcess = 2;
  LeaveGlobalCriticalSection(&g_wait_cs);
}

void set_range(LockNode& n, uint64_t s, uint64_t e) {
  n.offset = static_cast<uint32_t>(s);
  n.length = static_cast<uint32_t>(e - s);
  n.node.l_start = static_cast<int32_t>(n.offset);
  n.node.l_len = static_cast<int32_t>(n.length);
  n.node.l_whence = 0;
}

// Links a complete record: after the caller's last lock on the file that
// starts at or before it, else at the head; one store publishes it.
void link(int i) {
  LockNode& n = g_locks[i];
  int32_t after = -1;
  for (int32_t k = head(), steps = 0; in_list(k, steps); k = g_locks[k].NextNodeOffset, ++steps) {
    const LockNode& o = g_locks[k];
    if (o.node.l_pid == n.node.l_pid && on_file(o, n.index_high, n.index_low) && o.offset <= n.offset) after = k;
  }
  if (after == i) {
    ZAN_LOG_EVENT(kEventSelfLink, kLogInt, i);
    return;
  }
  n.NextNodeOffset = after >= 0 ? g_locks[after].NextNodeOffset : head();
  std::atomic_ref<int32_t>(after >= 0 ? g_locks[after].NextNodeOffset : head()).store(i);
}

// A new record (the map marks it before it is filled and linked, so a
// record of a process killed in between is found by its pid); -1 none.
int insert(HANDLE file, uint32_t hi, uint32_t lo, uint64_t s, uint64_t e, int pid, bool mandatory, int16_t type) {
  int i = -1;
  for (int k = 0; k < max_locks() && i < 0; ++k)
    if (!g_lock_map[k]) i = k;
  if (i < 0 || !lock_event(i)) return -1;
  g_lock_map[i] = 1;
  LockNode& n = g_locks[i];
  n.NextNodeOffset = -1;
  n.IsMandatoryLock = mandatory ? 1 : 0;
  n.file_handle = handle_value(file);
  n.index_high = hi;
  n.index_low = lo;
  n.node = Flock{type, 0, 0, 0, pid};
  set_range(n, s, e);
  link(i);
  ZAN_LOG_EVENT(kEventInserted, kLogInt, i, kLogInt, pid);
  return i;
}

void unlink_record(int i) {
  int32_t* p = &head();
  for (int steps = 0; *p >= 0 && *p < max_locks() && steps < max_locks(); ++steps) {
    if (*p == i) {
      std::atomic_ref<int32_t>(*p).store(g_locks[i].NextNodeOffset);
      return;
    }
    p = &g_locks[*p].NextNodeOffset;
  }
}

// Unlinks sleeper records: the one given (>= 0) or every one of pid.
// Whether any was.
bool unlink_sleepers(int record, int pid) {
  bool found = false;
  int32_t* p = &wait_head();
  for (int steps = 0; *p >= 0 && *p < max_waits() && steps < max_waits(); ++steps) {
    int32_t w = *p;
    if (w == record || (record < 0 && g_waits[w].pid == pid)) {
      std::atomic_ref<int32_t>(*p).store(g_waits[w].NextNodeOffset);
      g_waits[w].NextNodeOffset = -1;
      g_wait_map[w] = 0;
      found = true;
      if (record >= 0) break;
    } else {
      p = &g_waits[w].NextNodeOffset;
    }
  }
  return found;
}

// Destroys a linked record; the byte-range lock goes only with nt (its
// handle is this process's).
void destroy(int i, bool nt) {
  LockNode& n = g_locks[i];
  unlink_record(i);
  if (nt && n.IsMandatoryLock) nt_lock(n, false, n.offset, end_of(n));
  ZAN_LOG_EVENT(kEventReleased, kLogInt, i, kLogInt, n.node.l_pid);
  wake_sleepers(i);
  n.NextNodeOffset = -1;
  g_lock_map[i] = 0;
}

// The caller's own locks on [s, e) are cut away; nt: their byte-range locks
// there go too (not when a new lock of the same handle replaces them).
// Needs a free record when a lock reaches past both ends (checked by the
// callers). Whether any lock was touched.
bool release_range(uint32_t hi, uint32_t lo, uint64_t s, uint64_t e, int pid, bool nt) {
  bool touched = false;
  for (int32_t k = head(), steps = 0; in_list(k, steps); ++steps) {
    LockNode& n = g_locks[k];
    int32_t next = n.NextNodeOffset;
    if (n.node.l_pid == pid && on_file(n, hi, lo) && overlaps(n, s, e)) {
      touched = true;
      uint64_t a = n.offset, b = end_of(n);
      if (nt && n.IsMandatoryLock) nt_lock(n, false, a > s ? a : s, b < e ? b : e);
      if (a >= s && b <= e) {
        destroy(k, false);
      } else {
        if (a < s && b > e)
          insert(handle_from_value(n.file_handle), hi, lo, e, b, pid, n.IsMandatoryLock != 0, n.node.l_type);
        if (a < s) set_range(n, a, s);
        else set_range(n, e, b);
        wake_sleepers(k);
      }
    }
    k = next;
  }
  if (touched && ZanQueryLogLevel() > 2) ZAN_LOG_EVENT(kEventListText, kLogString, EnumList().c_str());
  return touched;
}

// Whether the caller's locks on the file split around [s, e).
bool needs_split(uint32_t hi, uint32_t lo, uint64_t s, uint64_t e, int pid) {
  for (int32_t k = head(), steps = 0; in_list(k, steps); k = g_locks[k].NextNodeOffset, ++steps) {
    const LockNode& n = g_locks[k];
    if (n.node.l_pid == pid && on_file(n, hi, lo) && n.offset < s && end_of(n) > e) return true;
  }
  return false;
}

// Entered holding the lock-list section; returns the same way. 0 woken to
// re-run the request, else 78, 79, 4 or 22.
int wait_lock(int blocker, int pid) {
  const LockNode b = g_locks[blocker];
  int code = 0, mine = -1;
  EnterGlobalCriticalSection(&g_wait_cs);
  for (int32_t w = wait_head(), k = 0; in_waits(w, k); w = g_waits[w].NextNodeOffset, ++k) {
    const WaitNode& n = g_waits[w];
    if (n.pid == b.node.l_pid && n.StateOfProcess == 1 && n.waited_lock.l_pid == pid) code = 78;
  }
  for (int k = 0; !code && k < max_waits() && mine < 0; ++k)
    if (!g_wait_map[k]) mine = k;
  if (!code && mine < 0) code = 79;
  if (!code) {
    g_wait_map[mine] = 1;
    WaitNode& n = g_waits[mine];
    n.pid = pid;
    n.waited_lock = b.node;
    n.waited_lock_objnum = blocker;
    n.StateOfProcess = 1;
    n.NextNodeOffset = wait_head();
    std::atomic_ref<int32_t>(wait_head()).store(mine);
  }
  LeaveGlobalCriticalSection(&g_wait_cs);
  if (code) return code;
  HANDLE e = lock_event(blocker);
  uint64_t point = 0;
  bool ready = e && GetEventSetCount(e, &point);
  LeaveGlobalCriticalSection(&g_lock_cs);
  DWORD r = ready ? WaitForEventSetAfter(e, point, g_interrupt, INFINITE) : WAIT_FAILED;
  EnterGlobalCriticalSection(&g_lock_cs);
  EnterGlobalCriticalSection(&g_wait_cs);
  bool found = unlink_sleepers(mine, pid);
  LeaveGlobalCriticalSection(&g_wait_cs);
  if (!found || r == WAIT_FAILED) return 22;
  return r == WAIT_OBJECT_0 + 1 ? 4 : 0;
}

bool valid_range(uint32_t length) { return length != 0; }

}  // namespace

std::string EnumList() {
  std::string out;
  for (int32_t k = head(), steps = 0; in_list(k, steps); ++steps) {
    std::string item = std::to_string(k) + "-";
    // Room is kept for the end mark.
    if (out.size() + item.size() + 3 >= kListBuffer) break;
    out += item;
    if (g_locks[k].NextNodeOffset == k) {
      ZAN_LOG_EVENT(kEventSelfLink, kLogInt, k);
      break;
    }
    k = g_locks[k].NextNodeOffset;
  }
  return out + "-1-";
}

int flock_init(int created) {
  g_shared = ZanRequestSharedMemoryAddress();
  if (!g_shared) return 0;
  uint8_t* base = reinterpret_cast<uint8_t*>(g_shared);
  g_locks = reinterpret_cast<LockNode*>(base + g_shared->LockNodePoolOffset);
  g_waits = reinterpret_cast<WaitNode*>(base + g_shared->WaitNodePoolOffset);
  g_lock_map = reinterpret_cast<int32_t*>(base + g_shared->LockNodePoolIndexOffset);
  g_wait_map = reinterpret_cast<int32_t*>(base + g_shared->WaitNodePoolIndexOffset);
  if (created) {
    memset(g_locks, 0, sizeof(LockNode) * static_cast<size_t>(max_locks()));
    for (int i = 0; i < max_locks(); ++i) g_locks[i].ObjectNum = i;
    memset(g_lock_map, 0, sizeof(int32_t) * static_cast<size_t>(max_locks()));
    head() = -1;
    memset(g_waits, 0, sizeof(WaitNode) * static_cast<size_t>(max_waits()));
    for (int i = 0; i < max_waits(); ++i) g_waits[i].ObjectNum = i;
    memset(g_wait_map, 0, sizeof(int32_t) * static_cast<size_t>(max_waits()));
    wait_head() = -1;
  }
  g_lock_attached = AttachToGlobalCriticalSection(&g_lock_cs, ZanGlobalPortionOf(g_shared, kLockSection),
                                                  kSectionNames[kLockSection]);
  if (!g_lock_attached) {
    ZAN_LOG_EVENT(kEventSectionAttach, kLogString, kSectionNames[kLockSection]);
    ZAN_LOG_EVENT(kEventPoolAttach, kLogString, "LockNodePool");
    return 0;
  }
  if (!ZanEventCacheAlloc(&g_events, max_locks())) {
    ZAN_LOG_EVENT(kEventCacheAlloc, kLogString, "LockNodeEvent");
    ZAN_LOG_EVENT(kEventPoolAttach, kLogString, "LockNodePool");
    return 0;
  }
  g_wait_attached = AttachToGlobalCriticalSection(&g_wait_cs, ZanGlobalPortionOf(g_shared, kWaitSection),
                                                  kSectionNames[kWaitSection]);
  if (!g_wait_attached) {
    ZAN_LOG_EVENT(kEventSectionAttach, kLogString, kSectionNames[kWaitSection]);
    ZAN_LOG_EVENT(kEventPoolAttach, kLogString, "WaitNodePool");
    return 0;
  }
  return 1;
}

void flock_terminate() {
  ZanEventCacheFree(&g_events);
  if (g_wait_attached) DetachFromGlobalCriticalSection(&g_wait_cs);
  if (g_lock_attached) DetachFromGlobalCriticalSection(&g_lock_cs);
  g_wait_attached = g_lock_attached = false;
  g_shared = nullptr;
  g_locks = nullptr;
  g_waits = nullptr;
}

void ZanRegisterFlockFamily() {
  ZanSetPoolFamily(kFlockFamily, flock_init, flock_terminate);
  // Nothing to roll back: the dead process's locks and sleepers go.
  ZanSetFamilyService(kFlockFamily,
                      ZanFamilyService{nullptr, [](uint32_t pid) { ZanProcessLockCleanup(static_cast<int>(pid)); }});
}

void ZanSetFlockInterruptEvent(HANDLE event) { g_interrupt = event; }

int ZanGetOrWaitForLock(HANDLE file, uint32_t index_high, uint32_t index_low, uint32_t start, uint32_t length, int pid,
                        int mandatory, int wait, flock_view* lock, int* error) {
  if (!g_shared || !lock || (lock->l_type != kReadLock && lock->l_type != kWriteLock) || !valid_range(length))
    return fail(error, 22);
  int16_t type = lock->l_type;
  uint64_t s = start, e = static_cast<uint64_t>(start) + length;
  try {
    EnterGlobalCriticalSection(&g_lock_cs);
    int code = 0;
    for (;;) {
      int blocker = -1;
      for (int32_t k = head(), steps = 0; in_list(k, steps) && blocker < 0;
           k = g_locks[k].NextNodeOffset, ++steps) {
        const LockNode& n = g_locks[k];
        if (n.node.l_pid != pid && on_file(n, index_high, index_low) && overlaps(n, s, e) &&
            (n.node.l_type == kWriteLock || type == kWriteLock))
          blocker = k;
      }
      if (blocker < 0) break;
      if (!wait) {
        code = 13;
        break;
      }
      code = wait_lock(blocker, pid);
      if (code) break;
    }
    if (!code && free_records() < 1 + (needs_split(index_high, index_low, s, e, pid) ? 1 : 0)) code = 79;
    // The byte-range lock first: refused, nothing has changed. On the same
    // handle it takes over the caller's own locks in the range.
    LockNode probe{};
    probe.file_handle = handle_value(file);
    probe.node.l_type = type;
    if (!code && mandatory && !nt_lock(probe, true, s, e)) code = 13;
    if (!code) {
      release_range(index_high, index_low, s, e, pid, !mandatory);
      if (insert(file, index_high, index_low, s, e, pid, mandatory != 0, type) < 0) code = 79;
    }
    LeaveGlobalCriticalSection(&g_lock_cs);
    return code ? fail(error, code) : 0;
  } catch (const ZanWaitFailed&) {
    return fail(error, 22);
  }
}

int ZanReleaseLock(uint32_t index_high, uint32_t index_low, uint32_t start, uint32_t length, int pid, int* error) {
  if (!g_shared || !valid_range(length)) return fail(error, 22);
  uint64_t s = start, e = static_cast<uint64_t>(start) + length;
  try {
    EnterGlobalCriticalSection(&g_lock_cs);
    int code = 0;
    bool touched = false;
    if (needs_split(index_high, index_low, s, e, pid) && free_records() < 1) code = 79;
    else touched = release_range(index_high, index_low, s, e, pid, pid == self());
    LeaveGlobalCriticalSection(&g_lock_cs);
    if (code) return fail(error, code);
    return touched ? 0 : fail(error, 0);
  } catch (const ZanWaitFailed&) {
    return fail(error, 22);
  }
}

namespace {

// The first lock on the range that the predicate accepts, copied into the
// caller's record; -1 with 79 when none.
template <typename Accept>
int query_lock(uint32_t index_high, uint32_t index_low, uint32_t start, uint32_t length, flock_view* lock,
               int* error, Accept accept) {
  if (!g_shared || !lock || !valid_range(length)) return fail(error, 22);
  uint64_t s = start, e = static_cast<uint64_t>(start) + length;
  try {
    EnterGlobalCriticalSection(&g_lock_cs);
    int found = -1;
    for (int32_t k = head(), steps = 0; in_list(k, steps) && found < 0;
         k = g_locks[k].NextNodeOffset, ++steps) {
      const LockNode& n = g_locks[k];
      if (on_file(n, index_high, index_low) && overlaps(n, s, e) && accept(n.node)) found = k;
    }
    if (found >= 0) {
      const Flock& f = g_locks[found].node;
      lock->l_type = f.l_type;
      lock->l_whence = 0;
      lock->l_start = f.l_start;
      lock->l_len = f.l_len;
      lock->l_pid = f.l_pid;
    }
    LeaveGlobalCriticalSection(&g_lock_cs);
    return found >= 0 ? 0 : fail(error, 79);
  } catch (const ZanWaitFailed&) {
    return fail(error, 22);
  }
}

}  // namespace

int ZanQueryLockType(uint32_t index_high, uint32_t index_low, uint32_t start, uint32_t length, int pid, int own,
                     flock_view* lock, int* error) {
  return query_lock(index_high, index_low, start, length, lock, error,
                    [&](const Flock& f) { return !own || f.l_pid == pid; });
}

int ZanQueryConflictingLock(uint32_t index_high, uint32_t index_low, uint32_t start, uint32_t length, int pid,
                            int16_t type, flock_view* lock, int* error) {
  return query_lock(index_high, index_low, start, length, lock, error, [&](const Flock& f) {
    return f.l_pid != pid && (f.l_type == kWriteLock || type == kWriteLock);
  });
}

void ZanTransferLocksToExecedProcess(uint32_t index_high, uint32_t index_low, int old_pid, int new_pid) {
  if (!g_shared || std::atomic_ref<int32_t>(head()).load() < 0) return;
  try {
    EnterGlobalCriticalSection(&g_lock_cs);
    for (int32_t k = head(), steps = 0; in_list(k, steps); k = g_locks[k].NextNodeOffset, ++steps)
      if (g_locks[k].node.l_pid == old_pid && on_file(g_locks[k], index_high, index_low))
        g_locks[k].node.l_pid = new_pid;
    LeaveGlobalCriticalSection(&g_lock_cs);
  } catch (const ZanWaitFailed&) {
  }
}

void ZanProcessLockCleanup(int pid) {
  if (!g_shared) return;
  try {
    EnterGlobalCriticalSection(&g_lock_cs);
    bool nt = pid == self();
    for (int32_t k = head(), steps = 0; in_list(k, steps); ++steps) {
      int32_t next = g_locks[k].NextNodeOffset;
      if (g_locks[k].node.l_pid == pid) destroy(k, nt);
      k = next;
    }
    // Records of pid marked in use but never linked (killed in between).
    for (int i = 0; i < max_locks(); ++i) {
      if (!g_lock_map[i] || g_locks[i].node.l_pid != pid) continue;
      bool linked = false;
      for (int32_t k = head(), steps = 0; in_list(k, steps) && !linked;
           k = g_locks[k].NextNodeOffset, ++steps)
        linked = k == i;
      if (!linked) g_lock_map[i] = 0;
    }
    EnterGlobalCriticalSection(&g_wait_cs);
    unlink_sleepers(-1, pid);
    // A record taken but not yet linked.
    for (int i = 0; i < max_waits(); ++i) {
      if (!g_wait_map[i] || g_waits[i].pid != pid) continue;
      bool linked = false;
      for (int32_t w = wait_head(), steps = 0; in_waits(w, steps) && !linked;
           w = g_waits[w].NextNodeOffset, ++steps)
        linked = w == i;
      if (!linked) g_wait_map[i] = 0;
    }
    LeaveGlobalCriticalSection(&g_wait_cs);
    LeaveGlobalCriticalSection(&g_lock_cs);
  } catch (const ZanWaitFailed&) {
  }
}

bool ZanAnyRecordLock() {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  return s && std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(&s->LockListHead)).load() >= 0;
}

int ZanFlockSleepers() {
  if (!g_shared) return 0;
  int n = 0;
  for (int i = 0; i < max_waits(); ++i) n += g_wait_map[i] != 0;
  return n;
}

void ZanProtectFlockResources() {
  EnterGlobalCriticalSection(&g_lock_cs);
  EnterGlobalCriticalSection(&g_wait_cs);
}

uint32_t ZanReleaseFlockResources() {
  ZanReleaseSection(&g_wait_cs);
  return ZanReleaseSection(&g_lock_cs);
}

void ZanCleanupFlockCSs() {
  CleanupGlobalCriticalSection(&g_lock_cs);
  CleanupGlobalCriticalSection(&g_wait_cs);
}

}  // namespace ostrel::zan
