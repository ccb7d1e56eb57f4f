// The NT event log, kept as a file under the drive root
// ("/Velmor/Ostrel/eventlog/Application.evt"): one record a line with time,
// source, type, category, event id and the strings, escaped. The tool
// "evtlog" prints it.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

HANDLE RegisterEventSourceA(const char* server, const char* source);
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, void* user_sid,
                  WORD num_strings, DWORD data_size, const char** strings, void* raw_data);
BOOL DeregisterEventSource(HANDLE source);
// ReportEventA under the source's name, without a handle: for a caller
// that may hold the handle table's lock (a fatal error found under it).
BOOL eventlog_report(const char* source, WORD type, WORD category, DWORD event_id, WORD num_strings,
                     const char** strings);

// Path (Linux form) of the event-log file under the current drive root.
const char* eventlog_path();

// One record as read back from the file.
struct EventRecord {
  std::string time;    // local time "YYYY-MM-DD HH:MM:SS"
  std::string source;
  std::string type;    // "Error", "Warning", "Information", "Success", ...
  unsigned category = 0;
  unsigned event_id = 0;
  std::vector<std::string> strings;
};

// The record line for the given fields (escaped, tab-separated, ending in a
// line feed). Strings beyond the record size bound are cut.
std::string eventlog_format_record(const EventRecord& record);
// Parses one record line (without its line feed); false when malformed.
bool eventlog_parse_record(const std::string& line, EventRecord* record);
// Escaping used inside records: backslash, tab, line feed, carriage return
// and every byte outside printable ASCII become backslash sequences.
std::string eventlog_escape(const std::string& text);
std::string eventlog_unescape(const std::string& text);

// The records of the event-log file, oldest first; only the last max_count
// when max_count > 0, only those of the given source when source is not
// empty. False when the file cannot be read (a missing file gives no records
// and true).
bool eventlog_read(const std::string& source, size_t max_count, std::vector<EventRecord>* out);

}  // namespace ostrel
