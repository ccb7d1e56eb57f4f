// Shared-memory segments of emulated programs: shmget, shmat, shmdt and
// shmctl, the information calls, and what the process's end, fork and the
// child's slot preparation do with the attachments.
//
// A segment is a section of the paging file. Its System V identity and
// status are a record of the identifier table in the shared section, and
// each process keeps its attachments in its process-table slot (32
// records). The section outlives its creator because the kernel service
// holds it: the creator hands its handle over and every attacher takes a
// handle of its own back from the service. A keyed segment's section also
// carries the name "Zanshm" and the key. A process of another user than
// the drive root's owner keeps its objects in its own user's table, out of
// the service's reach: its segment is a sealed memory file that the
// service keeps instead, with the creator, owner, group and bits it was
// told, and hands to each attacher these admit.
//
// The slot's attachment records hold 32-bit words; a view's address here
// has 64 bits. The record's mapaddress is the address's low word with bit 0
// set (views are page-aligned, so it is never 0 for a view), and the
// process keeps the whole address beside it, at the same index. A fork
// child gets that copy with the parent's memory.
//
// Every read and write of the table and of the slot's records runs under
// "ShmIdGlobalCriticalSection".
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_ipc.h"
#include "emulation/kernel/zan_msq.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shm.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_interface.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_ipcrec.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_shmseg.h"
#include "platform/base/error.h"
#include "platform/process/memcheck.h"
#include "platform/sync/section.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr int kShmRdonly = 0x1000;
constexpr DWORD kEventQueryFailed = 0xC0000FE2u;
constexpr DWORD kEventDuplicate = 0xC0000FC0u;
constexpr DWORD kEventSectionMoved = 0x80000BD1u;

// This process's views, by attachment record.
uintptr_t g_views[kShmAttachments];

std::string section_name(uint32_t key) {
  char name[32];
  snprintf(name, sizeof name, "Zanshm%d", static_cast<int>(key));
  return name;
}

uint32_t record_address(uintptr_t view) { return static_cast<uint32_t>(view) | 1u; }

shmdesc* slot_records() {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (!s || OurProcessTableEntry < 0) return nullptr;
  return s->ProcessTable[OurProcessTableEntry].ShmAttachInfo;
}

ShmIdRecord* record_of(uint32_t id) {
  uint32_t slot = id % kShmIdModulus;
  return slot < ZanShmInfo().shmmni ? &ZanShmIdPool()[slot] : nullptr;
}

int32_t now() { return static_cast<int32_t>(time(nullptr)); }

// The removal rule: real uid 0, the owner or the creator.
bool may_change(const ShmIdRecord& r, uint32_t uid) { return uid == 0 || uid == r.uid || uid == r.cuid; }

// The view of an attachment record goes: unmapped, its handle closed, the
// segment's count lowered and a removed segment destroyed at its last
// detach. false when the unmapping failed (the record stays).
bool detach_record(int i, shmdesc* d) {
  if (g_views[i] && !UnmapViewOfFile(reinterpret_cast<void*>(g_views[i]))) return false;
  g_views[i] = 0;
  d->mapaddress = 0;
  if (d->openhandle) CloseHandle(handle_from_value(d->openhandle));
  d->openhandle = 0;
  // The segment the record names; one of another generation in its slot is
  // not this attachment's.
  ShmIdRecord* r = record_of(d->shm_id);
  if (!r || !(r->mode & kShmAllocated) || r->seq != d->shm_id / kShmIdModulus) return true;
  r->shm_dtime = now();
  if (r->shm_nattch > 0) --r->shm_nattch;
  if (r->shm_nattch == 0 && (r->mode & kShmRemoved)) ZanDestroyShmSegment(static_cast<int>(d->shm_id));
  return true;
}

// The section of a segment for a new attachment: the memory the service
// keeps for another user's segment, within what it grants this process;
// the service's hold; or for a keyed segment whose hold cannot be had, the
// section by its name.
HANDLE segment_handle(const ShmIdRecord& r, bool write) {
  if (ZanSegmentMemoryKept(r.shm_handle)) return ZanSegmentFromKernel(r.shm_handle, write);
  if (r.shm_handle != 0 && r.shm_handle != static_cast<uint32_t>(-1)) {
    HANDLE h = ZanDupHandleFromKernel(r.shm_handle);
    if (h != INVALID_HANDLE_VALUE) return h;
  }
  if (r.key == 0) panic("Failed to get Handle from Kernel\n");
  return OpenFileMappingA(FILE_MAP_ALL_ACCESS, TRUE, section_name(r.key).c_str());
}

