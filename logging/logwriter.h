// The log writer evrelayd: rotation of the shared log file (daily and on
// request), pruning of old logs, the daily shutdown, the driver's
// packet-log reader, and the program around them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/base/types.h"

namespace ostrel {

constexpr const char* LOG_ARCHIVE_EVENT_NAME = "OstrelLogEvent";
constexpr const char* LOG_FILE_MUTEX_NAME = "OstrelLogFile";
constexpr const char* LOG_DONE_EVENT_NAME = "OstrelLogDoneEvent";
constexpr size_t LOGWRITER_PATH_SIZE = 260;

struct LogWriter {
  char logfile[LOGWRITER_PATH_SIZE];  // system paths
  char oldlogs[LOGWRITER_PATH_SIZE];
  uint64_t limit;                     // bytes for the log file and backups; 0: no limit
  bool shutdown_daily;
  HANDLE archive_event;               // "OstrelLogEvent"
  HANDLE file_mutex;                  // "OstrelLogFile"
};

// rotate.cc
// The backup path of a rotation stamped with local time stamp: "%s/%s.%02d%02d%02d"
// of the backup directory, "logfile", years since 1900, month, day. False
// when it does not fit LOGWRITER_PATH_SIZE bytes.
bool logwriter_backup_name(const char* oldlogs, const struct tm& stamp, char* out, size_t size);
// The periodic test: true when the file was created on an earlier local
// day than now.
bool logwriter_created_before_today(const struct tm& now, const struct tm& created);
// The UTC offset of the instant ("+0100") followed by the daylight-saving
// note (", change to +0200 after 01:59:59" when the offset changes within
// the next 24 hours, else nothing). False when a local time cannot be had.
bool logwriter_zone_text(time_t instant, std::string* text);
// One rotation check at time now (the main cycle passes the current time).
void logwriter_rotation_check(LogWriter* writer, time_t now);
// Rotates the log file to the backup of stamp's date; true when a new log
// file was started.
bool logwriter_rotate(LogWriter* writer, time_t stamp);
// Starts the thread that reboots the machine (30 s, forced).
void logwriter_start_shutdown();

// prune.cc
// Deletes the oldest backups while the log file and the backups together
// are over the limit; ends when a pass deletes nothing.
void logwriter_prune(const LogWriter& writer);

// packetlog_reader.cc
// Opens the driver, its event and the reader's lock and starts the reader
// thread; false after logging why.
bool packetlog_start(DWORD sleep_quantum_ms);
bool packetlog_start_flush();
// Writes the pending duplicates of the previous record (the exit watcher).
void packetlog_flush_pending();

// evrelayd.cc
int evrelayd_main();

// editpulse.cc
int editpulse_main();

}  // namespace ostrel
