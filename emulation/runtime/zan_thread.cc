// The runtime's threads (each under the signal dispatcher, which the
// platform calls for every exception of every thread), the interruptible
// wait that every blocking call of the runtime uses, the safe suspend and
// terminate of another thread, and the process-table queries.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace ostrel::zan {
namespace {

constexpr int kStackHandles = 9;

struct StartRecord {
  ZanThreadRoutine routine;
  void* parameter;
};

DWORD thread_start(void* argument) {
  auto* record = static_cast<StartRecord*>(argument);
  StartRecord copy = *record;
  ZanProcessFree(record);
  copy.routine(copy.parameter);
  ZanExitThread(0);
}

// Every lock of the process in the fixed order, then the heaps; what runs
// in between sees no other thread inside any of them.
void take_all_locks() {
  ZanEnterSignalLock();
  ZanEnterSecurityCriticalSection();
  ZanRequestSharedMemoryAccess();
  ZanEnterRpcBindingCS();
  ZanLockAllHeaps();
  Sleep(0);
  ZanUnlockAllHeaps();
  Sleep(0);
  ZanLockAllHeaps();
}

void release_all_locks() {
  ZanUnlockAllHeaps();
  ZanLeaveRpcBindingCS();
  ZanReleaseSharedMemoryAccess();
  ZanLeaveSecurityCriticalSection();
  ZanLeaveSignalLock();
}

int wait_array(DWORD timeout, int count, HANDLE const* handles) {
  HANDLE stack[kStackHandles + 1];
  HANDLE* all = stack;
  HANDLE interrupt = ZanInterruptEvent();
  int offset = interrupt ? 1 : 0;
  if (count < 0) count = 0;
  if (count + offset > kStackHandles) {
    all = static_cast<HANDLE*>(ZanMalloc(sizeof(HANDLE) * static_cast<size_t>(count + 1)));
    if (!all) {
      fprintf(stderr, "assertion failed: NULL != handles (zrsync)\n");
      ZanExitBySignal(3);
    }
  }
  if (interrupt) all[0] = interrupt;
  for (int i = 0; i < count; ++i) all[i + offset] = handles[i];
  DWORD total = static_cast<DWORD>(count + offset);
  DWORD result = total == 0 ? (Sleep(timeout), WAIT_TIMEOUT) : WaitForMultipleObjects(total, all, FALSE, timeout);
  DWORD error = GetLastError();
  if (all != stack) ZanFree(all);
  if (result == WAIT_TIMEOUT) return -2;
  if (result == WAIT_FAILED) {
    ZanSetErrno(ZanWinErrToPosixCode(error));
    return -1;
  }
  DWORD index = result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + total ? result - WAIT_ABANDONED_0 : result;
  if (interrupt && index == 0) {
    ZanSetErrno(4);
    return -1;
  }
  return static_cast<int>(index) - offset;
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

void* ZanCreateThread(void* security, size_t stack_size, ZanThreadRoutine routine, void* parameter,
                      unsigned long flags, unsigned long* thread_id) {
  if (ZanIsProcessExiting()) return nullptr;
  auto* record = static_cast<StartRecord*>(ZanProcessMalloc(sizeof(StartRecord)));
  if (!record) {
    ZanSetErrno(ZAN_ENOMEM);
    return nullptr;
  }
  *record = {routine, parameter};
  DWORD id = 0;
  HANDLE h = CreateThread(static_cast<SECURITY_ATTRIBUTES*>(security), stack_size, thread_start, record,
                          static_cast<DWORD>(flags), &id);
  if (!h) {
    ZanProcessFree(record);
    return nullptr;
  }
  if (thread_id) *thread_id = id;
  return h;
}

void ZanExitThread(unsigned long code) { ExitThread(static_cast<DWORD>(code)); }

int ZanWaitForMultipleHandlesArray(unsigned long timeout, int count, void* const* handles) {
  return wait_array(static_cast<DWORD>(timeout), count, handles);
}

int ZanWaitForMultipleHandles(unsigned long timeout, int count, ...) {
  HANDLE stack[kStackHandles];
  HANDLE* handles = stack;
  if (count > kStackHandles) {
    handles = static_cast<HANDLE*>(ZanMalloc(sizeof(HANDLE) * static_cast<size_t>(count)));
    if (!handles) {
      ZanSetErrno(ZAN_ENOMEM);
      return -1;
    }
  }
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) handles[i] = va_arg(args, HANDLE);
  va_end(args);
  int result = wait_array(static_cast<DWORD>(timeout), count, handles);
  if (handles != stack) ZanFree(handles);
  return result;
}

int ZanSafeSuspendThread(void* thread) {
  take_all_locks();
  DWORD previous = SuspendThread(thread);
  release_all_locks();
  return previous == 0xFFFFFFFFu ? 0 : 1;
}

int ZanSafeTerminateThread(void* thread) {
  take_all_locks();
  BOOL ok = TerminateThread(thread, 255);
  if (ok) WaitForSingleObject(thread, 5000);
  Sleep(0);
  release_all_locks();
  return ok ? 1 : 0;
}

int ZanQueryZRProcesses(void) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  return s ? static_cast<int>(s->AttachedProcesses) : 0;
}

int ZanEnumZRProcesses(int* pids, int count) {
  if (count != kProcessSlots) return kProcessSlots;
  memset(pids, 0, sizeof(int) * kProcessSlots);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return 0;
  int live = 0;
  for (uint32_t i = 0; i < s->MaxProcessesUsed && i < static_cast<uint32_t>(kProcessSlots); ++i) {
    if (s->ProcessTable[i].Raise == 0) continue;
    pids[i] = s->ProcessTable[i].pid;
    ++live;
  }
  ZanReleaseSharedMemoryAccess();
  return live;
}

}  // extern "C"
