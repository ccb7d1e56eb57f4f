// SYN-flood protection: every half-open connection to the host, between a
// client's SYN and its final ACK, is a pending entry. A local port holds
// at most Max_Pending_Entries of them; when it is full the oldest
// untrusted one makes way (reset towards the host when the host already
// answered it). Clients that complete a handshake correctly become
// trusted, and their half-open connections are never evicted. A reset
// towards the host is a forged RST from the client, injected into the host
// stack.
//
// The reset list remembers evicted connections: a client that still
// completes the handshake of one becomes trusted. A bin holds the whole
// connection and the host's sequence number, so only the evicted client's
// own final ACK matches it.
//
// Under load, SYNs of untrusted clients are shed before they are queued
// for the receive thread (VpnSynShedReceive): when the receive queue is
// behind, and when the host's answers lag far behind the untrusted SYNs
// passed to it (the debt), so a flood that outruns any part of the path
// cannot push out the frames of trusted clients.
//
// Bounds: an entry lives at most VPN_SYN_PENDING_MAX_AGE_MS; at most
// VPN_SYN_MAX_PENDING entries are held in all (when they are, the oldest
// untrusted entry of the new one's bucket gives way, whatever its port, so
// a flood spread over many ports keeps no trusted client out), and at most
// Max_Trusted_Addresses trusted addresses (the oldest gives way).
#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

// Addresses, ports and sequence numbers as they stand in the packets.
struct VpnSynPendingEntry {
  LIST_ENTRY links;
  uint32_t client, local;
  uint16_t client_port, local_port;
  uint32_t client_sequence;
  uint32_t local_sequence;
  uint8_t trusted;
  uint8_t synack_count;  // non-zero: local_sequence holds the host's
  uint64_t born;         // clock milliseconds of the SYN
};

struct VpnSynTrustedEntry {
  LIST_ENTRY links;  // its bucket, newest first
  LIST_ENTRY age;    // every trusted entry, oldest first
  uint32_t address;
  uint32_t failures;
};

struct ResetBin {
  uint32_t client;
  uint16_t client_port, local_port;
  uint32_t local_sequence;  // host order
  uint32_t used;
};

constexpr VpnAntiSynThresholds kDefaults = {4, 10, 32, 256};
constexpr uint32_t kResetBins = 16384, kResetBinsLeast = 1024;

struct SynState {
  VpnAntiSynThresholds limits;
  LIST_ENTRY pending[16];
  uint32_t pending_count;
  NDIS_SPIN_LOCK pending_lock;
  LIST_ENTRY trusted[256];
  LIST_ENTRY trusted_age;
  uint32_t trusted_count;
  NDIS_SPIN_LOCK trusted_lock;
  ResetBin* reset_list;
  uint32_t reset_radix, reset_bins;
  NDIS_SPIN_LOCK reset_lock;
  bool ready;
};
SynState S;
uint32_t max_pending = VPN_SYN_MAX_PENDING;

// Untrusted SYNs passed up less the host's answers, written down by an
// eighth every VPN_SYN_DEBT_DECAY_MS.
std::atomic<int64_t> syn_debt{0};
std::atomic<uint64_t> debt_decayed_at{0};

void decay_debt() {
  uint64_t now = ndis_clock_now(), last = debt_decayed_at.load(std::memory_order_relaxed);
  if (now - last < VPN_SYN_DEBT_DECAY_MS || !debt_decayed_at.compare_exchange_strong(last, now)) return;
  int64_t d = syn_debt.load(std::memory_order_relaxed);
  while (d > 0 && !syn_debt.compare_exchange_weak(d, d - (d + 7) / 8)) {
  }
}

void pay_debt() {
  int64_t d = syn_debt.load(std::memory_order_relaxed);
  while (d > 0 && !syn_debt.compare_exchange_weak(d, d - 1)) {
  }
}

constexpr uint8_t kTcp = 6;
constexpr uint8_t kSyn = 0x02, kRst = 0x04, kAck = 0x10;

uint32_t bucket_of(uint16_t local_port) { return ntohs(local_port) & 0x0F; }
uint32_t trusted_bucket(uint32_t address) { return reinterpret_cast<const uint8_t*>(&address)[3]; }

VpnSynPendingEntry* pending_of(LIST_ENTRY* l) { return reinterpret_cast<VpnSynPendingEntry*>(l); }
VpnSynTrustedEntry* trusted_of_age(LIST_ENTRY* l) {
  return reinterpret_cast<VpnSynTrustedEntry*>(reinterpret_cast<uint8_t*>(l) - offsetof(VpnSynTrustedEntry, age));
}

