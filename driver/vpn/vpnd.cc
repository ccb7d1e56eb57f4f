// vpnd TAP=LOWER...: hosts the packet driver on Linux. Each pair makes one
// interface: the host stack behind TAP above, the network on LOWER below.
// The device "\\.\Vpn" is served while it runs; SIGTERM or SIGINT ends it.
// Prints "ready" once every interface is bound.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/vpn/VpnDriver.h"
#include "platform/ndis/ndis_device.h"
#include "platform/ndis/ndis_linux.h"
#include "platform/base/usage.h"

namespace {

volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

}  // namespace

constexpr const char* kUsage =
    "usage: vpnd TAP=LOWER...\n"
    "  Hosts the packet driver: each pair makes one interface, the host stack behind TAP\n"
    "  above and the network on LOWER below. Serves the device \"\\\\.\\Vpn\" until SIGTERM.\n";

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  using namespace ostrel;
  std::vector<LinuxPair> pairs;
  std::string error;
  if (argc < 2 || !linux_parse_pairs(argc - 1, argv + 1, &pairs, &error)) {
    fprintf(stderr, "vpnd: %s\nusage: vpnd TAP=LOWER...\n", error.empty() ? "no pairs" : error.c_str());
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  static DRIVER_OBJECT driver;
  if (vpn::DriverEntry(&driver, vpn::VPN_REGISTRY_KEY) != STATUS_SUCCESS) {
    fprintf(stderr, "vpnd: the driver did not start\n");
    return 1;
  }
  LinuxBinding binding;
  if (!binding.start(pairs, &error) || !binding.bind(vpn::VPN_MAC_NAME, &error)) {
    fprintf(stderr, "vpnd: %s\n", error.c_str());
    binding.stop();
    vpn::VpnDriverUnload(&driver);
    return 1;
  }
  DeviceServer* server = io_serve_device("Vpn", 64);
  if (server == nullptr) {
    fprintf(stderr, "vpnd: cannot serve the device\n");
    binding.stop();
    vpn::VpnDriverUnload(&driver);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  while (!stopping) pause();
  io_stop_serving(server);
  // Where received frames were lost, for whoever reads the log: the kernel
  // drops what finds the receive ring full, and the driver refuses what
  // finds no packet or memory.
  for (const LinuxBinding::RingCount& c : binding.ring_counts()) {
    fprintf(stderr, "vpnd: %s: %llu frames came to the receive ring, %llu of them found it full\n", c.lower.c_str(),
            static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.dropped));
  }
  unsigned long long shortages = 0;
  for (vpn::VpnAdapter* a : vpn::VpnMac->interfaces) {
    if (a != nullptr) shortages += a->receive_pool_shortages + a->receive_memory_shortages;
  }
  fprintf(stderr, "vpnd: the driver refused %llu received frames for want of packets or memory\n", shortages);
  binding.stop();
  for (const LinuxPair& p : pairs) ndis_remove_adapter("\\Device\\" + std::string(vpn::VPN_MAC_NAME) + "_" + p.tap);
  vpn::VpnDriverUnload(&driver);
  return 0;
}
