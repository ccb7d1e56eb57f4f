// Creating, opening and sizing the shared section; the writer mutex.
#include "emulation/kernel/zan_shmem.h"

#include <atomic>
#include <cstring>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_guard.h"
#include "emulation/kernel/zan_limits.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_secattr.h"
#include "emulation/kernel/zk_interface.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/sync/handles.h"
#include "platform/process/process.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {

int OurProcessTableEntry = -1;

namespace {

HANDLE g_mapping OSTREL_FORK_STATE = nullptr;
_SHARED_MEMORY* g_base OSTREL_FORK_STATE = nullptr;
uint32_t g_size OSTREL_FORK_STATE = 0;
HANDLE g_writers OSTREL_FORK_STATE = nullptr;
// A thread that already holds the writer mutex through
// ZanRequestSharedMemoryAccess takes it again by counting here, without the
// object table: a step that writes several records together takes the
// mutex once around them and the records' own takes inside cost nothing.
// The mutex itself stays recursive for the callers that wait on it
// directly. Only the holder writes its own id here, and clears it before it
// gives the mutex up, so no other thread ever reads its own id in it (a
// fork child's thread has an id of its own, and releases as before).
std::atomic<DWORD> g_writers_owner{0};
int g_writers_depth = 0;

// The creator holds the writer mutex from creation until its pools are set.
bool g_holding_for_init = false;
std::atomic<bool> g_exiting OSTREL_FORK_STATE{false};
// The thread that runs the process's end (its detach), once one does.
std::atomic<DWORD> g_exiting_thread OSTREL_FORK_STATE{0};
ZAN_CRITICAL_SECTION g_security_cs OSTREL_FORK_LOCK;

struct Family {
  int (*attach)(int) = nullptr;
  void (*detach)() = nullptr;
  // Attached when the process first uses the family rather than with the
  // section (the creator still attaches it there, preparing its tables).
  bool on_use = false;
  std::atomic<bool> attached{false};
};
Family g_families[kPoolFamilies] OSTREL_FORK_STATE;
// Serialises the attaches at first use among the process's threads; the
// fork and the process's end hold it while they hold the IPC sections, so
// no thread attaches (and enters) a family behind them.
ZAN_CRITICAL_SECTION g_family_cs OSTREL_FORK_LOCK;

constexpr uint32_t kEventRegistryKey = 0xC0000FCDu;
// The last byte of the section lies past the pools (the size is rounded up
// by at least one byte); the creator marks it, and the header's mark, once
// the section is ready.
constexpr uint8_t kReadyMark = 0x5A;

volatile uint8_t* ready_byte() { return reinterpret_cast<volatile uint8_t*>(g_base) + g_size - 1; }

// The header's mark is read first: the last byte lies on a page of its own
// that a start would touch only for this. A section marked only at its end
// (by a creator that marks nothing else) is ready too.
bool section_ready() {
  if (g_size < kFixedPartSize + 1) return false;
  if (g_base->ReadyMark == kReadyMark) return true;
  return *ready_byte() == kReadyMark;
}

void mark_ready() {
  g_base->ReadyMark = kReadyMark;
  *ready_byte() = kReadyMark;
}

// Takes the writer mutex; an abandoned mutex counts as taken.
void take_writers() {
  DWORD rc = WaitForSingleObject(g_writers, INFINITE);
  if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED_0) return;
  // The process is ending on another thread, which has taken the section
  // and its mutex down: this thread would have been stopped by the end, and
  // it stops here rather than report the end's own clean-up as a fault.
  if (rc == WAIT_FAILED && g_exiting.load() && g_exiting_thread.load() != GetCurrentThreadId())
    for (;;) Sleep(INFINITE);
  if (rc == WAIT_FAILED)
    panic("Shared Memory Writer Mutex (%d) access failed for pid (%d)  Error(%d)\n",
          static_cast<int>(handle_value(g_writers)), static_cast<int>(GetCurrentProcessId()),
          static_cast<int>(GetLastError()));
  panic("Unexpected case in file %s at line %d\n", zan_module_name(__FILE__), __LINE__);
}

void map_whole() {
  g_base = static_cast<_SHARED_MEMORY*>(MapViewOfFile(g_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!g_base) panic("Cannot map shared memory into process address space %d\n", static_cast<int>(GetLastError()));
  MEMORY_BASIC_INFORMATION mbi;
  g_size = VirtualQuery(g_base, &mbi, sizeof mbi) ? static_cast<uint32_t>(mbi.RegionSize) : 0;
}

// The page size the section's size is rounded to. Asked only by the
// process that makes the section: every other start finds it made, and
// the system information (a processor count among it) costs a start
// pages of code and a system call for nothing.
DWORD section_page_size() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwPageSize;
}

