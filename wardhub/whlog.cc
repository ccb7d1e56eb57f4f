#include "wardhub/whlog.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/daemon/log.h"

namespace ostrel {

namespace {
wh_log_sink_fn g_sink = nullptr;
}

void wh_log_set_sink(wh_log_sink_fn sink) { g_sink = sink; }

std::string wh_safe(const char* text) {
  if (!text) return "";
  size_t n = strlen(text);
  // Short texts (addresses, service names: every access line) are escaped
  // on the stack.
  char small[256];
  std::vector<char> large;
  char* out = small;
  size_t size = n * 4 + 6;
  if (size > sizeof small) {
    large.resize(size);
    out = large.data();
  }
  strnsafe(out, text, size, n);
  return out;
}

int wh_vlog(const char* format, va_list args) {
  if (g_sink) {
    char line[2048];
    vsnprintf(line, sizeof line, format, args);
    g_sink(line);
    return 0;
  }
  return vlog_numbered(format, args);
}

int wh_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = wh_vlog(format, args);
  va_end(args);
  return rc;
}

}  // namespace ostrel
