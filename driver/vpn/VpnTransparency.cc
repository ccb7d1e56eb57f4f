// The transparency database: one record per TCP connection through the
// driver, pairing the client's address and port with the destination the
// client addressed and the firewall address the connection is delivered
// to. Received segments have their destination rewritten to the firewall
// address, sent segments their source rewritten back to the real
// destination, and the proxies ask the device for the real destination of
// each connection they accept.
//
// Records live in buckets by the client's address and port, under one
// lock; lookups hand out copies. Every lookup but that of a later fragment
// knows the client's port; the records with an IP identification (which
// the fragment lookup matches) also stand in a list of their own. A clean-up timer removes
// records marked by FIN or RST one or two periods after the mark, and
// every 50th tick the records nothing used since the previous sweep.
// At most VPN_TRANSPARENCY_MAX_RECORDS records are held. A record made by
// a client's SYN is half-open until the client acknowledges; half-open
// records also stand in a list by age, and when the table is full a new
// record takes the place of the oldest of them. A flood of SYNs that never
// complete therefore recycles its own records: it can neither refuse the
// connections that do complete nor hold the table after it ends.
#include <arpa/inet.h>

#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

constexpr uint32_t kBuckets = 16384;  // a power of two

struct Database {
  LIST_ENTRY buckets[kBuckets];
  LIST_ENTRY half_open;   // half-open records, oldest first
  LIST_ENTRY identified;  // records with an identification
  uint32_t count, half_open_count;
  NDIS_SPIN_LOCK lock;
  uint32_t period_ms;
  uint32_t countdown;  // ticks to the next sweep
  NDIS_TIMER timer;
  bool timer_enable;
  bool ready;
};
Database D;

constexpr uint32_t kSweepTicks = 50;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// A 32-bit field in network order, as a host-order value.
uint32_t net_long(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}

// The bucket of a client's address and port (as they stand in packets): a
// flood from few addresses on many ports spreads as well as one from many.
uint32_t VpnHash(uint32_t address, uint16_t port) {
  uint32_t h = (address ^ (static_cast<uint32_t>(port) << 16 | port)) * 2654435761u;
  return (h ^ (h >> 15)) & (kBuckets - 1);
}

VpnTransparencyRecord* record_of(LIST_ENTRY* l) { return reinterpret_cast<VpnTransparencyRecord*>(l); }
VpnTransparencyRecord* record_of_half_open(LIST_ENTRY* l) {
  return reinterpret_cast<VpnTransparencyRecord*>(reinterpret_cast<uint8_t*>(l) -
                                                  offsetof(VpnTransparencyRecord, half_open_links));
}

// Takes a record off the half-open list; the lock is held.
void end_half_open(VpnTransparencyRecord* r) {
  if (!r->half_open) return;
  RemoveEntryList(&r->half_open_links);
  r->half_open = 0;
  D.half_open_count--;
}

// Unlinks a record from its bucket and its lists; the lock is held.
void unlink_record(VpnTransparencyRecord* r) {
  end_half_open(r);
  if (r->identified) {
    RemoveEntryList(&r->identified_links);
    r->identified = 0;
  }
  RemoveEntryList(&r->links);
  D.count--;
}

VpnTransparencyRecord* record_of_identified(LIST_ENTRY* l) {
  return reinterpret_cast<VpnTransparencyRecord*>(reinterpret_cast<uint8_t*>(l) -
                                                  offsetof(VpnTransparencyRecord, identified_links));
}

// The first record of the client's address and port that `match` accepts;
// the lock is held.
template <typename Match>
VpnTransparencyRecord* find(uint32_t client, uint16_t client_port, Match match) {
  LIST_ENTRY* head = &D.buckets[VpnHash(client, client_port)];
  for (LIST_ENTRY* l = head->Flink; l != head; l = l->Flink) {
    VpnTransparencyRecord* r = record_of(l);
    if (r->client == client && r->client_port == client_port && match(r)) return r;
  }
  return nullptr;
}