// The creator runs all four limits readers, even after a failure.
void read_limits() {
  bool key_missing = !ZanInitSemLimitsFromRegistry();
  key_missing = !ZanInitMsqLimitsFromRegistry() || key_missing;
  key_missing = !ZanInitFlockLimitsFromRegistry() || key_missing;
  key_missing = !ZanInitShmLimitsFromRegistry() || key_missing;
  if (key_missing) ZAN_LOG_EVENT(kEventRegistryKey);
}

// The creator's work: pool sizes and places, cleared tables.
void initialise_section() {
  _SHARED_MEMORY* s = g_base;
  // A section left half-made by a killed creator is made afresh too.
  memset(static_cast<void*>(s), 0, g_size);
  s->AttachedProcesses = 0;
  s->MaxIds = 0;
  uint32_t undo_index, semundo_index;
  ZanGetSemResourceSizes(&s->SemIdPoolSize, &s->SemaphorePoolSize, &s->SemUndoPoolSize, &s->UndoPoolSize);
  ZanGetUndoPoolIndexSizes(&semundo_index, &undo_index);
  s->SemUndoPoolIndexSize = semundo_index;
  s->UndoPoolIndexSize = undo_index;
  uint32_t msg_index;
  ZanGetMsqResourceSizes(&s->MsqIdPoolSize, &s->MsgPoolSize, &msg_index);
  s->MsgPoolIndexSize = msg_index;
  ZanGetFlockResourceSizes(&s->MaxLockNodes, &s->MaxWaitNodes, &s->LockNodePoolSize, &s->WaitNodePoolSize);
  ZanGetShmResourceSizes(&s->MaxSharedMemoryId, &s->ShmIdPoolSize);
  uint32_t at = kFixedPartSize;
  auto place = [&](uint32_t* offset, uint32_t size) {
    *offset = at;
    at += size;
  };
  place(&s->SemIdPoolOffset, s->SemIdPoolSize);
  place(&s->SemaphorePoolOffset, s->SemaphorePoolSize);
  place(&s->SemUndoPoolIndexOffset, semundo_index);
  place(&s->SemUndoPoolIndexBackupOffset, semundo_index);
  place(&s->SemUndoPoolOffset, s->SemUndoPoolSize);
  place(&s->UndoPoolIndexOffset, undo_index);
  place(&s->UndoPoolIndexBackupOffset, undo_index);
  place(&s->UndoPoolOffset, s->UndoPoolSize);
  place(&s->MsqIdPoolOffset, s->MsqIdPoolSize);
  place(&s->MsgPoolOffset, s->MsgPoolSize);
  place(&s->MsgPoolIndexOffset, msg_index);
  place(&s->MsgPoolIndexBackupOffset, msg_index);
  place(&s->LockNodePoolOffset, s->LockNodePoolSize);
  place(&s->WaitNodePoolOffset, s->WaitNodePoolSize);
  place(&s->LockNodePoolIndexOffset, s->MaxLockNodes * 4);
  place(&s->WaitNodePoolIndexOffset, s->MaxWaitNodes * 4);
  place(&s->ShmIdPoolOffset, s->ShmIdPoolSize);
  s->UndoBackupOwner = 0;
  s->UndoBackupValid = 0;
  s->MsgPoolBackupValid = 0;
  s->MsgPoolBackupOwner = 0;
  for (ZAN_FILE_MAP& entry : s->ZanFm) ZanClearFmapEntry(&entry);
  s->DCname[0] = '\0';
  for (account& a : s->Accts) {
    a = account{};
    a.Rid = 0xFFFFFFFFu;
    a.Location = 0xFFFFFFFFu;
    a.Type = 8;
  }
}

}  // namespace

uint32_t ZanComputeSharedMemorySize(uint32_t page_size) {
  uint32_t semid, semaphore, semundo, undo, semundo_index, undo_index, msqid, msg, msg_index;
  uint32_t locks, waits, lock_pool, wait_pool, shm_ids, shm_pool;
  ZanGetSemResourceSizes(&semid, &semaphore, &semundo, &undo);
  ZanGetUndoPoolIndexSizes(&semundo_index, &undo_index);
  ZanGetMsqResourceSizes(&msqid, &msg, &msg_index);
  ZanGetFlockResourceSizes(&locks, &waits, &lock_pool, &wait_pool);
  ZanGetShmResourceSizes(&shm_ids, &shm_pool);
  uint64_t total = uint64_t{kFixedPartSize} + semid + semaphore + 2ull * semundo_index + semundo + 2ull * undo_index +
                   undo + msqid + msg + 2ull * msg_index + lock_pool + wait_pool + 4ull * locks + 4ull * waits +
                   shm_pool;
  total = (total / page_size + 1) * page_size;
  return total > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(total);
}

