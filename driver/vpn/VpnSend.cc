// The send path: the upper protocol's packet is copied into one contiguous
// driver packet, judged by the policy, and the copy is sent on the real
// adapter; the upper packet completes with the copy.
#include <cstddef>
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

struct VpnSendRecord {
  LIST_ENTRY links;
  NDIS_PACKET* upper;
  NDIS_PACKET* copy;
};

}  // namespace

NDIS_STATUS VpnSend(NDIS_HANDLE binding, NDIS_PACKET* packet) {
  auto* a = static_cast<VpnAdapter*>(binding);
  if (a->state != VPN_STATE_OPEN) return NDIS_STATUS_FAILURE;
  UINT length = 0;
  NdisQueryPacket(packet, nullptr, nullptr, nullptr, &length);
  NDIS_PACKET* copy = VpnMakeSendPacket(a, nullptr, length);
  if (copy == nullptr) {
    VpnIpAssemblyDrain();
    return NDIS_STATUS_RESOURCES;
  }
  UINT frame_length;
  uint8_t* frame = VpnPacketFrame(copy, &frame_length);
  ndis_packet_copy_out(packet, 0, length, frame);
  if (!a->learning_done) VpnIpAddressDiscovery(a, frame, frame_length);
  if (OstrelProcessTransmit(a, copy) == 0) return NDIS_STATUS_SUCCESS;
  if (NeedsToBeFragmented(a, copy)) return VpnSendFragmentsToMac(a, packet, copy);
  return VpnSendToMac(a, packet, copy);
}

NDIS_STATUS VpnSendToMac(VpnAdapter* a, NDIS_PACKET* upper, NDIS_PACKET* copy) {
  if (a->state != VPN_STATE_OPEN) {
    VpnFreeNdisPacket(copy);
    return NDIS_STATUS_FAILURE;
  }
  UINT length;
  uint8_t* frame = VpnPacketFrame(copy, &length);
  if (a->output_filter_set != 0 && VpnIsIpPacket(a, frame, length) && !VpnFilterInterfaceOutput(a, copy)) {
    VpnFreeNdisPacket(copy);
    return NDIS_STATUS_SUCCESS;
  }
  void* p;
  if (VpnAllocateMemory(&p, sizeof(VpnSendRecord)) != NDIS_STATUS_SUCCESS) {
    a->send_memory_shortages++;
    VpnFreeNdisPacket(copy);
    return NDIS_STATUS_RESOURCES;
  }
  auto* r = static_cast<VpnSendRecord*>(p);
  r->upper = upper;
  r->copy = copy;
  NdisAcquireSpinLock(&a->send_lock);
  InsertTailList(&a->pending_sends, &r->links);
  NdisReleaseSpinLock(&a->send_lock);
  if (a->trace_mode != 0) VpnTraceEnqueuePacket(a, copy);
  NDIS_STATUS status;
  NdisSend(&status, a->lower_binding, copy);
  if (status != NDIS_STATUS_PENDING) {
    VpnUpdateStats(a, VpnDirectionSend, copy);
    NdisAcquireSpinLock(&a->send_lock);
    RemoveEntryList(&r->links);
    NdisReleaseSpinLock(&a->send_lock);
    VpnFreeMemory(r, sizeof *r);
    VpnFreeNdisPacket(copy);
  }
  return status;
}

void VpnProtoSendComplete(NDIS_HANDLE binding, NDIS_PACKET* copy, NDIS_STATUS status) {
  auto* a = static_cast<VpnAdapter*>(binding);
  VpnSendRecord* found = nullptr;
  bool recovered = false;
  NdisAcquireSpinLock(&a->send_lock);
  for (LIST_ENTRY* e = a->pending_sends.Flink; e != &a->pending_sends; e = e->Flink) {
    auto* r = reinterpret_cast<VpnSendRecord*>(e);
    if (r->copy == copy) {
      found = r;
      break;
    }
  }
  if (found == nullptr) {
    // A send dropped by a reset: its copy was kept for this completion.
    for (LIST_ENTRY* e = a->recovered_sends.Flink; e != &a->recovered_sends; e = e->Flink) {
      auto* r = reinterpret_cast<VpnSendRecord*>(e);
      if (r->copy == copy) {
        found = r;
        recovered = true;
        break;
      }
    }
  }
  if (found != nullptr) RemoveEntryList(&found->links);
  NdisReleaseSpinLock(&a->send_lock);
  if (found == nullptr) return;
  if (!recovered) {
    VpnUpdateStats(a, VpnDirectionSend, copy);
    if (found->upper != nullptr) NdisCompleteSend(a->upper_binding, found->upper, status);
  }
  VpnFreeNdisPacket(copy);
  VpnFreeMemory(found, sizeof *found);
}

NDIS_STATUS VpnSendFragmentsToMac(VpnAdapter* a, NDIS_PACKET* upper, NDIS_PACKET* copy) {
  LIST_ENTRY fragments;
  InitializeListHead(&fragments);
  NDIS_STATUS result = NDIS_STATUS_FAILURE;
  if (VpnIpFragment(a, copy, false, &fragments) == NDIS_STATUS_SUCCESS) {
    bool first = true;
    while (LIST_ENTRY* e = RemoveHeadList(&fragments)) {
      NDIS_PACKET* f =
          reinterpret_cast<NDIS_PACKET*>(reinterpret_cast<uint8_t*>(e) - offsetof(NDIS_PACKET, MacReserved));
      NDIS_STATUS s = VpnSendToMac(a, first ? upper : nullptr, f);
      if (first) result = s;
      first = false;
    }
  }
  VpnFreeNdisPacket(copy);
  return result;
}

void VpnAbortSends(VpnAdapter* a, NDIS_STATUS status, bool free_copies) {
  LIST_ENTRY local;
  InitializeListHead(&local);
  NdisAcquireSpinLock(&a->send_lock);
  AppendList(&a->pending_sends, &local);
  if (free_copies) AppendList(&a->recovered_sends, &local);
  NdisReleaseSpinLock(&a->send_lock);
  while (LIST_ENTRY* e = RemoveHeadList(&local)) {
    auto* r = reinterpret_cast<VpnSendRecord*>(e);
    if (r->upper != nullptr) {
      NdisCompleteSend(a->upper_binding, r->upper, status);
      r->upper = nullptr;
    }
    if (free_copies) {
      VpnFreeNdisPacket(r->copy);
      VpnFreeMemory(r, sizeof *r);
    } else {
      NdisAcquireSpinLock(&a->send_lock);
      InsertTailList(&a->recovered_sends, &r->links);
      NdisReleaseSpinLock(&a->send_lock);
    }
  }
}

void VpnRecoverSend(VpnAdapter* a) { VpnAbortSends(a, NDIS_STATUS_REQUEST_ABORTED, false); }

}  // namespace ostrel::vpn
