// The runtime's shared-memory segments (zan_shmseg.cc): the internal
// operations that exit, fork and the child-slot preparation use, and the
// checks that the calls share. All but ZanCopyShmAttachInfo and
// ZanReattachShmInChild expect "ShmIdGlobalCriticalSection" to be held.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_layout.h"
#include "emulation/kernel/zan_shm.h"
#include "emulation/runtime/zan_ipcrec.h"

namespace ostrel::zan {

// The permission rule of the IPC objects over a segment's record: 0 or 13.
// create: a get of an existing key, which may ask for no more than the
// segment's permission bits as a number.
int ZanCheckShmAccess(const ShmIdRecord& record, int create, int mode, uint32_t uid, uint32_t gid);
// 0 when the identifier names an allocated segment (removed_too: also one
// that was removed), else 22.
int ZanValidateShmId(int id, bool removed_too);
// The service's hold is closed and the record freed (its generation moves
// on).
void ZanDestroyShmSegment(int id);
// The record into a program's shmid_ds; false when it cannot be written.
bool ZanCopyShmStatus(const ShmIdRecord& record, ZanShmidDs* buffer);

// Takes the section itself.
void ZanDetachAllShm();
void ZanCopyShmAttachInfo(_SHARED_MEMORY* section, int source, int target);
// A fork child whose slot holds its parent's attachment records (their
// handles inherited) maps every segment again at the parent's address and
// counts itself as attached; what it cannot rebuild ends it through panic.
void ZanReattachShmInChild();
// This process's view addresses, by attachment record (fork copies them).
uintptr_t* ZanShmViewAddresses();

}  // namespace ostrel::zan