void free_pending(VpnSynPendingEntry* e) { VpnFreeMemory(e, sizeof *e); }

// The fields of a TCP segment, as they stand.
struct Segment {
  uint32_t source, destination;
  uint16_t source_port, destination_port;
  uint32_t sequence, acknowledgment;
  uint8_t flags;
};

// False when the datagram is too short for its TCP header.
bool segment(const uint8_t* ip, UINT length, Segment* s) {
  UINT hl = (ip[0] & 0x0Fu) * 4;
  if (hl < 20 || hl + 20 > length) return false;
  const uint8_t* t = ip + hl;
  memcpy(&s->source, ip + 12, 4);
  memcpy(&s->destination, ip + 16, 4);
  memcpy(&s->source_port, t, 2);
  memcpy(&s->destination_port, t + 2, 2);
  memcpy(&s->sequence, t + 4, 4);
  memcpy(&s->acknowledgment, t + 8, 4);
  s->flags = t[13];
  return true;
}

// The entry of a connection in its bucket; the pending lock is held.
VpnSynPendingEntry* find_pending(uint32_t client, uint32_t local, uint16_t client_port, uint16_t local_port) {
  LIST_ENTRY* head = &S.pending[bucket_of(local_port)];
  for (LIST_ENTRY* l = head->Flink; l != head; l = l->Flink) {
    VpnSynPendingEntry* e = pending_of(l);
    if (e->client == client && e->local == local && e->client_port == client_port && e->local_port == local_port)
      return e;
  }
  return nullptr;
}

// Unlinks the entry of a connection; null when there is none.
VpnSynPendingEntry* take_pending(uint32_t client, uint32_t local, uint16_t client_port, uint16_t local_port) {
  NdisAcquireSpinLock(&S.pending_lock);
  VpnSynPendingEntry* e = find_pending(client, local, client_port, local_port);
  if (e != nullptr) {
    RemoveEntryList(&e->links);
    S.pending_count--;
  }
  NdisReleaseSpinLock(&S.pending_lock);
  return e;
}

uint32_t VpnSynGetResetBin(uint32_t address, uint16_t client_port, uint16_t local_port) {
  return (address ^ static_cast<uint32_t>(client_port ^ local_port)) & S.reset_radix;
}

void VpnSynSetResetList(const VpnSynPendingEntry& e) {
  NdisAcquireSpinLock(&S.reset_lock);
  if (S.reset_list != nullptr) {
    ResetBin& b = S.reset_list[VpnSynGetResetBin(e.client, e.client_port, e.local_port)];
    b = {e.client, e.client_port, e.local_port, ntohl(e.local_sequence), 1};
  }
  NdisReleaseSpinLock(&S.reset_lock);
}

// True when the final ACK of an evicted connection matches its bin; the
// bin is emptied and the client trusted.
bool VpnSynCheckResetList(const Segment& s) {
  bool match = false;
  NdisAcquireSpinLock(&S.reset_lock);
  if (S.reset_list != nullptr) {
    ResetBin& b = S.reset_list[VpnSynGetResetBin(s.source, s.source_port, s.destination_port)];
    match = b.used && b.client == s.source && b.client_port == s.source_port && b.local_port == s.destination_port &&
            ntohl(s.acknowledgment) == b.local_sequence + 1;
    if (match) b = {};
  }
  NdisReleaseSpinLock(&S.reset_lock);
  if (match) VpnSynAddTrustedAddress(s.source);
  return match;
}

