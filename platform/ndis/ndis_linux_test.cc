// The Linux binding's segment builder: a GSO TCP/IPv4 read from the packet
// socket becomes wire-size segments whose IPv4 lengths, sequence numbers
// and flags are each segment's own.
#include "platform/ndis/ndis_linux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ostrel {
namespace {

// A virtio header (GSO TCPv4 with the given segment size), an Ethernet
// header and an IPv4/TCP packet with IHL and data offset as given, carrying
// `payload` bytes numbered by their offset.
std::vector<uint8_t> gso_read(size_t ihl, size_t doff, uint16_t gso_size, size_t payload) {
  std::vector<uint8_t> d(10 + 14 + ihl + doff + payload, 0);
  d[1] = 1;  // GSO TCPv4
  d[4] = static_cast<uint8_t>(gso_size);
  d[5] = static_cast<uint8_t>(gso_size >> 8);
  uint8_t* eth = d.data() + 10;
  eth[12] = 0x08;
  uint8_t* ip = eth + 14;
  ip[0] = static_cast<uint8_t>(0x40 | ihl / 4);
  ip[8] = 64;
  ip[9] = 6;
  uint8_t* tcp = ip + ihl;
  tcp[4] = 0x10;  // sequence 0x10000000
  tcp[12] = static_cast<uint8_t>(doff / 4 << 4);
  tcp[13] = 0x18;  // PSH, ACK
  for (size_t i = 0; i < payload; i++) tcp[doff + i] = static_cast<uint8_t>(i * 7);
  return d;
}

TEST(NdisLinuxSegments, EverySegmentCarriesItsOwnLengthAndTheBytesInOrder) {
  struct Case {
    const char* id;
    size_t ihl, doff;
    uint16_t gso_size;
    size_t payload;
    size_t segments;
  } cases[] = {
      {"plain-mss", 20, 20, 1448, 4000, 3},
      {"one-segment", 20, 32, 1448, 1000, 1},
      // 60 + 60 + 65,430 does not fit the 16-bit total length: cut smaller.
      {"options-at-limit", 60, 60, 65430, 65464, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<uint8_t> in = gso_read(c.ihl, c.doff, c.gso_size, c.payload);
    std::vector<std::vector<uint8_t>> out;
    ASSERT_TRUE(ndis_linux_finish_frame(in.data(), in.size(), &out));
    ASSERT_EQ(out.size(), c.segments);
    size_t carried = 0;
    for (size_t i = 0; i < out.size(); i++) {
      const std::vector<uint8_t>& f = out[i];
      size_t total = static_cast<size_t>(f[16] << 8 | f[17]);
      EXPECT_EQ(total, f.size() - 14);
      EXPECT_LE(total, 0xFFFFu);
      const uint8_t* tcp = f.data() + 14 + c.ihl;
      uint32_t seq = static_cast<uint32_t>(tcp[4] << 24 | tcp[5] << 16 | tcp[6] << 8 | tcp[7]);
      EXPECT_EQ(seq, 0x10000000u + carried);
      EXPECT_EQ((tcp[13] & 0x08) != 0, i + 1 == out.size()) << "PSH only on the last segment";
      size_t n = f.size() - 14 - c.ihl - c.doff;
      for (size_t k = 0; k < n; k++) {
        if (tcp[c.doff + k] != static_cast<uint8_t>((carried + k) * 7)) {
          ADD_FAILURE() << "segment " << i << " byte " << k;
          break;
        }
      }
      carried += n;
    }
    EXPECT_EQ(carried, c.payload);
  }
}

// A virtio header with the given flags and checksum place, then an
// Ethernet header of the given type and an IPv4/UDP packet whose checksum
// field holds junk.
std::vector<uint8_t> plain_read(uint8_t flags, uint16_t ethertype, uint16_t csum_start, uint16_t csum_offset) {
  std::vector<uint8_t> d(10 + 14 + 20 + 8 + 18, 0);
  d[0] = flags;
  d[6] = static_cast<uint8_t>(csum_start);
  d[7] = static_cast<uint8_t>(csum_start >> 8);
  d[8] = static_cast<uint8_t>(csum_offset);
  d[9] = static_cast<uint8_t>(csum_offset >> 8);
  uint8_t* eth = d.data() + 10;
  eth[12] = static_cast<uint8_t>(ethertype >> 8);
  eth[13] = static_cast<uint8_t>(ethertype);
  uint8_t* ip = eth + 14;
  ip[0] = 0x45;
  ip[3] = 20 + 8 + 18;
  ip[8] = 64;
  ip[9] = 17;
  ip[12] = 192, ip[15] = 10, ip[16] = 192, ip[19] = 1;
  uint8_t* udp = ip + 20;
  udp[2] = 0x27, udp[3] = 0x0F;  // port 9999
  udp[5] = 8 + 18;
  udp[6] = 0xAB, udp[7] = 0xCD;
  for (size_t i = 0; i < 18; i++) udp[8 + i] = static_cast<uint8_t>(i + 1);
  return d;
}

// The receive path finishes most reads where they lie in the receive
// buffer; what it hands on must be byte for byte what the copying path makes,
// and reads it cannot finish in place must be left to the copying path.
TEST(NdisLinuxSegments, FinishingInPlaceMatchesTheCopyingPath) {
  struct Case {
    const char* id;
    std::vector<uint8_t> read;
    bool in_place;
  } cases[] = {
      {"checksum-done", plain_read(0, 0x0800, 0, 0), true},
      {"ipv4-checksum-open", plain_read(1, 0x0800, 14 + 20, 6), true},
      {"other-type-checksum-open", plain_read(1, 0x88B5, 14 + 20, 6), true},
      {"checksum-place-beyond-frame", plain_read(1, 0x88B5, 200, 6), true},
      {"gso", gso_read(20, 20, 1448, 4000), false},
      {"short", std::vector<uint8_t>(20, 0), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::vector<uint8_t>> copied;
    bool any = ndis_linux_finish_frame(c.read.data(), c.read.size(), &copied);
    std::vector<uint8_t> buf = c.read;
    size_t len = ndis_linux_finish_in_place(buf.data(), buf.size());
    if (!c.in_place) {
      EXPECT_EQ(len, 0u);
      continue;
    }
    ASSERT_TRUE(any);
    ASSERT_EQ(copied.size(), 1u);
    ASSERT_EQ(len, c.read.size() - 10);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 10, buf.end()), copied[0]);
  }
  // A filled-in UDP checksum verifies over the pseudo-header.
  std::vector<uint8_t> r = plain_read(1, 0x0800, 14 + 20, 6);
  ASSERT_NE(ndis_linux_finish_in_place(r.data(), r.size()), 0u);
  const uint8_t* ip = r.data() + 10 + 14;
  uint32_t sum = 17 + 26;
  for (size_t i = 12; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  for (size_t i = 20; i < 46; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
}


// The checksum the reader fills in, against one summed a byte pair at a
// time, over UDP and TCP payloads that leave every tail after the 8-byte
// words (none to seven bytes) and of bytes that carry into the high half,
// with a stale sum in the field; the other-type path sums from csum_start
// to the end.
TEST(NdisLinuxSegments, FilledChecksumsMatchAPlainByteWiseSum) {
  auto reference = [](const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  };
  struct Case {
    const char* id;
    uint16_t ethertype;
    uint8_t proto;  // 17 UDP (8-byte header), 6 TCP (20-byte header)
    size_t payload;
    uint8_t fill;  // payload bytes: fill + i, or all 0xFF when fill is 0xFF
  } cases[] = {
      {"udp-empty", 0x0800, 17, 0, 1},          {"udp-one", 0x0800, 17, 1, 0x80},
      {"udp-odd", 0x0800, 17, 17, 3},           {"udp-even", 0x0800, 17, 18, 1},
      {"udp-tail-3", 0x0800, 17, 19, 0xFE},     {"udp-tail-5", 0x0800, 17, 13, 0xFB},
      {"udp-tail-6", 0x0800, 17, 6, 0xE1},      {"udp-tail-7", 0x0800, 17, 7, 0xC7},
      {"udp-all-ones", 0x0800, 17, 1001, 0xFF}, {"udp-long-odd", 0x0800, 17, 1471, 0x9C},
      {"tcp-bare", 0x0800, 6, 0, 1},            {"tcp-odd", 0x0800, 6, 9, 0xF7},
      {"tcp-all-ones", 0x0800, 6, 1460, 0xFF},  {"other-odd", 0x88B5, 17, 5, 0xF0},
      {"other-even-ones", 0x88B5, 17, 64, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    size_t hdr = c.proto == 6 ? 20 : 8, field = c.proto == 6 ? 16 : 6;
    size_t l4_len = hdr + c.payload;
    std::vector<uint8_t> r(10 + 14 + 20 + l4_len, 0);
    r[0] = 1;  // the checksum is left to finish
    r[6] = 14 + 20;
    r[8] = static_cast<uint8_t>(field);
    uint8_t* eth = r.data() + 10;
    eth[12] = static_cast<uint8_t>(c.ethertype >> 8);
    eth[13] = static_cast<uint8_t>(c.ethertype);
    uint8_t* ip = eth + 14;
    size_t ip_len = 20 + l4_len;
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(ip_len >> 8);
    ip[3] = static_cast<uint8_t>(ip_len);
    ip[9] = c.proto;
    ip[12] = 198, ip[13] = 51, ip[14] = 100, ip[15] = 0xFE, ip[16] = 203, ip[19] = 0xF1;
    uint8_t* l4 = ip + 20;
    l4[0] = 0xFF, l4[1] = 0xEE, l4[2] = 0x27, l4[3] = 0x0F;
    if (c.proto == 6) {
      l4[4] = 0xFE, l4[7] = 0x81, l4[12] = 0x50, l4[13] = 0x18;
    } else {
      l4[4] = static_cast<uint8_t>(l4_len >> 8);
      l4[5] = static_cast<uint8_t>(l4_len);
    }
    l4[field] = 0x12, l4[field + 1] = 0x34;  // a stale sum the sender left
    for (size_t i = 0; i < c.payload; i++) l4[hdr + i] = c.fill == 0xFF ? 0xFF : static_cast<uint8_t>(c.fill + i);
    // IPv4 sums with the field zeroed and the pseudo-header; another type
    // sums what lies there (the field holds the sender's partial sum).
    std::vector<uint8_t> before(l4, l4 + l4_len);
    uint16_t want;
    if (c.ethertype == 0x0800) {
      before[field] = before[field + 1] = 0;
      uint32_t pseudo = c.proto + static_cast<uint32_t>(l4_len);
      for (size_t i = 12; i < 20; i += 2) pseudo += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
      want = reference(before.data(), before.size(), pseudo);
      if (want == 0 && c.proto == 17) want = 0xFFFF;
    } else {
      want = reference(before.data(), before.size(), 0);
    }
    ASSERT_EQ(ndis_linux_finish_in_place(r.data(), r.size()), r.size() - 10);
    EXPECT_EQ(static_cast<uint16_t>(l4[field] << 8 | l4[field + 1]), want);
  }
}

}  // namespace
}  // namespace ostrel
