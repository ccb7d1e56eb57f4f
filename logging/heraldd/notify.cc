// notify.cf lines and the numbered messages of log lines.
#include "logging/heraldd/notify.h"

#include <cctype>
#include <cstring>

namespace ostrel {

namespace {

constexpr const char* kPriorityNames[HERALD_PRIORITIES] = {"Emergency", "Alert",  "Critical",      "Error",
                                                           "Warning",   "Notice", "Informational", "Debug"};
// Names searched in a priorities field, as substrings and with case.
constexpr const char* kFieldNames[HERALD_PRIORITIES] = {"Emergency", "Alert",  "Critical", "Error",
                                                        "Warning",   "Notice", "Info",     "Debug"};

// Longest schedule line, and longest piece a continuation adds.
constexpr size_t kLineMax = 32767;
constexpr size_t kContinuationMax = 2047;
constexpr size_t kJoinedMax = 32768;

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// One physical line without its line end, cut to max bytes; the rest of an
// over-long line is read and dropped, never taken as a line of its own.
bool read_physical(FILE* file, std::string* out, size_t max) {
  out->clear();
  int c;
  bool any = false;
  while ((c = getc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (out->size() < max) out->push_back(static_cast<char>(c));
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return any;
}

}  // namespace

const char* herald_priority_name(int priority) {
  return priority >= 0 && priority < HERALD_PRIORITIES ? kPriorityNames[priority] : "";
}

int herald_digit_priority(char digit) {
  static const int map[8] = {7, 6, 5, 4, 3, 1, 2, 0};
  return digit >= '0' && digit <= '7' ? map[digit - '0'] : -1;
}

int herald_priority_mask(const char* field) {
  int mask = 0;
  for (int p = 0; p < HERALD_PRIORITIES; ++p)
    if (strstr(field, kFieldNames[p]) != nullptr) mask |= 1 << p;
  return mask;
}

bool notify_read_line(FILE* file, std::string* line) {
  std::string piece;
  for (;;) {
    if (!read_physical(file, &piece, kLineMax)) return false;
    size_t b = 0;
    while (b < piece.size() && isspace(static_cast<unsigned char>(piece[b]))) ++b;
    if (b == piece.size() || piece[b] == '#') continue;
    *line = piece.substr(b);
    break;
  }
  while (!line->empty() && line->back() == '\\') {
    line->pop_back();
    // The next line would make the joined line too long: the continuation
    // ends here and that line is read as a line of its own.
    long at = ftell(file);
    if (!read_physical(file, &piece, kContinuationMax)) break;
    if (line->size() + piece.size() > kJoinedMax) {
      if (at >= 0) fseek(file, at, SEEK_SET);
      break;
    }
    *line += piece;
  }
  return true;
}

bool notify_parse_line(const char* line, NOTIFY_LINE* out) {
  std::string fields[8];
  int count = 0;
  const char* p = line;
  while (count < 8) {
    const char* end = count == 7 ? p + strcspn(p, "\n") : p + strcspn(p, ":\n");
    fields[count++].assign(p, end);
    if (*end != ':' || count == 8) break;
    p = end + 1;
  }
  if (count < 4) return false;
  *out = NOTIFY_LINE{};
  out->priorities_field = fields[0];
  out->priorities = herald_priority_mask(fields[0].c_str());
  out->timespec = trimmed(fields[1]);
  out->transport = trimmed(fields[2]);
  for (char& c : out->transport) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  out->recipient = trimmed(fields[3]);
  for (int i = 0; i < 4; ++i) out->args[i] = trimmed(fields[4 + i]);
  return true;
}

bool herald_parse_log_line(const char* line, HERALD_MESSAGE* out) {
  size_t length = strlen(line);
  if (length <= 16) return false;
  // The blank after the host name, at or after the 17th character.
  const char* blank = strchr(line + 16, ' ');
  if (blank == nullptr) return false;
  const char* ident = blank + 1;
  if (strncmp(ident, "heraldd:", 8) == 0) return false;
  const char* next = strchr(ident, ' ');
  if (next == nullptr || next == ident || next[-1] != ':') return false;
  const char* message = next + 1;
  if (!isdigit(static_cast<unsigned char>(message[0]))) return false;
  long number = 0;
  for (const char* d = message; isdigit(static_cast<unsigned char>(*d)) && number < 100000000; ++d)
    number = number * 10 + (*d - '0');
  if (number <= 0) return false;
  int priority = herald_digit_priority(message[0]);
  if (priority < 0) return false;
  out->number = number;
  out->priority = priority;
  out->offset = static_cast<size_t>(message - line);
  return true;
}

}  // namespace ostrel
