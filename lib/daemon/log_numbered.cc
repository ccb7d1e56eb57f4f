// Numbered messages: a printf format whose first digit gives the
// priority and whose "%m" stands for the text of the last system error.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/flavour.h"
#include "lib/daemon/log.h"
#include "lib/daemon/log_internal.h"
#include "platform/base/error.h"

namespace ostrel {

namespace {

constexpr size_t NUMBERED_SIZE = 2048;

bool echo_on = false;
log_sink_fn log_sink = nullptr;

// The text that "%m" stands for in a numbered message.
const char* numbered_error_text(int captured_errno, DWORD captured_saved, char* buffer, size_t size) {
  if (!flavour_is_native()) return strerror(captured_errno);
  if (captured_saved != 0) {
    nt_map_error(captured_saved);
    if (errno == captured_errno) {
      DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               captured_saved, 0, buffer, static_cast<DWORD>(size), nullptr);
      if (n > 0) {
        buffer[size - 1] = '\0';
        buffer[strcspn(buffer, "\r")] = '\0';
        buffer[strcspn(buffer, "\n")] = '\0';
        return buffer;
      }
    } else {
      errno = captured_errno;
    }
  }
  return log_errno_text(captured_errno);
}

// Builds a copy of format with its first "%m" (or "%%m") replaced by text.
// Returns null when there is no "%m" or no memory; the caller frees.
char* replace_first_m(const char* format, const char* text) {
  const char* m = strstr(format, "%m");
  if (m == nullptr) return nullptr;
  // Count the run of '%' that ends with the one of "%m": an even run means
  // "%%m" (replaced whole); an odd run is literal "%%" pairs before "%m".
  size_t at = static_cast<size_t>(m - format);
  size_t run = 1;
  while (run <= at && format[at - run] == '%') ++run;
  const char* start = (run % 2 == 0) ? m - 1 : m;
  const char* end = m + 2;
  size_t head = static_cast<size_t>(start - format);
  size_t total = head + log_escaped_length(text) + strlen(end) + 1;
  char* out = static_cast<char*>(malloc(total));
  if (out == nullptr) return nullptr;
  memcpy(out, format, head);
  char* p = log_append_escaped(out + head, text);
  strcpy(p, end);
  return out;
}

// Priority of a numbered message from its first character.
int numbered_priority(char c) {
  switch (c) {
    case '1': return LOG_INFO;
    case '2': return LOG_NOTICE;
    case '3': return LOG_WARNING;
    case '4': return LOG_ERR;
    case '5': return LOG_ALERT;
    case '6': return LOG_CRIT;
    case '7': return LOG_EMERG;
    default: return LOG_DEBUG;
  }
}

}  // namespace

void log_set_echo(bool on) { echo_on = on; }

void log_set_sink(log_sink_fn sink) { log_sink = sink; }

int vlog_numbered(const char* format, va_list args) {
  int captured_errno = errno;
  DWORD captured_saved = nt_saved_error();

  if (echo_on) {
    va_list echo;
    va_copy(echo, args);
    vfprintf(stderr, format, echo);
    va_end(echo);
    fputc('\n', stderr);
  }

  char* expanded = nullptr;
  if (strstr(format, "%m") != nullptr) {
    char system_text[257];
    const char* text = numbered_error_text(captured_errno, captured_saved, system_text, 256);
    expanded = replace_first_m(format, text);  // null when out of memory: "%m" stays
  }
  const char* use = expanded != nullptr ? expanded : format;
  int priority = numbered_priority(use[0]);

  char message[NUMBERED_SIZE];
  va_list copy;
  va_copy(copy, args);
  if (vsnprintf(message, sizeof message, use, copy) < 0) message[0] = '\0';
  va_end(copy);
  free(expanded);

  errno = captured_errno;
  if (log_sink != nullptr) {
    log_sink(message);
    return 0;
  }
  return syslog_text(priority | LOG_LOCAL0, message);
}

int log_numbered(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = vlog_numbered(format, args);
  va_end(args);
  return r;
}

int log_numbered_text(const char* message) { return log_numbered_text(message, strnlen(message, NUMBERED_SIZE)); }

int log_numbered_text(const char* message, size_t length) {
  int captured_errno = errno;
  if (echo_on) {
    fputs(message, stderr);
    fputc('\n', stderr);
  }
  // The length vlog_numbered's buffer keeps.
  char cut[NUMBERED_SIZE];
  size_t n = length;
  if (n >= NUMBERED_SIZE) {
    n = NUMBERED_SIZE - 1;
    memcpy(cut, message, n);
    cut[n] = '\0';
    message = cut;
  }
  errno = captured_errno;
  if (log_sink != nullptr) {
    log_sink(message);
    return 0;
  }
  return syslog_text_length(numbered_priority(message[0]) | LOG_LOCAL0, message, n);
}

int log_numbered_line(const char* line) {
  if (echo_on) {
    fputs(line, stderr);
    fputc('\n', stderr);
  }
  return syslog_text(numbered_priority(line[0]) | LOG_LOCAL0, line);
}

}  // namespace ostrel
