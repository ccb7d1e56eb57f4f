// Shared set-up of the packet driver's fuzz targets: the driver started on
// the in-process fakes in a private drive root, with one real adapter
// (802.3, 1500-byte frames) bound under it and an upper protocol open on
// its interface. Each target adds its own tables and switches.
//
// Everything runs on the fuzzing thread: the driver's receive thread is
// refused at bind (the driver then leaves received frames queued for the
// next receive-complete), and vpn_host_receive processes the queue in the
// call, so an input is done when the call returns and no target waits for
// another thread. Time moves only by ndis_clock_advance.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "driver/vpn/VpnDriver.h"
#include "fuzz/fuzz_root.h"
#include "platform/base/error.h"
#include "platform/ndis/ndis_fake.h"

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
  platform_fail_next("PsCreateSystemThread", ERROR_NOT_ENOUGH_MEMORY);
  if (ndis_add_adapter(vpn::VPN_MAC_NAME, "\\Device\\Vpn0", "\\Device\\Real0") != NDIS_STATUS_SUCCESS) abort();
  h->upper = new FakeProtocol;
  if (h->upper->open("\\Device\\Vpn0") != NDIS_STATUS_SUCCESS) abort();
  h->real->answers[OID_GEN_MAXIMUM_FRAME_SIZE] = 1500;
  uint32_t v = 0;
  h->upper->request(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &v);
  if (vpn::VpnMac->interfaces[0] == nullptr || vpn::VpnMac->interfaces[0]->receive_thread != nullptr) abort();
  return h;
}

// The receive-complete of the real adapter, and the frames it indicated
// processed on this thread (the read thread is refused again).
inline void vpn_host_receive(VpnHost* h) {
  using namespace ostrel;
  platform_fail_next("PsCreateSystemThread", ERROR_NOT_ENOUGH_MEMORY);
  h->real->receive_complete();
  vpn::VpnProtoDeQueueReceives(vpn::VpnMac->interfaces[0]);
}

// The end of an input: the fakes forget the frames they recorded, the
// packet-log queue is read empty as the log writer would read it, and the
// transparency records the input made are deleted (they would otherwise
// live for up to 50 sweep periods and up to the table's 65,536 records).
// No memory is then kept from input to input, so libFuzzer's leak check
// stays on and an input does the same thing whatever ran before it.
inline void vpn_host_forget(VpnHost* h) {
  h->real->forget();
  h->upper->forget();
  unsigned char event[ostrel::vpn::VPN_LOG_EVENT_BYTES];
  uint32_t bytes = 0;
  do {
    ostrel::vpn::VpnEventLogDeQueue(event, sizeof event, &bytes);
  } while (bytes != 0);
  ostrel::vpn::VpnTransparencyDeleteAll();
}

}  // namespace ostrel_fuzz
