// The packet policy entry points: the frame and header checks that come
// first in both directions, the refusals the packet log reports, broadcasts
// and restricted ports, then SYN protection and transparency. Anti-spoofing,
// port scans, SYN protection and transparency belong to their own modules.
#include <arpa/inet.h>

#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

int drop(NDIS_PACKET* packet) {
  VpnFreeNdisPacket(packet);
  return 0;
}

const uint8_t* bytes(const uint32_t& address) { return reinterpret_cast<const uint8_t*>(&address); }
bool loopback(uint32_t address) { return bytes(address)[0] == 127; }
bool multicast(uint32_t address) { return (bytes(address)[0] & 0xF0) == 0xE0; }
bool class_e(uint32_t address) { return bytes(address)[0] >= 240; }

// Any broadcast form of an address: all ones, a subnet broadcast of the
// interface, or a classful network or broadcast address (the host part of
// a class A, B or C address all zeros or all ones). The same answers as
// VpnIpBroadcastAddress, VpnIpSubnetBroadcast and
// VpnIpClassSubnetBroadcast together, from one look at the address in host
// order: both addresses of every received datagram are asked.
bool broadcast(VpnAdapter* a, uint32_t address) {
  uint32_t v = ntohl(address);
  uint32_t host = v < 0x80000000u ? 0x00FFFFFFu : v < 0xC0000000u ? 0x0000FFFFu : v < 0xE0000000u ? 0x000000FFu : 0;
  if (host != 0 && ((v & host) == 0 || (v & host) == host)) return true;
  if (v == 0xFFFFFFFFu) return true;
  for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) {
    if (e->broadcast != 0 && e->broadcast == address) return true;
  }
  return false;
}

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;

// TCP to 135, 111 or 420, or UDP to 135 or 111: 0 when the datagram is
// not for a restricted port, else its destination port.
uint16_t restricted_port(const uint8_t* ip, UINT header, UINT total) {
  uint8_t protocol = ip[9];
  if ((protocol != kTcp && protocol != kUdp) || header + 4 > total) return 0;
  uint16_t port = GetNetUShort(ip + header + 2);
  if (port == 135 || port == 111 || (protocol == kTcp && port == 420)) return port;
  return 0;
}

}  // namespace

int OstrelProcessReceive(VpnAdapter* a, NDIS_PACKET* packet) {
  VpnFoundIp f;
  f.frame = VpnPacketFrame(packet, &f.length);
  if (f.frame != nullptr) f.found = VpnQueryIpFromData(a, f.frame, f.length, &f.ip, &f.total, &f.truncated);
  return OstrelProcessReceiveFound(a, packet, f);
}

