// The open-file table and the descriptor maps. Every descriptor of an
// emulated process names an entry of the shared table ZanFm through its
// process-table slot's map (1,000 table indexes, -1 free). The process keeps
// a private copy of each descriptor's entry (the cache, under the Fmap
// critical section), so reads of descriptor state need no lock on shared
// memory; it re-reads its map when another process marked it dirty.
//
// Locks, always in this order: an entry's in-use mutex (recursive, held
// while a caller changes the entry), the shared section's writer mutex, the
// Fmap critical section.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_guard.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/base/largetable.h"
#include "platform/sync/handles.h"
#include "platform/process/process.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventAllocationFailed = 0xC0000FDF;
constexpr DWORD kEventNullMutex = 0xC0000FDD;
constexpr DWORD kEventLockFailed = 0xC0000FDE;
constexpr DWORD kEventFreeRefused = 0xC0000FE0;

// The cache holds entries below g_cache_high; those at and above it are
// unused without being written, so a start does not fill 300 KB of
// memory that most programs never read. Both change under the Fmap
// critical section: cache_at raises the mark, clearing what it passes,
// cache_read reads above it as a cleared entry, and the free of the top
// entry lowers the mark rather than clear the entry. The mark lies on the
// fork's page: a fork child that frees its descriptors at its end, the
// highest first, writes no page of the cache.
OSTREL_LARGE_TABLE ZAN_FILE_MAP g_cache[kMaxDescriptors];
int g_cache_high OSTREL_FORK_STATE = 0;
int g_max_used OSTREL_FORK_STATE = 0;
ZAN_CRITICAL_SECTION g_fmap_cs OSTREL_FORK_LOCK;
DWORD g_lock_timeout = INFINITE;
// How many descriptor locks this process has closed: a lock's handle value
// can be taken again by the next descriptor's lock at once, so a failed
// wait tells a close that came between by this count, not by the value.
std::atomic<uint32_t> g_locks_closed OSTREL_FORK_STATE{0};
// The thread that holds the section to the process's end, once it does.
std::atomic<uint32_t> g_fmap_end_holder OSTREL_FORK_STATE{0};
// The thread closing each descriptor, 0 none (under the Fmap critical
// section). The first closer marks the descriptor and alone closes its
// handles; another thread's close of it meanwhile finds it closed, as
// natively, rather than close a handle value that the host may have given
// to another descriptor by then. The closer's own nested close (a type's
// close that ends in the plain one) goes on. A freed descriptor's mark goes
// with its cached entry.
uint32_t g_closer[kMaxDescriptors];

static_assert(sizeof(ZAN_FILE_MAP) == ZAN_FILE_MAP_SIZE);

bool valid_fd(int fd) { return fd >= 0 && fd < kMaxDescriptors; }

_PROCESS_TABLE& own_entry(_SHARED_MEMORY* s) { return s->ProcessTable[g_slot]; }

const ZAN_FILE_MAP& cleared_entry() {
  static const ZAN_FILE_MAP cleared = [] {
    ZAN_FILE_MAP e;
    ZanClearFmapEntry(&e);
    e.type = kTypeUnused;
    return e;
  }();
  return cleared;
}

// Cached entries are written only where they change: after a fork each
// page of the cache that the child writes is a copy of its own.
void clear_cached(int fd) {
  if (g_closer[fd] != 0) g_closer[fd] = 0;
  if (fd >= g_cache_high) return;
  if (fd == g_cache_high - 1) {
    --g_cache_high;
    return;
  }
  if (memcmp(&g_cache[fd], &cleared_entry(), sizeof(ZAN_FILE_MAP)) != 0) g_cache[fd] = cleared_entry();
}

ZAN_FILE_MAP& cache_at(int fd) {
  while (g_cache_high <= fd) {
    ZanClearFmapEntry(&g_cache[g_cache_high]);
    g_cache[g_cache_high++].type = kTypeUnused;
  }
  return g_cache[fd];
}

const ZAN_FILE_MAP& cache_read(int fd) { return fd < g_cache_high ? g_cache[fd] : cleared_entry(); }

