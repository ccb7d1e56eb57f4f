#include "wardhub/whlog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/daemon/log.h"

namespace ostrel {

namespace {
wh_log_sink_fn g_sink = nullptr;
}

void wh_log_set_sink(wh_log_sink_fn sink) { g_sink = sink; }

namespace {
// Characters strnsafe writes as they are: printable ASCII but '"' and '\\'.
struct PLAIN_CHARS {
  bool plain[256] = {};
  constexpr PLAIN_CHARS() {
    for (int c = ' '; c <= '~'; c++) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PLAIN_CHARS kPlain;
}  // namespace

size_t wh_plain_length(const char* text) {
  size_t n = 0;
  while (kPlain.plain[static_cast<unsigned char>(text[n])]) n++;
  return n;
}

void wh_append_safe(std::string& out, const char* text) {
  if (!text) return;
  // Addresses and service names (every access line) have nothing to
  // escape: copied as they are.
  size_t n = wh_plain_length(text);
  if (text[n] == '\0') {
    out.append(text, n);
    return;
  }
  n += strlen(text + n);
  // Room for every character's widest escape: nothing is cut.
  size_t at = out.size();
  out.resize(at + n * 4 + 6);
  strnsafe(out.data() + at, text, n * 4 + 6, n);
  out.resize(at + strlen(out.data() + at));
}

std::string wh_safe(const char* text) {
  std::string out;
  wh_append_safe(out, text);
  return out;
}

int wh_log_line(const char* line, size_t length) {
  if (g_sink) {
    // The length wh_vlog's buffer keeps.
    char cut[2048];
    size_t n = std::min(length, sizeof cut - 1);
    memcpy(cut, line, n);
    cut[n] = '\0';
    g_sink(cut);
    return 0;
  }
  return log_numbered_text(line, length);
}

int wh_log_line(const std::string& line) { return wh_log_line(line.c_str(), line.size()); }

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