VpnTransparencyRecord* outbound(uint32_t client, uint16_t client_port, uint32_t firewall, uint16_t port) {
  return find(client, client_port,
              [&](VpnTransparencyRecord* r) { return r->firewall == firewall && r->destination_port == port; });
}

// Puts a record with an identification on its list; the lock is held.
void note_identified(VpnTransparencyRecord* r) {
  if (r->identified || r->identification == 0) return;
  InsertTailList(&D.identified, &r->identified_links);
  r->identified = 1;
}

// A lookup under the lock: the record found is used once more, `update`
// may change it, and it is copied out.
template <typename Match, typename Update>
bool lookup(uint32_t client, uint16_t client_port, VpnTransparencyRecord* copy, Match match, Update update) {
  if (!D.ready) return false;
  NdisAcquireSpinLock(&D.lock);
  VpnTransparencyRecord* r = find(client, client_port, match);
  if (r != nullptr) {
    r->use_count++;
    update(r);
    if (copy != nullptr) *copy = *r;
  }
  NdisReleaseSpinLock(&D.lock);
  return r != nullptr;
}

void rewrite(uint8_t* ip, UINT header_length, int field_offset, uint32_t value, bool tcp_checksum) {
  uint32_t old;
  memcpy(&old, ip + field_offset, 4);
  memcpy(ip + field_offset, &value, 4);
  if (tcp_checksum) {
    uint16_t c;
    memcpy(&c, ip + header_length + 16, 2);
    c = VpnIncrementalChecksum(4, c, old, value);
    memcpy(ip + header_length + 16, &c, 2);
  }
  ip[10] = ip[11] = 0;
  uint16_t c = VpnComputeChecksum(ip, header_length);
  memcpy(ip + 10, &c, 2);
}

}  // namespace

void VpnInitTransparencyDatabase(uint32_t seconds) {
  if (D.ready) return;
  for (LIST_ENTRY& b : D.buckets) InitializeListHead(&b);
  InitializeListHead(&D.half_open);
  InitializeListHead(&D.identified);
  D.count = D.half_open_count = 0;
  NdisAllocateSpinLock(&D.lock);
  D.period_ms = seconds >= 15 && seconds <= 3600 ? seconds * 1000 : 30000;
  D.countdown = kSweepTicks;
  D.timer_enable = false;
  NdisInitializeTimer(&D.timer, VpnTransparencyRecordCleanUp, nullptr);
  D.ready = true;
}

void VpnStartTransparencyTimer() {
  if (!D.ready || D.timer_enable) return;
  D.timer_enable = true;
  NdisSetTimer(&D.timer, D.period_ms);
}

void VpnTransparencyShutdown() {
  if (!D.ready) return;
  D.timer_enable = false;
  bool cancelled;
  NdisCancelTimer(&D.timer, &cancelled);
  VpnTransparencyDeleteAll();
  D.ready = false;
  NdisFreeSpinLock(&D.lock);
}

void VpnTransparencyDeleteAll() {
  if (!D.ready) return;
  LIST_ENTRY all;
  InitializeListHead(&all);
  NdisAcquireSpinLock(&D.lock);
  for (LIST_ENTRY& b : D.buckets) AppendList(&b, &all);
  InitializeListHead(&D.half_open);
  InitializeListHead(&D.identified);
  D.count = D.half_open_count = 0;
  NdisReleaseSpinLock(&D.lock);
  while (LIST_ENTRY* l = RemoveHeadList(&all)) VpnFreeMemory(l, sizeof(VpnTransparencyRecord));
}

uint32_t VpnTransparencyPeriodMs() { return D.period_ms; }

uint32_t VpnTransparencyEntryCount() {
  if (!D.ready) return 0;
  NdisAcquireSpinLock(&D.lock);
  uint32_t n = D.count;
  NdisReleaseSpinLock(&D.lock);
  return n;
}

uint32_t VpnTransparencyHalfOpenCount() {
  if (!D.ready) return 0;
  NdisAcquireSpinLock(&D.lock);
  uint32_t n = D.half_open_count;
  NdisReleaseSpinLock(&D.lock);
  return n;
}

