// The transparency destinations of an interface: the networks to which
// connections arriving on it may be redirected, replaced as a whole by the
// interface-parameters code.
#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

struct VpnXparencyEntry {
  LIST_ENTRY links;
  uint32_t address;  // network byte order
  uint32_t mask;
};

}  // namespace

bool VpnXparencyDbAdd(VpnAdapter* a, uint32_t address, uint32_t mask) {
  void* p;
  if (VpnAllocateMemory(&p, sizeof(VpnXparencyEntry)) != NDIS_STATUS_SUCCESS) return false;
  auto* e = static_cast<VpnXparencyEntry*>(p);
  e->address = address;
  e->mask = mask;
  NdisAcquireSpinLock(&a->transparency_lock);
  InsertTailList(&a->transparency_list, &e->links);
  NdisReleaseSpinLock(&a->transparency_lock);
  return true;
}

void VpnXparencyDbDeleteAll(VpnAdapter* a) {
  LIST_ENTRY local;
  InitializeListHead(&local);
  NdisAcquireSpinLock(&a->transparency_lock);
  AppendList(&a->transparency_list, &local);
  NdisReleaseSpinLock(&a->transparency_lock);
  while (LIST_ENTRY* l = RemoveHeadList(&local)) VpnFreeMemory(l, sizeof(VpnXparencyEntry));
}

bool VpnXparencyAllowed(VpnAdapter* a, uint32_t destination) {
  if (VpnIsInterfaceAddress(a, destination)) return true;
  bool allowed = false;
  NdisAcquireSpinLock(&a->transparency_lock);
  for (LIST_ENTRY* l = a->transparency_list.Flink; l != &a->transparency_list && !allowed; l = l->Flink) {
    auto* e = reinterpret_cast<VpnXparencyEntry*>(l);
    allowed = (e->address & e->mask) == (destination & e->mask);
  }
  NdisReleaseSpinLock(&a->transparency_lock);
  return allowed;
}

uint32_t VpnXparencyCount(VpnAdapter* a) {
  uint32_t n = 0;
  NdisAcquireSpinLock(&a->transparency_lock);
  for (LIST_ENTRY* l = a->transparency_list.Flink; l != &a->transparency_list; l = l->Flink) n++;
  NdisReleaseSpinLock(&a->transparency_lock);
  return n;
}

}  // namespace ostrel::vpn
