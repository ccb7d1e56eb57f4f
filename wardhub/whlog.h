// The control daemon's numbered messages. Everything goes to log_numbered;
// a test may take the formatted lines instead.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace ostrel {

int wh_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int wh_vlog(const char* format, va_list args);

// Untrusted text (request fields, names) escaped for a log line.
std::string wh_safe(const char* text);
inline std::string wh_safe(const std::string& text) { return wh_safe(text.c_str()); }
// Appends wh_safe(text) to out.
void wh_append_safe(std::string& out, const char* text);
// The length of text's leading run of bytes that wh_safe keeps as they
// are: text's whole length when nothing of it needs escaping.
size_t wh_plain_length(const char* text);

// Logs a message built already, exactly as wh_log("%s", line) would.
int wh_log_line(const std::string& line);
// The same for length bytes at line, followed by a NUL.
int wh_log_line(const char* line, size_t length);

// Test seam: while a sink is set, each message is formatted and handed to
// it instead of the log. Null restores the log.
using wh_log_sink_fn = void (*)(const char* line);
void wh_log_set_sink(wh_log_sink_fn sink);

}  // namespace ostrel
