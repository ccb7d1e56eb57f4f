// Children of an emulated process: the child list, its watcher threads,
// the preparation of a child's process-table entry, and the hand-over of
// the list to the image that exec puts in this process.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

namespace ostrel::zan {

constexpr int kChildRecords = 556;

// A child: pid, process handle (-1 once it ended, waiting to be reaped),
// user and system time in ticks of 1/60 s, the raw exit code, its slot.
struct ZanChildRecord {
  int32_t pid;
  uint32_t handle;
  uint32_t user_ticks;
  uint32_t system_ticks;
  uint32_t exit_code;
  int32_t slot;
};
static_assert(sizeof(ZanChildRecord) == 24);

constexpr uint32_t kChildEnded = 0xFFFFFFFFu;

// The child-list transfer items (ids 1001 then 1000) join the hand-over
// list; run once at attach.
void ZanRegisterChildTransferItems();
// Writes the items for the image that replaces this one (before the exec).
// The watchers stop first; ZanResumeChildWatchers starts them again after
// an exec that failed.
bool ZanHandChildrenToExec();
void ZanResumeChildWatchers();
// The child list held across a fork's copy (taken before every other lock
// of the fork, as the watcher takes it before the ones it uses), so that
// the child never copies a list the watcher is changing; the parent lets
// it go after the copy, the child makes its own.
void ZanHoldChildListForFork();
void ZanReleaseChildListAfterFork();
// In the child, first thing: a list mutex of its own, free (the copy's is
// held by the parent's thread).
void ZanRenewChildListLockInChild();

// Prepares the entry of child_slot from the caller's (see zan_child.cc).
// tree_pipe: the handle value of the process-tree pipe's end that the child
// inherits (0: none), which the child closes when it takes the slot over.
// descriptors_shared: ZanShareDescriptorsForFork gave the slot its
// descriptors already.
void ZanPrepareChildEntry(int parent_slot, int child_slot, bool forked, bool execed, uint32_t alarm_left,
                          uint32_t mask, uint32_t pending, int pid, uint32_t tree_pipe = 0,
                          bool descriptors_shared = false);
// A fork, with its locks held right before the copy: the child's slot
// names every descriptor of this process, each entry counted once more, and
// this process's cached counts follow, so that the child's copy of the
// cache is right as it comes. A fork that fails frees the slot, which drops
// them again.
void ZanShareDescriptorsForFork(int child_slot);

// ZanAddChild in parts, for a fork that lets its child go on before the
// kernel service has it: the child in the list, its entry prepared (it is
// watched from here on; registering: an end it meets is recorded, and the
// child reaped, only once ZanFinishChildRegistration has run); then the
// request of its registration with the service (kernel_handle: the read
// end of its tree pipe, null: none; the result goes to the finish, null
// when it could not be sent); then the service's answer.
void ZanListChild(int slot, void* process, int pid, bool forked, bool execed, void* tree_pipe, bool registering,
                  bool descriptors_shared = false);
void* ZanSendChildRegistration(int pid, void* kernel_handle);
void ZanFinishChildRegistration(void* sent);

// The user and system ticks (1/60 s) of the children reaped so far.
void ZanChildrenTicks(uint64_t* user, uint64_t* system);

}  // namespace ostrel::zan

extern "C" {
// kernel_handle: the read end of the child's process-tree pipe, which the
// kernel service watches (null: the service watches the process); tree_pipe:
// the write end that the child inherits (null: none).
int ZanAddChild(int slot, void* process, int pid, int forked, int execed, void* kernel_handle, void* tree_pipe);
long ZanWaitForChild(int* pid, unsigned long timeout);
// ZanPrepareChildEntry under its exported name (the process handle is not
// needed here).
int ZanInheritProcessTableEntry(int parent_slot, int child_slot, int forked, int execed, void* process,
                                uint32_t alarm_left, uint32_t mask, uint32_t pending, int pid, void* tree_pipe);
int ZanStartChildWatcher(void);
void ZanShutdownChildWatcher(void);
int ZanIsForkedChild(void);
int ZanIsExecedChild(void);
int ZanQueryPid(void);
int ZanGetExecedPid(void);
int zan_wait(int* status);
int zan_waitpid(int pid, int* status, int options);
int zan_setpgid(int pid, int pgid);
int zan_setpgrp(void);
int zan_setsid(void);
int zan_getpgrp(void);
// An ended child waits to be reaped: one of the list, or a child that the
// C library started.
int ZanIsZombieWaiting(void);
int ZanIsInVfork(void);
void* ZanVfork(void);
// Ends the vfork child (returns only when no vfork is in progress).
void ZanEndVforkChild(int result);
// _exit inside a vfork child.
__attribute__((noreturn)) void ZanVforkChildExit(int status);
}
