// Lines of the driver's packet-log records and the folding of repeats.
#include "logging/packetlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ostrel {

namespace {

constexpr int FLUSH_PERIODS[2] = {30, 60};

uint32_t word_at(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// An address as the driver stores it: the packet's four bytes in order,
// read as a little-endian word.
std::string address(uint32_t word) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF,
           (word >> 24) & 0xFF);
  return text;
}

// A 16-bit field of the packet (port, fragment field) in network order in
// the low half of the word, in host order.
unsigned field16(uint32_t word) { return ((word & 0xFF) << 8) | ((word >> 8) & 0xFF); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

std::string suffix(int suppressed) {
  return suppressed > 0 ? format(" [%d duplicates suppressed]", suppressed) : std::string();
}

std::string filter_line(const VpnLogEvent& e, const std::string& detail, const std::string& tail) {
  return "229 FILTER: IP packet dropped (" + address(e.args[0]) + "->" + address(e.args[1]) + "): " + detail + tail;
}

std::string dropped_line(const std::string& src, const std::string& dst, const std::string& detail,
                         const std::string& tail) {
  return "226 IP  packet dropped (" + src + "->" + dst + "): " + detail + tail;
}

}  // namespace

VpnLogEvent packetlog_decode(const unsigned char* bytes) {
  VpnLogEvent e;
  e.code = word_at(bytes);
  e.count = word_at(bytes + 4);
  for (int i = 0; i < 6; ++i) e.args[i] = word_at(bytes + 8 + 4 * i);
  return e;
}

void packetlog_encode(const VpnLogEvent& event, unsigned char* bytes) {
  uint32_t words[8] = {event.code, event.count};
  memcpy(words + 2, event.args, sizeof event.args);
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
}

std::string packetlog_protocol_name(uint32_t protocol) {
  switch (protocol) {
    case 1: return "ICMP";
    case 6: return "TCP";
    case 17: return "UDP";
    default: return format("%u", protocol);
  }
}

std::string packetlog_tcp_flag_name(uint32_t flags) {
  // The first bit of this order that is set names the segment.
  static const struct {
    uint32_t bit;
    const char* name;
  } order[] = {{0x02, "SYN"}, {0x08, "PUSH"}, {0x20, "URG"}, {0x01, "FIN"}, {0x04, "RST"}, {0x10, "ACK"}};
  for (const auto& o : order)
    if (flags & o.bit) return o.name;
  return format("%u", flags);
}

std::string packetlog_icmp_type_name(uint32_t type) {
  switch (type) {
    case 0: return "ICMP_ECHOREPLY";
    case 3: return "ICMP_UNREACH";
    case 4: return "ICMP_SOURCEQUENCH";
    case 5: return "ICMP_REDIRECT";
    case 8: return "ICMP_ECHO";
    case 11: return "ICMP_TIMXCEED";
    case 12: return "ICMP_PARAMPROB";
    case 13: return "ICMP_TSTAMP";
    case 14: return "ICMP_TSTAMPREPLY";
    case 15: return "ICMP_IREQ";
    case 16: return "ICMP_IREQREPLY";
    case 17: return "ICMP_MASKREQ";
    case 18: return "ICMP_MASKREQREPLY";
    default: return format("%u", type);
  }
}

