// The kernel service's list of registered processes, the watcher threads
// that wait for their ends, and the clean-up after a process that ended.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_list.h"
#include "platform/sync/sync.h"
#include "platform/base/types.h"
#include "platform/process/endset.h"

namespace ostrel::zan {

struct process_entry {
  uint32_t pid;
  HANDLE hProcess;              // null when the process could not be opened
  HANDLE hProcessTreeReadPipe;  // the read end of its tree pipe while that is watched, or null
  uint64_t start_time;          // of pid when registered, to tell a reused pid
  uint64_t key;                 // its watch's key in the sets, never given to another record
  int watcher;                  // the watcher that it counts on, -1: none
  int32_t group;                // its process group, as it and its parent told
};

constexpr int kChildWatchers = 9;
constexpr int kWatchSlots = 64;
constexpr int kWatchedPerWatcher = kWatchSlots - 2;

struct _ChildWatcherInfo {
  uint32_t ChildProcesses;
  ProcessEndSet* Ends;  // the processes it watches, under their records' keys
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
// group: the process group it starts in (0: its own, pid).
void AddProcess(uint32_t pid, HANDLE pipe, HANDLE process, uint64_t start, int32_t group);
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
// The start time that the record of pid holds: 0 when pid has none, or
// had ended when it was registered.
uint64_t RecordedStartTime(uint32_t pid);
// The process group of the record of pid (0: pid has none); setting it
// fails when pid has no record.
int32_t RecordedGroup(uint32_t pid);
bool SetRecordedGroup(uint32_t pid, int32_t group);
void CheckResourceConsistency(uint32_t pid);
void CleanUp(uint32_t pid);
int Pid_ElemCompare(void* key, void* element);
// Counts a process on a watcher with room, starting one when none has
// (caller holds PtabCS): its index, or -1 when every watcher is full or
// this process is a copy of the service (whose watchers are not here).
int ZanAddChildWatcherEntry();
int ZanCreatChildWatcher(int index);
DWORD ChildWatcher(void* index);
// Ends the watcher threads (each waited for up to milliseconds; false when
// one did not end) and frees their sets; the records stay.
bool StopChildWatch(DWORD milliseconds);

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
