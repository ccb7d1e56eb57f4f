// Process-table slots, all under the writer mutex.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "emulation/kernel/zan_shmem.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

// Whether the tree-pipe value of a slot this process takes over names the
// end it inherited: any program may write the table, so the value is
// closed only when it names a handle of this process that is an anonymous
// pipe's write end beside the standard descriptors.
bool names_tree_pipe(uint32_t value) {
  HANDLE h = handle_from_value(value);
  if (handle_kind(h) != HandleKind::kFile) return false;
  int fd = handle_fd_of(h);
  struct stat st;
  return fd > 2 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
}

}  // namespace

int ZanAllocateProcessTableEntry(int pid, int console_id, int* taken_over, uint32_t raise, uint32_t taken_flags,
                                 int prepared) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (s->AttachedProcesses == 0) {
    // A table left by processes that are all gone counts as empty.
    for (_PROCESS_TABLE& e : s->ProcessTable) {
      e.Raise = 0;
      e.SemUndoOffset = -1;
    }
  }
  ++s->AttachedProcesses;
  *taken_over = 0;
  int slot = -1;
  // Every taken slot lies below MaxProcessesUsed: the slot after them is
  // looked at (its page touched) only when none below is free.
  uint32_t used = std::min<uint32_t>(s->MaxProcessesUsed, kProcessSlots);
  uint32_t scan = std::min<uint32_t>(used + 1, kProcessSlots);
  for (uint32_t i = 0; i < scan; ++i) {
    if (i == used && slot >= 0) break;
    _PROCESS_TABLE& e = s->ProcessTable[i];
    if (e.Raise == 1 && e.pid == pid && (prepared == kAnyPreparedSlot || prepared == static_cast<int>(i))) {
      slot = static_cast<int>(i);
      *taken_over = 1;
      --s->AttachedProcesses;
      break;
    }
    if (e.Raise != 0 && e.pid == pid) {
      // A slot of a process that died without leaving it, whose pid this
      // process has been given again, or one prepared for it where its
      // parent did not prepare one (any program may write a slot naming a
      // pid): it is free (and would be found first).
      e.Raise = 0;
      --s->AttachedProcesses;
    }
    if (e.Raise == 0 && slot < 0) slot = static_cast<int>(i);
  }
  if (slot < 0) {
    // The count was raised for a slot that was not found.
    --s->AttachedProcesses;
    ZanReleaseSharedMemoryAccess();
    return -1;
  }
  if (s->MaxProcessesUsed < static_cast<uint32_t>(slot) + 1) s->MaxProcessesUsed = slot + 1;
  _PROCESS_TABLE& e = s->ProcessTable[slot];
  // The new image of an exec keeps the semaphore adjustments of the image
  // it replaced (taken back at the process's end); any other holder starts
  // without.
  bool exec_image = *taken_over && (e.flags & kFlagExeced) && e.StackSize == static_cast<uint32_t>(pid);
  e.Raise = raise;
  e.pid = pid;
  if (!exec_image) e.SemUndoOffset = -1;
  e.flags &= ~(kFlagHostImage | kFlagSocketRemoved);
  if (*taken_over) {
    e.flags |= taken_flags;
    if (e.ProcessTreePipe && names_tree_pipe(e.ProcessTreePipe)) CloseHandle(handle_from_value(e.ProcessTreePipe));
    e.ProcessTreePipe = 0;
  } else {
    e.ParentOffset = -1;
    e.ppid = 1;
    e.pgroup = pid;
    e.ConsoleId = console_id;
    e.ProcessTreePipe = 0;
    e.flags &= ~(kFlagForked | kFlagExeced | kFlagNoExitRecord);
    for (shmdesc& d : e.ShmAttachInfo) d.mapaddress = 0;
  }
  ZanReleaseSharedMemoryAccess();
  return slot;
}