// Tests this process's dirty mark (without the writer mutex) and re-reads
// the map when another process changed it.
void sync_if_dirty() {
  if (g_slot < 0) return;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (!s) return;
  uint32_t& mark = own_entry(s).FmapDirty;
  uint32_t v = std::atomic_ref<uint32_t>(mark).load();
  if (v == kFmapDirty) ZanSyncFdCache();
  else if (v != kFmapClean) std::atomic_ref<uint32_t>(mark).store(kFmapClean);
}

// Fetches the descriptor that another process was given for this one
// (ZanDupProcessFd from a third process): from the source named in the
// entry, while that process still holds its slot. Called with the writer
// mutex held; a source gone or out of reach leaves the entry without a
// handle.
void fetch_remote(_SHARED_MEMORY* s, ZAN_FILE_MAP* shared) {
  uint32_t v = shared->handle;
  int slot = static_cast<int>((v & ~kRemoteHandle) >> kRemoteSlotShift);
  int fd = static_cast<int>(v & kRemoteFdMask);
  int pid = static_cast<int>(shared->async_handle);
  shared->handle = kNoHandle;
  shared->async_handle = kNoHandle;
  if (slot >= kProcessSlots || s->ProcessTable[slot].Raise == 0 || s->ProcessTable[slot].pid != pid) return;
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | STANDARD_RIGHTS_REQUIRED, FALSE, static_cast<DWORD>(pid));
  if (!process) return;
  HANDLE taken = nullptr;
  if (DuplicateHandle(process, handle_from_value(kFdHandleBase + 4u * static_cast<uint32_t>(fd)), GetCurrentProcess(),
                      &taken, 0, TRUE, DUPLICATE_SAME_ACCESS))
    shared->handle = handle_value(taken);
  CloseHandle(process);
  if (!shared->InUseEvent) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (HANDLE mutex = CreateMutexA(&sa, FALSE, nullptr)) shared->InUseEvent = handle_value(mutex);
  }
}

bool is_remote(const ZAN_FILE_MAP& e) { return e.handle != kNoHandle && (e.handle & kRemoteHandle); }

// Every hold of this thread at once: one call, not releases one by one
// until the one that fails.
void release_all_holds(HANDLE mutex) { mutex_release_all(mutex); }

// The shared allocation procedure: a free entry and descriptor fd (the
// lowest free one from fd with minimum), the entry returned locked.
int allocate(int fd, bool minimum) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int result = -1;
  int index = ZanFindFreeFmapEntry();
  if (index >= 0) {
    int d = -1;
    if (fd >= 0 && fd < kMaxDescriptors) {
      if (minimum) {
        for (int c = fd; c < kMaxDescriptors; ++c)
          if (own_entry(s).ZanFmOffsets[c] == -1) {
            d = c;
            break;
          }
      } else if (own_entry(s).ZanFmOffsets[fd] == -1) {
        d = fd;
      }
    }
    if (d < 0) {
      ZanSetErrno(ZAN_EMFILE);
    } else {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE mutex = CreateMutexA(&sa, TRUE, nullptr);
      if (!mutex) {
        ZanSetErrnoFromLastError();
      } else {
        ZAN_FILE_MAP& e = s->ZanFm[index];
        ZanClearFmapEntry(&e);
        e.type = kTypeUnknown;
        e.InUseEvent = handle_value(mutex);
        e.slot = static_cast<int16_t>(d);
        e.ref_count = 1;
        ZanEnterFmapCriticalSection();
        cache_at(d) = e;
        if (g_max_used < d + 1) g_max_used = d + 1;
        ZanLeaveFmapCriticalSection();
        if (own_entry(s).MaxFmapUsed < static_cast<uint32_t>(d + 1)) own_entry(s).MaxFmapUsed = d + 1;
        own_entry(s).ZanFmOffsets[d] = static_cast<int16_t>(index);
        result = d;
      }
    }
  }
  ZanReleaseSharedMemoryAccess();
  if (result < 0) {
    int e = ZanQueryErrno();
    ZAN_LOG_EVENT(kEventAllocationFailed, kLogInt, fd, kLogInt, minimum ? 0 : 1, kLogInt,
                  static_cast<int>(g_pid));
    ZanSetErrno(e);
  }
  return result;
}

// Whether a descriptor's lock was taken, or the descriptor was closed
// (by another thread, before or while this one waited), or the lock failed.
enum class Lock { kHeld, kClosed, kFailed };

