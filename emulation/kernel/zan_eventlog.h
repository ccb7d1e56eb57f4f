// The event-log source of a kernel or runtime process and its level filter.
// Event ids carry their severity in the top two bits (3 error, 2 warning,
// 1 informational, 0 success); "LogLevel" under
// HKEY_LOCAL_MACHINE "SOFTWARE\Pellfax\Zantrix\<source>" chooses what is
// written: 0 nothing, 1 errors (the default) and the kernel interface's
// refusals (warnings 0x80000BBC and 0x80000BBE), 2 also the other warnings,
// 3 also information, 4 everything.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

namespace ostrel::zan {

// Insertion-string kinds of LogEventRtn's (kind, value) pairs.
constexpr int kLogEnd = 0;
constexpr int kLogInt = 1;     // value: int, written in decimal
constexpr int kLogString = 2;  // value: const char*
constexpr int kLogMaxStrings = 8;

int InitializeEventSource(const char* name);
int ZanQueryLogLevel();
WORD DetermineEventType(DWORD event_id);
// Pairs of (kind, value) ended by kLogEnd; at most eight strings are kept.
// 0 written or filtered out, the Win32 error on failure, -1 with no source.
int LogEventRtn(DWORD event_id, ...);
void ShutdownEventSource();

// The source module's base name, for the last two insertion strings.
const char* zan_module_name(const char* file);

}  // namespace ostrel::zan

// Logs an event with its insertion strings followed by the module and line.
#define ZAN_LOG_EVENT(id, ...) \
  ::ostrel::zan::LogEventRtn((id), __VA_ARGS__ __VA_OPT__(, ) ::ostrel::zan::kLogString, \
                             ::ostrel::zan::zan_module_name(__FILE__), ::ostrel::zan::kLogInt, __LINE__, \
                             ::ostrel::zan::kLogEnd)
