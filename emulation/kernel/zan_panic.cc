// panic and its settings (set at start-up, before other threads run).
#include "emulation/kernel/zan_panic.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/system/eventlog.h"
#include "platform/process/thread.h"
#include "platform/desktop/user.h"

namespace ostrel::zan {
namespace {

int g_panic_type = kPanicMessageBox;
char g_panic_source[81] = "UNKNOWN";
std::atomic<DWORD> g_panic_thread{0};  // the first thread that raised it

}  // namespace

void SetPanicType(int type, const char* source) {
  if (type < 0 || type > 3) panic("Invalid Panic Message Handling Requested: %d", type);
  g_panic_type = type;
  snprintf(g_panic_source, sizeof g_panic_source, "%s", source ? source : "");
}

bool panic_raised_elsewhere() {
  DWORD thread = g_panic_thread.load();
  return thread != 0 && thread != GetCurrentThreadId();
}

void vpanic(const char* format, va_list args) {
  DWORD none = 0;
  g_panic_thread.compare_exchange_strong(none, GetCurrentThreadId());
  // Longer messages are cut to the buffer.
  char message[kPanicMessageSize];
  vsnprintf(message, sizeof message, format, args);
  if (g_panic_type & kPanicMessageBox) {
    HWND owner = GetActiveWindow();
    if (!owner) owner = GetFocus();
    if (!owner) owner = GetDesktopWindow();
    MessageBoxA(owner, message, "Zantrix fatal error", MB_OK | MB_ICONSTOP | MB_SETFOREGROUND);
  }
  if (g_panic_type & kPanicEventLog) {
    const char* strings[2] = {g_panic_source, message};
    if (platform_lock_held()) {
      // Raised inside one of the platform's locks (an allocation under it
      // found the heap damaged): the record is written without a handle,
      // whose table may be the lock held.
      eventlog_report(g_panic_source, EVENTLOG_ERROR_TYPE, 0, 0, 2, strings);
    } else if (HANDLE source = RegisterEventSourceA(nullptr, g_panic_source)) {
      ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr);
      DeregisterEventSource(source);
    }
  }
  fflush(nullptr);
  // Inside a platform lock ExitProcess leaves the runtime's clean-up out
  // (it would wait for that lock): the kernel service cleans up after the
  // process as after one that was killed.
  ExitProcess(1);
}

void panic(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vpanic(format, args);
}

}  // namespace ostrel::zan
