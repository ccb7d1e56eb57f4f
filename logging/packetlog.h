// The driver's packet log: its 32-byte records, the line each record gives,
// and the folding of runs of identical records into one line with a count.
// No I/O here: lines go to a sink that the caller gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace ostrel {

// Device-control codes of the driver's packet-log side.
constexpr DWORD VPN_GET_LOG_EVENT = 0xCD142024u;
constexpr DWORD VPN_GET_ALLOCATED_MEMORY_COUNT = 0xCD142030u;
constexpr DWORD VPN_SET_LOG_THRESHOLD = 0xCD142048u;
constexpr const char* VPN_DEVICE_PATH = "\\\\.\\Vpn";
constexpr const char* VPN_LOGGING_EVENT_NAME = "VpnLoggingEvent";
constexpr size_t VPN_LOG_EVENT_SIZE = 32;

// One record: event code, argument count, six arguments (each a
// little-endian 32-bit word on the wire).
struct VpnLogEvent {
  uint32_t code;
  uint32_t count;
  uint32_t args[6];
};

// The record of 32 bytes as the driver hands them out.
VpnLogEvent packetlog_decode(const unsigned char* bytes);
void packetlog_encode(const VpnLogEvent& event, unsigned char* bytes);

// The numbered line of a record; suppressed > 0 adds
// " [N duplicates suppressed]" (never to the line of an unknown code).
std::string packetlog_line(const VpnLogEvent& event, int suppressed);

// The names the lines use.
std::string packetlog_protocol_name(uint32_t protocol);
std::string packetlog_tcp_flag_name(uint32_t flags);
std::string packetlog_icmp_type_name(uint32_t type);

// Folding state of the reader. Every call below must be made under the
// reader's lock.
struct PacketLogState {
  bool has_previous;       // false: no record seen yet
  VpnLogEvent previous;
  int interval;            // index into the flush periods {30, 60} s
  int duplicates;          // identical records since previous was written
  int distinct;            // records written since the last flush tick
};

using PacketLogSink = void (*)(const std::string& line, void* context);

void packetlog_reset(PacketLogState* state);
// True when event repeats the previous record: same code, and the same
// first N arguments, N being event's own argument count.
bool packetlog_is_duplicate(const PacketLogState& state, const VpnLogEvent& event);
// A record fetched from the driver.
void packetlog_take(PacketLogState* state, const VpnLogEvent& event, PacketLogSink sink, void* context);
// Writes the previous record once more for its pending duplicates (the
// count less one as the suffix) and clears the count.
void packetlog_flush(PacketLogState* state, PacketLogSink sink, void* context);
// One tick of the flush thread: adjusts the period, flushes, clears the
// distinct count. Returns the seconds to sleep before the next tick.
int packetlog_tick(PacketLogState* state, PacketLogSink sink, void* context);
// Seconds the flush thread sleeps first.
int packetlog_period(const PacketLogState& state);

}  // namespace ostrel
