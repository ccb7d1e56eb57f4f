// Frame, header, address and statistics helpers shared by the packet paths.
#include <arpa/inet.h>

#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

uint16_t GetNetUShort(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutNetUShort(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

namespace {
UINT tr_routing(const uint8_t* frame) { return (frame[8] & 0x80) ? (frame[14] & 0x1F) : 0; }
}  // namespace

const uint8_t* VpnTrFrameEtherType(const uint8_t* f, UINT len) {
  if (len < 22) return nullptr;
  UINT off = 20 + tr_routing(f);
  return off + 2 <= len ? f + off : nullptr;
}
const uint8_t* VpnTrFrameArpOffset(const uint8_t* f, UINT len) { return len < 50 ? nullptr : f + 22 + tr_routing(f); }
const uint8_t* VpnTrFrameIpOffset(const uint8_t* f, UINT len) { return len < 50 ? nullptr : f + 22 + tr_routing(f); }
const uint8_t* VpnFddiFrameEtherType(const uint8_t* f, UINT len) { return len < 21 ? nullptr : f + 19; }
const uint8_t* VpnFddiFrameArpOffset(const uint8_t* f, UINT len) { return len < 49 ? nullptr : f + 21; }
const uint8_t* VpnFddiFrameIpOffset(const uint8_t* f, UINT len) { return len < 49 ? nullptr : f + 21; }

const uint8_t* VpnFrameEtherType(VpnAdapter* a, const uint8_t* f, UINT len) {
  switch (a->medium) {
    case NdisMedium802_3:
    case NdisMediumWan: return len >= 14 ? f + 12 : nullptr;
    case NdisMedium802_5: return VpnTrFrameEtherType(f, len);
    case NdisMediumFddi: return VpnFddiFrameEtherType(f, len);
    default: return nullptr;
  }
}

namespace {
const uint8_t* ip_offset(VpnAdapter* a, const uint8_t* f, UINT len) {
  switch (a->medium) {
    case NdisMedium802_3:
    case NdisMediumWan: return len >= 34 ? f + 14 : nullptr;
    case NdisMedium802_5: return VpnTrFrameIpOffset(f, len);
    case NdisMediumFddi: return VpnFddiFrameIpOffset(f, len);
    default: return nullptr;
  }
}
bool is_ip_type(const uint8_t* t) { return t != nullptr && t[0] == 0x08 && t[1] == 0x00; }
}  // namespace

bool QueryIPHeader(const uint8_t* ip, int field, bool check_version, uint32_t* value) {
  if (check_version && (ip[0] >> 4) != 4) return false;
  switch (field) {
    case 0: *value = ip[0] >> 4; return true;
    case 1: *value = GetNetUShort(ip + 4); return true;
    case 2: *value = static_cast<uint16_t>((GetNetUShort(ip + 6) & 0x1FFF) * 8); return true;
    case 3: *value = GetNetUShort(ip + 6) & 0x6000; return true;
    case 4: *value = GetNetUShort(ip + 10); return true;
    case 5: memcpy(value, ip + 12, 4); return true;
    case 6: memcpy(value, ip + 16, 4); return true;
    case 7: *value = static_cast<uint16_t>((ip[0] & 0x0F) * 4); return true;
    case 8: *value = GetNetUShort(ip + 2); return true;
    default: return false;
  }
}

void SetIPHeader(uint8_t* ip, int field, int, uint32_t value) {
  uint16_t word = GetNetUShort(ip + 6);
  switch (field) {
    case 2: PutNetUShort(ip + 6, static_cast<uint16_t>((word & 0x6000) | ((value / 8) & 0x1FFF))); break;
    case 3: PutNetUShort(ip + 6, static_cast<uint16_t>((word & 0x1FFF) | (value & 0x6000))); break;
    case 4: PutNetUShort(ip + 10, static_cast<uint16_t>(value)); break;
    case 8: PutNetUShort(ip + 2, static_cast<uint16_t>(value)); break;
    default: break;
  }
}

bool VpnIsIpPacket(VpnAdapter* a, const uint8_t* f, UINT len) {
  switch (a->medium) {
    case NdisMedium802_3:
    case NdisMediumWan: return len >= 42 && is_ip_type(f + 12);
    case NdisMedium802_5: return is_ip_type(VpnTrFrameEtherType(f, len));
    case NdisMediumFddi: return is_ip_type(VpnFddiFrameEtherType(f, len));
    default: return false;
  }
}

bool VpnMacBroadcastCheck(VpnAdapter* a, const uint8_t* f, UINT len) {
  if ((a->medium != NdisMedium802_3 && a->medium != NdisMediumWan) || len < 6) return false;
  static const uint8_t ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return memcmp(f, ones, 6) == 0;
}

bool VpnQueryIpFromData(VpnAdapter* a, uint8_t* f, UINT len, uint8_t** ip, UINT* total, bool* truncated) {
  if (truncated != nullptr) *truncated = false;
  const uint8_t* h;
  if (a->medium == NdisMedium802_3 || a->medium == NdisMediumWan) {
    // The Ethernet case of the two look-ups below, written out: every
    // received frame is looked at this way three times.
    if (len < 34 || !is_ip_type(f + 12)) return false;
    h = f + 14;
  } else {
    if (!is_ip_type(VpnFrameEtherType(a, f, len))) return false;
    h = ip_offset(a, f, len);
    if (h == nullptr || static_cast<UINT>(h - f) + 20 > len) return false;
  }
  UINT t = GetNetUShort(h + 2);
  if (static_cast<UINT>(f + len - h) < t) {
    if (truncated != nullptr) *truncated = true;
    return false;
  }
  *ip = const_cast<uint8_t*>(h);
  *total = t;
  return true;
}

uint8_t* VpnPacketFrame(NDIS_PACKET* packet, UINT* length) {
  // What NdisQueryPacket and NdisQueryBuffer report (the chain's length,
  // the first buffer's address unless it cannot be mapped), read here in
  // one walk: every received frame is looked at this way three times.
  NDIS_BUFFER* first = packet->Head;
  UINT total = 0;
  for (NDIS_BUFFER* b = first; b != nullptr; b = b->Next) total += b->Length;
  *length = total;
  if (first == nullptr || first->unmappable) return nullptr;
  return static_cast<uint8_t*>(first->VirtualAddress);
}

bool VpnQueryIpFromNdisPacket(VpnAdapter* a, NDIS_PACKET* packet, uint8_t** ip, UINT* total, bool* truncated) {
  UINT len;
  uint8_t* f = VpnPacketFrame(packet, &len);
  if (truncated != nullptr) *truncated = false;
  return f != nullptr && VpnQueryIpFromData(a, f, len, ip, total, truncated);
}

void VpnSetPacketFoundIp(NDIS_PACKET* packet, UINT offset, UINT total) {
  // Two 16-bit fields: a frame and its datagram are shorter than 64 KiB,
  // and anything that does not fit is simply not kept.
  uint16_t kept[2] = {0, 0};
  if (offset <= 0xFFFF && total <= 0xFFFF) {
    kept[0] = static_cast<uint16_t>(offset);
    kept[1] = static_cast<uint16_t>(total);
  }
  memcpy(packet->ProtocolReserved, kept, sizeof kept);
}

VpnFoundIp VpnTakePacketFoundIp(VpnAdapter* a, NDIS_PACKET* packet) {
  VpnFoundIp f;
  uint16_t kept[2];
  memcpy(kept, packet->ProtocolReserved, sizeof kept);
  memset(packet->ProtocolReserved, 0, sizeof kept);
  f.frame = VpnPacketFrame(packet, &f.length);
  if (f.frame == nullptr) return f;
  // A kept finding counts only where the whole datagram lies within this
  // frame (the filter may have looked at more bytes than the frame kept).
  if (kept[0] != 0 && static_cast<UINT>(kept[0]) + kept[1] <= f.length && kept[1] >= 20) {
    f.ip = f.frame + kept[0];
    f.total = kept[1];
    f.found = true;
    return f;
  }
  f.found = VpnQueryIpFromData(a, f.frame, f.length, &f.ip, &f.total, &f.truncated);
  return f;
}

bool NeedsToBeFragmented(VpnAdapter* a, NDIS_PACKET* packet) {
  UINT length;
  uint8_t* f = VpnPacketFrame(packet, &length);
  // A datagram lies within its frame: a frame no longer than the largest
  // frame holds no datagram to cut, which spares the look at its header.
  if (f == nullptr || length <= a->max_frame_size) return false;
  uint8_t* ip;
  UINT total;
  return VpnQueryIpFromData(a, f, length, &ip, &total) && total > a->max_frame_size;
}

uint16_t VpnComputeChecksum(const void* data, UINT length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Four bytes at a time into a wide total: a 32-bit word in the machine's
  // order is its two 16-bit words, the high one worth 65536, which is one
  // modulo 65535, so folding the total gives the sum of the 16-bit words
  // (the header of every received frame passes here).
  uint64_t sum = 0;
  if (length == 20) {
    // A header without options, as nearly every one is: its five words
    // at once, without the loop.
    uint32_t w[5];
    memcpy(w, p, 20);
    sum = static_cast<uint64_t>(w[0]) + w[1] + w[2] + w[3] + w[4];
    length = 0;
  }
  for (; length >= 4; p += 4, length -= 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    sum += w;
  }
  if (length >= 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    sum += w;
    p += 2;
    length -= 2;
  }
  if (length == 1) {
    uint16_t w = 0;
    memcpy(&w, p, 1);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t VpnIncrementalChecksum(int, uint16_t checksum, uint32_t old_value, uint32_t new_value) {
  int32_t s = static_cast<int32_t>(~checksum & 0xFFFF);
  s -= static_cast<int32_t>(old_value >> 16) + static_cast<int32_t>(old_value & 0xFFFF);
  s += static_cast<int32_t>(new_value >> 16) + static_cast<int32_t>(new_value & 0xFFFF);
  for (int i = 0; i < 2; i++) {
    // Fold carries (or borrows) back into 16 bits.
    s = (s & 0xFFFF) + (s >> 16);
  }
  if (s < 0) s += 0xFFFF;
  return static_cast<uint16_t>(~s);
}

bool VpnCompareIpAddresses(int, const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 4) == 0; }
void VpnMoveIpAddress(int, uint8_t* d, const uint8_t* s) { memcpy(d, s, 4); }
bool VpnIpBroadcastAddress(int, const uint8_t* a) {
  return a[0] == 0xFF && a[1] == 0xFF && a[2] == 0xFF && a[3] == 0xFF;
}

bool VpnIpSubnetBroadcast(VpnAdapter* a, int, const uint8_t* address) {
  uint32_t v;
  memcpy(&v, address, 4);
  for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) {
    if (e->broadcast != 0 && e->broadcast == v) return true;
  }
  return false;
}

bool VpnIpClassSubnetBroadcast(int, const uint8_t* a) {
  auto all = [&](int from, uint8_t v) {
    for (int i = from; i < 4; i++)
      if (a[i] != v) return false;
    return true;
  };
  if ((a[0] & 0xE0) == 0xC0) return all(3, 0) || all(3, 0xFF);
  if ((a[0] & 0xC0) == 0x80) return all(2, 0) || all(2, 0xFF);
  if ((a[0] & 0x80) == 0x00) return all(1, 0) || all(1, 0xFF);
  return false;
}

bool VpnLoopbackAddressCheck(int, const uint8_t* s, const uint8_t* d) {
  static const uint8_t lo[4] = {127, 0, 0, 1};
  return memcmp(s, lo, 4) != 0 && memcmp(d, lo, 4) != 0;
}

int VpnParseIpServiceOptions(const uint8_t* ip, UINT length) {
  UINT hl = (ip[0] & 0x0F) * 4u;
  if (hl > length) return 16;
  UINT i = 20;
  while (i < hl) {
    uint8_t type = ip[i];
    if (type == 0) break;
    if (type == 1) {
      i++;
      continue;
    }
    if (i + 1 >= hl) return 16;
    uint8_t len = ip[i + 1];
    if (len < 2 || i + len > hl) return 16;
    uint8_t number = type & 0x1F;
    if (number == 3 || number == 9) return 14;
    i += len;
  }
  return 22;
}

bool VpnIsInterfaceAddress(VpnAdapter* a, uint32_t address) {
  if (a->address_known && a->current_address == address) return true;
  for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) {
    if (e->address == address) return true;
  }
  return false;
}

bool VpnIsHostAddress(uint32_t address) {
  for (uint32_t slot = 0; slot < VpnMac->interface_slots_used; slot++) {
    VpnAdapter* a = VpnMac->interfaces[slot];
    if (a != nullptr && VpnIsInterfaceAddress(a, address)) return true;
  }
  return false;
}

VpnAdapter* FindAdapter(uint32_t address) {
  for (uint32_t slot = 0; slot < VpnMac->interface_slots_used; slot++) {
    VpnAdapter* a = VpnMac->interfaces[slot];
    if (a == nullptr) continue;
    if (a->current_address == address) return a;
    for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) {
      if (e->address == address) {
        a->current_address = address;
        return a;
      }
    }
  }
  return nullptr;
}

