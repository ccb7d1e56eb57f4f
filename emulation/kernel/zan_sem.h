// System V semaphore sets of the emulation: the set and semaphore pools in
// the shared section, the library entries that every emulated process runs
// itself under "SemIdClassGlobalCriticalSection", the undo lists of
// SEM_UNDO operations (zan_semundo.cc) and the roll-back of a dead
// process's half-done operation. As with the message queues, every change
// is covered by backups owned by the changing process until it commits.
//
// Sleepers record what they wait for (semaphore and kind) in a companion
// section of our own, "ZanSemSleepers", so that the clean-up after a
// killed sleeper lowers the count it raised; the shared section keeps its
// layout.
#pragma once

#include <cstdint>
#include <string>

#include "emulation/kernel/zan_layout.h"
#include "emulation/kernel/zan_msq.h"
#include "platform/base/types.h"

namespace ostrel::zan {

constexpr int kSemUndo = 0x1000;
constexpr int kGetNcnt = 3, kGetPid = 4, kGetVal = 5, kGetAll = 6, kGetZcnt = 7, kSetVal = 8, kSetAll = 9;

struct SemIdRecord {
  IpcPerm sem_perm;
  int32_t sem_base;
  uint16_t sem_nsems, pad1_;
  int32_t sem_otime, sem_ctime;
  IpcPerm b_sem_perm;
  int32_t b_sem_base;
  uint16_t b_sem_nsems, pad2_;
  int32_t b_sem_otime, b_sem_ctime;
  int32_t BackupValid, BackupOwner;
};

struct SemaphoreRecord {
  int32_t ObjectUsed, ObjectNum;
  uint16_t semval, pad1_;
  int32_t sempid;
  uint16_t semncnt, semzcnt;
  int32_t b_ObjectUsed;
  uint16_t b_semval, pad2_;
  int32_t b_sempid;
  uint16_t b_semncnt, b_semzcnt;
  int32_t BackupValid, BackupOwner;
};

struct SemUndoRecord {
  int32_t ObjectNum, Owner, UndoOffset;
  int16_t un_cnt, pad1_;
  int32_t b_Owner, b_UndoOffset;
  int16_t b_un_cnt, pad2_;
  int32_t BackupOwner, BackupValid;
};

struct UndoRecord {
  int32_t ObjectNum, NextUndoOffset;
  int16_t un_aoe, un_num;
  int32_t un_id;
  int32_t b_NextUndoOffset;
  int16_t b_un_aoe, b_un_num;
  int32_t b_un_id;
  int32_t BackupOwner, BackupValid;
};

static_assert(sizeof(SemIdRecord) == 104);
static_assert(offsetof(SemIdRecord, b_sem_perm) == 48);
static_assert(offsetof(SemIdRecord, BackupValid) == 96);
static_assert(sizeof(SemaphoreRecord) == 44);
static_assert(offsetof(SemaphoreRecord, b_ObjectUsed) == 20);
static_assert(offsetof(SemaphoreRecord, BackupValid) == 36);
static_assert(sizeof(SemUndoRecord) == 36);
static_assert(offsetof(SemUndoRecord, b_Owner) == 16);
static_assert(sizeof(UndoRecord) == 36);
static_assert(offsetof(UndoRecord, b_NextUndoOffset) == 16);

struct sembuf {
  uint16_t sem_num;
  int16_t sem_op;
  int16_t sem_flg;
};
static_assert(sizeof(sembuf) == 6);

// The callers' status record (the fields read and written).
struct sem_view {
  uint16_t semval;
  int32_t sempid;
  uint16_t semncnt, semzcnt;
};
struct semid_ds_view {
  uint32_t uid, gid, cuid, cgid, mode, seq, key;
  uint16_t sem_nsems;
  int32_t sem_otime, sem_ctime;
  sem_view* sem_base;  // null: no per-semaphore records
};
union semun {
  int val;
  semid_ds_view* buf;
  uint16_t* array;
};

// Attach (creator flag) and detach of the family; registered with the
// section and the kernel service's checks by ZanRegisterSemFamily.
int seminit(int created);
void sem_terminate();
void ZanRegisterSemFamily();

int kernel_semget(uint32_t key, int nsems, int flags, uint32_t uid, uint32_t gid, int* error);
int kernel_semctl(int id, int semnum, int command, semun arg, uint32_t uid, uint32_t gid, int pid, int* error);
int kernel_semop(int id, const sembuf* ops, int nsops, uint32_t uid, uint32_t gid, int pid, int* error);
int GetSemMni();
int GetSemIdInfo(int slot_or_id, semid_ds_view* buffer, uint32_t uid, uint32_t gid, int* error);

// Applies and frees the undo list of a process that ends (its own exit, or
// the kernel service after its death): entry by entry, each applied entry
// removed in the same committed step; an entry that cannot be applied is
// logged (0xC0000FAC) and the others are still applied.
void semexit(int pid);
// The kernel service's clean-up of a dead process: the counts its sleepers
// raised go down, then its undo list is applied.
void ZanSemCleanup(uint32_t pid);

void ZanProtectSemResources();
uint32_t ZanReleaseSemResources();
void ZanCleanupSemCSs();
// Restores every set backup owned by pid; the number rolled back.
int ZanRollBackSem(uint32_t pid);

// The undo entries of a process's list, in chain order, as "ID:NUM:AOE"
// joined by blanks ("" for none; "err" for a broken chain).
std::string ZanSemUndoText(int pid);

// Test seams as for the queues: after the changes, before the commit; after
// leaving the section, before the wait.
void ZanSetSemStallHook(void (*hook)());
void ZanSetSemSleepHook(void (*hook)());
// As for the queues: a sleeper woken by the process's interrupt event ends
// with EINTR (4), every change of its call taken back.
void ZanSetSemInterruptEvent(HANDLE event);

SemIdRecord* ZanSemIdPool();
SemaphoreRecord* ZanSemaphorePool();

// Undo lists (zan_semundo.cc), used under the section by zan_sem.cc.
void undo_attach(_SHARED_MEMORY* shared, int created);
// Backup of the free maps and of the list pointer of a process-table slot;
// the lists and entries are backed up as they are first changed.
int undo_set_backup(int slot);
int undo_restore(int32_t pid);
int undo_clear();
bool undo_backup_mine();
// 0, 28 (no list or entry free, or the list full) or 34 (the sum would pass
// semaem).
int enter_sem_undo(int slot, int id, int num, int op);
// Removes the entries of a set (whole) or of one semaphore from every list.
void clear_undo(int id, bool whole, int num, int nsems);
// The first entry of a slot's list: false when there is none.
bool undo_first(int slot, int* id, int* num, int* aoe);
// Removes the first entry; the list goes with its last entry.
void undo_drop_first(int slot);

}  // namespace ostrel::zan