uint16_t tcp_checksum(const uint8_t* ip, const uint8_t* tcp, UINT tcp_length) {
  uint8_t pseudo[12 + 20];
  memcpy(pseudo, ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = kTcp;
  PutNetUShort(pseudo + 10, static_cast<uint16_t>(tcp_length));
  memcpy(pseudo + 12, tcp, tcp_length);
  return VpnComputeChecksum(pseudo, 12 + tcp_length);
}

// Sends the host a RST as if from the client of the entry.
bool VpnSynResetConnection(VpnAdapter* a, VpnSynPendingEntry* e) {
  uint8_t d[40] = {};
  d[0] = 0x45;
  PutNetUShort(d + 2, 40);
  PutNetUShort(d + 4, 1);
  d[8] = 32;
  d[9] = kTcp;
  memcpy(d + 12, &e->client, 4);
  memcpy(d + 16, &e->local, 4);
  uint16_t c = VpnComputeChecksum(d, 20);
  memcpy(d + 10, &c, 2);
  uint8_t* t = d + 20;
  memcpy(t, &e->client_port, 2);
  memcpy(t + 2, &e->local_port, 2);
  memcpy(t + 4, &e->client_sequence, 4);
  e->local_sequence = htonl(ntohl(e->local_sequence) + 1);
  memcpy(t + 8, &e->local_sequence, 4);
  t[12] = 0x50;
  t[13] = kRst;
  c = tcp_checksum(d, t, 20);
  memcpy(t + 16, &c, 2);
  VpnForwardToIp(a, d, sizeof d);
  return true;
}

// Fragments: 0 to look at the segment, 1 to pass it unseen, -1 to drop it.
int fragment_verdict(const uint8_t* ip, bool receive) {
  uint16_t field = GetNetUShort(ip + 6) & 0xBFFF;
  if (field == 0) return 0;
  field &= 0xDFFF;
  if (receive && field == 1) return -1;
  return field > 2 ? 1 : 0;
}

}  // namespace

void VpnSynInit() {
  S.limits = kDefaults;
  if (S.ready) return;
  for (LIST_ENTRY& h : S.pending) InitializeListHead(&h);
  for (LIST_ENTRY& h : S.trusted) InitializeListHead(&h);
  InitializeListHead(&S.trusted_age);
  S.pending_count = S.trusted_count = 0;
  NdisAllocateSpinLock(&S.pending_lock);
  NdisAllocateSpinLock(&S.trusted_lock);
  NdisAllocateSpinLock(&S.reset_lock);
  S.reset_list = nullptr;
  S.reset_radix = kResetBins - 1;
  S.reset_bins = kResetBins;
  S.ready = true;
}

void VpnSynShutdown() {
  if (!S.ready) return;
  VpnSynCleanDB();
  VpnSynCleanResetList();
  NdisFreeSpinLock(&S.pending_lock);
  NdisFreeSpinLock(&S.trusted_lock);
  NdisFreeSpinLock(&S.reset_lock);
  S.ready = false;
}

NTSTATUS VpnSetAntiSynThresholds(const VpnAntiSynThresholds& t) {
  S.limits.max_synack_retransmits = t.max_synack_retransmits != 0 ? t.max_synack_retransmits
                                                                  : kDefaults.max_synack_retransmits;
  S.limits.max_failed_connects = t.max_failed_connects != 0 ? t.max_failed_connects : kDefaults.max_failed_connects;
  S.limits.max_pending_entries = t.max_pending_entries != 0 ? t.max_pending_entries : kDefaults.max_pending_entries;
  S.limits.max_trusted_addresses = t.max_trusted_addresses != 0 ? t.max_trusted_addresses
                                                                : kDefaults.max_trusted_addresses;
  return STATUS_SUCCESS;
}

VpnAntiSynThresholds VpnSynThresholds() { return S.limits; }

NTSTATUS VpnSynAllocateResetList() {
  void* p = nullptr;
  uint32_t bins = kResetBins;
  while (VpnAllocateMemory(&p, bins * sizeof(ResetBin)) != NDIS_STATUS_SUCCESS) {
    p = nullptr;
    if (bins == kResetBinsLeast) return STATUS_UNSUCCESSFUL;
    bins /= 2;
  }
  memset(p, 0, bins * sizeof(ResetBin));
  bool installed = false;
  NdisAcquireSpinLock(&S.reset_lock);
  if (S.reset_list == nullptr) {
    S.reset_list = static_cast<ResetBin*>(p);
    S.reset_bins = bins;
    S.reset_radix = bins - 1;
    installed = true;
  }
  NdisReleaseSpinLock(&S.reset_lock);
  if (!installed) VpnFreeMemory(p, bins * sizeof(ResetBin));
  return STATUS_SUCCESS;
}

uint32_t VpnSynCleanResetList() {
  NdisAcquireSpinLock(&S.reset_lock);
  ResetBin* old = S.reset_list;
  uint32_t bins = S.reset_bins;
  S.reset_list = nullptr;
  S.reset_radix = kResetBins - 1;
  S.reset_bins = kResetBins;
  NdisReleaseSpinLock(&S.reset_lock);
  if (old != nullptr) VpnFreeMemory(old, bins * sizeof(ResetBin));
  return 0;
}

