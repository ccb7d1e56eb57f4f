// Fragmentation of IPv4 datagrams larger than an interface's frame size,
// the empty driver packets it fills, and the fragment statistics that the
// device reports.
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

NDIS_PACKET* from_link(LIST_ENTRY* e) {
  return reinterpret_cast<NDIS_PACKET*>(reinterpret_cast<uint8_t*>(e) - offsetof(NDIS_PACKET, MacReserved));
}

LIST_ENTRY* link_of(NDIS_PACKET* p) { return reinterpret_cast<LIST_ENTRY*>(p->MacReserved); }

}  // namespace

void VpnFragStatsInit() {
  NdisAllocateSpinLock(&VpnMac->frag_lock);
  memset(VpnMac->frag_stats, 0, sizeof VpnMac->frag_stats);
}

void VpnFragStatsAdd(VpnFragStat which, uint32_t n) {
  NdisAcquireSpinLock(&VpnMac->frag_lock);
  VpnMac->frag_stats[which] += n;
  NdisReleaseSpinLock(&VpnMac->frag_lock);
}

NTSTATUS VpnQueryFragStatistics(void* buffer, uint32_t length, uint32_t* bytes) {
  *bytes = 0;
  if (buffer == nullptr || length < sizeof VpnMac->frag_stats) return STATUS_INFO_LENGTH_MISMATCH;
  NdisAcquireSpinLock(&VpnMac->frag_lock);
  memcpy(buffer, VpnMac->frag_stats, sizeof VpnMac->frag_stats);
  NdisReleaseSpinLock(&VpnMac->frag_lock);
  *bytes = sizeof VpnMac->frag_stats;
  return STATUS_SUCCESS;
}

void VpnResetFragStatistics() {
  NdisAcquireSpinLock(&VpnMac->frag_lock);
  memset(VpnMac->frag_stats, 0, sizeof VpnMac->frag_stats);
  NdisReleaseSpinLock(&VpnMac->frag_lock);
}

NTSTATUS CreatePacket(VpnAdapter* a, NDIS_PACKET** out, UINT buffers, UINT total, UINT header) {
  *out = nullptr;
  if (buffers >= 3 || buffers == 0) return NDIS_STATUS_NOT_SUPPORTED;
  if (buffers == 1) {
    NDIS_PACKET* p = VpnMakeSendPacket(a, nullptr, total);
    if (p == nullptr) return NDIS_STATUS_RESOURCES;
    *out = p;
    return STATUS_SUCCESS;
  }
  if (header >= total) return NDIS_STATUS_NOT_SUPPORTED;
  void* block;
  if (VpnAllocateMemory(&block, total) != NDIS_STATUS_SUCCESS) {
    a->receive_memory_shortages++;
    return NDIS_STATUS_RESOURCES;
  }
  NDIS_STATUS s;
  NDIS_PACKET* p;
  NdisAllocatePacket(&s, &p, a->receive_packet_pool);
  if (s != NDIS_STATUS_SUCCESS) {
    a->receive_pool_shortages++;
    VpnFreeMemory(block, total);
    return NDIS_STATUS_RESOURCES;
  }
  NDIS_BUFFER *hb = nullptr, *db = nullptr;
  NdisAllocateBuffer(&s, &hb, a->receive_buffer_pool, block, header);
  if (s == NDIS_STATUS_SUCCESS)
    NdisAllocateBuffer(&s, &db, a->receive_buffer_pool, static_cast<uint8_t*>(block) + header, total - header);
  if (s != NDIS_STATUS_SUCCESS) {
    a->receive_pool_shortages++;
    if (hb != nullptr) NdisFreeBuffer(hb);
    NdisFreePacket(p);
    VpnFreeMemory(block, total);
    return NDIS_STATUS_RESOURCES;
  }
  NdisChainBufferAtBack(p, hb);
  NdisChainBufferAtBack(p, db);
  *out = p;
  return STATUS_SUCCESS;
}

NDIS_STATUS VpnIpFragment(VpnAdapter* a, NDIS_PACKET* packet, bool, LIST_ENTRY* fragments) {
  UINT buffers = 0, length = 0;
  NdisQueryPacket(packet, nullptr, &buffers, nullptr, &length);
  uint8_t* ip;
  UINT total;
  if (buffers < 1 || buffers > 2 || !VpnQueryIpFromNdisPacket(a, packet, &ip, &total) || (ip[0] >> 4) != 4)
    return NDIS_STATUS_INVALID_PACKET;
  uint8_t* frame = VpnPacketFrame(packet, &length);
  UINT frame_header = static_cast<UINT>(ip - frame);
  UINT hl = (ip[0] & 0x0Fu) * 4;
  if (hl < 20 || hl > total) return NDIS_STATUS_INVALID_PACKET;
  if (a->max_frame_size < hl + 8 || a->max_frame_size > 0xFFFF) return NDIS_STATUS_FAILURE;
  UINT piece = (a->max_frame_size - hl) & ~7u;
  UINT new_header;
  switch (a->medium) {
    case NdisMedium802_3:
    case NdisMedium802_5:
    case NdisMediumWan: new_header = 14; break;
    case NdisMediumFddi: new_header = 13; break;
    default: return NDIS_STATUS_FAILURE;
  }
  uint16_t field = GetNetUShort(ip + 6);
  UINT base = (field & 0x1FFFu) * 8;
  // Fragment offsets beyond what the header can carry would wrap.
  if (base + (total - hl) > 0xFFFF) return NDIS_STATUS_INVALID_PACKET;
  bool more = (field & 0x2000) != 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  uint32_t made = 0;
  for (UINT pos = hl; pos < total;) {
    UINT n = piece < total - pos ? piece : total - pos;
    NDIS_PACKET* f;
    status = CreatePacket(a, &f, buffers, frame_header + hl + n, new_header);
    if (status != STATUS_SUCCESS) break;
    InsertTailList(fragments, link_of(f));
    made++;
    UINT size;
    uint8_t* out = VpnPacketFrame(f, &size);
    memcpy(out, frame, frame_header + hl);
    memcpy(out + frame_header + hl, ip + pos, n);
    uint8_t* h = out + frame_header;
    PutNetUShort(h + 2, static_cast<uint16_t>(hl + n));
    UINT offset = base + (pos - hl);
    bool mf = more || pos + n < total;
    PutNetUShort(h + 6, static_cast<uint16_t>((mf ? 0x2000 : 0) | ((offset / 8) & 0x1FFF)));
    h[10] = h[11] = 0;
    uint16_t c = VpnComputeChecksum(h, hl);
    memcpy(h + 10, &c, 2);
    pos += n;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    while (LIST_ENTRY* e = RemoveHeadList(fragments)) VpnFreeNdisPacket(from_link(e));
    return status;
  }
  VpnFragStatsAdd(VpnDatagramsFragmented, 1);
  VpnFragStatsAdd(VpnFragmentsMade, made);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace ostrel::vpn