// Whether descriptor fd is open and still names lock mutex.
bool names_mutex(int fd, uint32_t mutex) {
  ZanEnterFmapCriticalSection();
  const ZAN_FILE_MAP& e = cache_read(fd);
  bool same = e.type != kTypeUnused && e.InUseEvent == mutex;
  ZanLeaveFmapCriticalSection();
  return same;
}

// Closes a descriptor's lock, once its cached entry is cleared. Counted
// first, so a waiter that finds the handle closed also finds the count
// moved.
void close_lock(uint32_t mutex) {
  g_locks_closed.fetch_add(1, std::memory_order_acq_rel);
  release_all_holds(handle_from_value(mutex));
  ZanCloseHandle(handle_from_value(mutex), kTypeMutant);
}

// Takes descriptor fd's lock. A thread that closes the descriptor clears
// its cached entry before it closes the lock, so a wait that ends on a lock
// the descriptor no longer names, or fails after a lock was closed, means a
// close came between: the look is made again, and finds the descriptor
// closed (EBADF, as natively) or open again on a lock of its own.
Lock lock_entry(int fd) {
  ZanStopIfProcessEnding();
  for (;;) {
    uint32_t closed = g_locks_closed.load(std::memory_order_acquire);
    ZanEnterFmapCriticalSection();
    const ZAN_FILE_MAP& e = cache_read(fd);
    bool open = e.type != kTypeUnused;
    uint32_t mutex = e.InUseEvent;
    ZanLeaveFmapCriticalSection();
    if (!open) {
      ZanSetErrno(ZAN_EBADF);
      return Lock::kClosed;
    }
    if (mutex == 0) {
      // The end's clean-up may have released it meanwhile.
      ZanStopIfProcessEnding();
      ZAN_LOG_EVENT(kEventNullMutex, kLogInt, fd, kLogInt, static_cast<int>(g_pid));
      return Lock::kFailed;
    }
    HANDLE h = handle_from_value(mutex);
    int r = ZanWaitForMultipleHandlesArray(g_lock_timeout, 1, &h);
    DWORD win32 = GetLastError();
    int error = ZanQueryErrno();
    bool same = names_mutex(fd, mutex);
    if (r == 0 && same) return Lock::kHeld;
    if (r == -1 && error != ZAN_EINTR && g_locks_closed.load(std::memory_order_acquire) != closed) continue;
    if (same) {
      ZAN_LOG_EVENT(kEventLockFailed, kLogInt, fd, kLogInt, static_cast<int>(win32), kLogInt, error, kLogInt,
                    static_cast<int>(g_pid));
      ZanSetErrno(error);
      return Lock::kFailed;
    }
    if (r == 0) ReleaseMutex(h);
  }
}

// Frees descriptor fd: its map element, its share of the table entry and
// its lock. The cached entry goes before the lock is closed, so no thread
// reads a closed lock from it.
Lock free_entry(int fd) {
  Lock taken = lock_entry(fd);
  if (taken == Lock::kFailed) {
    ZAN_LOG_EVENT(kEventFreeRefused, kLogInt, fd, kLogInt, static_cast<int>(g_pid));
    return taken;
  }
  if (taken == Lock::kClosed) return taken;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int16_t& element = own_entry(s).ZanFmOffsets[fd];
  int index = element;
  element = -1;
  ZanEnterFmapCriticalSection();
  uint32_t mutex = cache_read(fd).InUseEvent;
  clear_cached(fd);
  ZanLeaveFmapCriticalSection();
  if (index >= 0 && index < kFileMaps) {
    ZAN_FILE_MAP& shared = s->ZanFm[index];
    if (std::atomic_ref<int32_t>(shared.ref_count).fetch_sub(1) - 1 < 1) ZanClearFmapEntry(&shared);
  }
  if (mutex) close_lock(mutex);
  ZanReleaseSharedMemoryAccess();
  return Lock::kHeld;
}

}  // namespace

HANDLE ZanHandleOf(uint32_t value) { return handle_from_value(value); }

void ZanInitFmapCriticalSection() { ZanInitializeCriticalSection(&g_fmap_cs); }

namespace {

// Once the process ends, the section is the ending thread's: another thread
// goes on without it rather than wait (it may hold the writer mutex, which
// comes first and which the end's clean-up takes), and stops at its next
// wait (ZanStopIfProcessEnding).
bool section_skipped() {
  if (ZanIsDllExiting()) return true;
  uint32_t holder = g_fmap_end_holder.load(std::memory_order_acquire);
  return holder != 0 && holder != GetCurrentThreadId();
}

}  // namespace

