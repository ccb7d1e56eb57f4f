// Anti-spoofing and port-scan detection.
//
// The anti-spoofing table names, for chosen networks, the interfaces on
// which their packets may arrive; networks are kept most specific mask
// first, so the longest prefix holding a source decides. An entry keeps
// the interface's address and resolves it at each check, so an entry
// never refers to an interface record that has since closed.
//
// The check runs for every frame and reads the table without the lock:
// nodes are linked in only whole (release), never unlinked one by one, and
// the table emptied is freed once every check inside the read gate has
// left. Adds still take the lock among themselves.
//
// ScanList marks the ports up to 1024 that the host serves (0x01 TCP, 0x02
// UDP); a TCP or UDP packet to another of those ports is reported.
#include <atomic>
#include <cstring>
#include <new>

#include "driver/vpn/VpnDriver.h"
#include "platform/ndis/readgate.h"

namespace ostrel::vpn {

namespace {

struct VpnSpoofInterface {
  VpnSpoofInterface* next;
  uint32_t address;  // the interface's address, network byte order
};

struct VpnSpoofNet {
  std::atomic<VpnSpoofNet*> next;
  std::atomic<VpnSpoofInterface*> interfaces;
  uint32_t address, mask;  // network byte order
};

struct SpoofDb {
  std::atomic<VpnSpoofNet*> spoof_db_head{nullptr};
  NDIS_SPIN_LOCK SpoofSpinLock;
  bool SpoofDbInitialized = false;
};
SpoofDb S;
ReadGate checks;

uint8_t ScanList[1025];

bool has_address(VpnAdapter* a, uint32_t address) {
  if (a->address_known && a->current_address == address) return true;
  for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) {
    if (e->address == address) return true;
  }
  return false;
}

}  // namespace

void VpnSpoofDbInit() {
  if (S.SpoofDbInitialized) return;
  NdisAllocateSpinLock(&S.SpoofSpinLock);
  S.spoof_db_head.store(nullptr);
  S.SpoofDbInitialized = true;
}

void VpnSpoofDbShutdown() {
  if (!S.SpoofDbInitialized) return;
  VpnSpoofDbDeleteAll();
  NdisFreeSpinLock(&S.SpoofSpinLock);
  S.SpoofDbInitialized = false;
}

bool VpnSpoofDbAdd(uint32_t interface_address, uint32_t network, uint32_t mask) {
  void* p;
  if (VpnAllocateMemory(&p, sizeof(VpnSpoofInterface)) != NDIS_STATUS_SUCCESS) return false;
  auto* record = static_cast<VpnSpoofInterface*>(p);
  record->address = interface_address;
  auto find = [&] {
    VpnSpoofNet* n = S.spoof_db_head.load(std::memory_order_relaxed);
    while (n != nullptr && !(n->address == network && n->mask == mask)) n = n->next.load(std::memory_order_relaxed);
    return n;
  };
  NdisAcquireSpinLock(&S.SpoofSpinLock);
  VpnSpoofNet* net = find();
  if (net == nullptr) {
    NdisReleaseSpinLock(&S.SpoofSpinLock);
    if (VpnAllocateMemory(&p, sizeof(VpnSpoofNet)) != NDIS_STATUS_SUCCESS) {
      VpnFreeMemory(record, sizeof *record);
      return false;
    }
    auto* fresh = new (p) VpnSpoofNet;
    fresh->interfaces.store(nullptr, std::memory_order_relaxed);
    fresh->address = network;
    fresh->mask = mask;
    NdisAcquireSpinLock(&S.SpoofSpinLock);
    net = find();  // added meanwhile by another caller
    if (net != nullptr) {
      VpnFreeMemory(fresh, sizeof *fresh);
    } else {
      // Masks compared as stored; equal masks keep the order of adding.
      std::atomic<VpnSpoofNet*>* at = &S.spoof_db_head;
      VpnSpoofNet* n;
      while ((n = at->load(std::memory_order_relaxed)) != nullptr && n->mask >= mask) at = &n->next;
      fresh->next.store(n, std::memory_order_relaxed);
      at->store(fresh, std::memory_order_release);
      net = fresh;
    }
  }
  record->next = net->interfaces.load(std::memory_order_relaxed);
  net->interfaces.store(record, std::memory_order_release);
  NdisReleaseSpinLock(&S.SpoofSpinLock);
  return true;
}

