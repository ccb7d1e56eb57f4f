// The kernel service's list of registered processes, the watcher threads
// that wait for their ends, and the clean-up after a process that ended.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_list.h"
#include "platform/sync/sync.h"
#include "platform/base/types.h"

namespace ostrel::zan {

struct process_entry {
  uint32_t pid;
  HANDLE hProcess;               // null when the process could not be opened
  HANDLE hProcessTreeReadPipe;   // the read end of its tree pipe, or null
  HANDLE hProcessTreeReadEvent;  // set once that pipe broke (or carried data), or null
  uint64_t start_time;           // of pid when registered, to tell a reused pid
};

constexpr int kChildWatchers = 9;
constexpr int kWatchSlots = 64;
constexpr int kWatchedPerWatcher = kWatchSlots - 2;

struct _ChildWatcherInfo {
  uint32_t ChildProcesses;
  HANDLE* ProcessList;  // slot 0 NewChildEvent, slot 1 this process, 2.. watched
  HANDLE NewChildEvent;
  HANDLE ChildWatcherHandle;
  uint32_t ThreadRunning;
};

extern CRITICAL_SECTION PtabCS;
extern _LINKED_LIST* ChildList;
extern _ChildWatcherInfo ChildWatcherList[kChildWatchers];
extern unsigned NumberOfChildWatchersRunning;
extern unsigned ChildProcesses;
extern volatile LONG ProcessAlive;

int InitializeChildWatch();
void AddProcess(uint32_t pid, HANDLE pipe);
// With the process opened already (null: it could not be) and its start
// time as read then (0: it had ended or was gone); the record takes over
// the handle.
void AddProcess(uint32_t pid, HANDLE pipe, HANDLE process, uint64_t start);
// start_time: the process's start time (RegisteredStartTime), so that a
// check that runs after the process went on never acts for a later process
// given its pid. known: whether its record was there when its start time
// was read (its watcher may remove it at any time once it has ended); -1:
// looked for here.
void RemoveProcess(uint32_t pid, uint64_t start_time, int known = -1);
// Whether a watcher removed the record of pid lately (the process ended and
// was cleaned up after), for a deregistration that arrives after its end.
bool EndedAndCleanedUp(uint32_t pid);
// Reports a deregistration with nothing left to check.
void NoteDeregistered(uint32_t pid);
// The start time of pid as registered, else as it is now (0: no process);
// *known (if given): whether it is registered.
uint64_t RegisteredStartTime(uint32_t pid, bool* known = nullptr);
void CheckResourceConsistency(uint32_t pid);
void CleanUp(uint32_t pid);
int Pid_ElemCompare(void* key, void* element);
int Handle_ElemCompare(void* key, void* element);
// The event that the pipe watcher sets once the tree pipe breaks or carries
// data (a manual-reset event; the pipe leaves the watcher's set first), or
// null when the pipe cannot be watched. The pipe is closed only after the
// event is set.
HANDLE WatchTreePipe(HANDLE pipe);
int ZanAddChildWatcherEntry(HANDLE handle);
int ZanCreatChildWatcher(int index);
DWORD ChildWatcher(void* index);

// The five global critical sections as the service sees them (attached by
// InitializeChildWatch).
extern _GLOBAL_LOCAL_CRITICAL_SECTION ZanKernelSections[kGlobalSections];

// Seams of the IPC families (semaphores, message queues, file locks,
// shared memory): the roll-back of a dead owner's half-done operation and
// the family's clean-up of a dead process. Null until the family exists.
struct ZanFamilyService {
  void (*rollback)(uint32_t pid);
  void (*cleanup)(uint32_t pid);
};
void ZanSetFamilyService(int family, ZanFamilyService service);

}  // namespace ostrel::zan
