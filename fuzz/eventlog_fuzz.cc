// Event-log record lines and the escaping of untrusted text for log lines:
// a record that parses formats back into a line that parses to the same
// record; escaping round-trips; strnsafe always ends its result inside the
// destination and writes only printable text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/daemon/log.h"
#include "platform/system/eventlog.h"

namespace {

bool same(const ostrel::EventRecord& a, const ostrel::EventRecord& b) {
  return a.time == b.time && a.source == b.source && a.type == b.type && a.category == b.category &&
         a.event_id == b.event_id && a.strings == b.strings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string line = text.substr(0, text.find('\n'));
  EventRecord record;
  if (eventlog_parse_record(line, &record)) {
    std::string again = eventlog_format_record(record);
    if (again.empty() || again.back() != '\n') __builtin_trap();
    again.pop_back();
    EventRecord reparsed;
    if (!eventlog_parse_record(again, &reparsed) || !same(record, reparsed)) __builtin_trap();
  }
  if (eventlog_unescape(eventlog_escape(text)) != text) __builtin_trap();

  // strnsafe over the input with a destination size taken from its first byte.
  size_t destination_size = size ? data[0] % 64 + 1 : 1;
  char destination[80];
  memset(destination, 'Z', sizeof destination);
  strnsafe(destination, text.c_str(), destination_size, text.size());
  size_t n = strnlen(destination, destination_size);
  if (n >= destination_size) __builtin_trap();
  for (size_t i = 0; i < n; ++i) {
    if (destination[i] < ' ' || destination[i] > '~') __builtin_trap();
  }
  if (destination[destination_size] != 'Z') __builtin_trap();  // nothing written past the end
  return 0;
}