// Runs a call under the table's section, once the process's identity is
// set up (the calls of programs); a failed wait for the section is errno 90.
template <typename Call>
auto under_section(Call call, bool program_call = true) -> decltype(call()) {
  if (program_call) ZanIpcWaitForSecurity();
  try {
    ZanEnterShmIdCS();
  } catch (const ZanWaitFailed&) {
    ZanSetErrno(ZAN_ENOSYS);
    return decltype(call())(-1);
  }
  auto r = call();
  ZanLeaveShmIdCS();
  return r;
}

}  // namespace

int ZanCheckShmAccess(const ShmIdRecord& r, int create, int mode, uint32_t uid, uint32_t gid) {
  if (uid == 0) return 0;
  // A get of an existing key asks for no more than the segment grants, as
  // numbers.
  if (create && (r.mode & 0777) < (static_cast<uint32_t>(mode) & 0777)) return ZAN_EACCES;
  IpcPerm p{0, r.uid, r.gid, r.cuid, r.cgid, r.mode & 0777, r.seq, r.key};
  return IpcCheckAccess(p, mode, uid, gid);
}

int ZanValidateShmId(int id, bool removed_too) {
  if (id < 0) return ZAN_EINVAL;
  ShmIdRecord* r = record_of(static_cast<uint32_t>(id));
  if (!r || r->seq != static_cast<uint32_t>(id) / kShmIdModulus || !(r->mode & kShmAllocated)) return ZAN_EINVAL;
  if (!removed_too && (r->mode & kShmRemoved)) return ZAN_EINVAL;
  return 0;
}

void ZanDestroyShmSegment(int id) {
  ShmIdRecord* r = record_of(static_cast<uint32_t>(id));
  if (!r) return;
  // The service holds the section as handed over; closing that hold ends
  // the section once no process has it mapped.
  if (r->shm_handle != 0 && r->shm_handle != static_cast<uint32_t>(-1)) ZanCloseHandleInKernel(r->shm_handle);
  r->shm_handle = 0;
  r->mode = 0;
  r->key = 0;
  r->seq = static_cast<int64_t>(r->seq + 1) * kShmIdModulus + kShmIdModulus > INT_MAX ? 0 : r->seq + 1;
}

void ZanDetachAllShm() {
  if (!ZanShmIdPool()) return;
  under_section([] {
    shmdesc* d = slot_records();
    for (int i = 0; d && i < kShmAttachments; ++i)
      if (d[i].mapaddress != 0) detach_record(i, &d[i]);
    return 0;
  }, false);
}

void ZanCopyShmAttachInfo(_SHARED_MEMORY* section, int source, int target) {
  if (!section || source < 0 || target < 0 || source >= kProcessSlots || target >= kProcessSlots) return;
  under_section([&] {
    memcpy(section->ProcessTable[target].ShmAttachInfo, section->ProcessTable[source].ShmAttachInfo,
           sizeof section->ProcessTable[target].ShmAttachInfo);
    return 0;
  }, false);
}