bool VpnCreateTransparencyRecord(uint32_t version, uint32_t client, uint16_t client_port, uint32_t real_destination,
                                 uint16_t destination_port, uint32_t firewall, uint16_t identification,
                                 bool half_open) {
  if (!D.ready) return false;
  // Allocated before the lock and freed after it when a record exists, so
  // that search and insert are one step.
  void* p;
  if (VpnAllocateMemory(&p, sizeof(VpnTransparencyRecord)) != NDIS_STATUS_SUCCESS) return false;
  auto* fresh = static_cast<VpnTransparencyRecord*>(p);
  memset(static_cast<void*>(fresh), 0, sizeof *fresh);
  fresh->version = version;
  fresh->client = client;
  fresh->real_destination = real_destination;
  fresh->firewall = firewall;
  fresh->client_port = client_port;
  fresh->destination_port = destination_port;
  fresh->identification = identification;
  fresh->use_count = 1;
  bool inserted = false, ok = true;
  VpnTransparencyRecord* displaced = nullptr;
  NdisAcquireSpinLock(&D.lock);
  if (VpnTransparencyRecord* r = outbound(client, client_port, firewall, destination_port)) {
    // A new connection on the same outbound key revives the record as it is.
    r->use_count++;
    r->mark_count = 0;
    r->delete_pending = 0;
  } else if (D.count >= VPN_TRANSPARENCY_MAX_RECORDS && D.half_open_count == 0) {
    ok = false;
  } else {
    if (D.count >= VPN_TRANSPARENCY_MAX_RECORDS) {
      // Full: the oldest handshake that never finished gives way.
      displaced = record_of_half_open(D.half_open.Flink);
      unlink_record(displaced);
    }
    InsertHeadList(&D.buckets[VpnHash(client, client_port)], &fresh->links);
    note_identified(fresh);
    D.count++;
    if (half_open) {
      fresh->half_open = 1;
      InsertTailList(&D.half_open, &fresh->half_open_links);
      D.half_open_count++;
    }
    inserted = true;
  }
  NdisReleaseSpinLock(&D.lock);
  if (!inserted) VpnFreeMemory(fresh, sizeof *fresh);
  if (displaced != nullptr) VpnFreeMemory(displaced, sizeof *displaced);
  return ok;
}

bool VpnTransparencyLookupToMe(uint32_t, uint32_t client, uint16_t client_port, uint32_t real_destination,
                               uint16_t destination_port, VpnTransparencyRecord* copy, uint32_t acknowledgment) {
  return lookup(
      client, client_port, copy,
      [&](VpnTransparencyRecord* r) {
        return r->real_destination == real_destination && r->destination_port == destination_port;
      },
      [&](VpnTransparencyRecord* r) {
        // Only who saw the host's SYN-ACK can acknowledge it: a forged
        // source cannot keep its record from giving way.
        if (r->half_open && r->answered && acknowledgment == r->host_sequence + 1) end_half_open(r);
      });
}

bool VpnTransparencyLookupFromMe(uint32_t, uint32_t client, uint16_t client_port, uint32_t firewall,
                                 uint16_t destination_port, VpnTransparencyRecord* copy) {
  return lookup(
      client, client_port, copy,
      [&](VpnTransparencyRecord* r) { return r->firewall == firewall && r->destination_port == destination_port; },
      [](VpnTransparencyRecord*) {});
}

// The lookup of the host's SYN-ACK: its sequence number is kept for the
// client's acknowledgment.
bool VpnTransparencyLookupSynAck(uint32_t client, uint16_t client_port, uint32_t firewall, uint16_t destination_port,
                                 uint32_t sequence, VpnTransparencyRecord* copy) {
  return lookup(
      client, client_port, copy,
      [&](VpnTransparencyRecord* r) { return r->firewall == firewall && r->destination_port == destination_port; },
      [&](VpnTransparencyRecord* r) {
        r->answered = 1;
        r->host_sequence = sequence;
      });
}

