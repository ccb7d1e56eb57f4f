// The interruptible wait that every blocking call of the runtime uses: the
// process's interrupt event goes first, so a handled signal ends the wait
// with EINTR, as does an alert of the waiting thread; a signalled handle, also a mutex whose owner ended holding it,
// gives its index among the caller's handles.
#include <cstdarg>

#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"

namespace ostrel::zan {
namespace {

constexpr int kStackHandles = 9;

int wait_array(DWORD timeout, int count, HANDLE const* handles) {
  ZanStopIfProcessEnding();
  HANDLE stack[kStackHandles + 1];
  HANDLE* all = stack;
  HANDLE interrupt = ZanInterruptEvent();
  int offset = interrupt ? 1 : 0;
  if (count < 0) count = 0;
  if (count + offset > kStackHandles) {
    all = static_cast<HANDLE*>(ZanMalloc(sizeof(HANDLE) * static_cast<size_t>(count + 1)));
    if (!all) ZanAssertionFailed("NULL != handles", "zrsync");
  }
  if (interrupt) all[0] = interrupt;
  for (int i = 0; i < count; ++i) all[i + offset] = handles[i];
  DWORD total = static_cast<DWORD>(count + offset);
  // Alertable: an alert of the waiting thread (an alerting resume, a long
  // jump into it) ends the wait as a handled signal does.
  DWORD result = total == 0 ? (SleepEx(timeout, TRUE) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : WAIT_TIMEOUT)
                            : WaitForMultipleObjectsEx(total, all, FALSE, timeout, TRUE);
  DWORD error = GetLastError();
  if (all != stack) ZanFree(all);
  if (result == WAIT_TIMEOUT) return -2;
  if (result == WAIT_IO_COMPLETION) {
    ZanSetErrno(ZAN_EINTR);
    return -1;
  }
  if (result == WAIT_FAILED) {
    // The end may have closed the interrupt event after the look above.
    ZanStopIfProcessEnding();
    ZanSetErrno(ZanWinErrToPosixCode(error));
    return -1;
  }
  DWORD index = result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + total ? result - WAIT_ABANDONED_0 : result;
  if (interrupt && index == 0) {
    ZanSetErrno(ZAN_EINTR);
    return -1;
  }
  return static_cast<int>(index) - offset;
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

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

}  // extern "C"