int OstrelProcessReceiveFound(VpnAdapter* a, NDIS_PACKET* packet, const VpnFoundIp& found) {
  if (a->state != VPN_STATE_OPEN) return drop(packet);
  UINT length = found.length;
  uint8_t* frame = found.frame;
  const uint8_t* type = frame != nullptr ? VpnFrameEtherType(a, frame, length) : nullptr;
  if (type == nullptr) return drop(packet);
  if (type[0] == 0x08 && type[1] == 0x06) return 1;  // ARP
  if (type[0] != 0x08 || type[1] != 0x00) return drop(packet);
  UINT header = static_cast<UINT>(type + 2 - frame);
  if (!a->address_known || length < header + 20) return drop(packet);
  uint8_t* ip = found.ip;
  UINT total = found.total;
  bool truncated = found.truncated;
  if (!found.found) {
    // A frame shorter than its IP total length is a bad header.
    const uint8_t* h = frame + header;
    uint32_t s, d;
    memcpy(&s, h + 12, 4);
    memcpy(&d, h + 16, 4);
    if (truncated && s != 0 && !VpnLogSkipDuplicate(&a->last_logged_source, s))
      VpnLogIpAdapter(16, s, d, a->current_address);
    return drop(packet);
  }
  uint32_t source, destination;
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  if (source == 0) return drop(packet);

  uint32_t here = a->current_address;
  uint8_t protocol = ip[9];
  // An event about the packet, subject to the duplicate rule, then a drop.
  auto refuse = [&](auto log) {
    if (!VpnLogSkipDuplicate(&a->last_logged_source, source)) log();
    return drop(packet);
  };
  UINT header_length = (ip[0] & 0x0F) * 4u;
  if (header_length < 20 || header_length > total)
    return refuse([&] { VpnLogIpAdapter(16, source, destination, here); });
  if (VpnComputeChecksum(ip, header_length) != 0) return refuse([&] { VpnLogIpAdapter(19, source, destination, here); });
  if (header_length > 20) {
    int options = VpnParseIpServiceOptions(ip, total);
    if (options == 14 || options == 16)
      return refuse([&] { VpnLogIpAdapter(static_cast<uint32_t>(options), source, destination, here); });
  }
  uint16_t fragment = GetNetUShort(ip + 6);
  if ((fragment & 0x8000) != 0 || (fragment & 0x1FFF) == 1) {
    uint16_t as_is;
    memcpy(&as_is, ip + 6, 2);
    return refuse([&] { VpnLogIpFragment(17, source, destination, as_is, here); });
  }
  if (loopback(source) || loopback(destination))
    return refuse([&] { VpnLogIpAdapter(18, source, destination, here); });
  if (VpnIsHostAddress(source)) {
    if (VpnIsInterfaceAddress(a, source)) return drop(packet);
    return refuse([&] { VpnLogIpProtocol(3, source, destination, protocol, here); });
  }
  if (protocol == kIcmp && total - header_length >= 12 && ip[header_length] == 5)
    return refuse([&] { VpnLogIpAdapter(15, source, destination, here); });
  if (VpnSpoofCheck(source, a)) return refuse([&] { VpnLogIpProtocol(3, source, destination, protocol, here); });
  if (multicast(source) || broadcast(a, source) || class_e(source)) return drop(packet);

  uint16_t restricted = restricted_port(ip, header_length, total);
  auto refuse_restricted = [&] {
    VpnGenerateIcmp(a, ip, total, 3, 3);  // port unreachable
    // TCP 420 is dropped without an event.
    if (protocol == kTcp && restricted == 420) return drop(packet);
    return refuse([&] { VpnLogIpPort(21, here, ip, total); });
  };
  // Broadcasts and multicasts that the host may take go up at once, but
  // never to a restricted port.
  bool group = false;
  if (multicast(destination)) {
    if (!a->multicast_flag || protocol == kTcp) return drop(packet);
    group = true;
  } else if (broadcast(a, destination)) {
    if (protocol == kTcp) return drop(packet);
    group = true;
  } else if (class_e(destination)) {
    return drop(packet);
  }
  if (group) return restricted != 0 ? refuse_restricted() : 1;
  if (VpnMacBroadcastCheck(a, frame, length)) return drop(packet);
  if (VpnTunnelReceiveStep(a, packet, &ip, &total) == 0) return 0;
  // What a tunnel delivered is its inner datagram: the later steps judge
  // and log that one.
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  protocol = ip[9];
  header_length = (ip[0] & 0x0F) * 4u;
  if (header_length < 20 || header_length > total) return drop(packet);
  fragment = GetNetUShort(ip + 6);
  restricted = restricted_port(ip, header_length, total);
  if (restricted != 0) return refuse_restricted();
  if (VpnMac->port_scan && a->port_scan_flag) VpnPortScanProcessReceive(a, ip, total);
  if (VpnMac->syn_protection && !VpnSynProcessReceive(a, ip, total)) return drop(packet);
  // Host administratively prohibited, also when the event is skipped.
  auto prohibited = [&](bool with_event) {
    if (with_event && !VpnLogSkipDuplicate(&a->last_logged_source, source))
      VpnLogIpProtocol(20, source, destination, protocol, here);
    VpnGenerateIcmp(a, ip, total, 3, 10);
    return drop(packet);
  };
  if (!VpnMac->transparency_mode) return VpnIsInterfaceAddress(a, destination) ? 1 : prohibited(true);
  if (protocol == kTcp && (fragment & 0xBFFF) != 0) {
    // A TCP fragment is judged as the whole datagram.
    if (VpnIpReassembly(a, packet, ip, total) == 0) return 0;
    if (!VpnQueryIpFromNdisPacket(a, packet, &ip, &total)) return drop(packet);
  }
  switch (VpnReceiveTransparency(a, ip, total)) {
    case 1:
      return 1;
    case 0:
      return prohibited(true);
    default:
      return prohibited(false);
  }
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
  uint32_t source, destination;
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  // An ICMP message from exactly 127.0.0.1 is a route token of the
  // forwarding code: it takes the datagrams parked for its destination.
  if (ip[9] == kIcmp && memcmp(ip + 12, VPN_TOKEN_SOURCE, 4) == 0) return VpnForwardFromQueue(a, packet, destination);
  if (loopback(source) || loopback(destination)) return drop(packet);
  if (multicast(destination)) {
    if (!a->multicast_flag || ip[9] == kTcp) return drop(packet);
    return 1;
  }
  // The source must be this interface's address or another interface's.
  if (!(a->address_known && a->current_address == source) && FindAdapter(source) == nullptr) return drop(packet);
  if (VpnMac->transparency_mode && !VpnTransmitTransparency(a, ip, total)) return drop(packet);
  if (VpnMac->syn_protection && !VpnSynProcessTransmit(a, ip, total)) return drop(packet);
  if (VpnMac->tunnel_mode) return VpnTunnelProcessTransmit(a, packet, ip, total);
  return 1;
}

}  // namespace ostrel::vpn
