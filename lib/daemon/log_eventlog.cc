// The event-log fallback: reports of what the log file could not take.

#include <cstdio>

#include "lib/daemon/log.h"
#include "lib/daemon/log_internal.h"
#include "platform/system/eventlog.h"

namespace ostrel {

void log_report_failure(SYSLOG_STATE* state, const char* what, const char* object, DWORD code) {
  char text[512];
  snprintf(text, sizeof text, "%s: %s GetLastError = %d", what, object[0] != '\0' ? object : "(no path)",
           static_cast<int>(code));
  syslog_event_report(state, text, LOG_ERR);
}

void syslog_event_report(SYSLOG_STATE* state, const char* text, int kind) {
  if (kind > 7) return;
  WORD type = EVENTLOG_ERROR_TYPE;
  if (kind == 4 || kind == 5) type = EVENTLOG_WARNING_TYPE;
  if (kind == 6 || kind == 7) type = EVENTLOG_INFORMATION_TYPE;
  if (state == nullptr) state = syslog_state();
  HANDLE source = state->event_source;
  bool temporary = false;
  if (source == nullptr) {
    if (state->ident != nullptr) {
      source = RegisterEventSourceA(nullptr, state->ident);
      state->event_source = source;
    } else {
      source = RegisterEventSourceA(nullptr, "Ostrel");
      temporary = true;
    }
  }
  if (source == nullptr) return;
  const char* strings[1] = {text};
  ReportEventA(source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
  if (temporary) DeregisterEventSource(source);
}

}  // namespace ostrel
