// vpn_filter_bench: the packet driver's receive path in process, on one
// core. 64-byte UDP frames (varied source ports) go through VpnProtoReceive,
// the receive queue, the interface's input set and the policy, up to the
// upper protocol; prints "in-process <frames per second> <frames>".
//
//   vpn_filter_bench [SECONDS [RULES]]
//                                measure (default 3 seconds, 64 rules)
//   vpn_filter_bench --rules     print the rule set as 40-byte device
//                                records in hex, one a line
//
// The rule set (set 5): RULES - 1 (63) rules that do not match the frames (UDP to 9999
// from 10.N.0.0/16 for even N, TCP to 1000+N for odd N), then a pass rule
// for UDP to 9999 from 192.0.2.0/24.
#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/vpn/VpnDriver.h"
#include "platform/ndis/ndis_fake.h"
#include "platform/base/paths.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

std::vector<vpn::VpnFilterRule> rule_set(uint32_t count = 64) {
  std::vector<vpn::VpnFilterRule> rules;
  for (uint32_t n = 0; n + 1 < count; n++) {
    vpn::VpnFilterRule r{};
    r.set = 5;
    r.verdict = 1;
    if (n % 2 == 0) {
      r.protocol = 17;
      r.source = 0x0A000000 | n << 16;
      r.source_mask = 0xFFFF0000;
      r.destination_port_low = r.destination_port_high = 9999;
    } else {
      r.protocol = 6;
      r.destination_port_low = r.destination_port_high = static_cast<uint16_t>(1000 + n);
    }
    rules.push_back(r);
  }
  vpn::VpnFilterRule last{};
  last.set = 5;
  last.verdict = 1;
  last.protocol = 17;
  last.source = 0xC0000200;
  last.source_mask = 0xFFFFFF00;
  last.destination_port_low = last.destination_port_high = 9999;
  rules.push_back(last);
  return rules;
}

std::string hex(const vpn::VpnFilterRule& r) {
  uint8_t b[40] = {};
  uint16_t w[] = {r.set, 0, 0, 0};
  memcpy(b, w, 8);
  memcpy(b + 8, &r.source, 4);
  memcpy(b + 12, &r.source_mask, 4);
  memcpy(b + 20, &r.destination, 4);
  memcpy(b + 24, &r.destination_mask, 4);
  uint16_t ports[] = {r.source_port_low, r.source_port_high, r.destination_port_low, r.destination_port_high,
                      r.icmp_or_established};
  memcpy(b + 28, ports, sizeof ports);
  b[38] = r.protocol;
  b[39] = r.verdict;
  std::string s;
  char two[3];
  for (uint8_t c : b) {
    snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

Frame udp_frame(uint16_t source_port) {
  Frame f(60, 0);
  f[6] = 0x02;
  f[12] = 0x08;
  uint8_t* h = f.data() + 14;
  h[0] = 0x45;
  vpn::PutNetUShort(h + 2, 46);
  h[8] = 64;
  h[9] = 17;
  uint8_t s[4] = {192, 0, 2, 10}, d[4] = {192, 0, 2, 1};
  memcpy(h + 12, s, 4);
  memcpy(h + 16, d, 4);
  uint16_t c = vpn::VpnComputeChecksum(h, 20);
  memcpy(h + 10, &c, 2);
  vpn::PutNetUShort(h + 20, source_port);
  vpn::PutNetUShort(h + 22, 9999);
  vpn::PutNetUShort(h + 24, 26);
  memcpy(h + 28, "ostrel-vpn-bench!", 18);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--rules") == 0) {
    for (const auto& r : rule_set()) printf("%s\n", hex(r).c_str());
    return 0;
  }
  int seconds = argc >= 2 ? atoi(argv[1]) : 3;
  int count = argc >= 3 ? atoi(argv[2]) : 64;
  if (argc > 3 || seconds < 1 || seconds > 60 || count < 1 || count > 4096) {
    fprintf(stderr, "usage: vpn_filter_bench [SECONDS [RULES]] | --rules\n");
    return 2;
  }
  // One core for the sender and the driver's receive thread (should it
  // run the queue) alike.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  char dir[] = "/tmp/ostrel-vpnbench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("OSTREL_ROOT", dir, 1);
  drive_root_reset();

  static DRIVER_OBJECT driver;
  if (vpn::DriverEntry(&driver, vpn::VPN_REGISTRY_KEY) != STATUS_SUCCESS) return 1;
  int rc = 0;
  {
    FakeAdapter real("\\Device\\Real0", NdisMedium802_3);
    ndis_add_adapter(vpn::VPN_MAC_NAME, "\\Device\\Vpn0", "\\Device\\Real0");
    FakeProtocol upper;
    if (upper.open("\\Device\\Vpn0") != NDIS_STATUS_SUCCESS) return 1;
    real.answers[OID_GEN_MAXIMUM_FRAME_SIZE] = 1500;
    uint32_t v = 0;
    upper.request(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &v);
    // The host announces its address.
    Frame arp(42, 0);
    memset(arp.data(), 0xFF, 6);
    arp[6] = 0x02;
    arp[12] = 0x08;
    arp[13] = 0x06;
    uint8_t address[4] = {192, 0, 2, 1};
    memcpy(arp.data() + 28, address, 4);
    upper.send(arp);
    for (const auto& r : rule_set(static_cast<uint32_t>(count))) vpn::VpnFilterDbAdd(r);
    vpn::VpnAdapter* a = vpn::VpnMac->interfaces[0];
    a->input_filter_set = 5;
    upper.count_only = true;

    std::vector<Frame> frames;
    for (uint16_t p = 0; p < 256; p++) frames.push_back(udp_frame(static_cast<uint16_t>(20000 + p)));
    uint64_t sent = 0;
    auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      for (int i = 0; i < 64; i++) real.indicate(frames[sent++ % frames.size()]);
      real.receive_complete();
      while (a->queued_receives != 0) sched_yield();
    }
    while (upper.received_count() < sent && Clock::now() < end + std::chrono::seconds(5)) sched_yield();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t delivered = upper.received_count();
    printf("in-process %.0f %llu\n", static_cast<double>(delivered) / elapsed, static_cast<unsigned long long>(delivered));
    if (delivered != sent) {
      fprintf(stderr, "vpn_filter_bench: %llu of %llu frames delivered\n", static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(sent));
      rc = 1;
    }
    upper.close();
    ndis_remove_adapter("\\Device\\Vpn0");
  }
  vpn::VpnFilterDbDeleteAll();
  vpn::VpnDriverUnload(&driver);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