uint32_t VpnSynCleanDB() {
  syn_debt = 0;
  LIST_ENTRY pending, trusted;
  InitializeListHead(&pending);
  InitializeListHead(&trusted);
  NdisAcquireSpinLock(&S.pending_lock);
  for (LIST_ENTRY& h : S.pending) AppendList(&h, &pending);
  S.pending_count = 0;
  NdisReleaseSpinLock(&S.pending_lock);
  NdisAcquireSpinLock(&S.trusted_lock);
  for (LIST_ENTRY& h : S.trusted) InitializeListHead(&h);
  AppendList(&S.trusted_age, &trusted);
  S.trusted_count = 0;
  NdisReleaseSpinLock(&S.trusted_lock);
  while (LIST_ENTRY* l = RemoveHeadList(&pending)) free_pending(pending_of(l));
  while (LIST_ENTRY* l = RemoveHeadList(&trusted)) VpnFreeMemory(trusted_of_age(l), sizeof(VpnSynTrustedEntry));
  return 0;
}

NTSTATUS VpnSynSwitchOn() {
  if (!VpnMac->syn_protection) {
    NTSTATUS status = VpnSynAllocateResetList();
    if (status != STATUS_SUCCESS) return status;
  }
  NdisAcquireSpinLock(&VpnMac->mode_lock);
  VpnMac->syn_protection = 1;
  NdisReleaseSpinLock(&VpnMac->mode_lock);
  return STATUS_SUCCESS;
}

void VpnSynSwitchOff() {
  NdisAcquireSpinLock(&VpnMac->mode_lock);
  VpnMac->syn_protection = 0;
  NdisReleaseSpinLock(&VpnMac->mode_lock);
  VpnSynCleanDB();
  VpnSynCleanResetList();
}

void VpnSynFlagCleared() {
  for (uint32_t slot = 0; slot < VPN_MAX_INTERFACES && VpnMac->interfaces[slot] != nullptr; slot++) {
    if (VpnMac->interfaces[slot]->syn_flag) return;
  }
  VpnSynSwitchOff();
}

bool VpnSynIsTrustedAddress(uint32_t address) {
  bool found = false;
  NdisAcquireSpinLock(&S.trusted_lock);
  LIST_ENTRY* head = &S.trusted[trusted_bucket(address)];
  for (LIST_ENTRY* l = head->Flink; l != head && !found; l = l->Flink)
    found = reinterpret_cast<VpnSynTrustedEntry*>(l)->address == address;
  NdisReleaseSpinLock(&S.trusted_lock);
  return found;
}

bool VpnSynAddTrustedAddress(uint32_t address) {
  void* p;
  if (VpnAllocateMemory(&p, sizeof(VpnSynTrustedEntry)) != NDIS_STATUS_SUCCESS) return false;
  auto* fresh = static_cast<VpnSynTrustedEntry*>(p);
  fresh->address = address;
  fresh->failures = 0;
  VpnSynTrustedEntry* unused = fresh;
  NdisAcquireSpinLock(&S.trusted_lock);
  LIST_ENTRY* head = &S.trusted[trusted_bucket(address)];
  bool present = false;
  for (LIST_ENTRY* l = head->Flink; l != head && !present; l = l->Flink)
    present = reinterpret_cast<VpnSynTrustedEntry*>(l)->address == address;
  if (!present) {
    if (S.trusted_count >= S.limits.max_trusted_addresses && !IsListEmpty(&S.trusted_age)) {
      // Full: the oldest trusted address gives way.
      VpnSynTrustedEntry* oldest = trusted_of_age(S.trusted_age.Flink);
      RemoveEntryList(&oldest->links);
      RemoveEntryList(&oldest->age);
      S.trusted_count--;
      unused = oldest;
    } else {
      unused = nullptr;
    }
    InsertHeadList(head, &fresh->links);
    InsertTailList(&S.trusted_age, &fresh->age);
    S.trusted_count++;
  }
  NdisReleaseSpinLock(&S.trusted_lock);
  if (unused != nullptr) VpnFreeMemory(unused, sizeof *unused);
  return true;
}

