// The tunnel database: the tunnels that the tunnel daemon's rule loader
// defines, found by id, by SPI (or IP-in-IP identifier) and gateway, and by
// the pair of protected networks. Every index lives under the filter lock,
// whose holders also run ip_filter with a tunnel's filter set.
#include <arpa/inet.h>

#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

constexpr uint32_t kIdBuckets = 512, kSpiBuckets = 4096, kBins = 1024, kPrefixes = 33;

struct VpnTunnelSpiNode {
  VpnTunnelSpiNode* next;
  VpnTunnelEntry* entry;
  uint32_t key1, key2;  // host order
  uint32_t spi;
  uint8_t protocol;
};

struct VpnTunnelIpNode {
  VpnTunnelIpNode* next;
  VpnTunnelEntry* entry;
  uint32_t other_network, own_network;  // host order, address AND mask
};

using VpnTunnelBins = VpnTunnelIpNode* [kBins];

struct TunnelDb {
  VpnTunnelEntry* ByIdTable[kIdBuckets];
  VpnTunnelSpiNode* BySpiTable[kSpiBuckets];
  VpnTunnelBins* ByIpTable[kPrefixes][kPrefixes];
  uint8_t first_prefix_used[kPrefixes];
};
TunnelDb D;

uint32_t MaskValue[kPrefixes];
uint32_t VpnTunnelCount;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t raw32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The prefix length of a network-order mask, or -1 when it is not one.
int prefix_of(uint32_t mask) {
  uint32_t host = ntohl(mask);
  for (int i = 0; i < static_cast<int>(kPrefixes); i++) {
    if (MaskValue[i] == host) return i;
  }
  return -1;
}

bool ipip_mode(uint16_t mode) { return mode == 0 || mode == 1 || mode == 3; }

// The transforms a mode allows: AH (16, 48) 1 or 2, ESP (32, 48) 1 or 3,
// IP-in-IP 0 in mode 0, 1 in mode 1, 2 or 3 in mode 3; others 0.
bool transforms_valid(uint16_t mode, uint16_t ah, uint16_t esp, uint16_t ipip) {
  bool has_ah = mode == 16 || mode == 48, has_esp = mode == 32 || mode == 48;
  if (!ipip_mode(mode) && !has_ah && !has_esp) return false;
  if (has_ah ? (ah != 1 && ah != 2) : ah != 0) return false;
  if (has_esp ? (esp != 1 && esp != 3) : esp != 0) return false;
  switch (mode) {
    case 1: return ipip == 1;
    case 3: return ipip == 2 || ipip == 3;
    default: return ipip == 0;
  }
}

uint32_t spi_bucket(uint32_t key2, uint32_t spi) { return (key2 & 63) * 64 + (spi & 63); }

void free_states(VpnTunnelEndpoint& e) {
  if (e.ah_state != nullptr) VpnFreeMemory(e.ah_state, sizeof(VpnTunnelAhState));
  if (e.esp_state != nullptr) VpnFreeMemory(e.esp_state, sizeof(VpnTunnelEspState));
  if (e.ipip_state != nullptr) VpnFreeMemory(e.ipip_state, sizeof(VpnTunnelIpipState));
  e.ah_state = nullptr;
  e.esp_state = nullptr;
  e.ipip_state = nullptr;
}

template <typename T>
T* allocate() {
  void* p;
  if (VpnAllocateMemory(&p, sizeof(T)) != NDIS_STATUS_SUCCESS) return nullptr;
  memset(p, 0, sizeof(T));
  return static_cast<T*>(p);
}

// Copies and checks one endpoint of the record; false refuses the record.
bool read_endpoint(const uint8_t* in, VpnTunnelEndpoint* e) {
  e->peer_gateway = raw32(in);
  e->own_gateway = raw32(in + 4);
  e->network = raw32(in + 8);
  e->mask = raw32(in + 12);
  for (uint32_t g : {e->peer_gateway, e->own_gateway}) {
    if (g == 0 || g == 0xFFFFFFFFu) return false;
  }
  if (prefix_of(e->mask) < 0) return false;
  e->mode = le16(in + 16);
  e->ah_transform = le16(in + 18);
  e->esp_transform = le16(in + 20);
  e->ipip_transform = le16(in + 22);
  if (!transforms_valid(e->mode, e->ah_transform, e->esp_transform, e->ipip_transform)) return false;
  if (ipip_mode(e->mode)) {
    if ((e->ipip_state = allocate<VpnTunnelIpipState>()) == nullptr) return false;
    e->ipip_state->identifier = le16(in + 40);
  }
  if (e->mode == 16 || e->mode == 48) {
    if ((e->ah_state = allocate<VpnTunnelAhState>()) == nullptr) return false;
    e->ah_state->spi = le32(in + 32);
  }
  if (e->mode == 32 || e->mode == 48) {
    if ((e->esp_state = allocate<VpnTunnelEspState>()) == nullptr) return false;
    e->esp_state->spi = le32(in + 36);
  }
  return true;
}

