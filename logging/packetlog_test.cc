// Lines of the driver's packet-log records and the folding of repeats.
#include "logging/packetlog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// An address word as the driver stores it (the packet's bytes in order).
uint32_t ip(const char* dotted) {
  unsigned a, b, c, d;
  EXPECT_EQ(sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  return a | b << 8 | c << 16 | d << 24;
}
// A 16-bit packet field as the driver stores it (network order).
uint32_t net16(unsigned v) { return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); }

VpnLogEvent rec(uint32_t code, uint32_t count, std::vector<uint32_t> args) {
  VpnLogEvent e{code, count, {}};
  for (size_t i = 0; i < args.size() && i < 6; ++i) e.args[i] = args[i];
  return e;
}

const uint32_t A = ip("192.0.2.10");
const uint32_t B = ip("203.0.113.5");
const uint32_t IF = ip("198.51.100.1");

struct LineCase {
  const char* id;
  VpnLogEvent event;
  int suppressed;
  const char* line;
};

TEST(PacketLogLine, EveryCodeGivesItsLine) {
  const LineCase cases[] = {
      {"implicit-tunnel", rec(0, 2, {A, B}), 0, "213 IP packet not allowed on implicit tunnel 192.0.2.10->203.0.113.5"},
      {"x-server", rec(1, 2, {A, B}), 0, "214 IP packet addressed to X server dropped 192.0.2.10->203.0.113.5"},
      {"no-tunnel", rec(2, 2, {A, B}), 0,
       "215 VPN: VPN packet not forwarded as it does not match any defined tunnel 192.0.2.10->203.0.113.5"},
      {"spoofed", rec(3, 4, {A, B, 17, IF}), 0,
       "225 Possible spoofed IP packet (UDP: 192.0.2.10->203.0.113.5) dropped on interface 198.51.100.1"},
      {"fragment-swapped", rec(4, 4, {A, B, 6, net16(0x1234)}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=TCP Frag_Offset = 0x1234"},
      {"tcp-syn-ack-is-syn", rec(5, 6, {A, B, 6, 0x12, net16(1025), net16(23)}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=TCP[SYN] Port 1025->23"},
      {"tcp-flags-zero", rec(5, 6, {A, B, 6, 0, net16(80), net16(65535)}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=TCP[0] Port 80->65535"},
      {"tcp-push-before-ack", rec(5, 6, {A, B, 6, 0x18, net16(1), net16(2)}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=TCP[PUSH] Port 1->2"},
      {"tcp-fin-ack", rec(5, 6, {A, B, 6, 0x11, net16(1), net16(2)}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=TCP[FIN] Port 1->2"},
      {"tcp-rst", rec(5, 6, {A, B, 6, 0x14, net16(1), net16(2)}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=TCP[RST] Port 1->2"},
      {"tcp-urg-ack", rec(5, 6, {A, B, 6, 0x30, net16(1), net16(2)}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=TCP[URG] Port 1->2"},
      {"udp", rec(6, 5, {A, B, 17, net16(53), net16(1024)}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=UDP Port 53->1024"},
      {"icmp-echo", rec(7, 4, {A, B, 1, 8}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=ICMP[8: ICMP_ECHO]"},
      {"icmp-unknown-type", rec(7, 4, {A, B, 1, 42}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=ICMP[42: 42]"},
      {"icmp-maskreply", rec(7, 4, {A, B, 1, 18}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=ICMP[18: ICMP_MASKREQREPLY]"},
      {"other-protocol", rec(8, 3, {A, B, 47}), 0,
       "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=47"},
      {"tunnel-filter", rec(9, 2, {A, B}), 0,
       "230 FILTER: packet not allowed on tunnel with endpoints 192.0.2.10 and 203.0.113.5"},
      {"vpn-off", rec(10, 2, {A, B}), 0, "335 VPN packet dropped because VPN is not enabled 192.0.2.10->203.0.113.5"},
      {"input-filter", rec(11, 1, {IF}), 0, "233 Packet dropped by Interface 198.51.100.1 Input Packet Filter"},
      {"output-filter", rec(12, 1, {IF}), 0, "233 Packet dropped by Interface 198.51.100.1 Output Packet Filter"},
      {"port-scan", rec(13, 6, {IF, A, B, 6, net16(4000), net16(139)}), 0,
       "347 Possible Port Scan detected on Interface 198.51.100.1 (192.0.2.10->203.0.113.5): Protocol=TCP Port "
       "4000->139"},
      {"source-routed", rec(14, 3, {A, B, IF}), 0,
       "226 IP  packet dropped (192.0.2.10->203.0.113.5): Source Routed (received on interface 198.51.100.1)"},
      {"redirect", rec(15, 3, {A, B, IF}), 0,
       "226 IP  packet dropped (192.0.2.10->203.0.113.5): ICMP Redirect (received on interface 198.51.100.1)"},
      {"bad-header", rec(16, 3, {A, B, IF}), 0,
       "226 IP  packet dropped (192.0.2.10->203.0.113.5): Bad IP Header (received on interface 198.51.100.1)"},
      // The fragment field is in network order like every packet field: an
      // offset of 1 prints 1, not 256.
      {"bad-fragment-swapped", rec(17, 4, {A, B, net16(1), IF}), 0,
       "226 IP  packet dropped (192.0.2.10->203.0.113.5): Bad IP Fragment Offset: 1 (received on interface "
       "198.51.100.1)"},
      {"bad-fragment-signed", rec(17, 4, {A, B, net16(0x8001), IF}), 0,
       "226 IP  packet dropped (192.0.2.10->203.0.113.5): Bad IP Fragment Offset: -32767 (received on interface "
       "198.51.100.1)"},
      {"bad-source", rec(18, 3, {A, B, IF}), 0,
       "226 IP  packet dropped (192.0.2.10->203.0.113.5): Bad IP Source Address (received on interface "
       "198.51.100.1)"},
      {"bad-checksum", rec(19, 3, {A, B, IF}), 0,
       "226 IP  packet dropped (192.0.2.10->203.0.113.5): Bad IP Checksum (received on interface 198.51.100.1)"},
      {"transparent", rec(20, 4, {A, B, 6, IF}), 0,
       "226 IP  packet dropped (192.0.2.10->203.0.113.5): Transparent Access Prohibited: Protocol=TCP (received on "
       "interface 198.51.100.1)"},
      {"restricted-port", rec(21, 6, {IF, A, B, 17, net16(1024), net16(111)}), 0,
       "226 IP  packet dropped (192.0.2.10->203.0.113.5): Restricted Port: Protocol=UDP Port 1024->111 (received on "
       "interface 198.51.100.1)"},
      {"suffix", rec(11, 1, {IF}), 8,
       "233 Packet dropped by Interface 198.51.100.1 Input Packet Filter [8 duplicates suppressed]"},
      {"suffix-one", rec(0, 2, {A, B}), 1,
       "213 IP packet not allowed on implicit tunnel 192.0.2.10->203.0.113.5 [1 duplicates suppressed]"},
      {"unknown-code", rec(22, 0, {}), 0, "301 Internal warning: invalid kernel logging message type 22"},
      {"unknown-code-no-suffix", rec(22, 0, {}), 5, "301 Internal warning: invalid kernel logging message type 22"},
      {"unknown-code-high", rec(0xFFFFFFFF, 0, {}), 0, "301 Internal warning: invalid kernel logging message type -1"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(packetlog_line(c.event, c.suppressed), c.line) << c.id;
}

TEST(PacketLogLine, RecordBytesAreLittleEndianWords) {
  unsigned char bytes[32] = {5, 0, 0, 0, 6, 0, 0, 0, 192, 0, 2, 10, 203, 0, 113, 5,
                             6, 0, 0, 0, 2, 0, 0, 0, 0x04, 0x01, 0, 0, 0, 23, 0, 0};
  VpnLogEvent e = packetlog_decode(bytes);
  EXPECT_EQ(packetlog_line(e, 0),
            "229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=TCP[SYN] Port 1025->23");
  unsigned char again[32];
  packetlog_encode(e, again);
  EXPECT_EQ(memcmp(bytes, again, 32), 0);
}

// The reader's folding, with a sink that keeps the lines.
class PacketLogFold : public ::testing::Test {
 protected:
  void SetUp() override { packetlog_reset(&state_); }
  static void keep(const std::string& line, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
  }
  void take(const VpnLogEvent& e) { packetlog_take(&state_, e, keep, &lines_); }
  int tick() { return packetlog_tick(&state_, keep, &lines_); }
  PacketLogState state_;
  std::vector<std::string> lines_;
};

TEST_F(PacketLogFold, TenIdenticalAndADifferentOneGiveThreeLines) {
  for (int i = 0; i < 10; ++i) take(rec(11, 1, {IF}));
  take(rec(12, 1, {IF}));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "233 Packet dropped by Interface 198.51.100.1 Input Packet Filter");
  EXPECT_EQ(lines_[1], "233 Packet dropped by Interface 198.51.100.1 Input Packet Filter [8 duplicates suppressed]");
  EXPECT_EQ(lines_[2], "233 Packet dropped by Interface 198.51.100.1 Output Packet Filter");
}

TEST_F(PacketLogFold, TwoIdenticalAndATickGiveTheLineTwiceWithoutSuffix) {
  take(rec(0, 2, {A, B}));
  take(rec(0, 2, {A, B}));
  EXPECT_EQ(tick(), 30);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], lines_[1]);
  EXPECT_EQ(lines_[1], "213 IP packet not allowed on implicit tunnel 192.0.2.10->203.0.113.5");
  // The record stays the previous one: a later repeat counts again.
  take(rec(0, 2, {A, B}));
  EXPECT_EQ(lines_.size(), 2u);
  tick();
  EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(PacketLogFold, ArgumentsBeyondTheCountDoNotCount) {
  take(rec(0, 2, {A, B, 1, 2, 3, 4}));
  take(rec(0, 2, {A, B, 9, 9, 9, 9}));
  take(rec(22, 0, {1}));
  take(rec(22, 0, {2}));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[1], "213 IP packet not allowed on implicit tunnel 192.0.2.10->203.0.113.5");
  // An argument within the count does count.
  take(rec(0, 2, {A, B}));
  take(rec(0, 2, {A, IF}));
  EXPECT_EQ(lines_.size(), 6u);  // 22 again (one repeat), then the two records
}

TEST_F(PacketLogFold, UnknownCodeIsKeptAsThePreviousRecord) {
  take(rec(22, 1, {7}));
  take(rec(22, 1, {7}));
  take(rec(22, 1, {7}));
  take(rec(3, 4, {A, B, 6, IF}));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "301 Internal warning: invalid kernel logging message type 22");
  EXPECT_EQ(lines_[1], "301 Internal warning: invalid kernel logging message type 22");
}

TEST_F(PacketLogFold, FlushPeriodGrowsWhenQuietAndShrinksWithRecords) {
  EXPECT_EQ(packetlog_period(state_), 30);
  EXPECT_EQ(tick(), 60);
  EXPECT_EQ(tick(), 60);
  take(rec(0, 2, {A, B}));
  EXPECT_EQ(packetlog_period(state_), 30);
  EXPECT_EQ(tick(), 30);
  EXPECT_EQ(tick(), 60);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(PacketLogFold, AFirstRecordWithAllBitsSetIsNoRepeatOfNothing) {
  take(rec(0xFFFFFFFF, 0, {}));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "301 Internal warning: invalid kernel logging message type -1");
}

}  // namespace
}  // namespace ostrel
