// The event-log source and its level filter. The state is set at start-up,
// before other threads run.
#include "emulation/kernel/zan_eventlog.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/system/eventlog.h"
#include "platform/system/registry.h"

namespace ostrel::zan {
namespace {

HANDLE g_event_log OSTREL_FORK_STATE = nullptr;
int g_logging_level = 1;
uint32_t g_adjusted_level = 0xC0000000u;  // severity 3: errors only

constexpr uint32_t kSeverityMask = 0xC0000000u;

uint32_t threshold_of(int level) {
  switch (level) {
    case 0: return 0xFFFFFFFFu;
    case 1: return 0xC0000000u;
    case 2: return 0x80000000u;
    case 3: return 0x40000000u;
    default: return 0;
  }
}

// Warnings that every level but 0 writes: the kernel interface's refusals
// (a refused call, callers closed unanswered). They stay warnings, but a
// local user probing the service or taking its calls must leave a trace at
// the default level too.
bool written_from_level_1(DWORD event_id) { return event_id == 0x80000BBCu || event_id == 0x80000BBEu; }

}  // namespace

const char* zan_module_name(const char* file) {
  const char* slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

int InitializeEventSource(const char* name) {
  g_logging_level = 1;
  g_adjusted_level = threshold_of(1);
  g_event_log = RegisterEventSourceA(nullptr, name);
  if (!g_event_log) return 0;
  std::string key = std::string("SOFTWARE\\Pellfax\\Zantrix\\") + name;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
  DWORD level = 0, type = 0, size = sizeof level;
  if (RegQueryValueExA(k, "LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&level), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof level) {
    g_logging_level = level > 4 ? 4 : static_cast<int>(level);
    g_adjusted_level = threshold_of(g_logging_level);
  }
  RegCloseKey(k);
  return 1;
}

int ZanQueryLogLevel() { return g_logging_level; }

WORD DetermineEventType(DWORD event_id) {
  switch (event_id >> 30) {
    case 3: return EVENTLOG_ERROR_TYPE;
    case 2: return EVENTLOG_WARNING_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
  }
}

int LogEventRtn(DWORD event_id, ...) {
  if ((event_id & kSeverityMask) < g_adjusted_level && !(g_logging_level >= 1 && written_from_level_1(event_id)))
    return 0;
  if (!g_event_log) return -1;
  std::string strings[kLogMaxStrings];
  const char* pointers[kLogMaxStrings];
  WORD count = 0;
  va_list args;
  va_start(args, event_id);
  for (;;) {
    int kind = va_arg(args, int);
    if (kind == kLogInt) {
      int value = va_arg(args, int);
      if (count < kLogMaxStrings) strings[count++] = std::to_string(value);
    } else if (kind == kLogString) {
      const char* value = va_arg(args, const char*);
      if (count < kLogMaxStrings) strings[count++] = value ? value : "(null)";
    } else {
      break;
    }
  }
  va_end(args);
  for (WORD i = 0; i < count; ++i) pointers[i] = strings[i].c_str();
  if (!ReportEventA(g_event_log, DetermineEventType(event_id), 0, event_id, nullptr, count, 0, pointers, nullptr))
    return static_cast<int>(GetLastError());
  return 0;
}

void ShutdownEventSource() {
  if (g_event_log) DeregisterEventSource(g_event_log);
  g_event_log = nullptr;
}

}  // namespace ostrel::zan