void fill_spi_node(VpnTunnelSpiNode* n, VpnTunnelEntry* t, const VpnTunnelEndpoint& e) {
  n->entry = t;
  if (ipip_mode(e.mode)) {
    n->key1 = ntohl(e.own_gateway);
    n->key2 = ntohl(e.peer_gateway);
    n->spi = e.ipip_state->identifier;
    n->protocol = 94;
  } else {
    n->key1 = ntohl(e.peer_gateway);
    n->key2 = ntohl(e.own_gateway);
    n->spi = e.ah_state != nullptr ? e.ah_state->spi : e.esp_state->spi;
    n->protocol = e.ah_state != nullptr ? 51 : 50;
  }
}

uint32_t host_network(const VpnTunnelEndpoint& e) { return ntohl(e.network & e.mask); }

void entry_free(VpnTunnelEntry* t) {
  for (VpnTunnelEndpoint& e : t->endpoint) free_states(e);
  VpnFreeMemory(t, sizeof(VpnTunnelEntry));
}

template <typename Node>
bool unlink(Node** head, VpnTunnelEntry* t, Node** out) {
  for (Node** p = head; *p != nullptr; p = &(*p)->next) {
    if ((*p)->entry == t) {
      *out = *p;
      *p = (*p)->next;
      return true;
    }
  }
  return false;
}

// The search of vpn_find_tunnel_for_ip: slots by the longest destination
// prefix, then the longest source prefix; `accept` decides on an entry and
// gives the endpoint index, or -1.
template <typename Accept>
VpnTunnelEntry* search_by_ip(uint32_t source, uint32_t destination, int* which, Accept accept) {
  *which = 0;
  uint32_t s = ntohl(source), d = ntohl(destination);
  for (int p1 = 32; p1 >= 0; p1--) {
    if (!D.first_prefix_used[p1]) continue;
    for (int p2 = 32; p2 >= 0; p2--) {
      VpnTunnelBins* bins = D.ByIpTable[p1][p2];
      if (bins == nullptr) continue;
      uint32_t a = d & MaskValue[p1], b = s & MaskValue[p2];
      for (VpnTunnelIpNode* n = (*bins)[GetIpTable2Bin(a, b)]; n != nullptr; n = n->next) {
        if (n->own_network != a || n->other_network != b) continue;
        int w = accept(n->entry);
        if (w >= 0) {
          *which = w;
          return n->entry;
        }
      }
    }
  }
  return nullptr;
}

bool holds(const VpnTunnelEndpoint& e, uint32_t address) { return (address & e.mask) == e.network; }

}  // namespace

uint32_t GetIpTable2Bin(uint32_t a, uint32_t b) { return ((a >> 16) ^ (a & 0xFFFF) ^ (b >> 16) ^ (b & 0xFFFF)) & 1023; }

VpnAdapter* vpn_local_interface_address(uint32_t address) {
  for (uint32_t slot = 0; slot < VPN_MAX_INTERFACES; slot++) {
    VpnAdapter* a = VpnMac->interfaces[slot];
    if (a != nullptr && VpnIsInterfaceAddress(a, address)) return a;
  }
  return nullptr;
}

void VpnTunnelDbInit() {
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  memset(&D, 0, sizeof D);
  for (uint32_t i = 0; i < kPrefixes; i++) MaskValue[i] = i == 0 ? 0 : ~0u << (32 - i);
  VpnTunnelCount = 0;
  NdisReleaseSpinLock(&VpnMac->filter_lock);
}