void VpnUpdateTotalStats(VpnAdapter* a, int direction, uint64_t packets, uint64_t bytes) {
  if (direction == VpnDirectionReceive) {
    a->stats.packets_received += packets;
    a->stats.bytes_received += bytes;
  } else {
    a->stats.packets_sent += packets;
    a->stats.bytes_sent += bytes;
  }
}

void VpnUpdateTunnelStats(VpnAdapter* a, int direction, uint64_t packets, uint64_t bytes) {
  if (direction == VpnDirectionReceive) {
    a->stats.tunnel_packets_received += packets;
    a->stats.tunnel_bytes_received += bytes;
  } else {
    a->stats.tunnel_packets_sent += packets;
    a->stats.tunnel_bytes_sent += bytes;
  }
}

void VpnUpdateStats(VpnAdapter* a, int direction, NDIS_PACKET* packet) {
  VpnFoundIp f;
  f.frame = VpnPacketFrame(packet, &f.length);
  f.found = f.frame != nullptr && VpnQueryIpFromData(a, f.frame, f.length, &f.ip, &f.total);
  VpnUpdateStatsFound(a, direction, f);
}

void VpnUpdateStatsFound(VpnAdapter* a, int direction, const VpnFoundIp& f) {
  if (!f.found) return;
  VpnUpdateTotalStats(a, direction, 1, f.total);
  uint8_t protocol = f.ip[9];
  if (protocol == 94 || protocol == 51 || protocol == 50) VpnUpdateTunnelStats(a, direction, 1, f.total);
}

