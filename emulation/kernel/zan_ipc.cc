// What the IPC families share; see zan_ipc.h.
#include "emulation/kernel/zan_ipc.h"

#include <cstdio>
#include <cstdlib>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_secattr.h"
#include "emulation/kernel/zan_shmem.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {

int IpcCheckAccess(const IpcPerm& p, int m, uint32_t uid, uint32_t gid) {
  if (uid == 0) return 0;
  uint32_t want = static_cast<uint32_t>(m) & 0700;
  uint32_t granted = p.mode;
  if (uid != p.uid && uid != p.cuid) {
    granted <<= 3;
    if (gid != p.gid && gid != p.cgid) granted <<= 3;
  }
  return (granted & want) == want ? 0 : 13;
}

int ZanIpcCheckExisting(const IpcPerm& p, int flags, uint32_t uid, uint32_t gid) {
  int code = IpcCheckAccess(p, flags & 0777, uid, gid);
  if (!code && (flags & kIpcCreat) && (flags & kIpcExcl)) code = 17;
  return code;
}

int ZanIpcCheckNew(uint32_t key, int flags) { return key != 0 && !(flags & kIpcCreat) ? 2 : 0; }

void ZanIpcNewPerm(IpcPerm* p, int flags, uint32_t uid, uint32_t gid, uint32_t key) {
  p->mode = (static_cast<uint32_t>(flags) & 0777) | kIpcAllocated;
  p->uid = p->cuid = uid;
  p->gid = p->cgid = gid;
  p->key = key;
}

bool ZanIpcMayChange(const IpcPerm& p, uint32_t uid) { return uid == 0 || uid == p.uid || uid == p.cuid; }

void ZanIpcSetPerm(IpcPerm* p, uint32_t uid, uint32_t gid, uint32_t mode) {
  p->uid = uid;
  p->gid = gid;
  p->mode = (p->mode & ~0777u) | (mode & 0777);
}

bool ZanAttachFamilySection(_GLOBAL_LOCAL_CRITICAL_SECTION* section, bool* attached, _SHARED_MEMORY* shared,
                            int index) {
  *attached = AttachToGlobalCriticalSection(section, ZanGlobalPortionOf(shared, index), kSectionNames[index]);
  if (!*attached) ZAN_LOG_EVENT(0xC0000FA0u, kLogString, kSectionNames[index]);
  return *attached;
}

void ZanDetachFamilySection(_GLOBAL_LOCAL_CRITICAL_SECTION* section, bool* attached) {
  if (*attached) DetachFromGlobalCriticalSection(section);
  *attached = false;
}

int ZanIpcWaitFailed(const char* where, DWORD error) {
  ZAN_LOG_EVENT(0xC0000FA7u, kLogString, where, kLogInt, static_cast<int>(GetCurrentProcessId()), kLogInt,
                static_cast<int>(error));
  return 90;
}

int ZanIpcWaitResult(DWORD wait, DWORD error, const char* where) {
  if (wait == WAIT_OBJECT_0) return 0;
  if (wait == WAIT_OBJECT_0 + 1) return 4;
  return ZanIpcWaitFailed(where, error);
}

bool ZanEventCacheAlloc(ZanEventCache* cache, int count) {
  free(cache->handles);  // one kept by a free at the process's end
  cache->handles = static_cast<HANDLE*>(calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(HANDLE)));
  cache->count = cache->handles ? count : 0;
  return cache->handles != nullptr;
}

void ZanEventCacheFree(ZanEventCache* cache) {
  for (int i = 0; cache->handles && i < cache->count; ++i)
    if (cache->handles[i]) CloseHandle(cache->handles[i]);
  if (ZanIsDllExiting()) {
    // The process ends: its heaps go with it. A free would only write the
    // heap's records, in a fork child each a page copied for nothing.
    cache->count = 0;
    return;
  }
  free(cache->handles);
  cache->handles = nullptr;
  cache->count = 0;
}

HANDLE ZanCachedEvent(ZanEventCache* cache, int record) {
  if (!cache->handles || record < 0 || record >= cache->count) return nullptr;
  if (cache->handles[record]) return cache->handles[record];
  char name[64];
  snprintf(name, sizeof name, cache->format, cache->prefix, record);
  SECURITY_ATTRIBUTES sa;
  SECURITY_DESCRIPTOR sd;
  ZanInitSecAttr(&sa, &sd);
  cache->handles[record] = CreateEventA(&sa, TRUE, FALSE, name);
  return cache->handles[record];
}

void ZanCachedEventClose(ZanEventCache* cache, int record) {
  if (!cache->handles || record < 0 || record >= cache->count || !cache->handles[record]) return;
  CloseHandle(cache->handles[record]);
  cache->handles[record] = nullptr;
}

void ZanWakeSleepers(HANDLE event) {
  if (!event || !SetEvent(event)) ZAN_LOG_EVENT(0xC0000FA6u, kLogInt, static_cast<int>(GetLastError()));
}

int ZanIpcFail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

uint32_t ZanReleaseSection(_GLOBAL_LOCAL_CRITICAL_SECTION* section) {
  uint32_t owner = WhoOwnsCriticalSection(section->GlobalPortion);
  while (owner == GetCurrentProcessId()) {
    LeaveGlobalCriticalSection(section);
    owner = WhoOwnsCriticalSection(section->GlobalPortion);
  }
  return owner;
}

}  // namespace ostrel::zan