bool VpnTunnelDbAdd(const uint8_t* record) {
  uint16_t kind = le16(record + 24);
  uint16_t mode0 = le16(record + 28 + 16), mode1 = le16(record + 72 + 16);
  if (mode0 != mode1 || kind > 1 || (kind == 1 && ipip_mode(mode0))) return false;
  VpnTunnelEntry* t = allocate<VpnTunnelEntry>();
  if (t == nullptr) return false;
  t->id = le32(record + 8);
  t->filter_set = le32(record + 20);
  t->kind = kind;
  VpnTunnelSpiNode* spi[2] = {};
  VpnTunnelIpNode* by_ip[2] = {};
  VpnTunnelBins* bins[2] = {};
  bool ok = true;
  for (int i = 0; i < 2 && ok; i++) {
    ok = read_endpoint(record + 28 + 44 * i, &t->endpoint[i]) && (spi[i] = allocate<VpnTunnelSpiNode>()) != nullptr &&
         (bins[i] = allocate<VpnTunnelBins>()) != nullptr && (by_ip[i] = allocate<VpnTunnelIpNode>()) != nullptr;
  }
  if (!ok) {
    for (int i = 0; i < 2; i++) {
      if (spi[i] != nullptr) VpnFreeMemory(spi[i], sizeof(VpnTunnelSpiNode));
      if (bins[i] != nullptr) VpnFreeMemory(bins[i], sizeof(VpnTunnelBins));
      if (by_ip[i] != nullptr) VpnFreeMemory(by_ip[i], sizeof(VpnTunnelIpNode));
    }
    entry_free(t);
    return false;
  }
  for (int i = 0; i < 2; i++) {
    fill_spi_node(spi[i], t, t->endpoint[i]);
    by_ip[i]->entry = t;
    by_ip[i]->own_network = host_network(t->endpoint[i]);
    by_ip[i]->other_network = host_network(t->endpoint[1 - i]);
  }
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  VpnTunnelEntry** bucket = &D.ByIdTable[t->id & (kIdBuckets - 1)];
  t->next = *bucket;
  *bucket = t;
  for (int i = 0; i < 2; i++) {
    VpnTunnelSpiNode** s = &D.BySpiTable[spi_bucket(spi[i]->key2, spi[i]->spi)];
    spi[i]->next = *s;
    *s = spi[i];
    int p1 = prefix_of(t->endpoint[i].mask), p2 = prefix_of(t->endpoint[1 - i].mask);
    if (D.ByIpTable[p1][p2] == nullptr) {
      D.ByIpTable[p1][p2] = bins[i];
      D.first_prefix_used[p1] = 1;
      bins[i] = nullptr;
    }
    VpnTunnelIpNode** bin = &(*D.ByIpTable[p1][p2])[GetIpTable2Bin(by_ip[i]->own_network, by_ip[i]->other_network)];
    by_ip[i]->next = *bin;
    *bin = by_ip[i];
  }
  VpnTunnelCount++;
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  for (VpnTunnelBins* b : bins) {
    if (b != nullptr) VpnFreeMemory(b, sizeof(VpnTunnelBins));
  }
  return true;
}

bool VpnTunnelDbDeleteId(uint32_t id) {
  VpnTunnelSpiNode* spi[2] = {};
  VpnTunnelIpNode* by_ip[2] = {};
  VpnTunnelBins* emptied[2] = {};
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  VpnTunnelEntry* t = nullptr;
  for (VpnTunnelEntry** p = &D.ByIdTable[id & (kIdBuckets - 1)]; *p != nullptr; p = &(*p)->next) {
    if ((*p)->id == id) {
      t = *p;
      *p = t->next;
      break;
    }
  }
  if (t != nullptr) {
    for (int i = 0; i < 2; i++) {
      VpnTunnelSpiNode probe;
      fill_spi_node(&probe, t, t->endpoint[i]);
      unlink(&D.BySpiTable[spi_bucket(probe.key2, probe.spi)], t, &spi[i]);
      int p1 = prefix_of(t->endpoint[i].mask), p2 = prefix_of(t->endpoint[1 - i].mask);
      VpnTunnelBins* bins = D.ByIpTable[p1][p2];
      if (bins == nullptr) continue;
      unlink(&(*bins)[GetIpTable2Bin(host_network(t->endpoint[i]), host_network(t->endpoint[1 - i]))], t, &by_ip[i]);
      bool empty = true;
      for (VpnTunnelIpNode* n : *bins) empty = empty && n == nullptr;
      if (!empty) continue;
      D.ByIpTable[p1][p2] = nullptr;
      emptied[i] = bins;
      bool used = false;
      for (uint32_t q = 0; q < kPrefixes; q++) used = used || D.ByIpTable[p1][q] != nullptr;
      D.first_prefix_used[p1] = used;
    }
    VpnTunnelCount--;
  }
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  if (t == nullptr) return true;
  for (int i = 0; i < 2; i++) {
    if (spi[i] != nullptr) VpnFreeMemory(spi[i], sizeof(VpnTunnelSpiNode));
    if (by_ip[i] != nullptr) VpnFreeMemory(by_ip[i], sizeof(VpnTunnelIpNode));
    if (emptied[i] != nullptr) VpnFreeMemory(emptied[i], sizeof(VpnTunnelBins));
  }
  VpnTunnelDbFree(t);
  return true;
}

void VpnTunnelDbFree(VpnTunnelEntry* t) { entry_free(t); }

uint32_t VpnTunnelDbCount() { return VpnTunnelCount; }

