// The shared section "ZanSharedMemory": its records, byte for byte as every
// process of the emulation maps them. All integers are 32-bit little-endian
// unless said; handle fields hold platform handle values (32 bits); offset
// fields are byte offsets from the start of the section. Fields that
// several processes change at once are reached through std::atomic_ref.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::zan {

// The shared record of one global critical section (zan_gcs.h).
struct GLOBAL_SHARED_CRITICAL_SECTION {
  char Name[10];  // the name less "GlobalCriticalSection", not always NUL-terminated
  char pad_[2];
  int32_t Id;
  int32_t LockCount;       // -1 free; 0 owned; n > 0 owned with n entries pending
  int32_t RecursionCount;
  uint32_t OwningThread;
  uint32_t OwningProcess;
  uint32_t PreviousOwner;
  int32_t PreviousCount;
};

// Live limits of the semaphore and message-queue families.
struct SemInfo {
  int32_t semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
struct MsgInfo {
  int32_t msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
  uint16_t msgseg;
  uint16_t pad_;
};

struct account {
  uint32_t Rid;       // -1 unknown
  uint32_t Location;  // 1 this computer, 0 elsewhere, -1 unknown
  int32_t Type;       // SID_NAME_USE; 8 unknown
  char Name[38];
  char pad_[2];
};

struct authority {
  uint32_t uid;
  uint32_t Number;
  uint8_t Authority[6];
  uint8_t pad1_[2];
  uint32_t SubAuthorities[5];
  int32_t Type;
  int32_t IsLocal;
  char AccountName[38];
  char pad2_[2];
};

// One open-file entry; its fields belong to the descriptor layer.
struct ZAN_FILE_MAP {
  uint32_t type;
  int16_t slot;
  int16_t pad_;
  int32_t ref_count;
  uint32_t handle;
  int32_t AtEof;
  uint32_t fd_flags;
  int32_t fl_values;
  char path[260];
  uint32_t atime;
  uint32_t ctime;
  uint32_t mtime;
  uint32_t InUseEvent;
  uint32_t async_handle;
};

struct AddInName {
  char AddInName[20];
  char ModuleName[260];
};

struct shmdesc {
  uint32_t mapaddress, openhandle, shm_id, shm_flags, size;
};
struct signal_info_storage {
  int32_t signal_count, signal_handler_executing;
};
// The emulated sigaction record (sa_handler, sa_mask, sa_flags; the C
// library's macros take the sa_ names).
struct zan_sigaction {
  uint32_t handler, mask, flags;
};
struct Process_Security_Information {
  uint32_t uid, euid, othid, gid, egid;
};

constexpr int kGlobalSections = 5;
constexpr int kMaxDescriptors = 1000;

struct _PROCESS_TABLE {
  int32_t pid;  // kept after the slot is freed
  int32_t ppid;
  int32_t pgroup;
  int32_t ConsoleId;
  uint32_t ProcessTreePipe;
  int32_t ParentOffset;  // slot of the parent, -1 none
  Process_Security_Information SecurityInformation;
  uint32_t flags;  // bit 0 Forked, bit 1 Execed, bit 2 host image, bit 3 socket removed
  uint32_t hProcess;
  uint32_t hThread;
  uint32_t StackSize;
  uint32_t HeapSize;
  uint32_t ApplicationHeapSize;
  uint32_t hInput;
  uint32_t hOutput;
  uint32_t Raise;  // 0 free; 1 taken without a signal routine; else a 32-bit token
  int16_t ZanFmOffsets[kMaxDescriptors];
  uint32_t MaxFmapUsed;
  uint32_t FmapDirty;
  shmdesc ShmAttachInfo[32];
  uint32_t ZanUmask;
  uint32_t alarm_left;
  uint32_t signal_mask;
  uint32_t signals_pending;
  signal_info_storage signal_info[32];
  zan_sigaction signal_table[32];
  int32_t SemUndoOffset;
  int32_t SemUndoOffsetBackup;
  int32_t WaitCount[kGlobalSections];
};

constexpr uint32_t kFlagForked = 1u << 0;
constexpr uint32_t kFlagExeced = 1u << 1;
// The slot's process runs a host program, which never takes the slot over
// (an exec or spawn of one): it gets host signals.
constexpr uint32_t kFlagHostImage = 1u << 2;
// A freed slot whose process removed the socket of its remote entries
// itself before it left the slot: the kernel service, cleaning up after
// that pid, has none to remove, and takes the mark off.
constexpr uint32_t kFlagSocketRemoved = 1u << 3;
// The runtime image that took the slot over has written no record of its
// full exit code: set as it takes the slot, taken off (under the writer
// mutex) before any record of its code is written, by itself or by a
// process that terminates it, and off in a slot prepared for a new process
// or handed to an exec. A parent whose child exited with the mark on and
// its pid still in the slot has the whole code in the exit status.
constexpr uint32_t kFlagNoExitRecord = 1u << 4;

constexpr int kProcessSlots = 556;
constexpr int kFileMaps = 2048;
constexpr int kFileTypes = 32;
constexpr int kIdEntries = 256;

struct _SHARED_MEMORY {
  GLOBAL_SHARED_CRITICAL_SECTION SemIdCsGlobalPortion;
  SemInfo SemLimits;
  uint32_t SemIdPoolOffset, SemIdPoolSize;
  uint32_t SemaphorePoolOffset, SemaphorePoolSize;
  uint32_t SemUndoPoolIndexOffset, SemUndoPoolIndexSize, SemUndoPoolIndexBackupOffset;
  uint32_t SemUndoPoolOffset, SemUndoPoolSize;
  uint32_t UndoPoolIndexOffset, UndoPoolIndexSize, UndoPoolIndexBackupOffset;
  uint32_t UndoPoolOffset, UndoPoolSize;
  uint32_t UndoBackupOwner, UndoBackupValid;
  GLOBAL_SHARED_CRITICAL_SECTION MsqIdCsGlobalPortion;
  MsgInfo MsqLimits;
  uint32_t MsqIdPoolOffset, MsqIdPoolSize;
  uint32_t MsgPoolIndexOffset, MsgPoolIndexSize, MsgPoolIndexBackupOffset;
  uint32_t MsgPoolOffset, MsgPoolSize;
  uint32_t MsgPoolBackupValid, MsgPoolBackupOwner;
  uint8_t MsgHeap[40];  // the message-text heap's record, owned by its module
  GLOBAL_SHARED_CRITICAL_SECTION LockNodeCsGlobalPortion;
  GLOBAL_SHARED_CRITICAL_SECTION WaitNodeCsGlobalPortion;
  uint32_t MaxLockNodes, MaxWaitNodes;
  uint32_t LockListHead, WaitProcListHead;
  uint32_t LockNodePoolOffset, LockNodePoolSize;
  uint32_t WaitNodePoolOffset, WaitNodePoolSize;
  uint32_t LockNodePoolIndexOffset, WaitNodePoolIndexOffset;
  GLOBAL_SHARED_CRITICAL_SECTION ShmIdCsGlobalPortion;
  uint32_t MaxSharedMemoryId;
  uint32_t ShmIdPoolOffset, ShmIdPoolSize;
  uint32_t AttachedProcesses;
  uint32_t MaxProcessesUsed;
  char DCname[39];
  // Marked by the creator once the section is ready, as is the section's
  // last byte: here it lies on the header page every start reads anyway.
  uint8_t ReadyMark;
  account Accts[2];
  uint32_t MaxIds;
  authority Ids[kIdEntries];
  ZAN_FILE_MAP ZanFm[kFileMaps];
  AddInName AddInNames[kFileTypes];
  _PROCESS_TABLE ProcessTable[kProcessSlots];
};

constexpr uint32_t kFixedPartSize = 2558936;

// The format is fixed: every record and field where the other processes
// look for it.
static_assert(sizeof(GLOBAL_SHARED_CRITICAL_SECTION) == 40);
static_assert(offsetof(GLOBAL_SHARED_CRITICAL_SECTION, Id) == 12);
static_assert(offsetof(GLOBAL_SHARED_CRITICAL_SECTION, LockCount) == 16);
static_assert(offsetof(GLOBAL_SHARED_CRITICAL_SECTION, RecursionCount) == 20);
static_assert(offsetof(GLOBAL_SHARED_CRITICAL_SECTION, OwningThread) == 24);
static_assert(offsetof(GLOBAL_SHARED_CRITICAL_SECTION, OwningProcess) == 28);
static_assert(offsetof(GLOBAL_SHARED_CRITICAL_SECTION, PreviousOwner) == 32);
static_assert(offsetof(GLOBAL_SHARED_CRITICAL_SECTION, PreviousCount) == 36);
static_assert(sizeof(SemInfo) == 40);
static_assert(sizeof(MsgInfo) == 28);
static_assert(offsetof(MsgInfo, msgseg) == 24);
static_assert(sizeof(account) == 52);
static_assert(offsetof(account, Location) == 4);
static_assert(offsetof(account, Type) == 8);
static_assert(offsetof(account, Name) == 12);
static_assert(sizeof(authority) == 84);
static_assert(offsetof(authority, Number) == 4);
static_assert(offsetof(authority, Authority) == 8);
static_assert(offsetof(authority, SubAuthorities) == 16);
static_assert(offsetof(authority, Type) == 36);
static_assert(offsetof(authority, IsLocal) == 40);
static_assert(offsetof(authority, AccountName) == 44);
static_assert(sizeof(ZAN_FILE_MAP) == 308);
static_assert(offsetof(ZAN_FILE_MAP, slot) == 4);
static_assert(offsetof(ZAN_FILE_MAP, ref_count) == 8);
static_assert(offsetof(ZAN_FILE_MAP, handle) == 12);
static_assert(offsetof(ZAN_FILE_MAP, AtEof) == 16);
static_assert(offsetof(ZAN_FILE_MAP, fd_flags) == 20);
static_assert(offsetof(ZAN_FILE_MAP, fl_values) == 24);
static_assert(offsetof(ZAN_FILE_MAP, path) == 28);
static_assert(offsetof(ZAN_FILE_MAP, atime) == 288);
static_assert(offsetof(ZAN_FILE_MAP, ctime) == 292);
static_assert(offsetof(ZAN_FILE_MAP, mtime) == 296);
static_assert(offsetof(ZAN_FILE_MAP, InUseEvent) == 300);
static_assert(offsetof(ZAN_FILE_MAP, async_handle) == 304);
static_assert(sizeof(AddInName) == 280);
static_assert(sizeof(shmdesc) == 20);
static_assert(sizeof(signal_info_storage) == 8);
static_assert(sizeof(zan_sigaction) == 12);
static_assert(sizeof(_PROCESS_TABLE) == 3412);
static_assert(offsetof(_PROCESS_TABLE, ppid) == 4);
static_assert(offsetof(_PROCESS_TABLE, pgroup) == 8);
static_assert(offsetof(_PROCESS_TABLE, ConsoleId) == 12);
static_assert(offsetof(_PROCESS_TABLE, ProcessTreePipe) == 16);
static_assert(offsetof(_PROCESS_TABLE, ParentOffset) == 20);
static_assert(offsetof(_PROCESS_TABLE, SecurityInformation) == 24);
static_assert(offsetof(_PROCESS_TABLE, flags) == 44);
static_assert(offsetof(_PROCESS_TABLE, hProcess) == 48);
static_assert(offsetof(_PROCESS_TABLE, hThread) == 52);
static_assert(offsetof(_PROCESS_TABLE, StackSize) == 56);
static_assert(offsetof(_PROCESS_TABLE, HeapSize) == 60);
static_assert(offsetof(_PROCESS_TABLE, ApplicationHeapSize) == 64);
static_assert(offsetof(_PROCESS_TABLE, hInput) == 68);
static_assert(offsetof(_PROCESS_TABLE, hOutput) == 72);
static_assert(offsetof(_PROCESS_TABLE, Raise) == 76);
static_assert(offsetof(_PROCESS_TABLE, ZanFmOffsets) == 80);
static_assert(offsetof(_PROCESS_TABLE, MaxFmapUsed) == 2080);
static_assert(offsetof(_PROCESS_TABLE, FmapDirty) == 2084);
static_assert(offsetof(_PROCESS_TABLE, ShmAttachInfo) == 2088);
static_assert(offsetof(_PROCESS_TABLE, ZanUmask) == 2728);
static_assert(offsetof(_PROCESS_TABLE, alarm_left) == 2732);
static_assert(offsetof(_PROCESS_TABLE, signal_mask) == 2736);
static_assert(offsetof(_PROCESS_TABLE, signals_pending) == 2740);
static_assert(offsetof(_PROCESS_TABLE, signal_info) == 2744);
static_assert(offsetof(_PROCESS_TABLE, signal_table) == 3000);
static_assert(offsetof(_PROCESS_TABLE, SemUndoOffset) == 3384);
static_assert(offsetof(_PROCESS_TABLE, SemUndoOffsetBackup) == 3388);
static_assert(offsetof(_PROCESS_TABLE, WaitCount) == 3392);
static_assert(offsetof(_SHARED_MEMORY, SemLimits) == 40);
static_assert(offsetof(_SHARED_MEMORY, SemIdPoolOffset) == 80);
static_assert(offsetof(_SHARED_MEMORY, SemIdPoolSize) == 84);
static_assert(offsetof(_SHARED_MEMORY, SemaphorePoolOffset) == 88);
static_assert(offsetof(_SHARED_MEMORY, SemaphorePoolSize) == 92);
static_assert(offsetof(_SHARED_MEMORY, SemUndoPoolIndexOffset) == 96);
static_assert(offsetof(_SHARED_MEMORY, SemUndoPoolIndexSize) == 100);
static_assert(offsetof(_SHARED_MEMORY, SemUndoPoolIndexBackupOffset) == 104);
static_assert(offsetof(_SHARED_MEMORY, SemUndoPoolOffset) == 108);
static_assert(offsetof(_SHARED_MEMORY, SemUndoPoolSize) == 112);
static_assert(offsetof(_SHARED_MEMORY, UndoPoolIndexOffset) == 116);
static_assert(offsetof(_SHARED_MEMORY, UndoPoolIndexSize) == 120);
static_assert(offsetof(_SHARED_MEMORY, UndoPoolIndexBackupOffset) == 124);
static_assert(offsetof(_SHARED_MEMORY, UndoPoolOffset) == 128);
static_assert(offsetof(_SHARED_MEMORY, UndoPoolSize) == 132);
static_assert(offsetof(_SHARED_MEMORY, UndoBackupOwner) == 136);
static_assert(offsetof(_SHARED_MEMORY, UndoBackupValid) == 140);
static_assert(offsetof(_SHARED_MEMORY, MsqIdCsGlobalPortion) == 144);
static_assert(offsetof(_SHARED_MEMORY, MsqLimits) == 184);
static_assert(offsetof(_SHARED_MEMORY, MsqIdPoolOffset) == 212);
static_assert(offsetof(_SHARED_MEMORY, MsqIdPoolSize) == 216);
static_assert(offsetof(_SHARED_MEMORY, MsgPoolIndexOffset) == 220);
static_assert(offsetof(_SHARED_MEMORY, MsgPoolIndexSize) == 224);
static_assert(offsetof(_SHARED_MEMORY, MsgPoolIndexBackupOffset) == 228);
static_assert(offsetof(_SHARED_MEMORY, MsgPoolOffset) == 232);
static_assert(offsetof(_SHARED_MEMORY, MsgPoolSize) == 236);
static_assert(offsetof(_SHARED_MEMORY, MsgPoolBackupValid) == 240);
static_assert(offsetof(_SHARED_MEMORY, MsgPoolBackupOwner) == 244);
static_assert(offsetof(_SHARED_MEMORY, MsgHeap) == 248);
static_assert(offsetof(_SHARED_MEMORY, LockNodeCsGlobalPortion) == 288);
static_assert(offsetof(_SHARED_MEMORY, WaitNodeCsGlobalPortion) == 328);
static_assert(offsetof(_SHARED_MEMORY, MaxLockNodes) == 368);
static_assert(offsetof(_SHARED_MEMORY, MaxWaitNodes) == 372);
static_assert(offsetof(_SHARED_MEMORY, LockListHead) == 376);
static_assert(offsetof(_SHARED_MEMORY, WaitProcListHead) == 380);
static_assert(offsetof(_SHARED_MEMORY, LockNodePoolOffset) == 384);
static_assert(offsetof(_SHARED_MEMORY, LockNodePoolSize) == 388);
static_assert(offsetof(_SHARED_MEMORY, WaitNodePoolOffset) == 392);
static_assert(offsetof(_SHARED_MEMORY, WaitNodePoolSize) == 396);
static_assert(offsetof(_SHARED_MEMORY, LockNodePoolIndexOffset) == 400);
static_assert(offsetof(_SHARED_MEMORY, WaitNodePoolIndexOffset) == 404);
static_assert(offsetof(_SHARED_MEMORY, ShmIdCsGlobalPortion) == 408);
static_assert(offsetof(_SHARED_MEMORY, MaxSharedMemoryId) == 448);
static_assert(offsetof(_SHARED_MEMORY, ShmIdPoolOffset) == 452);
static_assert(offsetof(_SHARED_MEMORY, ShmIdPoolSize) == 456);
static_assert(offsetof(_SHARED_MEMORY, AttachedProcesses) == 460);
static_assert(offsetof(_SHARED_MEMORY, MaxProcessesUsed) == 464);
static_assert(offsetof(_SHARED_MEMORY, DCname) == 468);
static_assert(offsetof(_SHARED_MEMORY, ReadyMark) == 507);
static_assert(offsetof(_SHARED_MEMORY, Accts) == 508);
static_assert(offsetof(_SHARED_MEMORY, MaxIds) == 612);
static_assert(offsetof(_SHARED_MEMORY, Ids) == 616);
static_assert(offsetof(_SHARED_MEMORY, ZanFm) == 22120);
static_assert(offsetof(_SHARED_MEMORY, AddInNames) == 652904);
static_assert(offsetof(_SHARED_MEMORY, ProcessTable) == 661864);
static_assert(sizeof(_SHARED_MEMORY) == kFixedPartSize);

}  // namespace ostrel::zan