int ZanInitSharedMemory(int* created) {
  // A process of another user than the drive root's owner meets the
  // owner's shared objects (the writer mutex and the section among them)
  // through the kernel service.
  ZanUseKernelBroker();
  SECURITY_ATTRIBUTES sa;
  SECURITY_DESCRIPTOR sd;
  ZanInitSecAttr(&sa, &sd);
  // A section that is there already is opened and mapped before the writer
  // mutex is taken: its memory may have to come from the kernel service
  // (its holders' /proc entries closed to this process), whose own start
  // takes the mutex too.
  bool mapped_early = false;
  if (!g_mapping) {
    g_mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kSharedMemoryName);
    if (g_mapping) {
      map_whole();
      mapped_early = true;
    }
  }
  if (!g_writers) {
    g_writers = CreateMutexA(&sa, TRUE, kSharedMemoryWritersName);
    if (!g_writers) panic("Create/Open shared memory writer mutex failed %d\n", static_cast<int>(GetLastError()));
    bool creator = GetLastError() != ERROR_ALREADY_EXISTS;
    SetHandleInformation(g_writers, HANDLE_FLAG_INHERIT, 0);
    if (!creator) take_writers();
  } else {
    take_writers();
  }
  bool creator = false;
  if (!mapped_early && !g_mapping) {
    // Made while this process waited for the mutex: mapped with the mutex
    // let go, as above.
    g_mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kSharedMemoryName);
    if (g_mapping) {
      ReleaseMutex(g_writers);
      map_whole();
      take_writers();
      mapped_early = true;
    }
  }
  if (mapped_early) {
    // Every process but the creator finds a ready section here. A section
    // without its ready mark was left half-made by a killed creator: this
    // process makes it afresh.
    creator = !section_ready();
    if (creator) read_limits();
  } else if (!g_mapping) {
    creator = true;
    read_limits();
    uint32_t size = ZanComputeSharedMemorySize(section_page_size());
    if (size == 0) panic("CreateFileMapping() failed %d\n", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    g_mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, size, kSharedMemoryName);
    if (!g_mapping) panic("CreateFileMapping() failed %d\n", static_cast<int>(GetLastError()));
    map_whole();
  } else if (!g_base) {
    // A mapping handle inherited from the parent.
    map_whole();
  }
  SetHandleInformation(g_mapping, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  if (creator) {
    if (g_size < ZanComputeSharedMemorySize(section_page_size()))
      panic("CreateFileMapping() failed %d\n", static_cast<int>(ERROR_ALREADY_EXISTS));
    initialise_section();
    g_holding_for_init = true;
  } else {
    ReleaseMutex(g_writers);
  }
  if (created) *created = creator ? 1 : 0;
  return 1;
}

void ZanSetPoolFamily(ZanPoolFamily family, int (*attach)(int), void (*detach)()) {
  if (family < 0 || family >= kPoolFamilies) return;
  Family& f = g_families[family];
  f.attach = attach;
  f.detach = detach;
  f.on_use = false;
  f.attached.store(false);
}

void ZanAttachFamilyOnUse(ZanPoolFamily family) {
  if (family >= 0 && family < kPoolFamilies) g_families[family].on_use = true;
}

int ZanInitSharedResources(int created) {
  int ok = 1;
  GlobalCsAttachScope attaching;
  for (Family& f : g_families) {
    if (!f.attach || (f.on_use && !created)) continue;
    if (!f.attach(created)) {
      ok = 0;
      break;
    }
    f.attached.store(true, std::memory_order_release);
  }
  if (g_holding_for_init) {
    if (ok) mark_ready();
    g_holding_for_init = false;
    ReleaseMutex(g_writers);
  }
  return ok;
}

int ZanUseFamily(ZanPoolFamily family) {
  if (family < 0 || family >= kPoolFamilies) return 0;
  Family& f = g_families[family];
  if (f.attached.load(std::memory_order_acquire)) return 1;
  if (!f.attach || !g_base) return 0;
  ZanEnterCriticalSection(&g_family_cs);
  int ok = 1;
  if (!f.attached.load(std::memory_order_relaxed)) {
    GlobalCsAttachScope attaching;
    ok = f.attach(0);
    if (ok) {
      f.attached.store(true, std::memory_order_release);
    } else if (f.detach) {
      f.detach();  // what the failed attach made
    }
  }
  ZanLeaveCriticalSection(&g_family_cs);
  return ok;
}

bool ZanFamilyAttached(ZanPoolFamily family) {
  return family >= 0 && family < kPoolFamilies && g_families[family].attached.load(std::memory_order_acquire);
}

void ZanHoldFamilyAttach() { ZanEnterCriticalSection(&g_family_cs); }
void ZanReleaseFamilyAttach() { ZanLeaveCriticalSection(&g_family_cs); }
void ZanRenewFamilyAttachInChild() { ZanInitializeCriticalSection(&g_family_cs); }
bool ZanFamilyAttachHeldHere() { return g_family_cs.OwningThread.load() == GetCurrentThreadId(); }