bool VpnTransparencyFragmentLookup(uint32_t, uint32_t client, uint32_t firewall, uint16_t identification,
                                   VpnTransparencyRecord* copy) {
  if (!D.ready) return false;
  NdisAcquireSpinLock(&D.lock);
  VpnTransparencyRecord* found = nullptr;
  for (LIST_ENTRY* l = D.identified.Flink; l != &D.identified && found == nullptr; l = l->Flink) {
    VpnTransparencyRecord* r = record_of_identified(l);
    if (r->client == client && r->firewall == firewall && r->identification == identification) found = r;
  }
  if (found != nullptr) {
    found->use_count++;
    if (copy != nullptr) *copy = *found;
  }
  NdisReleaseSpinLock(&D.lock);
  return found != nullptr;
}

void VpnMarkTransparencyRecordForDelete(uint32_t, uint32_t client, uint16_t client_port, uint32_t,
                                        uint16_t destination_port, uint32_t firewall) {
  if (!D.ready) return;
  NdisAcquireSpinLock(&D.lock);
  if (VpnTransparencyRecord* r = outbound(client, client_port, firewall, destination_port)) {
    r->use_count++;
    r->mark_count++;
  }
  NdisReleaseSpinLock(&D.lock);
}

void VpnSaveTransparencyIpIdentification(uint32_t, uint32_t client, uint16_t client_port, uint32_t,
                                         uint16_t destination_port, uint32_t firewall, uint16_t identification) {
  if (!D.ready) return;
  NdisAcquireSpinLock(&D.lock);
  if (VpnTransparencyRecord* r = outbound(client, client_port, firewall, destination_port)) {
    r->use_count++;
    r->identification = identification;
    note_identified(r);
  }
  NdisReleaseSpinLock(&D.lock);
}

void VpnTransparencyRecordCleanUp(void*, void*, void*, void*) {
  if (!D.ready) return;
  bool sweep = --D.countdown == 0;
  if (sweep) D.countdown = kSweepTicks;
  LIST_ENTRY gone;
  InitializeListHead(&gone);
  NdisAcquireSpinLock(&D.lock);
  for (LIST_ENTRY& head : D.buckets) {
    LIST_ENTRY* l = head.Flink;
    while (l != &head) {
      LIST_ENTRY* next = l->Flink;
      VpnTransparencyRecord* r = record_of(l);
      bool remove = false;
      if (r->delete_pending) {
        remove = true;
      } else {
        if (r->mark_count != 0) r->delete_pending = 1;
        if (sweep) {
          if (r->use_count == 0) remove = true;
          else r->use_count = 0;
        }
      }
      if (remove) {
        unlink_record(r);
        InsertTailList(&gone, l);
      }
      l = next;
    }
  }
  NdisReleaseSpinLock(&D.lock);
  while (LIST_ENTRY* l = RemoveHeadList(&gone)) VpnFreeMemory(l, sizeof(VpnTransparencyRecord));
  if (D.timer_enable) NdisSetTimer(&D.timer, D.period_ms);
}

uint32_t FindFirewallIpAddress(VpnAdapter* a, uint32_t client, uint32_t destination) {
  if (VpnIsHostAddress(destination)) return destination;
  for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) {
    if ((e->address & e->mask) == (client & e->mask)) return e->address;
  }
  return a->current_address;
}