void ZanReattachShmInChild() {
  ZanIpcWaitForSecurity();
  ZanEnterShmIdCS();
  shmdesc* d = slot_records();
  if (!d) {
    ZanLeaveShmIdCS();
    return;
  }
  for (int i = 0; i < kShmAttachments; ++i)
    if (d[i].mapaddress != 0 && ZanValidateShmId(static_cast<int>(d[i].shm_id), true) != 0)
      panic("Parent's shmid entry invalid.\n");
  // The shared section may lie where a segment has to go: it is ended and
  // mapped again elsewhere once the segments are in place.
  shmdesc copy[kShmAttachments];
  memcpy(copy, d, sizeof copy);
  auto base = reinterpret_cast<uintptr_t>(ZanRequestSharedMemoryAddress());
  uintptr_t end = base + ZanSharedMemorySize();
  bool moved = false;
  for (int i = 0; i < kShmAttachments && !moved; ++i)
    if (copy[i].mapaddress != 0 && g_views[i] < end && g_views[i] + copy[i].size > base) moved = true;
  if (moved) {
    ZanLeaveShmIdCS();
    ZanTerminateSharedMemory();
    ZAN_LOG_EVENT(kEventSectionMoved);
  }
  for (int i = 0; i < kShmAttachments; ++i) {
    if (copy[i].mapaddress == 0) continue;
    DWORD access = (copy[i].shm_flags & kShmRdonly) ? FILE_MAP_READ : FILE_MAP_WRITE;
    void* want = reinterpret_cast<void*>(g_views[i]);
    void* v = MapViewOfFileEx(handle_from_value(copy[i].openhandle), access, 0, 0, 0, want);
    if (v != want) panic("Could not map shared memory to the same address as parent. (%d)\n", static_cast<int>(GetLastError()));
  }
  if (moved) {
    int created = 0;
    if (!ZanInitSharedMemory(&created)) panic("Child unable to reinitialize shared memory\n");
    if (!ZanInitSharedResources(created)) panic("Child unable to reinitialize IPC and File locking resources\n");
    ZanEnterShmIdCS();
    d = slot_records();
  }
  for (int i = 0; d && i < kShmAttachments; ++i) {
    if (d[i].mapaddress == 0) continue;
    ShmIdRecord* r = record_of(d[i].shm_id);
    ++r->shm_nattch;
    r->shm_lpid = static_cast<int32_t>(GetCurrentProcessId());
    r->shm_atime = now();
  }
  ZanLeaveShmIdCS();
}

uintptr_t* ZanShmViewAddresses() { return g_views; }