bool VpnTunnelDbDeleteAll() {
  for (uint32_t i = 0; i < kIdBuckets; i++) {
    for (;;) {
      NdisAcquireSpinLock(&VpnMac->filter_lock);
      VpnTunnelEntry* first = D.ByIdTable[i];
      uint32_t id = first != nullptr ? first->id : 0;
      NdisReleaseSpinLock(&VpnMac->filter_lock);
      if (first == nullptr) break;
      VpnTunnelDbDeleteId(id);
    }
  }
  return true;
}

VpnTunnelEntry* vpn_find_tunnel_for_id(uint32_t id) {
  for (VpnTunnelEntry* t = D.ByIdTable[id & (kIdBuckets - 1)]; t != nullptr; t = t->next) {
    if (t->id == id) return t;
  }
  return nullptr;
}

VpnTunnelEntry* vpn_find_tunnel_for_vpn(const uint8_t* ip, UINT length, int* which) {
  *which = 0;
  UINT hl = (ip[0] & 0x0Fu) * 4;
  if (length < hl + 8) return nullptr;
  uint8_t protocol = ip[9];
  const uint8_t* after = ip + hl;
  uint32_t key, value;
  if (protocol == 51) {
    key = raw32(ip + 16);
    value = ntohl(raw32(after + 4));
  } else if (protocol == 50) {
    key = raw32(ip + 16);
    value = ntohl(raw32(after));
  } else if (protocol == 94) {
    key = raw32(ip + 12);
    value = GetNetUShort(after + 2);
  } else {
    return nullptr;
  }
  uint32_t host_key = ntohl(key);
  for (VpnTunnelSpiNode* n = D.BySpiTable[spi_bucket(host_key, value)]; n != nullptr; n = n->next) {
    if (n->key2 != host_key || n->protocol != protocol || n->spi != value) continue;
    for (int i = 1; i >= 0; i--) {
      const VpnTunnelEndpoint& e = n->entry->endpoint[i];
      bool match = protocol == 51   ? e.ah_state != nullptr && e.ah_state->spi == value && e.own_gateway == key
                   : protocol == 50 ? e.esp_state != nullptr && e.esp_state->spi == value && e.own_gateway == key
                                    : e.ipip_state != nullptr && e.ipip_state->identifier == value &&
                                          e.peer_gateway == key;
      if (match) {
        *which = i;
        return n->entry;
      }
    }
  }
  return nullptr;
}

VpnTunnelEntry* vpn_find_tunnel_for_endpoints(uint32_t x, uint32_t y) {
  uint32_t h = ntohl(x > y ? x : y), l = ntohl(x > y ? y : x);
  for (uint32_t i = 0; i < 64; i++) {
    for (VpnTunnelSpiNode* n = D.BySpiTable[(h & 63) * 64 + i]; n != nullptr; n = n->next) {
      if (n->key2 == h && n->key1 == l) return n->entry;
    }
  }
  return nullptr;
}

VpnTunnelEntry* vpn_find_tunnel_for_ip(const uint8_t* ip, UINT length, int* which) {
  uint32_t source = raw32(ip + 12), destination = raw32(ip + 16);
  return search_by_ip(source, destination, which, [&](VpnTunnelEntry* t) {
    for (int far = 1; far >= 0; far--) {
      const VpnTunnelEndpoint &f = t->endpoint[far], &n = t->endpoint[1 - far];
      if (holds(f, destination) && holds(n, source) && vpn_local_interface_address(n.own_gateway) != nullptr &&
          ip_filter(ip, length, t->filter_set & 0xFFFF, nullptr) == 1)
        return far;
    }
    return -1;
  });
}

VpnTunnelEntry* vpn_find_tunnel_for_peer_ip(const uint8_t* ip, UINT length, int* which) {
  uint32_t source = raw32(ip + 12), destination = raw32(ip + 16);
  return search_by_ip(source, destination, which, [&](VpnTunnelEntry* t) {
    for (int from = 1; from >= 0; from--) {
      const VpnTunnelEndpoint &s = t->endpoint[from], &d = t->endpoint[1 - from];
      if (holds(d, destination) && holds(s, source) && vpn_local_interface_address(d.own_gateway) != nullptr &&
          vpn_local_interface_address(s.own_gateway) == nullptr &&
          ip_filter(ip, length, t->filter_set & 0xFFFF, nullptr) == 1)
        return from;
    }
    return -1;
  });
}

bool VpnTunnelIsPeerGateway(uint32_t address) {
  bool found = false;
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  for (uint32_t i = 0; i < kIdBuckets && !found; i++) {
    for (VpnTunnelEntry* t = D.ByIdTable[i]; t != nullptr && !found; t = t->next) {
      for (const VpnTunnelEndpoint& e : t->endpoint) {
        if (e.peer_gateway == address && vpn_local_interface_address(e.own_gateway) != nullptr) found = true;
      }
    }
  }
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  return found;
}

}  // namespace ostrel::vpn
