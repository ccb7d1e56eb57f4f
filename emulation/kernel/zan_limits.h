// The 13 limits of the IPC and lock pools: REG_DWORD values under
// HKEY_LOCAL_MACHINE "Software\Pellfax\Zantrix\Zantrix Kernel", read by the
// process that creates the shared section into process-static copies (one
// reader per pool family), and the pool sizes they give.
//
// Values are bounded where they are read: identifier counts take part in
// the identifier scheme modulo their number, so message queues and
// semaphore sets are at most 222 and shared-memory identifiers at most 225;
// a value whose pool size overflows 32 bits is refused. A refused value is
// logged (0xC0000FCD with its name and value) and its default kept.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_layout.h"

namespace ostrel::zan {

constexpr const char* kKernelKey = "Software\\Pellfax\\Zantrix\\Zantrix Kernel";
constexpr uint32_t kMaxIpcIdentifiers = 222;
constexpr uint32_t kMaxShmIdentifiers = 225;

// Record sizes of the pools.
constexpr uint32_t kSemIdSize = 104, kSemaphoreSize = 44, kSemUndoSize = 36, kUndoSize = 36;
constexpr uint32_t kMsqIdSize = 160, kMsgSize = 44;
constexpr uint32_t kLockNodeSize = 48, kWaitNodeSize = 36, kShmIdSize = 76;

// The kernel service's installation: the key, with each of the 13 values
// that it does not hold yet at its default (values already there are
// kept), so that the service's start finds its key. 1 done; 0 with the
// registry's error as the last error.
int ZanInstallLimitsKey();

// Each returns 1 when the key could be opened, 0 when the defaults were
// kept for want of it.
int ZanInitSemLimitsFromRegistry();
int ZanInitMsqLimitsFromRegistry();
int ZanInitFlockLimitsFromRegistry();
int ZanInitShmLimitsFromRegistry();

// The values read (defaults before any reader ran).
const SemInfo& ZanTmpSemInfo();
const MsgInfo& ZanTmpMsgInfo();

void ZanGetSemResourceSizes(uint32_t* semid_pool, uint32_t* semaphore_pool, uint32_t* semundo_pool,
                            uint32_t* undo_pool);
void ZanGetUndoPoolIndexSizes(uint32_t* semundo_index, uint32_t* undo_index);
void ZanGetMsqResourceSizes(uint32_t* msqid_pool, uint32_t* msg_pool, uint32_t* msg_index);
void ZanGetFlockResourceSizes(uint32_t* max_lock_nodes, uint32_t* max_wait_nodes, uint32_t* lock_pool,
                              uint32_t* wait_pool);
void ZanGetShmResourceSizes(uint32_t* max_ids, uint32_t* shm_pool);

}  // namespace ostrel::zan