void ZanTerminateSharedMemory() {
  {
    GlobalCsAttachScope detaching;
    for (Family& f : g_families) {
      // A family attached at first use and never used holds nothing.
      if (f.detach && (!f.on_use || f.attached.load())) f.detach();
      f.attached.store(false);
    }
  }
  if (g_holding_for_init) {
    g_holding_for_init = false;
    ReleaseMutex(g_writers);
  }
  if (g_base) UnmapViewOfFile(g_base);
  if (g_mapping) CloseHandle(g_mapping);
  if (g_writers) CloseHandle(g_writers);
  g_writers_owner.store(0, std::memory_order_relaxed);
  g_writers_depth = 0;
  g_base = nullptr;
  g_size = 0;
  g_mapping = nullptr;
  g_writers = nullptr;
}

void ZanSetSharedMemoryInheritance(bool inheritable) {
  if (g_mapping) SetHandleInformation(g_mapping, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0);
}

_SHARED_MEMORY* ZanRequestSharedMemoryAccess(int) {
  DWORD self = GetCurrentThreadId();
  if (g_writers_owner.load(std::memory_order_relaxed) == self) {
    ++g_writers_depth;
    return g_base;
  }
  take_writers();
  g_writers_owner.store(self, std::memory_order_relaxed);
  g_writers_depth = 1;
  return g_base;
}

void ZanReleaseSharedMemoryAccess() {
  if (g_writers_owner.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
    if (--g_writers_depth > 0) return;
    g_writers_owner.store(0, std::memory_order_relaxed);
  }
  ReleaseMutex(g_writers);
}

_SHARED_MEMORY* ZanRequestSharedMemoryAddress() { return g_base; }

HANDLE ZanGetSharedMemoryMutex() { return g_writers; }

uint32_t ZanSharedMemorySize() { return g_base ? g_size : 0; }

void ZanClearFmapEntry(ZAN_FILE_MAP* entry) {
  memset(static_cast<void*>(entry), 0, sizeof *entry);
  entry->handle = 0xFFFFFFFFu;
  entry->fl_values = -1;
  entry->async_handle = 0xFFFFFFFFu;
}

int ZanForceFreeFmapEntry(int slot, int descriptor) {
  if (descriptor < 0 || descriptor >= kMaxDescriptors || slot < 0 || slot >= kProcessSlots) return 0;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int16_t& element = s->ProcessTable[slot].ZanFmOffsets[descriptor];
  int index = element;
  element = -1;
  if (index >= 0 && index < kFileMaps) {
    ZAN_FILE_MAP& entry = s->ZanFm[index];
    if (std::atomic_ref<int32_t>(entry.ref_count).fetch_sub(1) - 1 < 1) ZanClearFmapEntry(&entry);
  }
  ZanReleaseSharedMemoryAccess();
  return 1;
}

namespace {

BOOL set_inherit(HANDLE* handle, BOOL inherit) {
  if (handle_is_pseudo(*handle)) {
    if (*handle != GetCurrentProcess()) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    HANDLE real = OpenProcess(PROCESS_ALL_ACCESS, inherit, GetCurrentProcessId());
    if (!real) return FALSE;
    *handle = real;
  }
  return SetHandleInformation(*handle, HANDLE_FLAG_INHERIT, inherit ? HANDLE_FLAG_INHERIT : 0);
}

}  // namespace

BOOL ZanInheritHandle(HANDLE* handle) { return set_inherit(handle, TRUE); }
BOOL ZanUninheritHandle(HANDLE* handle) { return set_inherit(handle, FALSE); }

int ZanInitializeSecurityCriticalSection() {
  ZanInitializeCriticalSection(&g_security_cs);
  return 1;
}

void ZanDeleteSecurityCriticalSection() { ZanDeleteCriticalSection(&g_security_cs); }

int ZanEnterSecurityCriticalSection() {
  if (!g_exiting.load()) ZanEnterLongjmpSafeCriticalSection(&g_security_cs);
  return 1;
}

void ZanLeaveSecurityCriticalSection() {
  if (!g_exiting.load()) ZanLeaveLongjmpSafeCriticalSection(&g_security_cs);
}

void* GetCsDebugMemBase() {
  MEMORY_BASIC_INFORMATION mbi;
  if (!VirtualQuery(&g_security_cs, &mbi, sizeof mbi)) return nullptr;
  return mbi.AllocationBase;
}

void ZanDllExiting() {
  g_exiting_thread.store(GetCurrentThreadId());
  g_exiting.store(true);
}
int ZanIsDllExiting() { return g_exiting.load() ? 1 : 0; }

}  // namespace ostrel::zan
