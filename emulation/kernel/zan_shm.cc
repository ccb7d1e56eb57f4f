// Shared-memory identifiers; see zan_shm.h.
#include "emulation/kernel/zan_shm.h"

#include <unistd.h>

#include <cstring>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_ipc.h"
#include "emulation/kernel/zan_msq.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_childwatch.h"
#include "emulation/kernel/zk_interface.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/sync/handles.h"
#include "platform/sync/section.h"
#include "platform/sync/sync_broker.h"
#include "platform/process/process.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventDuplicate = 0xC0000FC0u;
constexpr DWORD kEventOpenKernel = 0xC0000FC1u;
constexpr DWORD kEventNoKernel = 0xC0000FC2u;
constexpr int kShmSection = 4;

_SHARED_MEMORY* g_shared OSTREL_FORK_STATE = nullptr;
ShmIdRecord* g_table OSTREL_FORK_STATE = nullptr;
_GLOBAL_LOCAL_CRITICAL_SECTION g_cs OSTREL_FORK_STATE;
bool g_cs_attached OSTREL_FORK_STATE = false;
shminfo g_info = {0, 1, 0, kShmAttachments, 0};
int g_kernel_pid = -1;
HANDLE g_kernel OSTREL_FORK_STATE = nullptr;

// The kernel service's process, opened once; null when it cannot be.
HANDLE kernel_process() {
  if (g_kernel) return g_kernel;
  if (g_kernel_pid == -1) g_kernel_pid = ZanGetKernelProcessId();
  if (g_kernel_pid == -1) {
    ZAN_LOG_EVENT(kEventNoKernel);
    return nullptr;
  }
  g_kernel = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(g_kernel_pid));
  if (!g_kernel) ZAN_LOG_EVENT(kEventOpenKernel, kLogInt, static_cast<int>(GetLastError()));
  return g_kernel;
}

}  // namespace

const shminfo& ZanShmInfo() { return g_info; }
ShmIdRecord* ZanShmIdPool() { return g_table; }

int ZanInitShmIdCS() { return ZanAttachFamilySection(&g_cs, &g_cs_attached, g_shared, kShmSection) ? 1 : 0; }
void ZanEnterShmIdCS() { EnterGlobalCriticalSection(&g_cs); }
int ZanEnterShmIdCSEx(DWORD milliseconds) { return EnterGlobalCriticalSectionEx(&g_cs, milliseconds); }
void ZanLeaveShmIdCS() { LeaveGlobalCriticalSection(&g_cs); }
void ZanDeleteShmIdCS() { ZanDetachFamilySection(&g_cs, &g_cs_attached); }
void ZanCleanupShmIdCS() { CleanupGlobalCriticalSection(&g_cs); }
void ZanAdjustShmIdCS() { AdjustGlobalCriticalSection(&g_cs); }
void ZanProtectShmResources() { ZanEnterShmIdCS(); }
uint32_t ZanReleaseShmResources() { return ZanReleaseSection(&g_cs); }
void ZanCleanupShmCSs() { ZanCleanupShmIdCS(); }

int shminit(int created) {
  g_shared = ZanRequestSharedMemoryAddress();
  if (!g_shared) return 0;
  g_info.shmmni = g_shared->MaxSharedMemoryId;
  g_kernel_pid = -1;
  g_kernel = nullptr;
  g_table = reinterpret_cast<ShmIdRecord*>(reinterpret_cast<uint8_t*>(g_shared) + g_shared->ShmIdPoolOffset);
  if (created) memset(g_table, 0, sizeof(ShmIdRecord) * g_shared->MaxSharedMemoryId);
  return ZanInitShmIdCS();
}

void shm_terminate() {
  ZanDeleteShmIdCS();
  if (g_kernel) CloseHandle(g_kernel);
  g_kernel = nullptr;
  g_table = nullptr;
  g_shared = nullptr;
}

void ZanRegisterShmFamily() {
  ZanSetPoolFamily(kShmFamily, shminit, shm_terminate);
  // Nothing to roll back; the dead process's attachments are dropped.
  ZanSetFamilyService(kShmFamily, ZanFamilyService{nullptr, [](uint32_t) {
                                                     if (OurProcessTableEntry >= 0)
                                                       ZanAppShmCleanup(OurProcessTableEntry);
                                                   }});
}

