// Arbitrary datagrams against the interface filter sets and the packet
// policy: ip_filter over a rule set with groups, port ranges, ICMP types and
// established-only rules judges any bytes within their length, and the
// same datagram in a frame passes the input set, the header checks, the
// anti-spoofing table and port-scan detection without fault; a datagram
// with a whole IP header also goes through the transparency database and
// SYN protection in both directions.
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

vpn::VpnFilterRule rule(uint16_t set, uint8_t protocol, uint8_t verdict) {
  vpn::VpnFilterRule r{};
  r.set = set;
  r.protocol = protocol;
  r.verdict = verdict;
  return r;
}

void load_rules() {
  using vpn::VpnFilterDbAdd;
  vpn::VpnGroupDbAdd(1, 0xC000020A, 0xFFFFFFFF);
  vpn::VpnGroupDbAdd(2, 0x0A000000, 0xFF000000);
  vpn::VpnFilterRule r = rule(1, 6, 1);
  r.destination_port_low = 1, r.destination_port_high = 1024;
  VpnFilterDbAdd(r);
  r = rule(1, 6, 2);
  r.icmp_or_established = 1;
  r.source_port_low = 1024, r.source_port_high = 65535;
  VpnFilterDbAdd(r);
  r = rule(1, 1, 1);
  r.icmp_or_established = 8;
  VpnFilterDbAdd(r);
  r = rule(1, 17, 1);
  r.source_is_group = true, r.source_group = 1;
  r.destination_port_low = 5353, r.destination_port_high = 5353;
  VpnFilterDbAdd(r);
  r = rule(2, 0, 0);
  r.source_is_group = true, r.source_group = 2;
  VpnFilterDbAdd(r);
  r = rule(2, 1, 1);
  r.icmp_or_established = 255;
  VpnFilterDbAdd(r);
  r = rule(2, 17, 1);
  r.source = 0xC0000200, r.source_mask = 0xFFFFFF00;
  VpnFilterDbAdd(r);
  r = rule(3, 47, 1);
  VpnFilterDbAdd(r);
  r = rule(3, 6, 0);
  r.destination_is_group = true, r.destination_group = 300;
  VpnFilterDbAdd(r);
  vpn::VpnSpoofDbAdd(htonl(0xC6336401), htonl(0x0A010000), htonl(0xFFFF0000));
  vpn::VpnPortScanEnablePort(6, 22);
  vpn::VpnPortScanEnable();
}

Host* host() {
  static Host* h = [] {
    auto* h = ostrel_fuzz::vpn_host_start();
    // The interface knows its address, as after the host's first ARP.
    vpn::VpnAdapter* a = vpn::VpnMac->interfaces[0];
    a->current_address = htonl(0xC0000201);
    a->address_known = 1;
    a->port_scan_flag = 1;
    load_rules();
    vpn::VpnXparencyDbAdd(a, htonl(0xC6336400), htonl(0xFFFFFF00));
    a->syn_flag = 1;
    if (vpn::VpnSynSwitchOn() != STATUS_SUCCESS) abort();
    return h;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  Host* h = host();
  // The first byte: the set (0 to 3, 4 an empty one), fragment filtering
  // and the TCP-reset option.
  uint8_t mode = data[0];
  uint16_t set = mode & 0x07;
  vpn::VpnMac->fragment_filtering = (mode & 0x08) != 0;
  vpn::VpnMac->tcp_reset = (mode & 0x10) != 0;
  vpn::VpnMac->verbose = (mode & 0x20) != 0;
  const uint8_t* ip = data + 1;
  UINT length = static_cast<UINT>(size - 1);
  bool short_datagram = false;
  NdisAcquireSpinLock(&vpn::VpnMac->filter_lock);
  uint8_t verdict = vpn::ip_filter(ip, length, set, &short_datagram);
  NdisReleaseSpinLock(&vpn::VpnMac->filter_lock);
  if (short_datagram && verdict != 0) abort();
  if (set == 0 && verdict != 1) abort();

  vpn::VpnAdapter* a = vpn::VpnMac->interfaces[0];
  a->input_filter_set = set;
  Frame frame(14, 0);
  frame[6] = 0x02;
  frame[12] = 0x08;
  frame.insert(frame.end(), ip, ip + length);
  h->real->indicate(frame);
  ostrel_fuzz::vpn_host_receive(h);
  UINT hl = length >= 20 ? (ip[0] & 0x0Fu) * 4 : 0;
  if (hl >= 20 && hl <= length) {
    std::vector<uint8_t> copy(ip, ip + length);
    vpn::VpnSynShedReceive(a, copy.data(), length);
    vpn::VpnSynProcessReceive(a, copy.data(), length);
    int verdict_in = vpn::VpnReceiveTransparency(a, copy.data(), length);
    if (verdict_in < 0 || verdict_in > 2) abort();
    copy.assign(ip, ip + length);
    if (vpn::VpnTransmitTransparency(a, copy.data(), length)) vpn::VpnSynProcessTransmit(a, copy.data(), length);
  }
  // Events are read so the queue never fills.
  uint8_t record[32];
  uint32_t got = 0;
  while (vpn::VpnEventLogDeQueue(record, sizeof record, &got) == STATUS_SUCCESS && got != 0) {
  }
  // A minute passes: fragments parked for reassembly expire within a few
  // inputs and give their packets back.
  ndis_clock_advance(60000);
  ostrel_fuzz::vpn_host_forget(h);
  return 0;
}
