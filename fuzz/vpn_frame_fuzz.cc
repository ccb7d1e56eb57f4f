// Frames from the wire and from the host through the packet driver over the
// in-process fakes: the receive path, the policy's frame and header checks,
// the send path and address learning take any bytes without fault, and
// every packet the driver made is given back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/vpn/VpnDriver.h"
#include "fuzz/vpn_fuzz_host.h"
#include "platform/ndis/ndis_fake.h"

namespace {

using Host = ostrel_fuzz::VpnHost;

Host* host() {
  static Host* h = ostrel_fuzz::vpn_host_start();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size < 1 || size > 4096) return 0;
  Host* h = host();
  // The first byte chooses the direction and the look-ahead.
  uint8_t mode = data[0];
  ostrel::Frame frame(data + 1, data + size);
  if (frame.size() < 14) return 0;
  if (mode & 1) {
    h->upper->send(frame, (mode >> 1) & 0x3F);
  } else {
    h->real->lookahead = (mode >> 1) ? (mode >> 1) : 1514;
    h->real->indicate(frame);
    ostrel_fuzz::vpn_host_receive(h);
  }
  vpn::VpnAdapter* a = vpn::VpnMac->interfaces[0];
  // The receive queue is empty; every send descriptor is back in its pool.
  if (a->queued_receives != 0 || ndis_packet_pool_in_use(a->send_packet_pool) != 0) abort();
  // A minute passes: fragments parked for reassembly wait a few inputs for
  // the rest of their datagram, then expire and give their receive
  // descriptors back.
  ndis_clock_advance(60000);
  ostrel_fuzz::vpn_host_forget(h);
  return 0;
}
