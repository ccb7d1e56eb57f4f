// The driver's packet-log records: any 32 bytes decode, encode back to the
// same bytes and give one numbered line of printable text without '%' (the
// line is handed to the log as a format); a stream of records folds through
// the reader's state with every line numbered.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "logging/packetlog.h"

namespace {

void check_line(const std::string& line, void*) {
  if (line.size() < 4 || line[0] < '1' || line[0] > '9' || line[3] != ' ') __builtin_trap();
  for (char c : line)
    if (c < ' ' || c > '~' || c == '%') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 32 * 64) return 0;
  PacketLogState state;
  packetlog_reset(&state);
  for (size_t at = 0; at + 32 <= size; at += 32) {
    VpnLogEvent event = packetlog_decode(data + at);
    unsigned char again[32];
    packetlog_encode(event, again);
    if (memcmp(again, data + at, 32) != 0) __builtin_trap();
    check_line(packetlog_line(event, static_cast<int>(data[at] % 3)), nullptr);
    packetlog_take(&state, event, check_line, nullptr);
    if (data[at + 1] & 1) packetlog_tick(&state, check_line, nullptr);
  }
  packetlog_flush(&state, check_line, nullptr);
  return 0;
}
