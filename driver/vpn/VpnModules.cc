// Calls into the interface filter sets. Here they keep the paths whole with
// no module state: no filter set can be selected (the filter sets start
// empty and only the interface-parameters code selects one).
#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

bool VpnFilterInterfaceInput(VpnAdapter*, const uint8_t*, UINT) { return true; }
bool VpnFilterInterfaceOutput(VpnAdapter*, NDIS_PACKET*) { return true; }

}  // namespace ostrel::vpn