int VpnReceiveTransparency(VpnAdapter* a, uint8_t* ip, UINT length) {
  uint32_t source, destination;
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  if (ip[9] != kTcp) return VpnIsInterfaceAddress(a, destination) ? 1 : 0;
  // The whole TCP header must be there before any of its fields is read.
  UINT hl = (ip[0] & 0x0Fu) * 4;
  if (hl < 20 || length < hl + 20 || !VpnXparencyAllowed(a, destination)) return 0;
  const uint8_t* tcp = ip + hl;
  uint16_t source_port, destination_port;
  memcpy(&source_port, tcp, 2);
  memcpy(&destination_port, tcp + 2, 2);
  uint8_t flags = tcp[13] & 0x7F;
  uint32_t version = ip[0] >> 4;
  if ((flags & kSyn) != 0 && (flags & kAck) == 0) {
    uint32_t firewall = FindFirewallIpAddress(a, source, destination);
    if (firewall == 0) return 0;
    if (!VpnCreateTransparencyRecord(version, source, source_port, destination, destination_port, firewall, 0, true)) {
      a->error_counters[VPN_ERROR_TRANSPARENCY_REFUSED]++;
      return 0;
    }
  }
  VpnTransparencyRecord r;
  uint32_t acknowledgment = 0;
  if ((flags & (kSyn | kAck)) == kAck) acknowledgment = net_long(tcp + 8);
  if (!VpnTransparencyLookupToMe(version, source, source_port, destination, destination_port, &r, acknowledgment))
    return 2;
  if ((flags & (kFin | kRst)) != 0)
    VpnMarkTransparencyRecordForDelete(version, source, source_port, destination, destination_port, r.firewall);
  if (r.firewall == destination) return 1;
  rewrite(ip, hl, 16, r.firewall, true);
  return 1;
}

bool VpnTransmitTransparency(VpnAdapter* a, uint8_t* ip, UINT length) {
  if (ip[9] != kTcp) return true;
  UINT hl = (ip[0] & 0x0Fu) * 4;
  if (hl < 20 || length < hl) return false;
  uint32_t source, destination;
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  uint32_t version = ip[0] >> 4;
  uint16_t identification;
  memcpy(&identification, ip + 4, 2);
  uint16_t fragment = GetNetUShort(ip + 6);
  uint32_t new_source;
  if ((fragment & 0x1FFF) != 0) {
    // A later fragment carries no TCP header: its first fragment left the
    // identification in the record.
    VpnTransparencyRecord r;
    if (!VpnTransparencyFragmentLookup(version, destination, source, identification, &r)) return false;
    if (r.real_destination != source) rewrite(ip, hl, 12, r.real_destination, false);
    return true;
  }
  if (length < hl + 20) return false;
  const uint8_t* tcp = ip + hl;
  uint16_t source_port, destination_port;
  memcpy(&source_port, tcp, 2);
  memcpy(&destination_port, tcp + 2, 2);
  VpnTransparencyRecord r;
  uint8_t flags = tcp[13] & 0x7F;
  bool found = (flags & (kSyn | kAck)) == (kSyn | kAck)
                   ? VpnTransparencyLookupSynAck(destination, destination_port, source, source_port,
                                                 net_long(tcp + 4), &r)
                   : VpnTransparencyLookupFromMe(version, destination, destination_port, source, source_port, &r);
  if (found) {
    new_source = r.real_destination;
  } else {
    // A connection of the host's own: an identity record.
    if (!VpnCreateTransparencyRecord(version, destination, destination_port, source, source_port, source,
                                     identification)) {
      a->error_counters[VPN_ERROR_TRANSPARENCY_REFUSED]++;
      return false;
    }
    new_source = source;
  }
  if ((flags & (kFin | kRst)) != 0)
    VpnMarkTransparencyRecordForDelete(version, destination, destination_port, source, source_port,
                                       a->current_address);
  if ((fragment & 0x2000) != 0)
    VpnSaveTransparencyIpIdentification(version, destination, destination_port, source, source_port,
                                        a->current_address, identification);
  if (new_source != source) rewrite(ip, hl, 12, new_source, true);
  return true;
}

uint32_t VpnTransparencyQuery(const uint8_t* in) {
  uint32_t client, local;
  uint16_t client_port, local_port;
  memcpy(&client, in, 4);
  memcpy(&local, in + 4, 4);
  memcpy(&client_port, in + 8, 2);
  memcpy(&local_port, in + 10, 2);
  // The query carries host byte order; the records hold network order.
  client = htonl(client);
  local = htonl(local);
  client_port = htons(client_port);
  local_port = htons(local_port);
  VpnTransparencyRecord r;
  if (VpnTransparencyLookupFromMe(4, client, client_port, local, local_port, &r)) return r.real_destination;
  return local;
}

}  // namespace ostrel::vpn
