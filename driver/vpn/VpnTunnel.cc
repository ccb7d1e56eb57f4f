// Tunnel packet processing. While tunnels are on, received and sent IP
// packets are sorted: encapsulated packets for this gateway go to the tunnel
// daemon to be opened, plain packets between protected networks go to it to
// be encapsulated, encapsulated packets of known tunnels passing through
// are forwarded, and plain packets that should have come encapsulated are
// dropped. The gateways' own TCP traffic on port 420 travels in implicit
// IP-in-IP tunnels, without a tunnel record.
//
// Nothing is taken on trust from the wire or the daemon:
// - an implicit tunnel is opened only when its outer source is a peer
//   gateway of this host (or, in client mode, the client's peer), its inner
//   addresses are the outer ones and its inner header passes the checks
//   that the outer one passed;
// - a datagram that the daemon returns opened must go from the far end's
//   protected network to the near end's, or it is refused like a filter
//   refusal;
// - a written record must hold a whole IP datagram.
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

constexpr uint8_t kTcp = 6, kAh = 51, kEsp = 50, kIpIp = 94;

bool encapsulated(uint8_t protocol) { return protocol == kAh || protocol == kEsp || protocol == kIpIp; }

uint32_t raw32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

UINT header_length(const uint8_t* ip) { return (ip[0] & 0x0Fu) * 4; }

int drop(NDIS_PACKET* packet) {
  VpnFreeNdisPacket(packet);
  return 0;
}

// Driver-wide last source of the daemon-record events.
uint32_t daemon_last_logged_source;

// What the packet paths copy out of a tunnel under the filter lock.
struct Found {
  bool found = false;
  uint32_t id = 0, filter_set = 0;
  VpnTunnelEndpoint endpoint{};  // the matched endpoint (states not to be followed)
  VpnTunnelEndpoint other{};
};

template <typename Lookup>
Found find(Lookup lookup) {
  Found f;
  int which = 0;
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  if (VpnTunnelEntry* t = lookup(&which)) {
    f.found = true;
    f.id = t->id;
    f.filter_set = t->filter_set;
    f.endpoint = t->endpoint[which];
    f.other = t->endpoint[1 - which];
  }
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  return f;
}

// Hands a datagram to the tunnel daemon with {0, interface address, id,
// filter set} in front; a full queue is counted on the interface.
void queue_for_daemon(VpnAdapter* a, const Found& f, const uint8_t* ip, UINT length) {
  uint32_t header[4] = {0, a->current_address, f.id, f.filter_set};
  if (VpnQueueForRead(1, header, ip, length) != STATUS_SUCCESS) a->error_counters[VPN_ERROR_READ_QUEUE_DROPPED]++;
}

// Reassembles a fragment: 1 with the whole datagram located in *ip and
// *length, 0 when the packet was taken (held or dropped).
int reassemble(VpnAdapter* a, NDIS_PACKET* packet, uint8_t** ip, UINT* length) {
  if (VpnIpReassembly(a, packet, *ip, *length) != 1) return 0;
  if (!VpnQueryIpFromNdisPacket(a, packet, ip, length)) return drop(packet);
  return 1;
}

bool is_fragment(const uint8_t* ip) { return (GetNetUShort(ip + 6) & 0xBFFF) != 0; }

// Event 2 and ICMP host administratively prohibited, then a drop.
int refuse_passing(VpnAdapter* a, NDIS_PACKET* packet, const uint8_t* ip, UINT length) {
  uint32_t source = raw32(ip + 12);
  if (!VpnLogSkipDuplicate(&a->last_logged_source, source)) VpnLogIp(2, source, raw32(ip + 16));
  VpnGenerateIcmp(a, ip, length, 3, 10);
  return drop(packet);
}

// The header checks of a received datagram that an implicit tunnel's
// inner datagram must pass like the outer one did.
bool inner_header_sound(const uint8_t* ip, UINT length) {
  UINT hl = header_length(ip);
  if ((ip[0] >> 4) != 4 || hl < 20 || hl > length || VpnComputeChecksum(ip, hl) != 0) return false;
  if (hl > 20) {
    int options = VpnParseIpServiceOptions(ip, length);
    if (options == 14 || options == 16) return false;
  }
  uint16_t fragment = GetNetUShort(ip + 6);
  return (fragment & 0x8000) == 0 && (fragment & 0x1FFF) != 1;
}