void ZanEnterFmapCriticalSection() {
  if (!section_skipped()) ZanEnterLongjmpSafeCriticalSection(&g_fmap_cs);
}

void ZanLeaveFmapCriticalSection() {
  if (!section_skipped()) ZanLeaveLongjmpSafeCriticalSection(&g_fmap_cs);
}

void ZanHoldFmapCriticalSectionToTheEnd() {
  // The writer mutex first, as everywhere: no thread of this process holds
  // it while it waits for the section, or the end would wait for it.
  HANDLE writers = ZanGetSharedMemoryMutex();
  if (writers) WaitForSingleObject(writers, INFINITE);
  ZanEnterFmapCriticalSection();
  g_fmap_end_holder.store(GetCurrentThreadId(), std::memory_order_release);
  if (writers) ReleaseMutex(writers);
}

int16_t* ZanMapElement(_SHARED_MEMORY* s, int slot, int fd) { return &s->ProcessTable[slot].ZanFmOffsets[fd]; }

int ZanFindFreeFmapEntry() {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  for (int i = 0; i < kFileMaps; ++i)
    if (s->ZanFm[i].type == kTypeUnused && s->ZanFm[i].handle == kNoHandle) return i;
  ZanSetErrno(ZAN_ENFILE);
  return -1;
}

int ZanMaxFmapUsed() { return g_max_used; }

void ZanSetFmapLockTimeout(DWORD milliseconds) { g_lock_timeout = milliseconds; }

void ZanInitFdMap(bool inherited, bool behind_host) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE& e = own_entry(s);
  if (!inherited) {
    for (int16_t& d : e.ZanFmOffsets) d = -1;
    e.MaxFmapUsed = 0;
  } else if (behind_host) {
    uint32_t max = std::min<uint32_t>(e.MaxFmapUsed, kMaxDescriptors);
    for (uint32_t fd = 0; fd < max; ++fd) {
      int index = e.ZanFmOffsets[fd];
      if (index < 0 || index >= kFileMaps) continue;
      uint32_t value = s->ZanFm[index].handle;
      HandleInfo info;
      bool own = value == kNoHandle || (value & kRemoteHandle) ||
                 (handle_lookup(handle_from_value(value), &info) && (info.flags & HANDLE_FLAG_INHERIT) &&
                  info.kind != HandleKind::kSection && info.kind != HandleKind::kThread);
      if (!own) ZanForceFreeFmapEntry(g_slot, static_cast<int>(fd));
    }
  }
  g_max_used = static_cast<int>(e.MaxFmapUsed < static_cast<uint32_t>(kMaxDescriptors) ? e.MaxFmapUsed
                                                                                         : kMaxDescriptors);
  ZanReleaseSharedMemoryAccess();
  g_cache_high = 0;
  ZanSyncFdCache();
}

void ZanSyncFdCache() {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE& e = own_entry(s);
  uint32_t max = e.MaxFmapUsed;
  g_max_used = static_cast<int>(max < static_cast<uint32_t>(kMaxDescriptors) ? max : kMaxDescriptors);
  ZanEnterFmapCriticalSection();
  for (int fd = 0; fd < g_max_used; ++fd) {
    int index = e.ZanFmOffsets[fd];
    if (index < 0 || index >= kFileMaps) {
      clear_cached(fd);
    } else {
      if (is_remote(s->ZanFm[index])) fetch_remote(s, &s->ZanFm[index]);
      ZAN_FILE_MAP e = s->ZanFm[index];
      if (e.slot < 0) e.slot = static_cast<int16_t>(-e.slot);
      ZAN_FILE_MAP& cached = cache_at(fd);
      if (memcmp(&cached, &e, sizeof e) != 0) cached = e;
    }
  }
  ZanLeaveFmapCriticalSection();
  std::atomic_ref<uint32_t>(e.FmapDirty).store(kFmapClean);
  ZanReleaseSharedMemoryAccess();
}

