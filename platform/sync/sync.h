// Kernel objects: events, mutexes and semaphores, named or unnamed, and the
// waits over them. Named objects are shared by every process under the same
// drive root (see paths.h) and behave as the system expects across processes:
// opening by name fails once no process holds the object; a mutex is recursive
// and its owner's death makes the next wait return WAIT_ABANDONED_0.
// Waits also accept process and thread handles (signalled when they end).
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

HANDLE CreateEventA(SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, const char* name);
HANDLE OpenEventA(DWORD access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* sa, BOOL initial_owner, const char* name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE mutex);
// Gives up every hold the calling thread has on the mutex (a recursive
// owner's whole count) in one call: TRUE when it held the mutex, FALSE
// with ERROR_NOT_OWNER when it held none, as ReleaseMutex.
BOOL mutex_release_all(HANDLE mutex);
// Whether a thread may own the mutex now, read without waiting and without
// the object table's lock: a hint that can change as soon as it is read,
// for callers that take a cheaper path while a mutex is free. TRUE also
// when the handle names no mutex or the answer cannot be had.
BOOL mutex_may_be_owned(HANDLE mutex);

HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum, const char* name);
HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, const char* name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
// Alertable waits: with alertable set, an alert of the calling thread
// (NtAlertThread, ntnative.h), pending or arriving, ends the wait with
// WAIT_IO_COMPLETION. SleepEx gives 0 when the time ran out.
constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0u;
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                               BOOL alertable);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
// Sets of a manual-reset event: its count now (read while the condition
// the setter changes is held), and a wait until the event is set after that
// point (WAIT_OBJECT_0) or other, when given, is signalled (WAIT_OBJECT_0 +
// 1). A set between reading the count and waiting is not lost, and a reset
// by anyone does not undo it.
BOOL GetEventSetCount(HANDLE event, uint64_t* count);
DWORD WaitForEventSetAfter(HANDLE event, uint64_t point, HANDLE other, DWORD milliseconds);

// Closes any handle: kernel object, file, process, thread, pipe.
BOOL CloseHandle(HANDLE handle);

// Critical sections: recursive, within one process.
struct CRITICAL_SECTION {
  alignas(8) unsigned char opaque[64];
};
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);

LONG InterlockedIncrement(volatile LONG* value);
LONG InterlockedDecrement(volatile LONG* value);
LONG InterlockedExchange(volatile LONG* target, LONG value);
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value);

void Sleep(DWORD milliseconds);
DWORD GetTickCount();

// The path of the current drive root's object table (".../ostrel-objects-..."
// in the root's object folder; empty when the folder cannot be opened), and
// its removal when a drive root is given up (temporary drive roots of tests;
// a table still in use stays mapped where it is mapped).
std::string sync_table_name();
bool sync_table_remove();

// Whether the object table this process uses for the current drive root is
// one its present identity could not open: it mapped the table before it
// dropped from root to a user. The programs it starts or execs will not
// reach that table (nothing of it is handed to them; they meet the owner's
// objects through the broker like any other user's programs), so handles
// of its objects are not inherited by them.
bool sync_table_out_of_reach();

// Called just before an exec. The holds this process has in tables its
// present identity could not open (it dropped from root after it mapped
// them) would outlast the old image, which alone can use them: they end
// once the exec has taken place (handles and views, one hold each; the
// mutexes its threads own are abandoned). So do all its holds, in every
// table, when the new image is a program that ends none of them (one not
// built over this layer: it neither takes the inheritable handles nor
// ends the holds left behind; it keeps the pid and start time that name
// the old image's holder records, so they would outlast it with memory and
// state no one can use). Returns what sync_exec_failed takes when the exec
// fails, so that they stay; -1 when there are none.
int sync_leave_table_at_exec(bool new_image_ends_holds = true);
void sync_exec_failed(int arranged);

// Called at the very end of a process: the holds of its event, mutex and
// semaphore handles end. Its records stay, counting no handle, while the
// process lives (another of its threads may still use the objects); once
// it is gone, an object that only such records hold is freed by the next
// creation that passes it, rather than left to a sweep of the full table
// (unnamed objects are never looked up again, so those of short-lived
// processes would otherwise fill the table). The handles stay in the
// process's table until it ends.
void sync_end_holds_at_exit();

// Called once the process pid that started at start (clock ticks since
// boot) is known to have ended, as when its parent reaps it: the holder
// records its own end left (sync_end_holds_at_exit) go from the object
// tables this process has mapped, and an object that it alone held is
// freed, so that no later look-up reads the state of a process long gone
// to find it ended. Records that still count handles (a process killed)
// stay for the reaping of dead holders; a mutex it owned stays abandoned
// for the next waiter. Maps no table.
void sync_process_ended(int pid, uint64_t start);

// While a thread holds a liveness scope, the object table's look-ups on
// that thread take a holder that they have seen alive within the scope (a
// process by its pid and start time) for alive again without reading its
// state: a run of look-ups (a program's start or end, over objects that one
// service holds) reads that process's state once. What they find is what
// they would find had that process ended only after the run. A holder found
// ended is forgotten, and taken for ended without another reading within
// the run (an ended process never lives again); the owner of a mutex, and the holders swept when the
// table is full or when a process lets the table go, are always read
// afresh. A scope inside another shares the outer one's.
class SyncLivenessScope {
 public:
  SyncLivenessScope();
  ~SyncLivenessScope();
  SyncLivenessScope(const SyncLivenessScope&) = delete;
  SyncLivenessScope& operator=(const SyncLivenessScope&) = delete;
};

// The same for a program such a process starts: the copy its start forks
// holds each object of those tables that the process holds, and the
// program keeps the copy's pid and start time. Collected before the fork;
// once the program has replaced the copy, end() ends the holds the program
// does not take over (it takes those of the inheritable event, mutex and
// semaphore handles, when handles are inherited).
class StartedProgramHolds {
 public:
  explicit StartedProgramHolds(bool inherit_handles);
  ~StartedProgramHolds();
  StartedProgramHolds(const StartedProgramHolds&) = delete;
  StartedProgramHolds& operator=(const StartedProgramHolds&) = delete;
  void end(int pid);

 private:
  struct List;
  List* list_ = nullptr;
};

}  // namespace ostrel