int implicit_process(VpnAdapter* a, NDIS_PACKET* packet, const uint8_t* ip, UINT length) {
  if (!VpnMac->gateway_mode) return drop(packet);
  UINT hl = header_length(ip);
  if (length < hl + 8 + 20) return drop(packet);
  const uint8_t* encap = ip + hl;
  const uint8_t* inner = encap + 8;
  UINT inner_length = length - hl - 8;
  if (encap[0] != 0 || encap[1] != 2 || GetNetUShort(encap + 2) != 0) return drop(packet);
  if (GetNetUShort(inner + 2) != inner_length || inner_length < header_length(inner)) return drop(packet);
  uint32_t source = raw32(ip + 12), destination = raw32(ip + 16);
  bool peer = VpnTunnelIsPeerGateway(source) || (VpnMac->client_mode && VpnMac->client_peer == source);
  UINT inner_hl = header_length(inner);
  bool to_port = inner[9] == kTcp && inner_hl >= 20 && inner_hl + 4 <= inner_length &&
                 GetNetUShort(inner + inner_hl + 2) == VPN_IMPLICIT_TUNNEL_PORT;
  if (peer && to_port && raw32(inner + 12) == source && raw32(inner + 16) == destination &&
      inner_header_sound(inner, inner_length)) {
    VpnForwardToIp(a, inner, inner_length);
    return drop(packet);
  }
  if (!VpnLogSkipDuplicate(&a->last_logged_source, source)) VpnLogIp(0, source, destination);
  VpnGenerateIcmp(a, ip, length, 3, 3);
  return drop(packet);
}

int to_me(VpnAdapter* a, NDIS_PACKET* packet, uint8_t* ip, UINT length) {
  Found f = find([&](int* which) { return vpn_find_tunnel_for_vpn(ip, length, which); });
  uint8_t protocol = ip[9];
  if (protocol != kIpIp) {
    if (f.found) queue_for_daemon(a, f, ip, length);
    return drop(packet);
  }
  if (!f.found) return implicit_process(a, packet, ip, length);
  if (raw32(ip + 16) == f.endpoint.own_gateway) {
    queue_for_daemon(a, f, ip, length);
  } else if (VpnMac->gateway_mode) {
    memcpy(ip + 16, &f.endpoint.own_gateway, 4);
    memset(ip + 10, 0, 2);
    uint16_t c = VpnComputeChecksum(ip, header_length(ip));
    memcpy(ip + 10, &c, 2);
    VpnForwardInput(ip, length);
  }
  return drop(packet);
}

int thru_me(VpnAdapter* a, NDIS_PACKET* packet, bool fragment, uint8_t* ip, UINT length) {
  if (fragment && (GetNetUShort(ip + 6) & 0x1FFF) != 0) {
    VpnForwardInput(ip, length);
    return drop(packet);
  }
  uint32_t source = raw32(ip + 12), destination = raw32(ip + 16);
  Found f = find([&](int*) { return vpn_find_tunnel_for_endpoints(source, destination); });
  if (f.found) {
    VpnForwardInput(ip, length);
    return drop(packet);
  }
  if (ip[9] != kIpIp) return refuse_passing(a, packet, ip, length);
  if (!VpnMac->client_mode || (VpnMac->client_peer != source && VpnMac->client_peer != destination))
    return drop(packet);
  UINT hl = header_length(ip);
  if (length >= hl + 8 && ip[hl] == 0 && GetNetUShort(ip + hl + 2) == 0) {
    VpnForwardInput(ip, length);
    return drop(packet);
  }
  return refuse_passing(a, packet, ip, length);
}

int from_me(VpnAdapter* a, NDIS_PACKET* packet, uint8_t* ip, UINT length) {
  UINT hl = header_length(ip);
  if (ip[9] == kTcp) {
    if (length < hl + 4) return drop(packet);
    if (GetNetUShort(ip + hl) == VPN_IMPLICIT_TUNNEL_PORT || GetNetUShort(ip + hl + 2) == VPN_IMPLICIT_TUNNEL_PORT)
      return drop(packet);
  }
  Found f = find([&](int* which) { return vpn_find_tunnel_for_ip(ip, length, which); });
  if (!f.found) return 1;
  if (vpn_local_interface_address(f.endpoint.own_gateway) != nullptr) VpnForwardInput(ip, length);
  else queue_for_daemon(a, f, ip, length);
  return drop(packet);
}

}  // namespace

int VpnTunnelProcessReceive(VpnAdapter* a, NDIS_PACKET* packet, bool fragment, uint8_t* ip, UINT length) {
  bool for_host = vpn_local_interface_address(raw32(ip + 16)) != nullptr;
  uint8_t protocol = ip[9];
  if (for_host && !encapsulated(protocol)) {
    Found f = find([&](int* which) { return vpn_find_tunnel_for_peer_ip(ip, length, which); });
    return f.found ? drop(packet) : 1;
  }
  if (!for_host && encapsulated(protocol)) return thru_me(a, packet, fragment, ip, length);
  if (fragment && reassemble(a, packet, &ip, &length) == 0) return 0;
  return for_host ? to_me(a, packet, ip, length) : from_me(a, packet, ip, length);
}

