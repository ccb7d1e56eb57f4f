// Global critical sections: critical sections whose state lives in the
// shared section and whose waiting is done on a named semaphore, so they
// work across processes, nest within a thread, count per process how many
// of its threads wait (WaitCount of the process-table slot), and can be
// repaired after a dead owner or waiter.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_layout.h"
#include "platform/base/types.h"

namespace ostrel::zan {

// A failed wait inside an entry; caught at the library's entry points.
struct ZanWaitFailed {
  DWORD error;
};

// This process's connection to one section.
struct _GLOBAL_LOCAL_CRITICAL_SECTION {
  GLOBAL_SHARED_CRITICAL_SECTION* GlobalPortion;
  HANDLE LockSemaphore;  // named by the section's full name; initial 0, maximum 1
  HANDLE AdminEvent;     // the name followed by "AdminEvent"; manual reset, created signalled
  uintptr_t Reserved2;
};

constexpr const char* kGlobalCsMutexName = "GlobalCsMutex";
constexpr const char* kSectionNames[kGlobalSections] = {
    "SemIdClassGlobalCriticalSection", "MsqIdClassGlobalCriticalSection", "LockNodeGlobalCriticalSection",
    "WaitNodeGlobalCriticalSection", "ShmIdGlobalCriticalSection"};

// 0..4 for the five names, -1 for any other.
int GetGlobalCriticalSectionId(const char* name);
// The shared record of a section in a mapped shared section.
GLOBAL_SHARED_CRITICAL_SECTION* ZanGlobalPortionOf(_SHARED_MEMORY* s, int id);

// Other names are refused (0, event 0xC0000FA3).
int AttachToGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local, GLOBAL_SHARED_CRITICAL_SECTION* shared,
                                  const char* name);
int DetachFromGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local);

// Holds "GlobalCsMutex" for every attach and detach of this thread while
// it lives, so that a process attaching to (or detaching from) all its
// sections takes the mutex once, not once per section. The attaches
// inside are serialised against other processes' all the same.
class GlobalCsAttachScope {
 public:
  GlobalCsAttachScope();
  ~GlobalCsAttachScope();
  GlobalCsAttachScope(const GlobalCsAttachScope&) = delete;
  GlobalCsAttachScope& operator=(const GlobalCsAttachScope&) = delete;
};
// Throws ZanWaitFailed when the wait fails.
void EnterGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local);
// 1 entered, 0 timed out (LockCount as it was); throws ZanWaitFailed.
int EnterGlobalCriticalSectionEx(_GLOBAL_LOCAL_CRITICAL_SECTION* local, DWORD milliseconds);
void LeaveGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local);
uint32_t WhoOwnsCriticalSection(GLOBAL_SHARED_CRITICAL_SECTION* shared);
// Withdraws the waits that the process of slot OurProcessTableEntry
// abandoned; returns how many.
int CleanupGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local);
// Takes the section from an owner that no longer exists and passes it on.
void AdjustGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local);
void EnumerateGlobalCriticalSection(GLOBAL_SHARED_CRITICAL_SECTION* shared);

}  // namespace ostrel::zan