bool ZanCopyShmStatus(const ShmIdRecord& r, ZanShmidDs* buffer) {
  ZanShmidDs d{};
  if (!CopyMemoryChecked(&d, buffer, sizeof d)) return false;
  ZanSetIpcPermRecord(&d.shm_perm, r.uid, r.gid, r.cuid, r.cgid, r.mode, r.seq, r.key);
  d.shm_segsz = r.shm_segsz;
  d.shm_lpid = r.shm_lpid;
  d.shm_cpid = r.shm_cpid;
  d.shm_nattch = r.shm_nattch;
  d.shm_atime = r.shm_atime;
  d.shm_dtime = r.shm_dtime;
  d.shm_ctime = r.shm_ctime;
  d.shm_handle = reinterpret_cast<void*>(static_cast<uintptr_t>(r.shm_handle));
  return CopyMemoryChecked(buffer, &d, sizeof d);
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int zan_shmget(int key, size_t size, int flags) {
  ZanIpcIds ids = ZanIpcRealIds();
  auto k = static_cast<uint32_t>(key);
  return under_section([&]() -> int {
    ShmIdRecord* pool = ZanShmIdPool();
    uint32_t count = ZanShmInfo().shmmni;
    if (!pool) return fail(ZAN_ENOSPC);
    if (k != 0) {
      for (uint32_t i = 0; i < count; ++i) {
        ShmIdRecord& r = pool[i];
        if (!(r.mode & kShmAllocated) || r.key != k) continue;
        if (int code = ZanCheckShmAccess(r, 1, flags & 0777, ids.uid, ids.gid)) return fail(code);
        if ((flags & kIpcCreat) && (flags & kIpcExcl)) return fail(ZAN_EEXIST);
        if (size != 0 && size > r.shm_segsz) return fail(ZAN_EINVAL);
        return static_cast<int>(r.seq * kShmIdModulus + i);
      }
    }
    uint32_t slot = 0;
    while (slot < count && (pool[slot].mode & kShmAllocated)) ++slot;
    if (slot == count) return fail(ZAN_ENOSPC);
    if (k != 0 && !(flags & kIpcCreat)) return fail(ZAN_ENOENT);
    if (size < ZanShmInfo().shmmin || size > UINT32_MAX) return fail(ZAN_EINVAL);
    // A process of another user than the drive root's owner keeps its
    // objects in a table of its user's, where the service holds nothing:
    // the service keeps the segment's memory itself (nameless), with its
    // creator, owner and bits, and hands it to the attachers these admit.
    DWORD kept = 0;
    if (sync_objects_of_guest()) {
      kept = ZanKeepSegmentInKernel(size, static_cast<DWORD>(flags) & 0777);
      if (!kept) return fail(ZAN_ENOMEM);
    } else {
      // The name of a removed segment that is still attached somewhere
      // stays taken by its section until its last view goes: the new
      // segment then has no name (attachers take it from the service),
      // never the old segment's memory.
      HANDLE h = nullptr;
      DWORD error = 0;
      ZanEnterSecurityCriticalSection();
      SECURITY_ATTRIBUTES* attributes = ZanIpcCreationAttributes(flags);
      if (k != 0) {
        h = CreateFileMappingA(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                               section_name(k).c_str());
        error = GetLastError();
        if (h && error == ERROR_ALREADY_EXISTS) {
          CloseHandle(h);
          h = nullptr;
        }
      }
      if (!h && (k == 0 || error == ERROR_ALREADY_EXISTS)) {
        h = CreateFileMappingA(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                               nullptr);
        error = GetLastError();
      }
      ZanIpcCreationDone();
      ZanLeaveSecurityCriticalSection();
      if (!h) {
        ZanSetLastError(error);
        return -1;
      }
      // The service holds the section from here on; this process's handle
      // is closed with the hand-over. Without the service the process keeps
      // its handle, and the segment lives while it does. A section the
      // service could not take up is gone: no record names it.
      bool handle_kept = false;
      kept = ZanDupHandleToKernel(h, &handle_kept);
      if (kept == static_cast<DWORD>(-1) && !handle_kept) return fail(ZAN_ENOMEM);
    }
    ShmIdRecord& r = pool[slot];
    uint32_t seq = r.seq;
    r = ShmIdRecord{};
    r.seq = seq;
    r.key = k;
    r.mode = (static_cast<uint32_t>(flags) & 0777) | kShmAllocated;
    r.uid = r.cuid = ids.uid;
    r.gid = r.cgid = ids.gid;
    r.shm_ctime = now();
    r.shm_cpid = static_cast<int32_t>(GetCurrentProcessId());
    r.shm_segsz = static_cast<uint32_t>(size);
    r.shm_handle = kept;
    return static_cast<int>(seq * kShmIdModulus + slot);
  });
}

int zan_shmctl(int id, int command, ZanShmidDs* buffer) {
  ZanIpcIds ids = ZanIpcRealIds();
  // IPC_SET's status, read once, and the host user of its owner, found
  // before the table's section is taken (the account table has its own).
  ZanShmidDs set{};
  bool set_read = false;
  unsigned set_host_user = kNoHostUser;
  if (command == kIpcSet && buffer && CopyMemoryChecked(&set, buffer, sizeof set)) {
    set_read = true;
    if (!ZanIpcHostUser(set.shm_perm.uid, &set_host_user)) set_host_user = kNoHostUser;
  }
  return under_section([&]() -> int {
    if (int code = ZanValidateShmId(id, false)) return fail(code);
    ShmIdRecord& r = *record_of(static_cast<uint32_t>(id));
    switch (command) {
      case kIpcRmid:
        if (!may_change(r, ids.uid)) return fail(ZAN_EPERM);
        // The service holding the section decides by its own record of who
        // handed it in: the table is every user's to write.
        if (r.shm_handle != 0 && r.shm_handle != static_cast<uint32_t>(-1) &&
            ZanRemoveSegmentInKernel(r.shm_handle) == RPC_S_ACCESS_DENIED)
          return fail(ZAN_EPERM);
        r.key = 0;
        r.mode |= kShmRemoved;
        if (r.shm_nattch == 0) ZanDestroyShmSegment(id);
        return 0;
      case kIpcSet: {
        if (!set_read) return fail(ZAN_EFAULT);
        if (!may_change(r, ids.uid)) return fail(ZAN_EPERM);
        // A new owner may remove the segment: the service holding the
        // section learns of it from a caller it checks by its own records.
        // Memory the service keeps is handed out by the bits and group it
        // was told, so it learns of every change to them.
        bool changed = set.shm_perm.uid != r.uid ||
                       (ZanSegmentMemoryKept(r.shm_handle) &&
                        (set.shm_perm.gid != r.gid || (set.shm_perm.mode & 0777) != (r.mode & 0777)));
        if (changed && r.shm_handle != 0 && r.shm_handle != static_cast<uint32_t>(-1) &&
            ZanSetSegmentOwnerInKernel(r.shm_handle, set_host_user, set.shm_perm.gid == r.gid,
                                       set.shm_perm.mode & 0777) == RPC_S_ACCESS_DENIED)
          return fail(ZAN_EPERM);
        r.uid = set.shm_perm.uid;
        r.gid = set.shm_perm.gid;
        r.mode = (r.mode & ~0777u) | (set.shm_perm.mode & 0777);
        return 0;
      }
      case kIpcStat: {
        if (!buffer || !ZanIpcRangeUsable(buffer, sizeof *buffer, true)) return fail(ZAN_EFAULT);
        if (int code = ZanCheckShmAccess(r, 0, 0400, ids.uid, ids.gid)) return fail(code);
        return ZanCopyShmStatus(r, buffer) ? 0 : fail(ZAN_EFAULT);
      }
      default:
        return fail(ZAN_EINVAL);
    }
  });
}

void* zan_shmat(int id, const void* address, int flags) {
  ZanIpcIds ids = ZanIpcRealIds();
  void* view = nullptr;
  bool ok = under_section([&]() -> int {
    if (int code = ZanValidateShmId(id, false)) return fail(code);
    ShmIdRecord& r = *record_of(static_cast<uint32_t>(id));
    if (int code = ZanCheckShmAccess(r, 0, (flags & kShmRdonly) ? 0400 : 0600, ids.uid, ids.gid)) return fail(code);
    shmdesc* d = slot_records();
    int i = 0;
    while (d && i < kShmAttachments && d[i].mapaddress != 0) ++i;
    if (!d || i == kShmAttachments) return fail(ZAN_EMFILE);
    HANDLE h = segment_handle(r, !(flags & kShmRdonly));
    if (!h) return fail_from_last_error();
    ZanInheritHandle(&h);
    DWORD access = (flags & kShmRdonly) ? FILE_MAP_READ : FILE_MAP_WRITE;
    void* v = MapViewOfFileEx(h, access, 0, 0, 0, const_cast<void*>(address));
    if (!v) {
      // The handle goes with the failed mapping.
      DWORD error = GetLastError();
      CloseHandle(h);
      ZanSetLastError(error);
      return -1;
    }
    MEMORY_BASIC_INFORMATION info{};
    uint32_t size = 0;
    if (VirtualQuery(v, &info, sizeof info) == 0) ZAN_LOG_EVENT(kEventQueryFailed, kLogInt, static_cast<int>(GetLastError()));
    else size = static_cast<uint32_t>(info.RegionSize);
    g_views[i] = reinterpret_cast<uintptr_t>(v);
    d[i] = shmdesc{record_address(g_views[i]), handle_value(h), static_cast<uint32_t>(id),
                   static_cast<uint32_t>(flags), size};
    r.shm_lpid = static_cast<int32_t>(GetCurrentProcessId());
    r.shm_atime = now();
    ++r.shm_nattch;
    view = v;
    return 0;
  }) == 0;
  return ok ? view : reinterpret_cast<void*>(-1);
}

int zan_shmdt(const void* address) {
  return under_section([&]() -> int {
    shmdesc* d = slot_records();
    auto a = reinterpret_cast<uintptr_t>(address);
    for (int i = 0; d && a && i < kShmAttachments; ++i) {
      if (d[i].mapaddress == 0 || g_views[i] != a) continue;
      return detach_record(i, &d[i]) ? 0 : fail_from_last_error();
    }
    return fail(ZAN_EINVAL);
  });
}

int ZanGetShmMni(const char* caller) {
  if (!ZanIpcCallerAllowed(caller)) return fail(ZAN_EACCES);
  return static_cast<int>(ZanShmInfo().shmmni);
}

int ZanGetShmIdInfo(const char* caller, int slot, ZanShmidDs* buffer) {
  if (!ZanIpcCallerAllowed(caller)) return fail(ZAN_EACCES);
  if (!buffer || !ZanIpcRangeUsable(buffer, sizeof *buffer, true)) return fail(ZAN_EFAULT);
  ZanIpcIds ids = ZanIpcRealIds();
  return under_section([&]() -> int {
    if (slot < 0) return fail(ZAN_EINVAL);
    ShmIdRecord* r = record_of(static_cast<uint32_t>(slot));
    if (!r || !(r->mode & kShmAllocated)) return fail(ZAN_EINVAL);
    if (int code = ZanCheckShmAccess(*r, 0, 0400, ids.uid, ids.gid)) return fail(code);
    return ZanCopyShmStatus(*r, buffer) ? 0 : fail(ZAN_EFAULT);
  });
}

}  // extern "C"
