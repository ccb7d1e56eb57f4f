// Record locks of the emulation, kept system-wide in one list of lock
// records in the shared section ("LockNodeGlobalCriticalSection") with a
// second list of sleepers ("WaitNodeGlobalCriticalSection", taken only
// while the first is held) used to refuse a wait that would deadlock two
// processes. A file is known by its index (two 32-bit halves). A mandatory
// lock is also a byte-range lock (LockFileEx) on the locking process's
// handle. The list has no backups: the kernel service removes a dead
// process's locks, sleepers and half-inserted records instead.
//
// A granted request leaves the caller holding exactly the requested range
// with the requested type (its own locks there are cut away); a refused
// request leaves its locks as they were. Ranges are compared with 64-bit
// ends, so a lock to the end (length 0xFFFFFFFF) never wraps.
#pragma once

#include <cstdint>
#include <string>

#include "emulation/kernel/zan_layout.h"
#include "platform/base/types.h"

namespace ostrel::zan {

constexpr int16_t kReadLock = 1, kWriteLock = 2;

struct Flock {
  int16_t l_type, l_whence;
  int32_t l_start, l_len, l_pid;
};

struct LockNode {
  int32_t ObjectNum, NextNodeOffset, IsMandatoryLock;
  uint32_t file_handle, index_high, index_low, offset, length;
  Flock node;
};

struct WaitNode {
  int32_t ObjectNum, NextNodeOffset, pid;
  Flock waited_lock;
  int32_t waited_lock_objnum, StateOfProcess;
};

// The callers' record.
struct flock_view {
  int16_t l_type, l_whence;
  int32_t l_start, l_len, l_sysid, l_pid;
  uint8_t l_pad[16];
};

static_assert(sizeof(Flock) == 16);
static_assert(sizeof(LockNode) == 48);
static_assert(offsetof(LockNode, node) == 32);
static_assert(sizeof(WaitNode) == 36);
static_assert(offsetof(WaitNode, waited_lock_objnum) == 28);
static_assert(sizeof(flock_view) == 36);

int flock_init(int created);
void flock_terminate();
void ZanRegisterFlockFamily();

// 0, or -1 with 13 (held by another process), 78 (deadlock), 79 (no record
// free), 4 (interrupted) or 22.
int ZanGetOrWaitForLock(HANDLE file, uint32_t index_high, uint32_t index_low, uint32_t start, uint32_t length, int pid,
                        int mandatory, int wait, flock_view* lock, int* error);
// 0 when a lock of pid overlapped the range (and it is now free); -1 with
// error 0 when none did, or with 79 when a cut needed a record and none was
// free (nothing changed).
int ZanReleaseLock(uint32_t index_high, uint32_t index_low, uint32_t start, uint32_t length, int pid, int* error);
// 0 with the first overlapping lock (of pid only, with own) copied out; -1
// with 79 when none overlaps.
int ZanQueryLockType(uint32_t index_high, uint32_t index_low, uint32_t start, uint32_t length, int pid, int own,
                     flock_view* lock, int* error);
// 0 with the first lock of another process that a request of type would
// meet on the range copied out; -1 with 79 when none would.
int ZanQueryConflictingLock(uint32_t index_high, uint32_t index_low, uint32_t start, uint32_t length, int pid,
                            int16_t type, flock_view* lock, int* error);
void ZanTransferLocksToExecedProcess(uint32_t index_high, uint32_t index_low, int old_pid, int new_pid);
// Removes every lock of pid (waking their sleepers), its sleeper records and
// any record of it left half-inserted. The byte-range locks of another
// process end with its handles, so they are left alone here.
void ZanProcessLockCleanup(int pid);
// Whether the lock list holds any record, read from the shared section
// without the family's attach.
bool ZanAnyRecordLock();
// The lock list as "N-" per record and the end mark "-1-", cut to fit 256
// bytes.
std::string EnumList();
// Sleeper records in use.
int ZanFlockSleepers();
// The event that interrupts this process's waits (null: none).
void ZanSetFlockInterruptEvent(HANDLE event);

void ZanProtectFlockResources();
uint32_t ZanReleaseFlockResources();
void ZanCleanupFlockCSs();

}  // namespace ostrel::zan
