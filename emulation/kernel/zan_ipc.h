// What the IPC families (message queues, semaphores, shared memory, record
// locks) share: the identifiers and permissions of IpcPerm and the steps of
// get and IPC_SET over them, a family's section (attach, detach, an
// operation run under it, its release), a sleeper's wait on an event of its
// record, the per-process caches of named events and the wake-up of an
// event's sleepers.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "platform/base/error.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/base/types.h"

namespace ostrel::zan {

constexpr uint32_t kIpcAllocated = 0x8000;
constexpr int kIpcCreat = 0x200;
constexpr int kIpcExcl = 0x400;
constexpr int kIpcNoWait = 0x800;
constexpr int kIpcRmid = 0, kIpcSet = 1, kIpcStat = 2;
// An identifier is the record's sequence number times this, plus its slot.
constexpr uint32_t kIdModulus = 222;

struct IpcPerm {
  int32_t ObjectNum;
  uint32_t uid, gid, cuid, cgid, mode, seq, key;
};
static_assert(sizeof(IpcPerm) == 32);

// 0 allowed, 13 refused. uid 0 passes; otherwise the owner, group or others
// bits of the object, by the caller's class, must hold every bit of the
// owner-class request m & 0700.
int IpcCheckAccess(const IpcPerm& p, int m, uint32_t uid, uint32_t gid);

// Identifiers and records. A family's pool is an array of records, each
// with its IpcPerm as the member named by perm.
inline int ZanIpcId(const IpcPerm& p) { return static_cast<int>(p.seq * kIdModulus) + p.ObjectNum; }

// The record an identifier names: in range, allocated and of the same
// sequence; null otherwise.
template <typename Record>
Record* ZanIpcFindId(Record* pool, int count, IpcPerm Record::*perm, int id) {
  if (id < 0) return nullptr;
  uint32_t slot = static_cast<uint32_t>(id) % kIdModulus;
  if (slot >= static_cast<uint32_t>(count)) return nullptr;
  Record* r = &pool[slot];
  const IpcPerm& p = r->*perm;
  if (!(p.mode & kIpcAllocated) || p.seq != static_cast<uint32_t>(id) / kIdModulus) return nullptr;
  return r;
}

// The allocated record in the slot of a slot number or identifier (the
// listing of every object); null when none.
template <typename Record>
Record* ZanIpcFindSlot(Record* pool, int count, IpcPerm Record::*perm, int slot_or_id) {
  uint32_t slot = static_cast<uint32_t>(slot_or_id) % kIdModulus;
  if (slot >= static_cast<uint32_t>(count) || !((pool[slot].*perm).mode & kIpcAllocated)) return nullptr;
  return &pool[slot];
}

// The allocated record of a key other than 0 (IPC_PRIVATE); null when none.
template <typename Record>
Record* ZanIpcFindKey(Record* pool, int count, IpcPerm Record::*perm, uint32_t key) {
  if (key == 0) return nullptr;
  for (int i = 0; i < count; ++i)
    if (((pool[i].*perm).mode & kIpcAllocated) && (pool[i].*perm).key == key) return &pool[i];
  return nullptr;
}

// The first record not allocated; null when every one is.
template <typename Record>
Record* ZanIpcFreeRecord(Record* pool, int count, IpcPerm Record::*perm) {
  for (int i = 0; i < count; ++i)
    if (!((pool[i].*perm).mode & kIpcAllocated)) return &pool[i];
  return nullptr;
}

// The steps of get. For the record of the key: 0, or 13 when the caller
// may not have the flags' mode bits, 17 when IPC_CREAT and IPC_EXCL ask for
// a new one. Without one: 2 when the key is not IPC_PRIVATE and IPC_CREAT
// is not given, else 0 (a new object may be made).
int ZanIpcCheckExisting(const IpcPerm& p, int flags, uint32_t uid, uint32_t gid);
int ZanIpcCheckNew(uint32_t key, int flags);
// A new object's permissions: the flags' mode bits, the caller as owner and
// creator, the key.
void ZanIpcNewPerm(IpcPerm* p, int flags, uint32_t uid, uint32_t gid, uint32_t key);

// IPC_SET and IPC_RMID are for root, the owner and the creator; IPC_SET
// gives the object the buffer's owner, group and mode bits.
bool ZanIpcMayChange(const IpcPerm& p, uint32_t uid);
void ZanIpcSetPerm(IpcPerm* p, uint32_t uid, uint32_t gid, uint32_t mode);

// A family's section in this process, attached to its portion of the shared
// section (its index in kSectionNames). A failed attach is logged
// (0xC0000FA0 with the section's name).
bool ZanAttachFamilySection(_GLOBAL_LOCAL_CRITICAL_SECTION* section, bool* attached, _SHARED_MEMORY* shared,
                            int index);
void ZanDetachFamilySection(_GLOBAL_LOCAL_CRITICAL_SECTION* section, bool* attached);

// Lets a family's view of a section of its own and the section's handle go
// (either may be null).
template <typename View>
void ZanReleaseView(View*& view, HANDLE& mapping) {
  if (view) UnmapViewOfFile(view);
  if (mapping) CloseHandle(mapping);
  view = nullptr;
  mapping = nullptr;
}

// Backs a record up before its first change in an operation: copy() saves
// its fields and the backup is marked this process's (BackupValid,
// BackupOwner). A backup this process holds already stands; one another
// process holds is logged (0xC0000FAA, what and number) and replaced.
template <typename Record, typename Copy>
void ZanTouchBackup(Record* r, const char* what, int number, Copy copy) {
  auto self = static_cast<int32_t>(GetCurrentProcessId());
  if (r->BackupValid && r->BackupOwner == self) return;
  if (r->BackupValid) ZAN_LOG_EVENT(0xC0000FAAu, kLogString, what, kLogInt, number);
  copy();
  r->BackupOwner = self;
  r->BackupValid = 1;
}

// Runs a family's operation under its section: step(code) gives the
// result, and a code other than 0 that it leaves fails the call (-1, the
// code in *error), as does a section that cannot be entered (90).
template <typename Step>
int ZanIpcUnderSection(_GLOBAL_LOCAL_CRITICAL_SECTION* section, int* error, Step step);

// A sleeper's wait for a set of its record's event, entered holding the
// section and left holding it again. The event's set count is read while
// the section is held and the wait is for a set after it, so a wake-up
// between leaving and waiting is never lost. before() runs still holding
// the section (the counts raised, the operation's backups committed),
// after() once it holds it again: false when the object went, which ends
// the wait with 77 and nothing more. Otherwise 0 woken, 4 woken by the
// interrupt event (null: none), 90 the wait failed (logged, 0xC0000FA7, as
// `where`'s). hook, when set, runs between leaving and waiting.
template <typename Before, typename After>
int ZanIpcSleep(_GLOBAL_LOCAL_CRITICAL_SECTION* section, HANDLE event, HANDLE interrupt, void (*hook)(),
                const char* where, Before before, After after);
// The wait's end: 0, 4 or 90 (logged).
int ZanIpcWaitResult(DWORD wait, DWORD error, const char* where);
// Logs a sleeper's failed wait (0xC0000FA7) and gives 90.
int ZanIpcWaitFailed(const char* where, DWORD error);

// A process's handles of one kind of named event, one per pool record,
// opened (created: manual reset, not signalled, open to all accounts) on
// first use with the name format applied to the prefix and the record.
struct ZanEventCache {
  const char* format;  // "%s%d" or "%s_%d"
  const char* prefix;
  HANDLE* handles = nullptr;
  int count = 0;
};
bool ZanEventCacheAlloc(ZanEventCache* cache, int count);
// Closes every open handle and frees the cache.
void ZanEventCacheFree(ZanEventCache* cache);
// The event of a record; null when it cannot be opened.
HANDLE ZanCachedEvent(ZanEventCache* cache, int record);
// Closes this process's handle of a record's event.
void ZanCachedEventClose(ZanEventCache* cache, int record);

// Sets an event so that its sleepers wake; a failure is logged (0xC0000FA6).
void ZanWakeSleepers(HANDLE event);

// -1 with the error number stored.
int ZanIpcFail(int* error, int code);

// Leaves a section as long as this process owns it; the owner found last.
uint32_t ZanReleaseSection(_GLOBAL_LOCAL_CRITICAL_SECTION* section);

template <typename Step>
int ZanIpcUnderSection(_GLOBAL_LOCAL_CRITICAL_SECTION* section, int* error, Step step) {
  try {
    EnterGlobalCriticalSection(section);
    int code = 0;
    int result = step(code);
    LeaveGlobalCriticalSection(section);
    return code ? ZanIpcFail(error, code) : result;
  } catch (const ZanWaitFailed&) {
    return ZanIpcFail(error, 90);
  }
}

template <typename Before, typename After>
int ZanIpcSleep(_GLOBAL_LOCAL_CRITICAL_SECTION* section, HANDLE event, HANDLE interrupt, void (*hook)(),
                const char* where, Before before, After after) {
  uint64_t point = 0;
  if (!event || !GetEventSetCount(event, &point)) return ZanIpcWaitFailed(where, GetLastError());
  before();
  LeaveGlobalCriticalSection(section);
  if (hook) hook();
  DWORD r = WaitForEventSetAfter(event, point, interrupt, INFINITE);
  DWORD error = GetLastError();
  EnterGlobalCriticalSection(section);
  if (!after()) return 77;
  return ZanIpcWaitResult(r, error, where);
}

}  // namespace ostrel::zan