void VpnZeroAdapterStats(VpnAdapter* a) {
  a->receive_pool_shortages = a->send_pool_shortages = 0;
  a->receive_memory_shortages = a->send_memory_shortages = 0;
  memset(&a->stats, 0, sizeof a->stats);
}

void VpnFreeNdisPacket(NDIS_PACKET* packet) {
  UINT count = 0, total = 0;
  NdisQueryPacket(packet, nullptr, &count, nullptr, &total);
  if (count < 1 || count > 2) return;
  if (NDIS_RECEIVE_HOLD* hold = VpnPacketHold(packet)) {
    // The frame is the real adapter's: only the hold on it ends.
    NDIS_BUFFER* b;
    for (NdisUnchainBufferAtFront(packet, &b); b != nullptr; NdisUnchainBufferAtFront(packet, &b)) NdisFreeBuffer(b);
    VpnSetPacketHold(packet, nullptr);
    NdisReleaseReceive(hold);
    NdisFreePacket(packet);
    return;
  }
  uint8_t* lowest = nullptr;
  NDIS_BUFFER* b;
  for (NdisUnchainBufferAtFront(packet, &b); b != nullptr; NdisUnchainBufferAtFront(packet, &b)) {
    auto* va = static_cast<uint8_t*>(b->VirtualAddress);
    if (lowest == nullptr || va < lowest) lowest = va;
    NdisFreeBuffer(b);
  }
  VpnFreeMemory(lowest, total);
  NdisFreePacket(packet);
}

