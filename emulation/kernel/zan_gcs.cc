// Global critical sections.
//
// LockCount counts the owner and every pending entry: -1 free, 0 owned,
// n > 0 owned with n entries pending. A leaving owner that sees a pending
// entry releases the semaphore once, and exactly one waiter takes it. A
// timed waiter that gives up must therefore not withdraw after the leaving
// owner already counted it: it withdraws only while another entry or the
// owner is still counted (LockCount above 0); at 0 the hand-over is already
// under way to it, and it takes the semaphore and the section instead of
// leaving a surplus release behind (which would later let two threads in).
#include "emulation/kernel/zan_gcs.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_guard.h"
#include "emulation/kernel/zan_secattr.h"
#include "emulation/kernel/zan_shmem.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventEntered = 0x400007D7u;
constexpr DWORD kEventLeft = 0x400007D8u;
constexpr DWORD kEventWaitsWithdrawn = 0x80000BC1u;
constexpr DWORD kEventEntryRepaired = 0x80000BC4u;
constexpr DWORD kEventReleaseFailed = 0xC0000FA2u;
constexpr DWORD kEventUnknownName = 0xC0000FA3u;
constexpr DWORD kEventCountBelowFloor = 0xC0000FCEu;
constexpr const char* kSuffix = "GlobalCriticalSection";
// How long a release already under way may take to arrive.
constexpr DWORD kHandOverMs = 200;

std::atomic_ref<int32_t> lock_count(GLOBAL_SHARED_CRITICAL_SECTION* g) { return std::atomic_ref<int32_t>(g->LockCount); }
std::atomic_ref<uint32_t> owning_thread(GLOBAL_SHARED_CRITICAL_SECTION* g) {
  return std::atomic_ref<uint32_t>(g->OwningThread);
}
std::atomic_ref<uint32_t> owning_process(GLOBAL_SHARED_CRITICAL_SECTION* g) {
  return std::atomic_ref<uint32_t>(g->OwningProcess);
}

std::string name_of(const GLOBAL_SHARED_CRITICAL_SECTION* g) { return std::string(g->Name, strnlen(g->Name, 10)); }

// This process's count of threads waiting for section id, or null without
// a current slot.
int32_t* wait_count(int id) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (!s || OurProcessTableEntry < 0 || OurProcessTableEntry >= kProcessSlots || id < 0 || id >= kGlobalSections)
    return nullptr;
  return &s->ProcessTable[OurProcessTableEntry].WaitCount[id];
}

void add_wait_count(int id, int32_t delta) {
  if (int32_t* w = wait_count(id)) std::atomic_ref<int32_t>(*w).fetch_add(delta);
}

void become_owner(GLOBAL_SHARED_CRITICAL_SECTION* g) {
  g->RecursionCount = 1;
  owning_thread(g).store(GetCurrentThreadId());
  owning_process(g).store(GetCurrentProcessId());
}

bool owned_by_this_thread(GLOBAL_SHARED_CRITICAL_SECTION* g) {
  return owning_thread(g).load() == GetCurrentThreadId() && owning_process(g).load() == GetCurrentProcessId();
}

void release_semaphore(_GLOBAL_LOCAL_CRITICAL_SECTION* local) {
  if (!ReleaseSemaphore(local->LockSemaphore, 1, nullptr))
    ZAN_LOG_EVENT(kEventReleaseFailed, kLogInt, static_cast<int>(GetLastError()));
}

// An entry in progress, for its closing part.
struct Entry {
  _GLOBAL_LOCAL_CRITICAL_SECTION* local;
  bool done;  // ended normally: entered, or gave up cleanly
};

// The closing part of an entry: an entry cut short (the record shows no
// owner) is completed and left, which passes the section on.
void entry_close(void* argument) {
  auto* entry = static_cast<Entry*>(argument);
  if (entry->done) return;
  _GLOBAL_LOCAL_CRITICAL_SECTION* local = entry->local;
  GLOBAL_SHARED_CRITICAL_SECTION* g = local->GlobalPortion;
  if (owning_thread(g).load() != 0) return;
  add_wait_count(g->Id, -1);
  g->RecursionCount = 1;
  LeaveGlobalCriticalSection(local);
  ZAN_LOG_EVENT(kEventEntryRepaired, kLogString, name_of(g).c_str(), kLogInt, static_cast<int>(GetCurrentProcessId()));
}

