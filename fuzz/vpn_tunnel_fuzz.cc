// Arbitrary bytes against the tunnel code: as a tunnel record handed to the
// database (checked, added, found, deleted), as a record written by the
// tunnel daemon, and as a datagram received or sent while tunnels and
// gateway mode are on. None may fault or leave driver memory behind.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/vpn/VpnDriver.h"
#include "fuzz/vpn_fuzz_host.h"
#include "platform/ndis/ndis_fake.h"

namespace {

using namespace ostrel;

using Host = ostrel_fuzz::VpnHost;

// A tunnel between 192.0.2.0/24 behind this host (198.51.100.1) and
// 203.0.113.0/24 behind 198.51.100.2, IP-in-IP with identifiers 0x1111 and
// 0x2222, and one with ESP between two /16 networks.
std::vector<uint8_t> record(uint32_t id, uint16_t mode, const char* near, const char* far, uint32_t mask) {
  std::vector<uint8_t> b(116, 0);
  memcpy(b.data() + 8, &id, 4);
  const char* nets[2] = {near, far};
  const char* gws[2][2] = {{"198.51.100.2", "198.51.100.1"}, {"198.51.100.1", "198.51.100.2"}};
  for (int i = 0; i < 2; i++) {
    uint8_t* p = b.data() + 28 + 44 * i;
    in_addr a;
    inet_pton(AF_INET, gws[i][0], &a);
    memcpy(p, &a, 4);
    inet_pton(AF_INET, gws[i][1], &a);
    memcpy(p + 4, &a, 4);
    inet_pton(AF_INET, nets[i], &a);
    memcpy(p + 8, &a, 4);
    uint32_t m = htonl(mask);
    memcpy(p + 12, &m, 4);
    memcpy(p + 16, &mode, 2);
    uint16_t esp = mode == 32 ? 1 : 0;
    memcpy(p + 20, &esp, 2);
    uint32_t spi = 0x100 + static_cast<uint32_t>(i);
    memcpy(p + 36, &spi, 4);
    uint16_t ident = i == 0 ? 0x1111 : 0x2222;
    memcpy(p + 40, &ident, 2);
  }
  return b;
}

Host* host() {
  static Host* h = [] {
    auto* h = ostrel_fuzz::vpn_host_start();
    vpn::VpnAdapter* a = vpn::VpnMac->interfaces[0];
    a->current_address = htonl(0xC6336401);
    a->address_known = 1;
    a->icmp_reply_mode = vpn::VPN_ICMP_REPLIES;
    vpn::VpnIoQueueInit();
    if (!vpn::VpnTunnelDbAdd(record(1, 0, "192.0.2.0", "203.0.113.0", 0xFFFFFF00).data())) abort();
    if (!vpn::VpnTunnelDbAdd(record(2, 32, "10.1.0.0", "10.2.0.0", 0xFFFF0000).data())) abort();
    vpn::VpnMac->tunnel_mode = 1;
    vpn::VpnMac->gateway_mode = 1;
    return h;
  }();
  return h;
}

void drain(Host* h) {
  uint8_t buffer[70000];
  uint32_t got = 0;
  while (vpn::VpnEventLogDeQueue(buffer, sizeof buffer, &got) == STATUS_SUCCESS && got != 0) {
  }
  vpn::VpnPurgeReadIoQueue();
  ndis_clock_advance(11000);  // parked datagrams expire
  ostrel_fuzz::vpn_host_forget(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  Host* h = host();
  const uint8_t* in = data + 1;
  UINT length = static_cast<UINT>(size - 1);
  switch (data[0] % 4) {
    case 0: {  // a tunnel record
      uint64_t before = vpn::VpnMac->allocated_bytes;
      std::vector<uint8_t> r(in, in + length);
      r.resize(116, 0);
      uint32_t id = 7;
      memcpy(r.data() + 8, &id, 4);
      if (vpn::VpnTunnelDbAdd(r.data())) {
        if (vpn::VpnTunnelDbCount() != 3) abort();
        int which = 0;
        NdisAcquireSpinLock(&vpn::VpnMac->filter_lock);
        if (vpn::vpn_find_tunnel_for_id(7) == nullptr) abort();
        std::vector<uint8_t> d(r.begin() + 28, r.begin() + 88);
        d[0] = 0x45;
        vpn::vpn_find_tunnel_for_ip(d.data(), static_cast<UINT>(d.size()), &which);
        vpn::vpn_find_tunnel_for_vpn(d.data(), static_cast<UINT>(d.size()), &which);
        NdisReleaseSpinLock(&vpn::VpnMac->filter_lock);
        vpn::VpnTunnelDbDeleteId(7);
      }
      if (vpn::VpnTunnelDbCount() != 2 || vpn::VpnMac->allocated_bytes != before) abort();
      break;
    }
    case 1:  // a record written by the tunnel daemon
      vpn::VpnForwardFromVpnDaemon(in, length);
      break;
    case 2: {  // a received datagram
      Frame frame(14, 0);
      frame[6] = 0x02;
      frame[12] = 0x08;
      frame.insert(frame.end(), in, in + length);
      h->real->indicate(frame);
      ostrel_fuzz::vpn_host_receive(h);
      break;
    }
    default: {  // a datagram the host sends
      Frame frame(14, 0);
      frame[12] = 0x08;
      frame.insert(frame.end(), in, in + length);
      h->upper->send(frame);
      break;
    }
  }
  drain(h);
  return 0;
}