NDIS_PACKET* VpnMakeSendPacket(VpnAdapter* a, const uint8_t* frame, UINT length) {
  void* block;
  if (VpnAllocateMemory(&block, length) != NDIS_STATUS_SUCCESS) {
    a->send_memory_shortages++;
    return nullptr;
  }
  NDIS_STATUS s;
  NDIS_BUFFER* b;
  NdisAllocateBuffer(&s, &b, a->send_buffer_pool, block, length);
  if (s != NDIS_STATUS_SUCCESS) {
    a->send_pool_shortages++;
    VpnFreeMemory(block, length);
    return nullptr;
  }
  NDIS_PACKET* p;
  NdisAllocatePacket(&s, &p, a->send_packet_pool);
  if (s != NDIS_STATUS_SUCCESS) {
    a->send_pool_shortages++;
    NdisFreeBuffer(b);
    VpnFreeMemory(block, length);
    return nullptr;
  }
  NdisChainBufferAtBack(p, b);
  if (frame != nullptr) memcpy(block, frame, length);
  return p;
}

int VpnBcopy(const void* s, void* d, int count) {
  if (s == nullptr || d == nullptr || count < 1) return 0;
  memmove(d, s, static_cast<size_t>(count));
  return count;
}

int VpnBzero(void* block, int count) {
  if (block == nullptr || count < 1) return 0;
  memset(block, 0, static_cast<size_t>(count));
  return count;
}

}  // namespace ostrel::vpn
