// The notification schedule notify.cf and the numbered lines of the shared
// log as heraldd reads them: priorities and their names, schedule lines
// (comments, continuations, fields) and the message of a log line.
#pragma once

#include <cstdio>
#include <string>

namespace ostrel {

constexpr const char* NOTIFY_CF_PATH = "/Velmor/Ostrel/sg/notify.cf";
// Longest log line heraldd considers (with its terminating null).
constexpr int HERALD_LINE_MAX = 512;
constexpr int HERALD_PRIORITIES = 8;
constexpr int HERALD_ALL_PRIORITIES = 0xFF;

// "Emergency" .. "Debug" for priorities 0..7; "" for any other value.
const char* herald_priority_name(int priority);
// The priority of a message number's first digit, or -1 when the digit
// starts no message.
int herald_digit_priority(char digit);
// The priorities named in a priorities field (bit p for priority p).
int herald_priority_mask(const char* field);

// One schedule line split into its fields. Every field but the first is cut
// of white space at both ends; the transport is in lower case.
struct NOTIFY_LINE {
  std::string priorities_field;
  int priorities = 0;
  std::string timespec;
  std::string transport;
  std::string recipient;
  std::string args[4];
};

// Splits a joined schedule line at ':' (empty fields kept, the eighth takes
// the rest of the line, colons included). false for a comment, an empty
// line or a line with fewer than four fields.
bool notify_parse_line(const char* line, NOTIFY_LINE* out);

// Reads the next joined line of a schedule: leading white space skipped,
// the line end removed, a trailing backslash replaced by the next line.
// false at the end of the file.
bool notify_read_line(FILE* file, std::string* line);

// The message of a log line: the line is heraldd's own, has no ident, or
// carries no numbered message (number 0, or a first digit that maps to no
// priority) -> false. Else the number, its priority and where the message
// starts in the line.
struct HERALD_MESSAGE {
  long number;
  int priority;
  size_t offset;
};
bool herald_parse_log_line(const char* line, HERALD_MESSAGE* out);

}  // namespace ostrel
