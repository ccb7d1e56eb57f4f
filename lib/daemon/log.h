// Numbered messages and the shared log file.
//
// A numbered message is a printf format whose first digit gives its priority
// ('1' info ... '7' emerg, anything else debug); "%m" stands for the text of
// the last system error. Lines go to the shared log file under the named
// mutex "OstrelLogFile"; when the file cannot be opened the NT event log gets
// an error report instead.
//
// The UNIX logging interface below lives in namespace ostrel and does not
// replace the C library's.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/base/types.h"

namespace ostrel {

// Priorities and facilities (UNIX syslog values).
constexpr int LOG_EMERG = 0;
constexpr int LOG_ALERT = 1;
constexpr int LOG_CRIT = 2;
constexpr int LOG_ERR = 3;
constexpr int LOG_WARNING = 4;
constexpr int LOG_NOTICE = 5;
constexpr int LOG_INFO = 6;
constexpr int LOG_DEBUG = 7;
constexpr int LOG_USER = 8;
constexpr int LOG_LOCAL0 = 128;
constexpr int LOG_LOCAL7 = 184;
constexpr int LOG_PID = 1;
constexpr int LOG_PRIMASK = 7;

struct SYSLOG_STATE {
  char* ident;           // owned copy, or none
  int mask;              // bit n set: priority n is logged
  int facility;          // default facility
  int options;           // low four bits; 1 = process id in each line
  HANDLE event_source;   // NT event source, or none
  HANDLE mutex;          // "OstrelLogFile", or none
  bool open;
};

// log.cc: the line builder and the UNIX logging interface.
// The process's state, created at first use.
SYSLOG_STATE* syslog_state();

// log_numbered.cc: numbered messages.
int log_numbered(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vlog_numbered(const char* format, va_list args);
// A numbered line built already: logged as it is (its first digit gives the
// priority), never read as a format.
int log_numbered_line(const char* line);
// A numbered message formatted already, logged without the formatter
// exactly as log_numbered logs the same message from a format: its first
// digit gives the priority, cut to the same length, handed to the sink while
// one is set, errno kept.
int log_numbered_text(const char* message);
// The same for a message whose length (no NUL within it) the caller knows:
// the message is not measured again.
int log_numbered_text(const char* message, size_t length);

// log.cc
void openlog(const char* ident, int options, int facility);
int syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vsyslog(int priority, const char* format, va_list args);
void closelog();
int setlogmask(int mask);

// Held lines: between log_hold_begin and log_hold_end the lines that this
// thread logs are kept, in order, and written together with one write at
// log_hold_end (sooner when they reach 64 KiB, and before the log is opened
// or closed again), so that a loop that logs a line for each of many
// requests handled at once pays one write for them all. Holds nest; the
// outermost end writes. A forked child holds nothing of its parent's. When
// the process ends (exit, or ExitProcess) no line is held any more: the
// ending thread writes what it holds, and the threads that hold lines are
// waited for (a second at most) until their holds end and write them.
void log_hold_begin();
void log_hold_end();

// log_eventlog.cc: the event-log fallback.
void syslog_event_report(SYSLOG_STATE* state, const char* text, int kind);

// log_numbered.cc
// Echo switch: when on, log_numbered also writes the unexpanded format with
// its arguments to standard error.
void log_set_echo(bool on);

// While a sink is set, log_numbered hands each formatted message to it and
// writes nothing to the log: the configuration check reads files with the
// daemons' parsers and shows their messages instead of logging them.
using log_sink_fn = void (*)(const char* message);
void log_set_sink(log_sink_fn sink);

// log_escape.cc: escaping of untrusted text for a log line.
char* strnsafe(char* destination, const char* source, size_t destination_size, size_t source_length);
char* strsafe(char* destination, const char* source, size_t destination_size);

// log_errors.cc: the error-code tables.
// Text of a Winsock or overlapped-I/O error code.
const char* wsastrerror(int code);

// Stores a Win32 code as the saved system error and sets errno from it
// (codes of 10000 and above unchanged).
void nt_map_error(DWORD code);
// The saved system error (0 when none).
DWORD nt_saved_error();
void nt_clear_saved_error();

// log_gate.cc: rotations of the shared log file. Lines are written without
// the log-file mutex while no rotation is under way; a rotator that holds
// the mutex calls log_rotation_begin before it moves, copies or removes the
// log file, and log_rotation_end before it releases the mutex. Begin sends
// new lines of every process to the mutex and waits until the lines being
// written without it are written (a writer whose process died is not waited
// for; living ones at most a few seconds): false when it could not make
// sure of that.
struct LogGate;
struct LOG_ROTATION {
  LogGate* gate;
};
bool log_rotation_begin(LOG_ROTATION* rotation);
void log_rotation_end(LOG_ROTATION* rotation);

// log.cc
// The log file path that openlog filled ("<logdir>/logfile", system form).
const char* log_file_path();

}  // namespace ostrel
