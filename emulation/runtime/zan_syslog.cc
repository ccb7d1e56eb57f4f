// syslog to the event log: each message is one event of the source that
// openlog registers (the ident, else the facility's name), its type by the
// level; level 0 ends the process through the runtime's fatal-error path.
//
// A message is formatted into 1,024 bytes with a bounded call and cut at
// the end. The error text that "%m" stands for has every '%' doubled
// before it joins the format: the texts of platform errors can carry "%1"
// inserts, which would otherwise be read as directives.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulation/kernel/zan_panic.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/system/eventlog.h"

namespace ostrel::zan {
namespace {

constexpr size_t kMessageSize = 1024;

struct Facility {
  const char* name;
  int code;
};
// The table in its order: a code's first entry names it (32 is "auth").
constexpr Facility kFacilities[] = {
    {"auth", 32},   {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"kern", 0},      {"lpr", 48},
    {"mail", 16},   {"mark", 192},    {"news", 56},    {"security", 32}, {"syslog", 40},  {"user", 8},
    {"uucp", 64},   {"local0", 128},  {"local1", 136}, {"local2", 144}, {"local3", 152}, {"local4", 160},
    {"local5", 168}, {"local6", 176}, {"local7", 184}};

HANDLE g_source = nullptr;
char* g_ident = nullptr;
int g_options = 0;
int g_mask = 0xFF;
int g_facility = 8;

const char* facility_name(int code) {
  for (const Facility& f : kFacilities)
    if (f.code == code) return f.name;
  return nullptr;
}

// The format with its first "%m" replaced by the error text, each '%' of
// the text doubled.
std::string with_error_text(const char* format, int error) {
  std::string f = format;
  size_t at = f.find("%m");
  if (at == std::string::npos) return f;
  std::string text;
  for (const char* p = zan_strerror(error); p && *p; ++p) {
    text += *p;
    if (*p == '%') text += '%';
  }
  return f.replace(at, 2, text);
}

void report(WORD type, const std::string& format, va_list args) {
  char message[kMessageSize];
  int used = 0;
  if (g_ident && (g_options & 1)) used = snprintf(message, sizeof message, "Process id %d:", static_cast<int>(g_pid));
  if (used < 0) used = 0;
  vsnprintf(message + used, sizeof message - static_cast<size_t>(used), format.c_str(), args);
  const char* strings[1] = {message};
  ReportEventA(g_source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
  if (g_options & 0x20) {
    zan_fprintf(stderr, "%s", message);
    fflush(stderr);
  }
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

void zan_openlog(const char* ident, int options, int facility) {
  free(g_ident);
  g_ident = ident ? strdup(ident) : nullptr;
  if (g_source) DeregisterEventSource(g_source);
  g_source = RegisterEventSourceA(nullptr, g_ident);
  g_options = options;
  g_facility = facility;
}

void zan_closelog(void) {
  if (g_source) DeregisterEventSource(g_source);
  g_source = nullptr;
}

int zan_setlogmask(int mask) {
  g_mask = mask;
  return mask;
}

void zan_vsyslog(int priority, const char* format, va_list args) {
  int level = priority & 7;
  if (!(g_mask & (1 << level))) return;
  // The program's errno as it stands.
  int error = errno;
  if (!g_source) {
    int facility = priority & 0x3F8;
    if (!facility) facility = g_facility;
    zan_openlog(facility_name(g_facility), g_options, facility);
  }
  if (!format) format = "";
  WORD type = level <= 3 ? EVENTLOG_ERROR_TYPE : level == 4 ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE;
  std::string text = with_error_text(format, error);
  va_list copy;
  va_copy(copy, args);
  report(type, text, args);
  if (level == 0) vpanic(text.c_str(), copy);
  va_end(copy);
}

void zan_syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zan_vsyslog(priority, format, args);
  va_end(args);
}

}  // extern "C"
