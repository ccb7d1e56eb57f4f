// Pieces the log library's files share; not for use outside lib/daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/daemon/log.h"
#include "platform/base/types.h"

namespace ostrel {

// Length of text once every '%' is doubled.
inline size_t log_escaped_length(const char* text) {
  size_t n = 0;
  for (const char* p = text; *p; ++p) n += (*p == '%') ? 2 : 1;
  return n;
}

// Appends text with every '%' doubled, so that it reads literally when the
// result is used as a format.
inline char* log_append_escaped(char* out, const char* text) {
  for (const char* p = text; *p; ++p) {
    *out++ = *p;
    if (*p == '%') *out++ = '%';
  }
  return out;
}

// Error text of an errno value: the C library's below 10000, the Winsock
// texts above.
inline const char* log_errno_text(int err) { return err < 10000 ? strerror(err) : wsastrerror(err); }

// log.cc: syslog(priority, "%s", text) without formatting the text again.
int syslog_text(int priority, const char* text);
// The same for a text whose length (up to its NUL) is known.
int syslog_text_length(int priority, const char* text, size_t length);

// log_writer.cc
// Writes one finished line (prefix: the length of its time, host and ident
// part) to the log file at path under the log-file mutex; returns once the
// line is written or counted as lost. Several whole lines (lines of them,
// prefix that of the first) go in the same one write and are counted
// together as lost when it fails.
void log_write_line(SYSLOG_STATE* state, HANDLE mutex, const char* path, const char* line, size_t length,
                    size_t prefix, unsigned lines = 1);

// log_gate.cc
// The process's view of the drive root's rotation gate; null when it cannot
// be had (lines then take the log-file mutex).
LogGate* log_gate_open();
void log_gate_close(LogGate* gate);
// A writer's slot, taken before it looks at the log file's path and left
// after its write; null while a rotation is under way or no slot is free
// (the line then takes the mutex).
uint32_t* log_gate_enter(LogGate* gate);
void log_gate_leave(uint32_t* slot);
// For a holder of the log-file mutex: lowers a rotation word that another
// process left raised when it died holding the mutex.
void log_gate_clear_stale(LogGate* gate);

// log_eventlog.cc
// Reports to the event log that what failed on object, with its Win32 code.
void log_report_failure(SYSLOG_STATE* state, const char* what, const char* object, DWORD code);

}  // namespace ostrel
