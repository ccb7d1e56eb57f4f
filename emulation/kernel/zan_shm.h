// The kernel-side half of System V shared memory: the table of
// shared-memory identifiers in the shared section under
// "ShmIdGlobalCriticalSection", the two transfers of a segment's section
// handle between a process and the kernel service (a segment outlives its
// creator because the service holds it), and the clean-up of a dead
// process's attachments. The segments themselves are the runtime's.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_layout.h"
#include "platform/base/types.h"

namespace ostrel::zan {

constexpr uint32_t kShmIdModulus = 225;
constexpr uint32_t kShmAllocated = 0x200;
constexpr uint32_t kShmRemoved = 0x400;
constexpr int kShmAttachments = 32;

// The record has the layout of the callers' shmid_ds.
struct ShmIdRecord {
  uint32_t uid, gid, cuid, cgid, mode, seq, key, ipc_secp;
  uint8_t pad[12];
  uint32_t shm_segsz;
  int32_t shm_lpid, shm_cpid;
  uint16_t shm_nattch, pad2_;
  int32_t shm_atime, shm_dtime, shm_ctime;
  uint32_t shm_handle;  // the section's token held by the kernel service; -1 when handing it over failed
};
static_assert(sizeof(ShmIdRecord) == 76);
static_assert(offsetof(ShmIdRecord, shm_segsz) == 44);
static_assert(offsetof(ShmIdRecord, shm_nattch) == 56);
static_assert(offsetof(ShmIdRecord, shm_handle) == 72);

struct shminfo {
  uint32_t shmmax, shmmin, shmmni, shmseg, shmall;
};

int shminit(int created);
void shm_terminate();
void ZanRegisterShmFamily();
const shminfo& ZanShmInfo();
ShmIdRecord* ZanShmIdPool();

// The section's operations.
int ZanInitShmIdCS();
void ZanEnterShmIdCS();
int ZanEnterShmIdCSEx(DWORD milliseconds);
void ZanLeaveShmIdCS();
void ZanDeleteShmIdCS();
void ZanCleanupShmIdCS();
void ZanAdjustShmIdCS();
void ZanProtectShmResources();
uint32_t ZanReleaseShmResources();
void ZanCleanupShmCSs();

// The handle's value in the kernel service (this process's handle is
// closed), or -1: 0xC0000FC2 when the service's pid is not known, 0xC0000FC1
// when its process cannot be opened (in these two the handle stays this
// process's: *handle_kept), 0xC0000FC0 when the duplication fails or the
// service does not take the handle up.
DWORD ZanDupHandleToKernel(HANDLE handle, bool* handle_kept = nullptr);
// A handle of this process for a kernel-side value (the service keeps its
// own), or INVALID_HANDLE_VALUE, with the same events.
HANDLE ZanDupHandleFromKernel(DWORD kernel_handle);
// A new segment of a process whose objects live in its own user's table
// (sync_objects_of_guest), which the service cannot reach: its sealed
// memory of size bytes, kept by the service with the permission bits
// mode; the value that names it, or 0 (the last error set).
DWORD ZanKeepSegmentInKernel(size_t size, DWORD mode);
// A handle of this process for the segment a record's value names: memory
// the service keeps, read-only unless write and only as far as the service
// grants it (else null, ERROR_ACCESS_DENIED), or a handle taken from the
// service's hold (INVALID_HANDLE_VALUE when that fails).
HANDLE ZanSegmentFromKernel(DWORD value, bool write);
// Drops the attachments of the process of a slot that died: the last one
// of a removed segment frees its record and closes the service's handle.
void ZanAppShmCleanup(int slot);

}  // namespace ostrel::zan
