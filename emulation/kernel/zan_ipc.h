// What the IPC families (message queues, semaphores, shared memory, record
// locks) share: the permission check of IpcPerm, the per-process caches of
// named events, the wake-up of an event's sleepers and the release of a
// family's section.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_gcs.h"
#include "platform/types.h"

namespace ostrel::zan {

struct IpcPerm {
  int32_t ObjectNum;
  uint32_t uid, gid, cuid, cgid, mode, seq, key;
};
static_assert(sizeof(IpcPerm) == 32);

// 0 allowed, 13 refused. uid 0 passes; otherwise the owner, group or others
// bits of the object, by the caller's class, must hold every bit of the
// owner-class request m & 0700.
int IpcCheckAccess(const IpcPerm& p, int m, uint32_t uid, uint32_t gid);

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

}  // namespace ostrel::zan