bool VpnSpoofDbDeleteAll() {
  if (!S.SpoofDbInitialized) return true;
  NdisAcquireSpinLock(&S.SpoofSpinLock);
  VpnSpoofNet* n = S.spoof_db_head.exchange(nullptr, std::memory_order_acq_rel);
  NdisReleaseSpinLock(&S.SpoofSpinLock);
  if (n != nullptr) checks.wait_readers();
  while (n != nullptr) {
    VpnSpoofNet* next = n->next.load(std::memory_order_relaxed);
    VpnSpoofInterface* r = n->interfaces.load(std::memory_order_relaxed);
    while (r != nullptr) {
      VpnSpoofInterface* after = r->next;
      VpnFreeMemory(r, sizeof *r);
      r = after;
    }
    VpnFreeMemory(n, sizeof *n);
    n = next;
  }
  return true;
}

bool VpnSpoofCheck(uint32_t source, VpnAdapter* a) {
  if (!S.SpoofDbInitialized) return false;
  // An empty table (the common case) needs no gate.
  if (S.spoof_db_head.load(std::memory_order_relaxed) == nullptr) return false;
  bool spoofed = false;
  ReadGate::Section inside(checks);
  for (VpnSpoofNet* n = S.spoof_db_head.load(std::memory_order_acquire); n != nullptr;
       n = n->next.load(std::memory_order_acquire)) {
    if ((n->address & n->mask) != (source & n->mask)) continue;
    spoofed = true;
    for (VpnSpoofInterface* r = n->interfaces.load(std::memory_order_acquire); r != nullptr && spoofed; r = r->next) {
      if (has_address(a, r->address)) spoofed = false;
    }
    break;
  }
  return spoofed;
}

void VpnPortScanInit() { memset(ScanList, 0, sizeof ScanList); }

void VpnPortScanEnable() {
  NdisAcquireSpinLock(&VpnMac->mode_lock);
  VpnMac->port_scan = 1;
  NdisReleaseSpinLock(&VpnMac->mode_lock);
}

void VpnPortScanDisable() {
  NdisAcquireSpinLock(&VpnMac->mode_lock);
  VpnMac->port_scan = 0;
  NdisReleaseSpinLock(&VpnMac->mode_lock);
}

bool VpnPortScanEnablePort(uint8_t protocol, uint16_t port) {
  if (port > 1024) return false;
  if (protocol == 6) ScanList[port] |= 0x01;
  else if (protocol == 17) ScanList[port] |= 0x02;
  else return false;
  return true;
}

bool VpnPortScanProcessReceive(VpnAdapter* a, const uint8_t* ip, UINT length) {
  uint8_t protocol = ip[9];
  if (protocol != 6 && protocol != 17) return true;
  // Only whole datagrams and first fragments hold a transport header.
  if ((GetNetUShort(ip + 6) & 0x9FFF) != 0) return true;
  UINT hl = (ip[0] & 0x0Fu) * 4;
  if (hl < 20 || hl + 4 > length) return true;
  uint16_t port = GetNetUShort(ip + hl + 2);
  if (port > 1024 || (ScanList[port] & (protocol == 6 ? 0x01 : 0x02)) != 0) return true;
  uint32_t source;
  memcpy(&source, ip + 12, 4);
  if (!VpnLogSkipDuplicate(&a->last_logged_source, source)) VpnLogIpPort(13, a->current_address, ip, length);
  return true;
}

}  // namespace ostrel::vpn
