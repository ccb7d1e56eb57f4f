// Calls into the driver's modules that sit beside the packet paths: IP
// reassembly and fragmentation, and the interface filter sets. Here they
// keep the paths whole with no module state: nothing is held for
// reassembly, no filter set can be selected (the filter sets start
// empty and only the interface-parameters code selects one), and a packet
// larger than the interface's frame size cannot be split, which the callers
// treat as a failure.
#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

void VpnIpAssemblyDrain() {}
bool VpnFilterInterfaceInput(VpnAdapter*, const uint8_t*, UINT) { return true; }
bool VpnFilterInterfaceOutput(VpnAdapter*, NDIS_PACKET*) { return true; }
NDIS_STATUS VpnIpFragment(VpnAdapter*, NDIS_PACKET*, bool, LIST_ENTRY*) { return NDIS_STATUS_FAILURE; }

}  // namespace ostrel::vpn
