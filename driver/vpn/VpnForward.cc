// Datagrams of the driver's own making: the forward queue with its route
// tokens, delivery of a datagram to the host stack, and ICMP errors.
//
// The driver has no routing table. A datagram for a destination off the
// known links is parked under its destination, and a small route token (an
// echo request from 127.0.0.1 to that destination) is handed up to the host
// stack as if received on the interface in slot 0. The host routes the
// token; when it comes down some interface's send path, every datagram
// parked for its destination leaves through that interface behind the link
// header the host chose for the token.
//
// Bounds: at most VPN_FORWARD_MAX_ENTRIES parked datagrams and
// VPN_FORWARD_MAX_BYTES in all (the oldest go first), and a datagram parked
// longer than VPN_FORWARD_MAX_AGE_MS (its token was not routed) is dropped.
// Drops are counted in the error counters of the interface in slot 0.
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

struct VpnForwardEntry {
  LIST_ENTRY links;
  uint32_t size;         // bytes of the entry, datagram included
  uint32_t length;       // datagram bytes
  uint32_t destination;  // network byte order
  uint64_t parked_at;    // clock milliseconds
  // the datagram follows
  uint8_t* datagram() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct ForwardQueue {
  LIST_ENTRY entries;  // oldest first
  uint64_t total_bytes;
  uint32_t count;
  NDIS_SPIN_LOCK lock;
  NDIS_TIMER timer;
  bool ready;
};
ForwardQueue Q;

constexpr UINT kSweepMs = 1000;
constexpr uint16_t kTokenIdentification = 0x8F0E;
constexpr uint16_t kTokenIcmpIdentifier = 1234;
constexpr uint8_t kTokenData[10] = {'o', 's', 't', 'r', 'e', 'l', 'r', 'o', 'u', 't'};

// Fixed link headers of tokens and injected datagrams. The hardware
// addresses carry no meaning; the SNAP header of 802.5 and FDDI counts as
// data.
constexpr uint8_t kEthernetHeader[14] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
constexpr uint8_t kTokenRingHeader[14] = {0x10, 0x40, 0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
constexpr uint8_t kFddiHeader[13] = {0x50, 0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
constexpr uint8_t kSnapHeader[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};

// The template link header of a medium: its MAC header and how many SNAP
// bytes follow it; false for a medium without one.
bool link_template(NDIS_MEDIUM medium, const uint8_t** header, UINT* header_size, UINT* snap) {
  switch (medium) {
    case NdisMedium802_3:
    case NdisMediumWan:
      *header = kEthernetHeader, *header_size = sizeof kEthernetHeader, *snap = 0;
      return true;
    case NdisMedium802_5:
      *header = kTokenRingHeader, *header_size = sizeof kTokenRingHeader, *snap = sizeof kSnapHeader;
      return true;
    case NdisMediumFddi:
      *header = kFddiHeader, *header_size = sizeof kFddiHeader, *snap = sizeof kSnapHeader;
      return true;
    default:
      return false;
  }
}

void count_drop(uint32_t index, uint32_t n) {
  if (n == 0) return;
  if (VpnAdapter* a = VpnMac->interfaces[0]) a->error_counters[index] += n;
}

void free_entry(VpnForwardEntry* e) { VpnFreeMemory(e, e->size); }

// Unlinks every entry parked longer than the limit onto `out`; the lock is held.
void take_expired(LIST_ENTRY* out) {
  uint64_t now = ndis_clock_now();
  LIST_ENTRY* l = Q.entries.Flink;
  while (l != &Q.entries) {
    LIST_ENTRY* next = l->Flink;
    auto* e = reinterpret_cast<VpnForwardEntry*>(l);
    if (now - e->parked_at > VPN_FORWARD_MAX_AGE_MS) {
      RemoveEntryList(l);
      Q.count--;
      Q.total_bytes -= e->size;
      InsertTailList(out, l);
    }
    l = next;
  }
}

uint32_t free_list(LIST_ENTRY* list) {
  uint32_t n = 0;
  while (LIST_ENTRY* l = RemoveHeadList(list)) {
    free_entry(reinterpret_cast<VpnForwardEntry*>(l));
    n++;
  }
  return n;
}

void ForwardSweep(void*, void*, void*, void*) {
  LIST_ENTRY expired;
  InitializeListHead(&expired);
  NdisAcquireSpinLock(&Q.lock);
  take_expired(&expired);
  NdisReleaseSpinLock(&Q.lock);
  count_drop(VPN_ERROR_FORWARD_EXPIRED, free_list(&expired));
  if (Q.ready) NdisSetTimer(&Q.timer, kSweepMs);
}

const uint8_t* bytes(const uint32_t& address) { return reinterpret_cast<const uint8_t*>(&address); }

bool no_error_to(VpnAdapter* a, uint32_t destination) {
  const uint8_t* d = bytes(destination);
  return (d[0] & 0xF0) == 0xE0 || VpnIpBroadcastAddress(4, d) || VpnIpClassSubnetBroadcast(4, d) ||
         VpnIpSubnetBroadcast(a, 4, d);
}

// ICMP messages that are not errors: echo, timestamp, information and
// address-mask requests and replies.
bool informational(uint8_t type) {
  return type == 0 || type == 8 || (type >= 13 && type <= 18);
}

}  // namespace

void VpnForwardInitQueue() {
  if (Q.ready) return;
  InitializeListHead(&Q.entries);
  Q.total_bytes = 0;
  Q.count = 0;
  NdisAllocateSpinLock(&Q.lock);
  NdisInitializeTimer(&Q.timer, ForwardSweep, nullptr);
  Q.ready = true;
  NdisSetTimer(&Q.timer, kSweepMs);
}

void VpnForwardShutdown() {
  if (!Q.ready) return;
  Q.ready = false;
  bool cancelled;
  NdisCancelTimer(&Q.timer, &cancelled);
  LIST_ENTRY all;
  InitializeListHead(&all);
  NdisAcquireSpinLock(&Q.lock);
  AppendList(&Q.entries, &all);
  Q.count = 0;
  Q.total_bytes = 0;
  NdisReleaseSpinLock(&Q.lock);
  free_list(&all);
  NdisFreeSpinLock(&Q.lock);
}

uint32_t VpnForwardQueueLength() {
  if (!Q.ready) return 0;
  NdisAcquireSpinLock(&Q.lock);
  uint32_t n = Q.count;
  NdisReleaseSpinLock(&Q.lock);
  return n;
}

NTSTATUS VpnForwardEnqueue(uint32_t kind, uint32_t destination, const uint8_t* datagram, UINT length) {
  if (kind != 2) return NDIS_STATUS_NOT_SUPPORTED;
  if (!Q.ready || length > VPN_FORWARD_MAX_BYTES) return STATUS_UNSUCCESSFUL;
  UINT size = static_cast<UINT>(sizeof(VpnForwardEntry)) + length;
  void* p;
  NDIS_STATUS status = VpnAllocateMemory(&p, size);
  if (status != NDIS_STATUS_SUCCESS) return status;
  auto* e = static_cast<VpnForwardEntry*>(p);
  e->size = size;
  e->length = length;
  e->destination = destination;
  e->parked_at = ndis_clock_now();
  memcpy(e->datagram(), datagram, length);
  LIST_ENTRY dropped, expired;
  InitializeListHead(&dropped);
  InitializeListHead(&expired);
  NdisAcquireSpinLock(&Q.lock);
  take_expired(&expired);
  // Room for the new entry: the oldest make way.
  while (Q.count > 0 && (Q.count >= VPN_FORWARD_MAX_ENTRIES || Q.total_bytes + size > VPN_FORWARD_MAX_BYTES)) {
    LIST_ENTRY* l = RemoveHeadList(&Q.entries);
    auto* old = reinterpret_cast<VpnForwardEntry*>(l);
    Q.count--;
    Q.total_bytes -= old->size;
    InsertTailList(&dropped, l);
  }
  InsertTailList(&Q.entries, &e->links);
  Q.count++;
  Q.total_bytes += size;
  NdisReleaseSpinLock(&Q.lock);
  count_drop(VPN_ERROR_FORWARD_EXPIRED, free_list(&expired));
  count_drop(VPN_ERROR_FORWARD_DROPPED, free_list(&dropped));
  return STATUS_SUCCESS;
}

// The oldest entry parked for `destination`, unlinked, or null.
static VpnForwardEntry* VpnForwardDequeue(uint32_t destination) {
  if (!Q.ready) return nullptr;
  VpnForwardEntry* found = nullptr;
  NdisAcquireSpinLock(&Q.lock);
  for (LIST_ENTRY* l = Q.entries.Flink; l != &Q.entries; l = l->Flink) {
    auto* e = reinterpret_cast<VpnForwardEntry*>(l);
    if (e->destination == destination) {
      found = e;
      RemoveEntryList(l);
      Q.count--;
      Q.total_bytes -= e->size;
      break;
    }
  }
  NdisReleaseSpinLock(&Q.lock);
  return found;
}

NTSTATUS VpnGenerateRouteToken(uint32_t destination) {
  VpnAdapter* a = VpnMac->interfaces[0];
  if (a == nullptr || a->state != VPN_STATE_OPEN) return STATUS_UNSUCCESSFUL;
  const uint8_t* header;
  UINT header_size, snap;
  if (!link_template(a->medium, &header, &header_size, &snap)) return STATUS_UNSUCCESSFUL;
  uint8_t mac[14];
  uint8_t data[8 + VPN_ROUTE_TOKEN_BYTES] = {};
  memcpy(mac, header, header_size);
  memcpy(data, kSnapHeader, snap);
  uint8_t* t = data + snap;
  t[0] = 0x45;
  PutNetUShort(t + 2, VPN_ROUTE_TOKEN_BYTES);
  PutNetUShort(t + 4, kTokenIdentification);
  PutNetUShort(t + 6, 0x4000);
  t[8] = 255;
  t[9] = 1;
  memcpy(t + 12, VPN_TOKEN_SOURCE, 4);
  memcpy(t + 16, &destination, 4);
  uint16_t c = VpnComputeChecksum(t, 20);
  memcpy(t + 10, &c, 2);
  uint8_t* icmp = t + 20;
  icmp[0] = 8;
  PutNetUShort(icmp + 4, kTokenIcmpIdentifier);
  memcpy(icmp + 8, kTokenData, sizeof kTokenData);
  c = VpnComputeChecksum(icmp, VPN_ROUTE_TOKEN_BYTES - 20);
  memcpy(icmp + 2, &c, 2);
  UINT size = snap + VPN_ROUTE_TOKEN_BYTES;
  VpnIndicatedData ctx{data, size};
  NDIS_STATUS status;
  NdisIndicateReceive(&status, a->upper_binding, &ctx, mac, header_size, data, size, size);
  NdisIndicateReceiveComplete(a->upper_binding);
  return status;
}

NTSTATUS VpnForwardInput(const uint8_t* datagram, UINT length) {
  if (length < 20) return STATUS_UNSUCCESSFUL;
  uint32_t destination;
  memcpy(&destination, datagram + 16, 4);
  NTSTATUS status = VpnForwardEnqueue(2, destination, datagram, length);
  if (status != STATUS_SUCCESS) return status;
  return VpnGenerateRouteToken(destination);
}

int VpnForwardFromQueue(VpnAdapter* a, NDIS_PACKET* token, uint32_t destination) {
  while (VpnForwardEntry* e = VpnForwardDequeue(destination)) {
    uint8_t* ip = e->datagram();
    if (e->length >= 20 && ip[9] == 94 && a->icmp_reply_mode == VPN_ICMP_SILENT && VpnMac->gateway_mode) {
      memcpy(ip + 12, &a->current_address, 4);
      ip[10] = ip[11] = 0;
      uint16_t c = VpnComputeChecksum(ip, (ip[0] & 0x0Fu) * 4);
      memcpy(ip + 10, &c, 2);
    }
    VpnForwardToMac(a, token, ip, e->length);
    free_entry(e);
  }
  VpnFreeNdisPacket(token);
  return 0;
}

void VpnForwardToMac(VpnAdapter* a, NDIS_PACKET* token, const uint8_t* datagram, UINT length) {
  UINT frame_length;
  uint8_t* frame = VpnPacketFrame(token, &frame_length);
  if (frame == nullptr || frame_length < 20 || !VpnIsIpPacket(a, frame, frame_length)) return;
  uint8_t* ip;
  UINT total;
  if (!VpnQueryIpFromNdisPacket(a, token, &ip, &total)) return;
  UINT link = static_cast<UINT>(ip - frame);
  NDIS_PACKET* copy = VpnMakeSendPacket(a, nullptr, link + length);
  if (copy == nullptr) return;
  UINT n;
  uint8_t* out = VpnPacketFrame(copy, &n);
  memcpy(out, frame, link);
  memcpy(out + link, datagram, length);
  if (NeedsToBeFragmented(a, copy)) VpnSendFragmentsToMac(a, nullptr, copy);
  else VpnSendToMac(a, nullptr, copy);
}

int VpnForwardToIp(VpnAdapter* a, const uint8_t* datagram, UINT length) {
  const uint8_t* header;
  UINT header_size, snap;
  if (length < 20 || !link_template(a->medium, &header, &header_size, &snap)) return 0;
  UINT hl = (datagram[0] & 0x0Fu) * 4;
  uint8_t protocol = datagram[9];
  if ((protocol == 6 || protocol == 17) && hl >= 20 && hl + 4 <= length) {
    uint16_t port = GetNetUShort(datagram + hl + 2);
    if (port == 135 || port == 111) {
      uint32_t source;
      memcpy(&source, datagram + 12, 4);
      if (!VpnLogSkipDuplicate(&VpnMac->forward_last_logged_source, source))
        VpnLogIpPort(21, a->current_address, datagram, length);
      return 0;
    }
  }
  bool transparency = VpnMac->transparency_mode;
  if (transparency && protocol == 6 && (GetNetUShort(datagram + 6) & 0xBFFF) != 0) return 0;
  NDIS_PACKET* packet;
  if (CreatePacket(a, &packet, 2, header_size + snap + length, header_size) != STATUS_SUCCESS) return 0;
  UINT n;
  uint8_t* out = VpnPacketFrame(packet, &n);
  memcpy(out, header, header_size);
  memcpy(out + header_size, kSnapHeader, snap);
  memcpy(out + header_size + snap, datagram, length);
  // The host takes the datagram as the connection's record has it.
  if (transparency && VpnReceiveTransparency(a, out + header_size + snap, length) != 1) {
    VpnFreeNdisPacket(packet);
    return 0;
  }
  if (NeedsToBeFragmented(a, packet)) VpnReceiveFragmentsToIp(a, packet);
  else VpnReceiveToIp(a, packet);
  NdisIndicateReceiveComplete(a->upper_binding);
  return 0;
}

void VpnGenerateIcmp(VpnAdapter* a, const uint8_t* ip, UINT length, uint8_t type, uint8_t code) {
  if (a->icmp_reply_mode != VPN_ICMP_REPLIES || length < 20) return;
  UINT hl = (ip[0] & 0x0Fu) * 4;
  if (hl < 20 || hl > length || hl > 60) return;
  uint32_t source, destination;
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  if (no_error_to(a, destination)) return;
  if (ip[9] == 1 && length - hl >= 12 && !informational(ip[hl])) return;
  UINT quoted = hl + (length - hl < 8 ? length - hl : 8);
  uint8_t message[28 + 68] = {};
  UINT total = 28 + quoted;
  message[0] = 0x45;
  PutNetUShort(message + 2, static_cast<uint16_t>(total));
  PutNetUShort(message + 4, 0xFFFF);
  message[8] = 255;
  message[9] = 1;
  memcpy(message + 12, &a->current_address, 4);
  memcpy(message + 16, &source, 4);
  uint16_t c = VpnComputeChecksum(message, 20);
  memcpy(message + 10, &c, 2);
  uint8_t* icmp = message + 20;
  icmp[0] = type;
  icmp[1] = code;
  memcpy(icmp + 8, ip, quoted);
  c = VpnComputeChecksum(icmp, 8 + quoted);
  memcpy(icmp + 2, &c, 2);
  VpnForwardInput(message, total);
}

}  // namespace ostrel::vpn
