// The NT event log, kept as a file under the drive root
// ("/Velmor/Ostrel/eventlog/Application.evt"): one record a line with time,
// source, type, category, event id and the strings, escaped. The tool
// "evtlog" prints it.
#pragma once

#include "platform/types.h"

namespace ostrel {

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

HANDLE RegisterEventSourceA(const char* server, const char* source);
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, void* user_sid,
                  WORD num_strings, DWORD data_size, const char** strings, void* raw_data);
BOOL DeregisterEventSource(HANDLE source);

// Path (Linux form) of the event-log file under the current drive root.
const char* eventlog_path();

}  // namespace ostrel
