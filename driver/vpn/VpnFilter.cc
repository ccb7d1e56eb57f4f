// Interface filter sets and address groups. 256 numbered sets of rules, in
// the order added, the first matching rule deciding; 256 numbered groups of
// (address, mask) that rules may name instead of an address. Both live
// under the driver's filter lock. Each set with rules also has an index
// (VpnFilterIndex.cc) naming, for a datagram, the few rules that may match
// it; the lookup tests only those, in rule order, with the same test the
// walk over the whole list makes.
//
// The interfaces' judges, once a frame, read a set's index without the
// lock: it is published by pointer, rules are appended to it in place
// (VpnFilterIndex.cc says how a reader sees them), and an index that is
// replaced or dropped is freed only after every judge inside the read gate
// has left, so a rule added or deleted counts from the next frame and no
// frame is judged on freed rules. A judge that meets a rule naming a group
// takes the lock for the group's lookup; a set without an index is walked
// under the lock, as before.
//
// A datagram too short for a field that a rule tests (ports, ICMP type, TCP
// flags) is refused and counted in the interface's
// VPN_ERROR_FILTER_SHORT: matching on bytes beyond its end could let a tiny
// first fragment skip a refusing rule and fall to a later pass rule.
#include <atomic>
#include <cstring>

#include "driver/vpn/VpnDriver.h"
#include "platform/ndis/readgate.h"