void ZanKeepCachedCount(int fd, int32_t count) {
  if (!valid_fd(fd)) return;
  ZanEnterFmapCriticalSection();
  if (fd < g_cache_high && g_cache[fd].type != kTypeUnused && g_cache[fd].ref_count != count)
    g_cache[fd].ref_count = count;
  ZanLeaveFmapCriticalSection();
}

int ZanSharedRefCount(_SHARED_MEMORY* s, int fd) {
  if (!valid_fd(fd) || g_slot < 0) return 0;
  int index = own_entry(s).ZanFmOffsets[fd];
  return index >= 0 && index < kFileMaps ? std::atomic_ref<int32_t>(s->ZanFm[index].ref_count).load() : 0;
}

bool ZanCachedEntry(int fd, ZAN_FILE_MAP* out) {
  if (!valid_fd(fd)) return false;
  sync_if_dirty();
  ZanEnterFmapCriticalSection();
  *out = cache_read(fd);
  ZanLeaveFmapCriticalSection();
  return out->type != kTypeUnused;
}

void ZanRenameFmapPaths(const char* old_path, const char* new_path) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  bool changed = false;
  for (ZAN_FILE_MAP& e : s->ZanFm) {
    if (e.type == kTypeDisk && e.handle != kNoHandle && strcasecmp(e.path, old_path) == 0) {
      snprintf(e.path, sizeof e.path, "%s", new_path);
      changed = true;
    }
  }
  if (changed) {
    for (uint32_t slot = 0; slot <= s->MaxProcessesUsed && slot < static_cast<uint32_t>(kProcessSlots); ++slot)
      if (s->ProcessTable[slot].Raise != 0)
        std::atomic_ref<uint32_t>(s->ProcessTable[slot].FmapDirty).store(kFmapDirty);
  }
  ZanReleaseSharedMemoryAccess();
}

void ZanDropCloseOnExecFds() {
  std::vector<int> dropped;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE& e = own_entry(s);
  uint32_t max = std::min<uint32_t>(e.MaxFmapUsed, kMaxDescriptors);
  for (uint32_t fd = 0; fd < max; ++fd) {
    int index = e.ZanFmOffsets[fd];
    if (index >= 0 && index < kFileMaps && (s->ZanFm[index].fd_flags & kFdCloseOnExec))
      dropped.push_back(static_cast<int>(fd));
  }
  ZanReleaseSharedMemoryAccess();
  for (int fd : dropped) ZanForceFreeFmapEntry(g_slot, fd);
}

bool ZanClaimFdClose(int fd) {
  if (!valid_fd(fd)) {
    ZanSetErrno(ZAN_EBADF);
    return false;
  }
  sync_if_dirty();
  uint32_t me = GetCurrentThreadId();
  ZanEnterFmapCriticalSection();
  bool claimed = cache_read(fd).type != kTypeUnused && (g_closer[fd] == 0 || g_closer[fd] == me);
  if (claimed) g_closer[fd] = me;
  ZanLeaveFmapCriticalSection();
  if (!claimed) ZanSetErrno(ZAN_EBADF);
  return claimed;
}

bool ZanFdClosedByAnother(int fd) {
  if (!valid_fd(fd)) return false;
  uint32_t me = GetCurrentThreadId();
  ZanEnterFmapCriticalSection();
  bool other = cache_read(fd).type != kTypeUnused && g_closer[fd] != 0 && g_closer[fd] != me;
  ZanLeaveFmapCriticalSection();
  return other;
}

void ZanDropFdClose(int fd) {
  if (!valid_fd(fd)) return;
  uint32_t me = GetCurrentThreadId();
  ZanEnterFmapCriticalSection();
  if (g_closer[fd] == me) g_closer[fd] = 0;
  ZanLeaveFmapCriticalSection();
}

void ZanForgetFdCloses() {
  ZanEnterFmapCriticalSection();
  // Only the marks set: a fork child, which calls this at its start,
  // nearly always finds none, and a store of the zero already there would
  // still copy the page.
  for (uint32_t& closer : g_closer)
    if (closer != 0) closer = 0;
  ZanLeaveFmapCriticalSection();
}

void ZanReleaseOneFd(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return;
  // Freed here, or closed by another thread meanwhile: nothing left.
  if (free_entry(fd) != Lock::kFailed) return;
  ZanForceFreeFmapEntry(g_slot, fd);
  ZanEnterFmapCriticalSection();
  clear_cached(fd);
  ZanLeaveFmapCriticalSection();
  if (e.InUseEvent) close_lock(e.InUseEvent);
}