int VpnTunnelReceiveStep(VpnAdapter* a, NDIS_PACKET* packet, uint8_t** ip, UINT* length) {
  uint8_t* h = *ip;
  if (!VpnMac->tunnel_mode) {
    if (!encapsulated(h[9])) return 1;
    uint32_t source = raw32(h + 12);
    if (!VpnLogSkipDuplicate(&a->last_logged_source, source)) VpnLogIp(10, source, raw32(h + 16));
    VpnGenerateIcmp(a, h, *length, 3, 2);  // protocol unreachable
    return drop(packet);
  }
  if (VpnTunnelProcessReceive(a, packet, is_fragment(h), h, *length) == 0) return 0;
  if (!VpnQueryIpFromNdisPacket(a, packet, ip, length)) return drop(packet);
  return 1;
}

int VpnTunnelProcessTransmit(VpnAdapter* a, NDIS_PACKET* packet, uint8_t* ip, UINT length) {
  if (encapsulated(ip[9])) return drop(packet);
  if (is_fragment(ip) && reassemble(a, packet, &ip, &length) == 0) return 0;
  UINT hl = header_length(ip);
  if (ip[9] == kTcp) {
    if (length < hl + 2) return drop(packet);
    if (GetNetUShort(ip + hl) == VPN_IMPLICIT_TUNNEL_PORT) {
      if (VpnMac->gateway_mode) VpnTunnelImplicitBuild(ip, length);
      return drop(packet);
    }
  }
  Found f = find([&](int* which) { return vpn_find_tunnel_for_ip(ip, length, which); });
  if (!f.found || vpn_local_interface_address(f.endpoint.own_gateway) != nullptr) return 1;
  queue_for_daemon(a, f, ip, length);
  return drop(packet);
}

bool VpnTunnelImplicitBuild(const uint8_t* datagram, UINT length) {
  // The outer length must fit its 16-bit field.
  if (length < 20 || length > 65535 - 28) return false;
  UINT total = length + 28;
  void* block;
  if (VpnAllocateMemory(&block, total) != NDIS_STATUS_SUCCESS) return false;
  auto* out = static_cast<uint8_t*>(block);
  memcpy(out, datagram, 20);
  out[0] = 0x45;
  out[9] = kIpIp;
  PutNetUShort(out + 2, static_cast<uint16_t>(total));
  memset(out + 10, 0, 2);
  uint16_t c = VpnComputeChecksum(out, 20);
  memcpy(out + 10, &c, 2);
  memset(out + 20, 0, 8);
  out[21] = 2;
  memcpy(out + 28, datagram, length);
  VpnForwardInput(out, total);
  VpnFreeMemory(block, total);
  return true;
}

NTSTATUS VpnForwardFromVpnDaemon(const uint8_t* record, UINT length) {
  // A whole IP datagram must follow the 16-byte header.
  if (record == nullptr || length < VPN_READ_HEADER_BYTES + 20) return STATUS_INVALID_PARAMETER;
  const uint8_t* ip = record + VPN_READ_HEADER_BYTES;
  UINT room = length - VPN_READ_HEADER_BYTES;
  UINT total = GetNetUShort(ip + 2), hl = header_length(ip);
  if ((ip[0] >> 4) != 4 || hl < 20 || hl > total || total > room) return STATUS_INVALID_PARAMETER;
  VpnAdapter* a = vpn_local_interface_address(raw32(record + 4));
  if (a == nullptr) return STATUS_SUCCESS;
  uint32_t source = raw32(ip + 12), destination = raw32(ip + 16);
  bool for_host = vpn_local_interface_address(destination) != nullptr;
  if (encapsulated(ip[9])) {
    if (!for_host) VpnForwardInput(ip, total);
    return STATUS_SUCCESS;
  }
  uint32_t id = raw32(record + 8);
  bool found = false, pass = false;
  uint32_t gateway[2] = {0, 0};
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  if (VpnTunnelEntry* t = vpn_find_tunnel_for_id(id)) {
    found = true;
    gateway[0] = t->endpoint[0].own_gateway;
    gateway[1] = t->endpoint[1].own_gateway;
    // From the far end's protected network to the near end's, whose
    // gateway is this host.
    for (int far = 0; far < 2 && !pass; far++) {
      const VpnTunnelEndpoint &f = t->endpoint[far], &n = t->endpoint[1 - far];
      pass = (source & f.mask) == f.network && (destination & n.mask) == n.network &&
             vpn_local_interface_address(n.own_gateway) != nullptr;
    }
    pass = pass && ip_filter(ip, total, t->filter_set & 0xFFFF, nullptr) == 1;
  }
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  if (!found) return STATUS_SUCCESS;
  if (!pass) {
    if (!VpnLogSkipDuplicate(&daemon_last_logged_source, source)) {
      VpnLogFilter(ip, total);
      VpnLogIp(9, gateway[0], gateway[1]);
    }
    return STATUS_SUCCESS;
  }
  if (for_host) VpnForwardToIp(a, ip, total);
  else VpnForwardInput(ip, total);
  return STATUS_SUCCESS;
}

}  // namespace ostrel::vpn
