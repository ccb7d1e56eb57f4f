// Shared set-up of the packet driver's fuzz targets: the driver started on
// the in-process fakes in a private drive root, with one real adapter
// (802.3, 1500-byte frames) bound under it and an upper protocol open on
// its interface. Each target adds its own tables and switches.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "driver/vpn/VpnDriver.h"
#include "fuzz/fuzz_root.h"
#include "platform/ndis_fake.h"

namespace ostrel_fuzz {

struct VpnHost {
  ostrel::DRIVER_OBJECT driver;
  ostrel::FakeAdapter* real = nullptr;
  ostrel::FakeProtocol* upper = nullptr;
};

// A new host; a failed start ends the run, since no input could then reach
// the code under test.
inline VpnHost* vpn_host_start() {
  using namespace ostrel;
  private_root();
  ndis_clock_manual();
  auto* h = new VpnHost;
  if (vpn::DriverEntry(&h->driver, vpn::VPN_REGISTRY_KEY) != STATUS_SUCCESS) abort();
  h->real = new FakeAdapter("\\Device\\Real0", NdisMedium802_3);
  if (ndis_add_adapter(vpn::VPN_MAC_NAME, "\\Device\\Vpn0", "\\Device\\Real0") != NDIS_STATUS_SUCCESS) abort();
  h->upper = new FakeProtocol;
  if (h->upper->open("\\Device\\Vpn0") != NDIS_STATUS_SUCCESS) abort();
  h->real->answers[OID_GEN_MAXIMUM_FRAME_SIZE] = 1500;
  uint32_t v = 0;
  h->upper->request(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &v);
  return h;
}

}  // namespace ostrel_fuzz