void ZanFreeClosedFd(int fd) {
  for (;;) {
    Lock taken = free_entry(fd);
    if (taken != Lock::kFailed) return;
    // A signal ended the wait for the lock: its handler has run, so the
    // wait is made again, as the handle is gone already.
    if (ZanQueryErrno() != ZAN_EINTR) break;
  }
  ZanReleaseOneFd(fd);
}

void ZanReleaseAllFds() {
  g_lock_timeout = 0;
  // The highest first: each free lowers the cache's mark (clear_cached).
  for (int fd = g_max_used - 1; fd >= 0; --fd) ZanReleaseOneFd(fd);
  g_lock_timeout = INFINITE;
}

int ZanAddFmapToProcessEntry(_SHARED_MEMORY* s, ZAN_FILE_MAP* copy, int target_slot) {
  int index = ZanFindFreeFmapEntry();
  if (index < 0) return -1;
  _PROCESS_TABLE& t = s->ProcessTable[target_slot];
  int d = -1;
  for (int c = 0; c < kMaxDescriptors; ++c)
    if (t.ZanFmOffsets[c] == -1) {
      d = c;
      break;
    }
  if (d < 0) {
    ZanSetErrno(ZAN_EMFILE);
    return -1;
  }
  copy->slot = static_cast<int16_t>(d);
  copy->ref_count = 1;
  s->ZanFm[index] = *copy;
  t.ZanFmOffsets[d] = static_cast<int16_t>(index);
  if (t.MaxFmapUsed < static_cast<uint32_t>(d + 1)) t.MaxFmapUsed = static_cast<uint32_t>(d + 1);
  std::atomic_ref<uint32_t>(t.FmapDirty).store(kFmapDirty);
  return d;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanAllocateFmapEntry(void) { return allocate(0, true); }
int ZanAllocateMinimumFmapEntry(int minimum) { return allocate(minimum, true); }
int ZanAllocateSpecificFmapEntry(int fd) { return allocate(fd, false); }

int ZanLockFmapEntry(int fd) { return valid_fd(fd) && lock_entry(fd) == Lock::kHeld ? 1 : 0; }

void ZanUnlockFmapEntry(int fd) {
  if (!valid_fd(fd)) return;
  ZanEnterFmapCriticalSection();
  uint32_t mutex = cache_read(fd).InUseEvent;
  ZanLeaveFmapCriticalSection();
  if (mutex) release_all_holds(handle_from_value(mutex));
}

int ZanGetFmapEntry(int fd, int lock, void* out) {
  if (!valid_fd(fd)) {
    ZanSetErrno(ZAN_EBADF);
    return 0;
  }
  sync_if_dirty();
  bool locked = lock && ZanLockFmapEntry(fd);
  ZanEnterFmapCriticalSection();
  memcpy(out, &cache_read(fd), sizeof(ZAN_FILE_MAP));
  bool open = cache_read(fd).type != kTypeUnused;
  ZanLeaveFmapCriticalSection();
  if (!open) {
    if (locked) ZanUnlockFmapEntry(fd);
    ZanSetErrno(ZAN_EBADF);
    return 0;
  }
  return 1;
}

int ZanSetFmapEntry(int fd, const void* in) {
  if (!valid_fd(fd)) {
    ZanSetErrno(ZAN_EBADF);
    return 0;
  }
  ZAN_FILE_MAP entry;
  memcpy(&entry, in, sizeof entry);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int index = own_entry(s).ZanFmOffsets[fd];
  if (index < 0 || index >= kFileMaps) {
    ZanReleaseSharedMemoryAccess();
    return 0;
  }
  ZAN_FILE_MAP& shared = s->ZanFm[index];
  // The entry's own mutex, slot and count are not the caller's to change.
  entry.InUseEvent = shared.InUseEvent;
  entry.slot = shared.slot;
  entry.ref_count = std::atomic_ref<int32_t>(shared.ref_count).load();
  shared = entry;
  if (entry.slot < 0) entry.slot = static_cast<int16_t>(-entry.slot);
  ZanEnterFmapCriticalSection();
  cache_at(fd) = entry;
  ZanLeaveFmapCriticalSection();
  ZanReleaseSharedMemoryAccess();
  ZanUnlockFmapEntry(fd);
  return 1;
}

int ZanFreeFmapEntry(int fd) {
  if (!valid_fd(fd)) {
    ZanSetErrno(ZAN_EBADF);
    ZAN_LOG_EVENT(kEventFreeRefused, kLogInt, fd, kLogInt, static_cast<int>(g_pid));
    return 0;
  }
  return free_entry(fd) == Lock::kHeld ? 1 : 0;
}

int ZanFindFmapEntry(int (*predicate)(const void*, void*), void* argument) {
  if (!predicate) return -1;
  sync_if_dirty();
  for (int fd = 0; fd < g_max_used; ++fd) {
    ZAN_FILE_MAP e;
    ZanEnterFmapCriticalSection();
    e = cache_read(fd);
    ZanLeaveFmapCriticalSection();
    if (predicate(&e, argument)) return fd;
  }
  return -1;
}

int ZanIsValidHandle(int fd) {
  ZAN_FILE_MAP e;
  if (ZanCachedEntry(fd, &e)) return 1;
  ZanSetErrno(ZAN_EBADF);
  return 0;
}

void* ZanFdToHandle(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return INVALID_HANDLE_VALUE;
  return handle_from_value(e.handle);
}

intptr_t _get_osfhandle(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e) || e.handle == kNoHandle) {
    ZanSetErrno(ZAN_EBADF);
    return -1;
  }
  return static_cast<intptr_t>(e.handle);
}

