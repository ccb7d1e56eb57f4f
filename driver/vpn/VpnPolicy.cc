// The packet policy entry points. The checks here are the frame and
// header checks that come first in both directions; the protections that
// follow them (header checks, anti-spoofing, restricted ports, SYN
// protection, transparency and tunnels) belong to their own modules. Until
// those are in place a received IP packet passes only when it is addressed
// to the receiving interface.
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

bool is_interface_address(VpnAdapter* a, uint32_t address) {
  if (a->address_known && a->current_address == address) return true;
  for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) {
    if (e->address == address) return true;
  }
  return false;
}

int drop(NDIS_PACKET* packet) {
  VpnFreeNdisPacket(packet);
  return 0;
}

}  // namespace

int OstrelProcessReceive(VpnAdapter* a, NDIS_PACKET* packet) {
  if (a->state != VPN_STATE_OPEN) return drop(packet);
  UINT length;
  uint8_t* frame = VpnPacketFrame(packet, &length);
  const uint8_t* type = frame != nullptr ? VpnFrameEtherType(a, frame, length) : nullptr;
  if (type == nullptr) return drop(packet);
  if (type[0] == 0x08 && type[1] == 0x06) return 1;  // ARP
  if (type[0] != 0x08 || type[1] != 0x00) return drop(packet);
  UINT header = static_cast<UINT>(type + 2 - frame);
  if (!a->address_known || length < header + 20) return drop(packet);
  uint8_t* ip;
  UINT total;
  if (!VpnQueryIpFromNdisPacket(a, packet, &ip, &total)) return drop(packet);
  uint32_t source, destination;
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  if (source == 0) return drop(packet);
  if (!is_interface_address(a, destination)) return drop(packet);
  return 1;
}

int OstrelProcessTransmit(VpnAdapter* a, NDIS_PACKET* packet) {
  UINT length;
  uint8_t* frame = VpnPacketFrame(packet, &length);
  if (frame == nullptr) return drop(packet);
  if ((a->medium == NdisMedium802_3 || a->medium == NdisMediumWan) && length < 14) return drop(packet);
  const uint8_t* type = VpnFrameEtherType(a, frame, length);
  if (type == nullptr) return drop(packet);
  if (type[0] == 0x08 && type[1] == 0x06) return 1;  // ARP
  if (type[0] != 0x08 || type[1] != 0x00) return drop(packet);
  uint8_t* ip;
  UINT total;
  if (!VpnQueryIpFromNdisPacket(a, packet, &ip, &total)) return drop(packet);
  uint32_t source;
  memcpy(&source, ip + 12, 4);
  // The source must be this interface's address or another interface's.
  if (!(a->address_known && a->current_address == source) && FindAdapter(source) == nullptr) return drop(packet);
  return 1;
}

}  // namespace ostrel::vpn
