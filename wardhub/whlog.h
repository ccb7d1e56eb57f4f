// The control daemon's numbered messages. Everything goes to log_numbered;
// a test may take the formatted lines instead.
#pragma once

#include <cstdarg>

namespace ostrel {

int wh_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int wh_vlog(const char* format, va_list args);

// Test seam: while a sink is set, each message is formatted and handed to
// it instead of the log. Null restores the log.
using wh_log_sink_fn = void (*)(const char* line);
void wh_log_set_sink(wh_log_sink_fn sink);

}  // namespace ostrel