DWORD ZanDupHandleToKernel(HANDLE handle, bool* handle_kept) {
  if (handle_kept) *handle_kept = false;
  HANDLE kernel = kernel_process();
  if (!kernel) {
    if (handle_kept) *handle_kept = true;
    return static_cast<DWORD>(-1);
  }
  HANDLE value = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, kernel, &value, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    ZAN_LOG_EVENT(kEventDuplicate, kLogInt, static_cast<int>(GetLastError()));
    CloseHandle(handle);
    return static_cast<DWORD>(-1);
  }
  // The service takes the hold up while this process still holds the
  // section, so that the memory of a shared section stays with it; then
  // this process's handle goes, as the hand-over closes the source. A
  // value the service did not take up names nothing it holds (a hold in
  // another user's table has a token of that table), so it is not
  // returned.
  RPC_STATUS taken = ZanAcceptHandleInKernel(handle_value(value));
  CloseHandle(handle);
  if (taken != RPC_S_OK) {
    ZAN_LOG_EVENT(kEventDuplicate, kLogInt, static_cast<int>(taken));
    return static_cast<DWORD>(-1);
  }
  return handle_value(value);
}

HANDLE ZanDupHandleFromKernel(DWORD kernel_handle) {
  HANDLE kernel = kernel_process();
  if (!kernel) return INVALID_HANDLE_VALUE;
  HANDLE mine = nullptr;
  if (!DuplicateHandle(kernel, handle_from_value(kernel_handle), GetCurrentProcess(), &mine, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    ZAN_LOG_EVENT(kEventDuplicate, kLogInt, static_cast<int>(GetLastError()));
    return INVALID_HANDLE_VALUE;
  }
  return mine;
}

DWORD ZanKeepSegmentInKernel(size_t size, DWORD mode) {
  int memory = sync_make_sealed_memory(size);
  if (memory < 0) return 0;
  DWORD value = 0;
  RPC_STATUS s = ZanKeepSegmentMemoryInKernel(memory, mode & 0777, &value);
  close(memory);
  if (s != RPC_S_OK) {
    ZAN_LOG_EVENT(kEventDuplicate, kLogInt, static_cast<int>(s));
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return value;
}

HANDLE ZanSegmentFromKernel(DWORD value, bool write) {
  if (!ZanSegmentMemoryKept(value)) return ZanDupHandleFromKernel(value);
  RPC_STATUS status = RPC_S_OK;
  int fd = ZanSegmentMemoryInKernel(value, write, &status);
  if (fd < 0) {
    SetLastError(status == RPC_S_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return sync_broker_adopt(kBrokerSection, BrokerHanded{fd, 0}, write ? FILE_MAP_WRITE | FILE_MAP_READ : FILE_MAP_READ);
}

void ZanAppShmCleanup(int slot) {
  if (!g_table || slot < 0 || slot >= kProcessSlots) return;
  try {
    ZanEnterShmIdCS();
    _PROCESS_TABLE& e = g_shared->ProcessTable[slot];
    for (shmdesc& d : e.ShmAttachInfo) {
      if (d.mapaddress == 0) continue;
      ShmIdRecord* r = &g_table[d.shm_id % kShmIdModulus];
      d.mapaddress = 0;
      if (d.shm_id % kShmIdModulus >= g_shared->MaxSharedMemoryId || !(r->mode & kShmAllocated)) continue;
      if (r->shm_nattch > 0) --r->shm_nattch;
      if (r->shm_nattch != 0 || !(r->mode & kShmRemoved)) continue;
      // The service's hold is the handed token, closed only when the
      // service itself was told of the removal (the record is anyone's to
      // write). A value that names no handed section ends no hold: it may
      // name any object the service holds for itself.
      if (r->shm_handle != 0 && r->shm_handle != static_cast<uint32_t>(-1) &&
          ZanKernelCloseRemoved(r->shm_handle) == HandedClose::kKept)
        continue;
      r->shm_handle = 0;
      r->mode = 0;
      r->seq = static_cast<int64_t>(r->seq + 1) * kShmIdModulus + kShmIdModulus > 0x7FFFFFFF ? 0 : r->seq + 1;
    }
    ZanLeaveShmIdCS();
  } catch (const ZanWaitFailed&) {
  }
}

}  // namespace ostrel::zan