void VpnSynConnectFailure(uint32_t address) {
  VpnSynTrustedEntry* gone = nullptr;
  NdisAcquireSpinLock(&S.trusted_lock);
  LIST_ENTRY* head = &S.trusted[trusted_bucket(address)];
  for (LIST_ENTRY* l = head->Flink; l != head; l = l->Flink) {
    auto* e = reinterpret_cast<VpnSynTrustedEntry*>(l);
    if (e->address != address) continue;
    if (++e->failures > S.limits.max_failed_connects) {
      RemoveEntryList(&e->links);
      RemoveEntryList(&e->age);
      S.trusted_count--;
      gone = e;
    }
    break;
  }
  NdisReleaseSpinLock(&S.trusted_lock);
  if (gone != nullptr) VpnFreeMemory(gone, sizeof *gone);
}

uint32_t VpnSynTrustedCount() {
  NdisAcquireSpinLock(&S.trusted_lock);
  uint32_t n = S.trusted_count;
  NdisReleaseSpinLock(&S.trusted_lock);
  return n;
}

uint32_t VpnSynPendingCount() {
  NdisAcquireSpinLock(&S.pending_lock);
  uint32_t n = S.pending_count;
  NdisReleaseSpinLock(&S.pending_lock);
  return n;
}

bool VpnSynProcessReceive(VpnAdapter* a, const uint8_t* ip, UINT length) {
  if (ip[9] != kTcp) return true;
  int f = fragment_verdict(ip, true);
  if (f != 0) return f > 0;
  Segment s;
  if (!segment(ip, length, &s)) return false;
  if ((s.flags & kSyn) != 0 && (s.flags & kAck) == 0) {
    if (s.acknowledgment != 0) return false;
    // Looked up before the pending lock: the locks are never held together.
    uint8_t trusted = !a->syn_flag || VpnSynIsTrustedAddress(s.source);
    void* p;
    if (VpnAllocateMemory(&p, sizeof(VpnSynPendingEntry)) != NDIS_STATUS_SUCCESS) {
      a->error_counters[VPN_ERROR_SYN_REFUSED]++;
      return false;
    }
    auto* fresh = static_cast<VpnSynPendingEntry*>(p);
    *fresh = {};
    fresh->client = s.source;
    fresh->local = s.destination;
    fresh->client_port = s.source_port;
    fresh->local_port = s.destination_port;
    fresh->client_sequence = s.sequence;
    fresh->trusted = trusted;
    fresh->born = ndis_clock_now();
    LIST_ENTRY to_reset, to_free;
    InitializeListHead(&to_reset);
    InitializeListHead(&to_free);
    bool repeated = false, full = false;
    NdisAcquireSpinLock(&S.pending_lock);
    LIST_ENTRY* head = &S.pending[bucket_of(s.destination_port)];
    uint32_t count = 0;
    VpnSynPendingEntry *answered = nullptr, *unanswered = nullptr, *oldest_untrusted = nullptr;
    for (LIST_ENTRY* l = head->Flink; l != head;) {
      LIST_ENTRY* next = l->Flink;
      VpnSynPendingEntry* e = pending_of(l);
      if (fresh->born - e->born >= VPN_SYN_PENDING_MAX_AGE_MS) {
        // Expired: a handshake that stopped. One the host answered is reset.
        RemoveEntryList(l);
        S.pending_count--;
        InsertTailList(e->synack_count != 0 ? &to_reset : &to_free, l);
      } else if (e->local_port == s.destination_port) {
        if (e->client == s.source && e->local == s.destination && e->client_port == s.source_port) {
          repeated = true;
          break;
        }
        if (!e->trusted && oldest_untrusted == nullptr) oldest_untrusted = e;
        count++;
        if (!e->trusted && e->synack_count != 0 && answered == nullptr) answered = e;
        if (!e->trusted && e->synack_count == 0 && unanswered == nullptr) unanswered = e;
      } else if (!e->trusted && oldest_untrusted == nullptr) {
        oldest_untrusted = e;
      }
      l = next;
    }
    VpnSynPendingEntry* evicted = nullptr;
    if (!repeated) {
      if (count >= S.limits.max_pending_entries) {
        evicted = answered != nullptr ? answered : unanswered;
        if (evicted == nullptr) full = true;
      } else if (S.pending_count >= max_pending) {
        evicted = oldest_untrusted;
        if (evicted == nullptr) full = true;
      }
      if (evicted != nullptr) {
        RemoveEntryList(&evicted->links);
        S.pending_count--;
      }
      if (!full) {
        InsertTailList(head, &fresh->links);
        S.pending_count++;
      }
    }
    NdisReleaseSpinLock(&S.pending_lock);
    while (LIST_ENTRY* l = RemoveHeadList(&to_reset)) {
      VpnSynResetConnection(a, pending_of(l));
      free_pending(pending_of(l));
    }
    while (LIST_ENTRY* l = RemoveHeadList(&to_free)) free_pending(pending_of(l));
    if (repeated) {
      free_pending(fresh);
      return true;
    }
    if (full) {
      a->error_counters[VPN_ERROR_SYN_REFUSED]++;
      free_pending(fresh);
      return false;
    }
    if (!trusted) syn_debt.fetch_add(1, std::memory_order_relaxed);
    if (evicted != nullptr) {
      // One the host answered is remembered and reset; one it did not is
      // simply forgotten.
      if (evicted->synack_count != 0) {
        VpnSynSetResetList(*evicted);
        VpnSynResetConnection(a, evicted);
      }
      free_pending(evicted);
    }
    return true;
  }
  if ((s.flags & kRst) != 0) {
    if (VpnSynPendingEntry* e = take_pending(s.source, s.destination, s.source_port, s.destination_port))
      free_pending(e);
    return true;
  }
  if ((s.flags & kSyn) != 0 || (s.flags & kAck) == 0) return true;
  if (VpnSynPendingEntry* e = take_pending(s.source, s.destination, s.source_port, s.destination_port)) {
    if (!e->trusted) {
      if (e->synack_count != 0 && ntohl(s.acknowledgment) == ntohl(e->local_sequence) + 1)
        VpnSynAddTrustedAddress(s.source);
      else
        VpnSynResetConnection(a, e);
    }
    free_pending(e);
    return true;
  }
  VpnSynCheckResetList(s);
  return true;
}