namespace ostrel::vpn {

namespace {

struct VpnFilterNode {
  LIST_ENTRY links;
  VpnFilterRule rule;
};

struct VpnGroupNode {
  LIST_ENTRY links;
  uint32_t address, mask;  // host byte order
  uint16_t group;
};

// Beside each set's list, one list per common protocol (ICMP, TCP, UDP)
// holding, in the same order, only the rules that can decide a datagram of
// that protocol: those of the protocol and those of any protocol. A rule of
// another protocol never decides, so the first match is the same.
constexpr int PROTOCOL_LISTS = 3;
int protocol_list(uint8_t protocol) {
  switch (protocol) {
    case 1: return 0;
    case 6: return 1;
    case 17: return 2;
    default: return -1;
  }
}

struct FilterDb {
  LIST_ENTRY filter_set_list[VPN_FILTER_SETS];
  LIST_ENTRY by_protocol[PROTOCOL_LISTS][VPN_FILTER_SETS];
  // Each set's index and rule count; a set without an index (none made
  // yet, or out of memory) is judged by walking its lists.
  std::atomic<VpnFilterIndex*> index[VPN_FILTER_SETS] = {};
  uint32_t count[VPN_FILTER_SETS] = {};
  LIST_ENTRY group_set_list[VPN_FILTER_SETS];
  bool FilterDbInitialized = false;
  bool GroupDbInitialized = false;
};
FilterDb D;
ReadGate judges;

// The index of `set` (the lock held, or inside the gate).
VpnFilterIndex* index_of(uint32_t set) { return D.index[set].load(std::memory_order_acquire); }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t net32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Empties every list of `lists` (256), one lock hold per list; the nodes
// are freed outside the lock.
template <typename Node>
void delete_all(LIST_ENTRY* lists) {
  for (uint32_t i = 0; i < VPN_FILTER_SETS; i++) {
    LIST_ENTRY local;
    InitializeListHead(&local);
    NdisAcquireSpinLock(&VpnMac->filter_lock);
    AppendList(&lists[i], &local);
    NdisReleaseSpinLock(&VpnMac->filter_lock);
    while (LIST_ENTRY* l = RemoveHeadList(&local)) VpnFreeMemory(l, sizeof(Node));
  }
}

// Makes the index of `set` afresh from its list, with room to grow. The
// block is allocated outside the lock; rules added meanwhile make it try
// again with the new count.
void rebuild_index(uint32_t set) {
  for (int attempt = 0; attempt < 4; attempt++) {
    NdisAcquireSpinLock(&VpnMac->filter_lock);
    uint32_t count = D.count[set];
    bool present = index_of(set) != nullptr;
    NdisReleaseSpinLock(&VpnMac->filter_lock);
    if (present || count == 0) return;
    VpnFilterIndex* x = vpn_filter_index_new(count < 32 ? 64 : count * 2);
    if (x == nullptr) return;
    NdisAcquireSpinLock(&VpnMac->filter_lock);
    bool fits = index_of(set) == nullptr && D.count[set] <= count * 2;
    if (fits) {
      LIST_ENTRY* head = &D.filter_set_list[set];
      for (LIST_ENTRY* l = head->Flink; l != head; l = l->Flink)
        vpn_filter_index_append(x, reinterpret_cast<VpnFilterNode*>(l)->rule);
      D.index[set].store(x, std::memory_order_release);
      x = nullptr;
    }
    NdisReleaseSpinLock(&VpnMac->filter_lock);
    if (x == nullptr) return;
    vpn_filter_index_free(x);
  }
}

// What one rule makes of a datagram whose addresses, protocol and
// fragment state are read: DECIDE_NEXT, or a verdict, or DECIDE_SHORT when
// the rule tests a field beyond the datagram's end.
constexpr int DECIDE_NEXT = -1;
constexpr int DECIDE_SHORT = -2;

struct Datagram {
  uint32_t source, destination;
  uint8_t protocol;
  uint16_t later;     // fragment offset (non-zero: a later fragment)
  const uint8_t* t;   // transport bytes
  UINT left;          // how many the datagram holds
  bool unlocked;      // judged without the filter lock
};

bool group_has(const Datagram& g, uint16_t group, uint32_t address) {
  if (!g.unlocked) return ip_filter_group_has_address(group, address);
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  bool has = ip_filter_group_has_address(group, address);
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  return has;
}

bool address_matches(const Datagram& g, bool is_group, uint16_t group, uint32_t rule_address, uint32_t mask,
                     uint32_t address) {
  if (is_group) return group_has(g, group, address);
  return rule_address == 0 || (address & mask) == (rule_address & mask);
}

int decide(const VpnFilterRule& r, const Datagram& g) {
  if (!address_matches(g, r.source_is_group, r.source_group, r.source, r.source_mask, g.source)) return DECIDE_NEXT;
  if (!address_matches(g, r.destination_is_group, r.destination_group, r.destination, r.destination_mask,
                       g.destination))
    return DECIDE_NEXT;
  if (r.protocol == 0) return r.verdict;
  if (r.protocol != g.protocol) return DECIDE_NEXT;
  if (g.later != 0) return r.verdict;  // later fragments: addresses and protocol only
  if (g.protocol == 1) {
    uint8_t type = static_cast<uint8_t>(r.icmp_or_established);
    if (type > 18) return r.verdict;
    if (g.left < 1) return DECIDE_SHORT;
    if (g.t[0] == type) return r.verdict;
    return DECIDE_NEXT;
  }
  if (g.protocol != 6 && g.protocol != 17) return r.verdict;
  if (g.protocol == 6 && r.icmp_or_established != 0) {
    if (g.left < 14) return DECIDE_SHORT;
    bool reset = (g.t[13] & 0x04) != 0 && VpnMac->tcp_reset;
    if (!reset && (g.t[13] & 0x10) == 0) return DECIDE_NEXT;
  }
  if (r.source_port_high != 0 || r.destination_port_high != 0) {
    if (g.left < 4) return DECIDE_SHORT;
    uint16_t sport = GetNetUShort(g.t), dport = GetNetUShort(g.t + 2);
    if (r.source_port_high != 0 && (sport < r.source_port_low || sport > r.source_port_high)) return DECIDE_NEXT;
    if (r.destination_port_high != 0 && (dport < r.destination_port_low || dport > r.destination_port_high))
      return DECIDE_NEXT;
  }
  return r.verdict;
}

// Reads what the rules test; false with the verdict in `*verdict` when
// the datagram is decided before any rule. `has_rules`: whether the set
// holds any (a valid set only).
bool read_datagram(const uint8_t* ip, UINT length, uint32_t set, bool has_rules, Datagram* g, uint8_t* verdict) {
  *verdict = 0;
  g->unlocked = false;
  if (set == 0) {
    *verdict = 1;
    return false;
  }
  if (set >= VPN_FILTER_SETS || length < 20) return false;
  if (!has_rules) return false;
  uint16_t fragment = GetNetUShort(ip + 6) & ~0x4000;
  if (fragment != 0 && !VpnMac->fragment_filtering) return false;
  g->later = fragment & ~0x2000;
  if (g->later == 1) return false;
  g->source = net32(ip + 12);
  g->destination = net32(ip + 16);
  g->protocol = ip[9];
  UINT hl = (ip[0] & 0x0Fu) * 4;
  g->t = ip + hl;
  g->left = hl >= 20 && hl < length ? length - hl : 0;
  return true;
}

uint8_t verdict_of(int decision, bool* short_datagram) {
  if (decision == DECIDE_SHORT) {
    if (short_datagram != nullptr) *short_datagram = true;
    return 0;
  }
  return static_cast<uint8_t>(decision);
}

// The verdict on a refused datagram: the filter and interface events while
// verbose is on.
void log_refusal(VpnAdapter* a, const uint8_t* ip, UINT length, uint32_t code) {
  if (!VpnMac->verbose) return;
  VpnLogFilter(ip, length);
  VpnLogAdapter(code, a->current_address);
  memcpy(&a->last_logged_source, ip + 12, 4);
}

uint8_t filter_indexed(const VpnFilterIndex* x, const uint8_t* ip, UINT length, uint32_t set, bool unlocked,
                       bool* short_datagram);

}  // namespace

uint8_t VpnFilterJudge(const uint8_t* ip, UINT length, uint32_t set, bool* short_datagram) {
  if (set == 0 || set >= VPN_FILTER_SETS) return ip_filter_linear(ip, length, set, short_datagram);
  {
    ReadGate::Section inside(judges);
    if (const VpnFilterIndex* x = index_of(set)) return filter_indexed(x, ip, length, set, true, short_datagram);
  }
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  uint8_t verdict = ip_filter(ip, length, set, short_datagram);
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  return verdict;
}

namespace {

uint8_t judge(VpnAdapter* a, const uint8_t* ip, UINT length, uint32_t set) {
  bool short_datagram = false;
  uint8_t verdict = VpnFilterJudge(ip, length, set, &short_datagram);
  if (short_datagram) a->error_counters[VPN_ERROR_FILTER_SHORT]++;
  return verdict;
}

}  // namespace

bool VpnFilterRuleFromBytes(const uint8_t* in, VpnFilterRule* r) {
  r->set = le16(in);
  r->source_is_group = le16(in + 2) != 0;
  r->source_group = le16(in + 4);
  r->source = le32(in + 8);
  r->source_mask = le32(in + 12);
  r->destination_is_group = le16(in + 16) != 0;
  r->destination_group = le16(in + 18);
  r->destination = le32(in + 20);
  r->destination_mask = le32(in + 24);
  r->source_port_low = le16(in + 28);
  r->source_port_high = le16(in + 30);
  r->destination_port_low = le16(in + 32);
  r->destination_port_high = le16(in + 34);
  r->icmp_or_established = le16(in + 36);
  r->protocol = in[38];
  r->verdict = in[39];
  return r->set < VPN_FILTER_SETS;
}

void VpnFilterDbInit() {
  if (D.FilterDbInitialized) return;
  for (LIST_ENTRY& l : D.filter_set_list) InitializeListHead(&l);
  for (auto& lists : D.by_protocol)
    for (LIST_ENTRY& l : lists) InitializeListHead(&l);
  D.FilterDbInitialized = true;
}

void VpnGroupDbInit() {
  if (D.GroupDbInitialized) return;
  for (LIST_ENTRY& l : D.group_set_list) InitializeListHead(&l);
  D.GroupDbInitialized = true;
}

bool VpnFilterDbAdd(const VpnFilterRule& rule) {
  if (rule.set >= VPN_FILTER_SETS) return false;
  // The node of the set's list, then one per protocol list the rule joins.
  LIST_ENTRY* heads[1 + PROTOCOL_LISTS];
  UINT count = 0;
  heads[count++] = &D.filter_set_list[rule.set];
  for (int k = 0; k < PROTOCOL_LISTS; k++) {
    if (rule.protocol == 0 || protocol_list(rule.protocol) == k) heads[count++] = &D.by_protocol[k][rule.set];
  }
  VpnFilterNode* nodes[1 + PROTOCOL_LISTS];
  for (UINT i = 0; i < count; i++) {
    void* p;
    if (VpnAllocateMemory(&p, sizeof(VpnFilterNode)) != NDIS_STATUS_SUCCESS) {
      while (i > 0) VpnFreeMemory(nodes[--i], sizeof(VpnFilterNode));
      return false;
    }
    nodes[i] = static_cast<VpnFilterNode*>(p);
    nodes[i]->rule = rule;
  }
  VpnFilterIndex* full = nullptr;
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  for (UINT i = 0; i < count; i++) InsertTailList(heads[i], &nodes[i]->links);
  D.count[rule.set]++;
  // A full index is dropped and made again larger; meanwhile judges walk
  // the list under the lock.
  VpnFilterIndex* x = index_of(rule.set);
  if (x != nullptr && !vpn_filter_index_append(x, rule)) {
    full = x;
    D.index[rule.set].store(nullptr, std::memory_order_release);
  }
  bool make = index_of(rule.set) == nullptr;
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  if (full != nullptr) {
    judges.wait_readers();
    vpn_filter_index_free(full);
  }
  if (make) rebuild_index(rule.set);
  return true;
}

bool VpnFilterDbDeleteAll() {
  // A set's list and its protocol lists empty under one lock hold, so an
  // add never lands in some of them only. The indexes are freed once the
  // judges that may read them have left, with one wait for all sets.
  VpnFilterIndex* dropped[VPN_FILTER_SETS];
  for (uint32_t i = 0; i < VPN_FILTER_SETS; i++) {
    LIST_ENTRY local;
    InitializeListHead(&local);
    NdisAcquireSpinLock(&VpnMac->filter_lock);
    AppendList(&D.filter_set_list[i], &local);
    for (auto& lists : D.by_protocol) AppendList(&lists[i], &local);
    dropped[i] = index_of(i);
    D.index[i].store(nullptr, std::memory_order_release);
    D.count[i] = 0;
    NdisReleaseSpinLock(&VpnMac->filter_lock);
    while (LIST_ENTRY* l = RemoveHeadList(&local)) VpnFreeMemory(l, sizeof(VpnFilterNode));
  }
  judges.wait_readers();
  for (VpnFilterIndex* x : dropped) vpn_filter_index_free(x);
  return true;
}

bool VpnGroupDbAdd(uint16_t group, uint32_t address, uint32_t mask) {
  if (group >= VPN_FILTER_SETS) return false;
  void* p;
  if (VpnAllocateMemory(&p, sizeof(VpnGroupNode)) != NDIS_STATUS_SUCCESS) return false;
  auto* n = static_cast<VpnGroupNode*>(p);
  n->address = address;
  n->mask = mask;
  n->group = group;
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  InsertTailList(&D.group_set_list[group], &n->links);
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  return true;
}

bool VpnGroupDbDeleteAll() {
  delete_all<VpnGroupNode>(D.group_set_list);
  return true;
}

bool ip_filter_group_has_address(uint32_t group, uint32_t address) {
  if (group >= VPN_FILTER_SETS) return false;
  LIST_ENTRY* head = &D.group_set_list[group];
  for (LIST_ENTRY* l = head->Flink; l != head; l = l->Flink) {
    auto* n = reinterpret_cast<VpnGroupNode*>(l);
    if ((n->address & n->mask) == (address & n->mask)) return true;
  }
  return false;
}

uint8_t ip_filter_linear(const uint8_t* ip, UINT length, uint32_t set, bool* short_datagram) {
  Datagram g;
  uint8_t verdict;
  bool has_rules = set < VPN_FILTER_SETS && !IsListEmpty(&D.filter_set_list[set]);
  if (!read_datagram(ip, length, set, has_rules, &g, &verdict)) return verdict;
  LIST_ENTRY* head = &D.filter_set_list[set];
  int k = protocol_list(g.protocol);
  if (k >= 0) head = &D.by_protocol[k][set];
  for (LIST_ENTRY* l = head->Flink; l != head; l = l->Flink) {
    int d = decide(reinterpret_cast<VpnFilterNode*>(l)->rule, g);
    if (d != DECIDE_NEXT) return verdict_of(d, short_datagram);
  }
  return 0;
}

namespace {

// The verdict of the index `x` of `set`; `unlocked`: the caller is inside
// the read gate and does not hold the lock.
uint8_t filter_indexed(const VpnFilterIndex* x, const uint8_t* ip, UINT length, uint32_t set, bool unlocked,
                       bool* short_datagram) {
  // The rules of one moment: those below the count read here.
  uint32_t count = vpn_filter_index_count(x);
  Datagram g;
  uint8_t verdict;
  if (!read_datagram(ip, length, set, count != 0, &g, &verdict)) return verdict;
  g.unlocked = unlocked;
  // The port row only where every rule with a destination range reads the
  // port without first finding the datagram short.
  VpnFilterIndexKey key{g.protocol, g.source, g.destination, -1};
  if (g.later == 0 && ((g.protocol == 6 && g.left >= 14) || (g.protocol == 17 && g.left >= 4)))
    key.destination_port = GetNetUShort(g.t + 2);
  for (int64_t i = vpn_filter_index_next_below(x, key, 0, count); i >= 0;
       i = vpn_filter_index_next_below(x, key, static_cast<uint32_t>(i) + 1, count)) {
    int d = decide(vpn_filter_index_rule(x, static_cast<uint32_t>(i)), g);
    if (d != DECIDE_NEXT) return verdict_of(d, short_datagram);
  }
  return 0;
}

}  // namespace

uint8_t ip_filter(const uint8_t* ip, UINT length, uint32_t set, bool* short_datagram) {
  const VpnFilterIndex* x = set != 0 && set < VPN_FILTER_SETS ? index_of(set) : nullptr;
  if (x == nullptr) return ip_filter_linear(ip, length, set, short_datagram);
  return filter_indexed(x, ip, length, set, false, short_datagram);
}

bool VpnFilterInterfaceInput(VpnAdapter* a, const uint8_t* frame, UINT length) {
  const uint8_t* ip;
  UINT total;
  return VpnFilterInterfaceInput(a, frame, length, &ip, &total);
}

bool VpnFilterInterfaceInput(VpnAdapter* a, const uint8_t* frame, UINT length, const uint8_t** found, UINT* found_total) {
  uint8_t* ip;
  UINT total;
  bool truncated = false;
  *found = nullptr;
  if (VpnQueryIpFromData(a, const_cast<uint8_t*>(frame), length, &ip, &total, &truncated)) {
    *found = ip;
    *found_total = total;
  } else {
    // A look-ahead shorter than the datagram is judged on the bytes it
    // holds; a frame without an IP header passes here, and the policy
    // refuses it with its own event.
    const uint8_t* type = truncated ? VpnFrameEtherType(a, frame, length) : nullptr;
    if (type == nullptr) return true;
    ip = const_cast<uint8_t*>(type + 2);
    total = static_cast<UINT>(frame + length - ip);
  }
  if (judge(a, ip, total, a->input_filter_set) != 0) return true;
  log_refusal(a, ip, total, 11);
  return false;
}

bool VpnFilterInterfaceOutput(VpnAdapter* a, NDIS_PACKET* packet) {
  uint8_t* ip;
  UINT total;
  if (!VpnQueryIpFromNdisPacket(a, packet, &ip, &total)) return true;
  if (judge(a, ip, total, a->output_filter_set) != 0) return true;
  log_refusal(a, ip, total, 12);
  return false;
}

}  // namespace ostrel::vpn