void log_entered(GLOBAL_SHARED_CRITICAL_SECTION* g) {
  ZAN_LOG_EVENT(kEventEntered, kLogInt, static_cast<int>(GetCurrentProcessId()), kLogInt,
                static_cast<int>(GetCurrentThreadId()), kLogString, name_of(g).c_str());
}

// "GlobalCsMutex" as a GlobalCsAttachScope of this thread holds it (null:
// none does), and how many such scopes are open.
thread_local HANDLE t_scope_mutex = nullptr;
thread_local int t_scope_depth = 0;

// Takes "GlobalCsMutex"; null when it cannot.
HANDLE take_mutex_afresh() {
  SECURITY_ATTRIBUTES sa;
  SECURITY_DESCRIPTOR sd;
  ZanInitSecAttr(&sa, &sd);
  HANDLE m = CreateMutexA(&sa, TRUE, kGlobalCsMutexName);
  if (!m) return nullptr;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    DWORD rc = WaitForSingleObject(m, INFINITE);
    if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED_0) {
      CloseHandle(m);
      return nullptr;
    }
  }
  return m;
}

// "GlobalCsMutex" for one attach or detach: the scope's when one holds it.
HANDLE take_attach_mutex() { return t_scope_mutex ? t_scope_mutex : take_mutex_afresh(); }

void drop_attach_mutex(HANDLE m) {
  if (m == t_scope_mutex) return;
  ReleaseMutex(m);
  CloseHandle(m);
}

}  // namespace

GlobalCsAttachScope::GlobalCsAttachScope() {
  // Without the mutex here, each attach or detach tries for itself.
  if (t_scope_depth++ == 0) t_scope_mutex = take_mutex_afresh();
}

GlobalCsAttachScope::~GlobalCsAttachScope() {
  if (--t_scope_depth > 0 || !t_scope_mutex) return;
  HANDLE m = t_scope_mutex;
  t_scope_mutex = nullptr;
  ReleaseMutex(m);
  CloseHandle(m);
}

int GetGlobalCriticalSectionId(const char* name) {
  for (int i = 0; i < kGlobalSections; ++i)
    if (name && strcmp(name, kSectionNames[i]) == 0) return i;
  return -1;
}

GLOBAL_SHARED_CRITICAL_SECTION* ZanGlobalPortionOf(_SHARED_MEMORY* s, int id) {
  switch (id) {
    case 0: return &s->SemIdCsGlobalPortion;
    case 1: return &s->MsqIdCsGlobalPortion;
    case 2: return &s->LockNodeCsGlobalPortion;
    case 3: return &s->WaitNodeCsGlobalPortion;
    case 4: return &s->ShmIdCsGlobalPortion;
  }
  return nullptr;
}

int AttachToGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local, GLOBAL_SHARED_CRITICAL_SECTION* shared,
                                  const char* name) {
  int id = GetGlobalCriticalSectionId(name);
  if (id < 0) {
    ZAN_LOG_EVENT(kEventUnknownName, kLogString, name ? name : "");
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  HANDLE m = take_attach_mutex();
  if (!m) return 0;
  SECURITY_ATTRIBUTES sa;
  SECURITY_DESCRIPTOR sd;
  ZanInitSecAttr(&sa, &sd);
  HANDLE sem = CreateSemaphoreA(&sa, 0, 1, name);
  if (!sem) {
    drop_attach_mutex(m);
    return 0;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    lock_count(shared).store(-1);
    shared->RecursionCount = 0;
    owning_thread(shared).store(0);
    owning_process(shared).store(0);
    shared->PreviousOwner = 0;
    shared->PreviousCount = -1;
    size_t n = strlen(name) - strlen(kSuffix);
    memset(shared->Name, 0, sizeof shared->Name);
    memcpy(shared->Name, name, n > 10 ? 10 : n);
    shared->Id = id;
  }
  std::string event_name = std::string(name) + "AdminEvent";
  HANDLE admin = CreateEventA(&sa, TRUE, TRUE, event_name.c_str());
  if (!admin) {
    DWORD error = GetLastError();
    CloseHandle(sem);
    drop_attach_mutex(m);
    SetLastError(error);
    return 0;
  }
  if (int32_t* w = wait_count(id)) std::atomic_ref<int32_t>(*w).store(0);
  *local = _GLOBAL_LOCAL_CRITICAL_SECTION{shared, sem, admin, 0};
  drop_attach_mutex(m);
  return 1;
}

int DetachFromGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local) {
  HANDLE m = take_attach_mutex();
  if (!m) return 0;
  if (local->LockSemaphore) CloseHandle(local->LockSemaphore);
  if (local->AdminEvent) CloseHandle(local->AdminEvent);
  *local = _GLOBAL_LOCAL_CRITICAL_SECTION{};
  drop_attach_mutex(m);
  return 1;
}

void EnterGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local) {
  GLOBAL_SHARED_CRITICAL_SECTION* g = local->GlobalPortion;
  {
    Entry entry{local, false};
    ZanGuard guard(entry_close, &entry);
    int32_t count = lock_count(g).fetch_add(1) + 1;
    if (count == 0) {
      become_owner(g);
    } else {
      if (count < 0) ZAN_LOG_EVENT(kEventCountBelowFloor, kLogString, name_of(g).c_str());
      if (owned_by_this_thread(g)) {
        ++g->RecursionCount;
      } else {
        add_wait_count(g->Id, 1);
        HANDLE both[2] = {local->LockSemaphore, local->AdminEvent};
        if (WaitForMultipleObjects(2, both, TRUE, INFINITE) != WAIT_OBJECT_0) throw ZanWaitFailed{GetLastError()};
        become_owner(g);
        add_wait_count(g->Id, -1);
      }
    }
    entry.done = true;
  }
  log_entered(g);
}

int EnterGlobalCriticalSectionEx(_GLOBAL_LOCAL_CRITICAL_SECTION* local, DWORD milliseconds) {
  GLOBAL_SHARED_CRITICAL_SECTION* g = local->GlobalPortion;
  {
    Entry entry{local, false};
    ZanGuard guard(entry_close, &entry);
    int32_t count = lock_count(g).fetch_add(1) + 1;
    if (count == 0) {
      become_owner(g);
    } else {
      if (count < 0) ZAN_LOG_EVENT(kEventCountBelowFloor, kLogString, name_of(g).c_str());
      if (owned_by_this_thread(g)) {
        ++g->RecursionCount;
      } else {
        // Ordinary entrants wait for the semaphore and the event together:
        // with the event reset they cannot take the semaphore first.
        ResetEvent(local->AdminEvent);
        DWORD rc = WaitForSingleObject(local->LockSemaphore, milliseconds);
        if (rc == WAIT_TIMEOUT) {
          int32_t seen = lock_count(g).load();
          while (seen > 0 && !lock_count(g).compare_exchange_weak(seen, seen - 1)) {
          }
          if (seen > 0) {
            SetEvent(local->AdminEvent);
            entry.done = true;
            return 0;
          }
          // The owner left after counting this entry: its release is ours.
          rc = WaitForSingleObject(local->LockSemaphore, INFINITE);
        }
        SetEvent(local->AdminEvent);
        if (rc != WAIT_OBJECT_0) throw ZanWaitFailed{GetLastError()};
        become_owner(g);
      }
    }
    entry.done = true;
  }
  log_entered(g);
  return 1;
}

void LeaveGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local) {
  GLOBAL_SHARED_CRITICAL_SECTION* g = local->GlobalPortion;
  uint32_t thread = owning_thread(g).load();
  uint32_t process = owning_process(g).load();
  if (--g->RecursionCount > 0) {
    lock_count(g).fetch_sub(1);
  } else {
    g->PreviousOwner = process;
    owning_thread(g).store(0);
    owning_process(g).store(0);
    int32_t count = lock_count(g).fetch_sub(1) - 1;
    g->PreviousCount = count;
    if (count >= 0) release_semaphore(local);
  }
  ZAN_LOG_EVENT(kEventLeft, kLogInt, static_cast<int>(process), kLogInt, static_cast<int>(thread), kLogString,
                name_of(g).c_str());
}

uint32_t WhoOwnsCriticalSection(GLOBAL_SHARED_CRITICAL_SECTION* shared) { return owning_process(shared).load(); }

int CleanupGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local) {
  GLOBAL_SHARED_CRITICAL_SECTION* g = local->GlobalPortion;
  int32_t* w = wait_count(g->Id);
  if (!w) return 0;
  int32_t n = std::atomic_ref<int32_t>(*w).exchange(0);
  if (n <= 0) return 0;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  ZAN_LOG_EVENT(kEventWaitsWithdrawn, kLogString, name_of(g).c_str(), kLogInt, s->ProcessTable[OurProcessTableEntry].pid,
                kLogInt, static_cast<int>(n));
  for (int32_t i = 0; i < n; ++i) {
    // Withdraw while the owner or another entry is still counted.
    int32_t seen = lock_count(g).load();
    while (seen > 0 && !lock_count(g).compare_exchange_weak(seen, seen - 1)) {
    }
    if (seen > 0) continue;
    if (seen < 0) {
      ZAN_LOG_EVENT(kEventCountBelowFloor, kLogString, name_of(g).c_str());
      continue;
    }
    // Only the dead waiter is counted. Owned: it took the section and died
    // in it, which AdjustGlobalCriticalSection repairs. Not owned: the last
    // owner's release is on its way to it; take it and pass the section on,
    // so that no release is left over. Without one the dead waiter had
    // taken it unmarked: the section is free.
    if (owning_process(g).load() != 0) continue;
    if (WaitForSingleObject(local->LockSemaphore, kHandOverMs) == WAIT_OBJECT_0) {
      become_owner(g);
      LeaveGlobalCriticalSection(local);
    } else {
      int32_t zero = 0;
      lock_count(g).compare_exchange_strong(zero, -1);
    }
  }
  return n;
}

void AdjustGlobalCriticalSection(_GLOBAL_LOCAL_CRITICAL_SECTION* local) {
  GLOBAL_SHARED_CRITICAL_SECTION* g = local->GlobalPortion;
  if (int32_t* w = wait_count(g->Id)) std::atomic_ref<int32_t>(*w).store(0);
  if (lock_count(g).load() < 0) {
    lock_count(g).store(-1);
    return;
  }
  g->PreviousOwner = 0;
  owning_thread(g).store(0);
  owning_process(g).store(0);
  int32_t count = lock_count(g).fetch_sub(1) - 1;
  g->PreviousCount = count;
  if (count >= 0) release_semaphore(local);
}

void EnumerateGlobalCriticalSection(GLOBAL_SHARED_CRITICAL_SECTION* shared) {
  fprintf(stdout, "Critical Section Name: %s\n", name_of(shared).c_str());
  fprintf(stdout, "Waitor count = %d\n", lock_count(shared).load());
  fprintf(stdout, "Owning Process = %d\n", static_cast<int>(owning_process(shared).load()));
  fprintf(stdout, "Owning Thread = %d\n", static_cast<int>(owning_thread(shared).load()));
  fprintf(stdout, "Recursion Count = %d\n", shared->RecursionCount);
  fprintf(stdout, "Previous Owning Process = %d\n", static_cast<int>(shared->PreviousOwner));
  fprintf(stdout, "Waitor Count last seen by Previous Owning Process = %d\n", shared->PreviousCount);
  fflush(stdout);
}

}  // namespace ostrel::zan