bool VpnSynShedReceive(VpnAdapter* a, const uint8_t* ip, UINT length) {
  if (!VpnMac->syn_protection || !a->syn_flag) return false;
  if (length < 20 || (ip[0] >> 4) != 4 || ip[9] != kTcp) return false;
  UINT hl = (ip[0] & 0x0Fu) * 4;
  if (hl < 20 || hl + 14 > length || (GetNetUShort(ip + 6) & 0x1FFF) != 0) return false;
  uint8_t flags = ip[hl + 13];
  if ((flags & kSyn) == 0 || (flags & kAck) != 0) return false;
  decay_debt();
  if (a->queued_receives.load(std::memory_order_relaxed) < VPN_RECEIVE_SHED_AT &&
      syn_debt.load(std::memory_order_relaxed) < VPN_SYN_DEBT_LIMIT)
    return false;
  uint32_t source;
  memcpy(&source, ip + 12, 4);
  return !VpnSynIsTrustedAddress(source);
}

int64_t VpnSynDebt() { return syn_debt.load(); }

void VpnSynSetPendingBound(uint32_t bound) { max_pending = bound != 0 ? bound : VPN_SYN_MAX_PENDING; }

bool VpnSynProcessTransmit(VpnAdapter* a, const uint8_t* ip, UINT length) {
  if (ip[9] != kTcp) return true;
  if (fragment_verdict(ip, false) > 0) return true;
  Segment s;
  if (!segment(ip, length, &s)) return false;
  bool synack = (s.flags & (kSyn | kAck)) == (kSyn | kAck);
  if (!synack && (s.flags & kRst) == 0) return true;
  // The host answered a SYN.
  pay_debt();
  VpnSynPendingEntry* over = nullptr;
  VpnSynPendingEntry* refused = nullptr;
  NdisAcquireSpinLock(&S.pending_lock);
  VpnSynPendingEntry* e = find_pending(s.destination, s.source, s.destination_port, s.source_port);
  if (e != nullptr && synack) {
    e->client_sequence = s.acknowledgment;
    e->local_sequence = s.sequence;
    if (e->synack_count < 255) e->synack_count++;
    if (e->synack_count > S.limits.max_synack_retransmits) {
      RemoveEntryList(&e->links);
      S.pending_count--;
      over = e;
    }
  } else if (e != nullptr) {
    RemoveEntryList(&e->links);
    S.pending_count--;
    refused = e;
  }
  NdisReleaseSpinLock(&S.pending_lock);
  if (over != nullptr) {
    VpnSynResetConnection(a, over);
    uint32_t client = over->client;
    free_pending(over);
    VpnSynConnectFailure(client);
    return false;
  }
  if (refused != nullptr) {
    if (refused->trusted) VpnSynConnectFailure(refused->client);
    free_pending(refused);
  }
  return true;
}

}  // namespace ostrel::vpn