void ZanReleaseProcessTableEntry(int slot, int pid, bool socket_removed) {
  if (slot < 0 || slot >= kProcessSlots) return;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE& e = s->ProcessTable[slot];
  if (e.pid == pid && e.Raise != 0) {
    --s->AttachedProcesses;
    uint32_t used = std::min<uint32_t>(s->MaxProcessesUsed, kProcessSlots);
    for (uint32_t i = 0; i < used; ++i) {
      _PROCESS_TABLE& child = s->ProcessTable[i];
      if (child.ParentOffset == slot) {
        child.ParentOffset = -1;
        child.ppid = 1;
      }
    }
    e.Raise = 0;
    e.ParentOffset = -1;
    if (socket_removed)
      e.flags |= kFlagSocketRemoved;
    else
      e.flags &= ~kFlagSocketRemoved;
    // The kernel service cleaning up after a dead process also drops its
    // descriptors; a process leaving has dropped them itself.
    if (static_cast<DWORD>(pid) != GetCurrentProcessId()) {
      uint32_t fds = std::min<uint32_t>(e.MaxFmapUsed, kMaxDescriptors);
      for (uint32_t d = 0; d < fds; ++d) ZanForceFreeFmapEntry(slot, static_cast<int>(d));
    }
  }
  ZanReleaseSharedMemoryAccess();
}

namespace {

// Only taken slots match: a freed slot keeps its pid, which a new process
// may have been given again.
int find_taken(const _SHARED_MEMORY* s, int pid) {
  uint32_t used = std::min<uint32_t>(s->MaxProcessesUsed, kProcessSlots);
  for (uint32_t i = 0; i < used; ++i)
    if (s->ProcessTable[i].pid == pid && s->ProcessTable[i].Raise != 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

int ZanQueryProcessTableEntry(int pid) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int slot = find_taken(s, pid);
  ZanReleaseSharedMemoryAccess();
  return slot;
}

bool ZanTakeSocketRemovedMark(int pid) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  bool marked = false;
  uint32_t used = std::min<uint32_t>(s->MaxProcessesUsed, kProcessSlots);
  for (uint32_t i = 0; i < used && !marked; ++i) {
    _PROCESS_TABLE& e = s->ProcessTable[i];
    if (e.pid == pid && e.Raise == 0 && (e.flags & kFlagSocketRemoved)) {
      e.flags &= ~kFlagSocketRemoved;
      marked = true;
    }
  }
  ZanReleaseSharedMemoryAccess();
  return marked;
}

void ZanClearNoExitRecordMark(int pid, int own_slot) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (own_slot >= 0 && own_slot < kProcessSlots && s->ProcessTable[own_slot].pid == pid) {
    s->ProcessTable[own_slot].flags &= ~kFlagNoExitRecord;
  } else {
    uint32_t used = std::min<uint32_t>(s->MaxProcessesUsed, kProcessSlots);
    for (uint32_t i = 0; i < used; ++i)
      if (s->ProcessTable[i].pid == pid) s->ProcessTable[i].flags &= ~kFlagNoExitRecord;
  }
  ZanReleaseSharedMemoryAccess();
}

bool ZanEndedWithoutExitRecord(int slot, int pid) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (!s || slot < 0 || slot >= kProcessSlots || pid <= 0) return false;
  _PROCESS_TABLE& e = s->ProcessTable[slot];
  uint32_t flags = std::atomic_ref<uint32_t>(e.flags).load(std::memory_order_acquire);
  if ((flags & (kFlagNoExitRecord | kFlagHostImage)) != kFlagNoExitRecord) return false;
  return std::atomic_ref<int32_t>(e.pid).load(std::memory_order_acquire) == pid;
}

uint32_t ZanGetProcessRaiseAddress(int pid) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int slot = find_taken(s, pid);
  uint32_t raise = slot >= 0 ? s->ProcessTable[slot].Raise : 0;
  ZanReleaseSharedMemoryAccess();
  return raise > 1 ? raise : 0;
}

}  // namespace ostrel::zan