std::string packetlog_line(const VpnLogEvent& e, int suppressed) {
  const uint32_t* a = e.args;
  std::string tail = suffix(suppressed);
  auto src = [&](int i) { return address(a[i]); };
  auto proto = [&](int i) { return packetlog_protocol_name(a[i]); };
  switch (e.code) {
    case 0:
      return "213 IP packet not allowed on implicit tunnel " + src(0) + "->" + src(1) + tail;
    case 1:
      return "214 IP packet addressed to X server dropped " + src(0) + "->" + src(1) + tail;
    case 2:
      return "215 VPN: VPN packet not forwarded as it does not match any defined tunnel " + src(0) + "->" + src(1) +
             tail;
    case 3:
      return "225 Possible spoofed IP packet (" + proto(2) + ": " + src(0) + "->" + src(1) +
             ") dropped on interface " + src(3) + tail;
    case 4:
      return filter_line(e, format("Protocol=%s Frag_Offset = 0x%x", proto(2).c_str(), field16(a[3])), tail);
    case 5:
      return filter_line(e,
                         format("Protocol=%s[%s] Port %u->%u", proto(2).c_str(), packetlog_tcp_flag_name(a[3]).c_str(),
                                field16(a[4]), field16(a[5])),
                         tail);
    case 6:
      return filter_line(e, format("Protocol=%s Port %u->%u", proto(2).c_str(), field16(a[3]), field16(a[4])), tail);
    case 7:
      return filter_line(
          e, format("Protocol=%s[%u: %s]", proto(2).c_str(), a[3], packetlog_icmp_type_name(a[3]).c_str()), tail);
    case 8:
      return filter_line(e, "Protocol=" + proto(2), tail);
    case 9:
      return "230 FILTER: packet not allowed on tunnel with endpoints " + src(0) + " and " + src(1) + tail;
    case 10:
      return "335 VPN packet dropped because VPN is not enabled " + src(0) + "->" + src(1) + tail;
    case 11:
      return "233 Packet dropped by Interface " + src(0) + " Input Packet Filter" + tail;
    case 12:
      return "233 Packet dropped by Interface " + src(0) + " Output Packet Filter" + tail;
    case 13:
      return format("347 Possible Port Scan detected on Interface %s (%s->%s): Protocol=%s Port %u->%u",
                    src(0).c_str(), src(1).c_str(), src(2).c_str(), proto(3).c_str(), field16(a[4]),
                    field16(a[5])) +
             tail;
    case 14:
      return dropped_line(src(0), src(1), "Source Routed (received on interface " + src(2) + ")", tail);
    case 15:
      return dropped_line(src(0), src(1), "ICMP Redirect (received on interface " + src(2) + ")", tail);
    case 16:
      return dropped_line(src(0), src(1), "Bad IP Header (received on interface " + src(2) + ")", tail);
    case 17:
      // The fragment field as the packet carries it, in host order, as a
      // signed 16-bit number.
      return dropped_line(src(0), src(1),
                          format("Bad IP Fragment Offset: %d (received on interface %s)",
                                 static_cast<int16_t>(field16(a[2])), src(3).c_str()),
                          tail);
    case 18:
      return dropped_line(src(0), src(1), "Bad IP Source Address (received on interface " + src(2) + ")", tail);
    case 19:
      return dropped_line(src(0), src(1), "Bad IP Checksum (received on interface " + src(2) + ")", tail);
    case 20:
      return dropped_line(src(0), src(1),
                          "Transparent Access Prohibited: Protocol=" + proto(2) + " (received on interface " +
                              src(3) + ")",
                          tail);
    case 21:
      return dropped_line(src(1), src(2),
                          format("Restricted Port: Protocol=%s Port %u->%u (received on interface %s)",
                                 proto(3).c_str(), field16(a[4]), field16(a[5]), src(0).c_str()),
                          tail);
    default:
      return format("301 Internal warning: invalid kernel logging message type %d", static_cast<int32_t>(e.code));
  }
}

void packetlog_reset(PacketLogState* state) { *state = PacketLogState{}; }

bool packetlog_is_duplicate(const PacketLogState& state, const VpnLogEvent& event) {
  if (!state.has_previous || event.code != state.previous.code) return false;
  uint32_t n = event.count < 6 ? event.count : 6;
  return memcmp(event.args, state.previous.args, n * sizeof(uint32_t)) == 0;
}

void packetlog_take(PacketLogState* state, const VpnLogEvent& event, PacketLogSink sink, void* context) {
  if (packetlog_is_duplicate(*state, event)) {
    ++state->duplicates;
    return;
  }
  packetlog_flush(state, sink, context);
  sink(packetlog_line(event, 0), context);
  state->previous = event;
  state->has_previous = true;
  state->interval = 0;
  state->duplicates = 0;
  ++state->distinct;
}

void packetlog_flush(PacketLogState* state, PacketLogSink sink, void* context) {
  if (state->duplicates > 0 && state->has_previous) sink(packetlog_line(state->previous, state->duplicates - 1), context);
  state->duplicates = 0;
}

int packetlog_tick(PacketLogState* state, PacketLogSink sink, void* context) {
  if (state->distinct > 0) state->interval = 0;
  else if (state->interval < 1) ++state->interval;
  packetlog_flush(state, sink, context);
  state->distinct = 0;
  return packetlog_period(*state);
}

int packetlog_period(const PacketLogState& state) { return FLUSH_PERIODS[state.interval == 0 ? 0 : 1]; }

}  // namespace ostrel