int ZanFdToType(int fd) {
  ZAN_FILE_MAP e;
  return ZanCachedEntry(fd, &e) ? static_cast<int>(e.type) : 0;
}

int ZanFdToFdFlags(int fd) {
  ZAN_FILE_MAP e;
  return ZanCachedEntry(fd, &e) ? static_cast<int>(e.fd_flags) : -1;
}

int ZanFdToFlValues(int fd) {
  ZAN_FILE_MAP e;
  return ZanCachedEntry(fd, &e) ? e.fl_values : -1;
}

int ZanSetFdFlags(int fd, unsigned flags) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) return -1;
  constexpr unsigned kAdvisory = 1u << 29, kMandatory = 1u << 30;
  if (flags != 0 && (flags & ~(kFdCloseOnExec | kAdvisory | kMandatory)) != 0) {
    ZanUnlockFmapEntry(fd);
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  unsigned result = flags & kFdCloseOnExec;
  // One locking-test bit at most: one brought by flags replaces the other.
  if (flags & kAdvisory) result |= kAdvisory;
  else if (flags & kMandatory) result |= kMandatory;
  else if (e.fd_flags & kMandatory) result |= kMandatory;
  else if (e.fd_flags & kAdvisory) result |= kAdvisory;
  e.fd_flags = result;
  HANDLE h = handle_from_value(e.handle);
  HANDLE m = handle_from_value(e.InUseEvent);
  if (result & kFdCloseOnExec) {
    if (e.handle != kNoHandle) ZanUninheritHandle(&h);
    if (e.InUseEvent) ZanUninheritHandle(&m);
  } else {
    if (e.handle != kNoHandle) ZanInheritHandle(&h);
    if (e.InUseEvent) ZanInheritHandle(&m);
  }
  ZanSetFmapEntry(fd, &e);
  return 0;
}

int ZanSetFlValues(int fd, int values) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) return -1;
  if (values != 0 && (values & ~0x2FFF) != 0) {
    ZanUnlockFmapEntry(fd);
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  // No-delay, append, non-blocking and 0x2000 follow values; synchronous
  // writes can be set here but not cleared; access mode, text mode and
  // delete-on-close never change here.
  e.fl_values = (e.fl_values & ~0x208C) | (values & 0x209C);
  ZanSetFmapEntry(fd, &e);
  return 0;
}

int ZanHandleToFmIndex(void* handle) {
  uint32_t v = handle_value(handle);
  sync_if_dirty();
  int found = -1;
  ZanEnterFmapCriticalSection();
  for (int fd = 0; fd < g_max_used; ++fd)
    if (cache_read(fd).type != kTypeUnused && cache_read(fd).handle == v) {
      found = fd;
      break;
    }
  ZanLeaveFmapCriticalSection();
  return found;
}

}  // extern "C"
