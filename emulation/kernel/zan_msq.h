// System V message queues of the emulation: the queue and message pools in
// the shared section, the text heap "Message Queues Shared Buffer", the
// library entries that every emulated process runs itself under
// "MsqIdClassGlobalCriticalSection", and the roll-back of a dead process's
// half-done operation. Every change is covered by backups owned by the
// changing process until it commits (ClearBackup); a process killed before
// the commit is rolled back by CheckMsqResourcesConsistency.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_ipc.h"
#include "emulation/kernel/zan_layout.h"
#include "platform/base/types.h"

namespace ostrel::zan {

constexpr int kMsgNoError = 0x1000;

struct MsqIdRecord {
  IpcPerm msg_perm;
  int32_t msg_first, msg_last;
  uint32_t msg_cbytes, msg_qnum, msg_qbytes;
  int32_t msg_lspid, msg_lrpid;
  uint32_t msg_stime, msg_rtime, msg_ctime;
  int32_t msg_rcnt, msg_wcnt;
  IpcPerm b_msg_perm;
  int32_t b_msg_first, b_msg_last;
  uint32_t b_msg_cbytes, b_msg_qnum, b_msg_qbytes;
  int32_t b_msg_lspid, b_msg_lrpid;
  uint32_t b_msg_stime, b_msg_rtime, b_msg_ctime;
  int32_t BackupValid, BackupOwner;
};

struct MsgRecord {
  int32_t ObjectNum, msg_next, msg_type;
  uint32_t msg_ts;
  int32_t msg_spot;
  int32_t b_msg_next, b_msg_type;
  uint32_t b_msg_ts;
  int32_t b_msg_spot;
  int32_t BackupValid, BackupOwner;
};

struct HeapMgr {
  uint32_t HeapShmHandle;
  int32_t HeapSize, KernelProcessId, FirstFreeHeader, BlockList, CurrentHeader, b_FirstFreeHeader, BackupValid,
      BackupOwner;
};

struct BlockHeader {
  uint16_t Signature1, pad1_;
  int32_t BlockStatus, NextOffset;
  int32_t b_BlockStatus, b_NextOffset;
  int32_t BlockOffset;
  uint16_t Signature2, pad2_;
};

// The callers' status record (only the fields that are written).
struct msqid_ds_view {
  uint32_t uid, gid, cuid, cgid, mode, seq, key;
  uint32_t msg_cbytes, msg_qnum, msg_qbytes;
  int32_t msg_lspid, msg_lrpid;
  uint32_t msg_stime, msg_rtime, msg_ctime;
};

static_assert(sizeof(MsqIdRecord) == 160);
static_assert(offsetof(MsqIdRecord, b_msg_perm) == 80);
static_assert(offsetof(MsqIdRecord, BackupValid) == 152);
static_assert(sizeof(MsgRecord) == 44);
static_assert(sizeof(HeapMgr) == 36);
static_assert(sizeof(BlockHeader) == 28);

constexpr int kBlockInUse = 1, kBlockFree = 2;
constexpr const char* kMsgHeapName = "Message Queues Shared Buffer";

// Attach (creator flag) and detach of the family; registered with the
// section by ZanRegisterMsqFamily.
int msqinit(int created);
void msq_terminate();
void ZanRegisterMsqFamily();
// Sets the heap's bookkeeping (the kernel service at its start).
void ZanInitMsgHeap();

int kernel_msgget(uint32_t key, int flags, uint32_t uid, uint32_t gid, int* error);
int kernel_msgctl(int id, int command, msqid_ds_view* buffer, uint32_t uid, uint32_t gid, int* error);
int kernel_msgsnd(int id, int32_t type, const void* text, int size, int flags, uint32_t uid, uint32_t gid,
                  int* error);
int kernel_msgrcv(int id, int32_t* type_out, void* buffer, int size, int32_t wanted, int flags, uint32_t uid,
                  uint32_t gid, int* error);
int GetMsgMni();
// The status of the queue in a slot (the argument modulo 222), for listing
// every queue: 22 free or out of range, 13 no read permission.
int GetMsgIdInfo(int slot_or_id, msqid_ds_view* buffer, uint32_t uid, uint32_t gid, int* error);
int ZanGetKernelProcessId();

void ZanProtectMsqResources();
uint32_t ZanReleaseMsqResources();
void ZanCleanupMsqCSs();
// Restores every queue backup owned by pid; the number rolled back.
int ZanRollBackMsq(uint32_t pid);

// Test seam: called after an operation changed the records and before it
// commits (null: none).
void ZanSetMsqStallHook(void (*hook)());
// Test seam: called by a sleeper after it left the section and before it
// waits (null: none).
void ZanSetMsqSleepHook(void (*hook)());
// The process's interrupt event, which also ends a sleeper's wait: the
// operation then fails with EINTR (4), leaving the queue as it was (null:
// none).
void ZanSetMsqInterruptEvent(HANDLE event);

// Heap operations (under the section; exposed for tests).
int32_t HeapMalloc(int size);
int HeapFree(int32_t offset);
BlockHeader* HeapHeaderAt(int32_t header_offset);
// Maps this process's view of the heap (creating it when new); 1 or 0.
int ZanMapMsgHeap();
HeapMgr* ZanMsgHeap();
MsqIdRecord* ZanMsqPool();
MsgRecord* ZanMsgPool();
int32_t* ZanMsgFreeMap();

}  // namespace ostrel::zan
