// The trace queue: copies of frames captured per interface (partial mode:
// as indicated, full mode: as received, either mode: as sent), read one at
// a time through the device, oldest first, with "VpnTraceEvent" set while
// entries wait.
//
// An entry keeps its interface's slot and medium, so a read never reaches
// into an interface record; entries of an interface are discarded when it
// closes. The queue holds at most VPN_TRACE_MAX_ENTRIES entries and
// VPN_TRACE_MAX_BYTES: a new entry pushes out the oldest ones, each counted
// in its interface's VPN_ERROR_TRACE_DROPPED.
#include <cstring>

#include "driver/vpn/VpnDriver.h"
#include "platform/files/fileinfo.h"

namespace ostrel::vpn {

namespace {

struct VpnTraceEntry {
  LIST_ENTRY links;  // first: a queue entry is its entry
  VpnAdapter* adapter;
  uint64_t time;     // 100-nanosecond units since 1601-01-01
  uint32_t slot;
  uint32_t medium;
  uint32_t size;     // 32 + captured length: what the entry counts in the queue's total
  uint32_t length;   // captured length
  uint8_t data[1];
};

UINT allocation(uint32_t length) { return static_cast<UINT>(offsetof(VpnTraceEntry, data) + length); }

void free_entry(VpnTraceEntry* e) { VpnFreeMemory(e, allocation(e->length)); }

void free_list(LIST_ENTRY* list) {
  while (LIST_ENTRY* e = RemoveHeadList(list)) free_entry(reinterpret_cast<VpnTraceEntry*>(e));
}

// Called with the lock held.
void unlink(VpnGlobal* g, VpnTraceEntry* e) {
  RemoveEntryList(&e->links);
  g->trace_queue_bytes -= e->size;
  g->trace_queue_count--;
}

// The trace event is cleared outside the lock and set again when an entry
// arrived in between, so that a reader never misses one.
void clear_event_if_empty(VpnGlobal* g) {
  if (g->trace_event == nullptr) return;
  NdisAcquireSpinLock(&g->trace_queue_lock);
  bool empty = IsListEmpty(&g->trace_queue);
  NdisReleaseSpinLock(&g->trace_queue_lock);
  if (!empty) return;
  KeClearEvent(g->trace_event);
  NdisAcquireSpinLock(&g->trace_queue_lock);
  empty = IsListEmpty(&g->trace_queue);
  NdisReleaseSpinLock(&g->trace_queue_lock);
  if (!empty) KeSetEvent(g->trace_event);
}

}  // namespace

NTSTATUS VpnTraceQueueInit() {
  VpnGlobal* g = VpnMac;
  if (g->trace_ready) return STATUS_SUCCESS;
  NdisAllocateSpinLock(&g->trace_queue_lock);
  InitializeListHead(&g->trace_queue);
  g->trace_queue_bytes = 0;
  g->trace_queue_count = 0;
  if (g->trace_event == nullptr) {
    g->trace_event = IoCreateNotificationEvent("\\BaseNamedObjects\\VpnTraceEvent", &g->trace_event_handle);
    if (g->trace_event == nullptr) {
      NdisFreeSpinLock(&g->trace_queue_lock);
      return STATUS_UNSUCCESSFUL;
    }
    KeClearEvent(g->trace_event);
  }
  g->trace_ready = true;
  return STATUS_SUCCESS;
}

void VpnTraceShutdown() {
  VpnGlobal* g = VpnMac;
  if (g == nullptr || !g->trace_ready) return;
  NdisAcquireSpinLock(&g->trace_queue_lock);
  g->trace_ready = false;
  LIST_ENTRY local;
  InitializeListHead(&local);
  AppendList(&g->trace_queue, &local);
  g->trace_queue_bytes = 0;
  g->trace_queue_count = 0;
  NdisReleaseSpinLock(&g->trace_queue_lock);
  free_list(&local);
  NdisFreeSpinLock(&g->trace_queue_lock);
}

NTSTATUS VpnTraceSetMode(VpnAdapter* a, uint32_t mode) {
  if (a == nullptr) return STATUS_INVALID_PARAMETER;
  a->trace_mode = mode;
  if (mode == VPN_TRACE_OFF) VpnTracePurge(a);
  return STATUS_SUCCESS;
}

NDIS_STATUS VpnTraceEnqueuePacket(VpnAdapter* a, NDIS_PACKET* packet) {
  if (a == nullptr || packet == nullptr) return NDIS_STATUS_NOT_ACCEPTED;
  UINT length = 0;
  uint8_t* frame = VpnPacketFrame(packet, &length);
  return VpnTraceEnqueueData(a, frame, length, nullptr, 0);
}

NDIS_STATUS VpnTraceEnqueueData(VpnAdapter* a, const void* header, UINT header_size, const void* data, UINT size) {
  VpnGlobal* g = VpnMac;
  if (header == nullptr) header_size = 0;
  if (data == nullptr) size = 0;
  uint64_t total = static_cast<uint64_t>(header_size) + size;
  if (g == nullptr || !g->trace_ready || a == nullptr || total == 0 || total + 32 > VPN_TRACE_MAX_BYTES)
    return NDIS_STATUS_NOT_ACCEPTED;
  auto length = static_cast<uint32_t>(total);
  void* block;
  if (VpnAllocateMemory(&block, allocation(length)) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_RESOURCES;
  auto* e = static_cast<VpnTraceEntry*>(block);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  e->time = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  e->adapter = a;
  e->slot = a->slot;
  e->medium = a->medium;
  e->size = 32 + length;
  e->length = length;
  if (header_size != 0) memcpy(e->data, header, header_size);
  if (size != 0) memcpy(e->data + header_size, data, size);

  LIST_ENTRY dropped;
  InitializeListHead(&dropped);
  NdisAcquireSpinLock(&g->trace_queue_lock);
  if (!g->trace_ready) {
    NdisReleaseSpinLock(&g->trace_queue_lock);
    free_entry(e);
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  while (g->trace_queue_count >= VPN_TRACE_MAX_ENTRIES || g->trace_queue_bytes + e->size > VPN_TRACE_MAX_BYTES) {
    auto* oldest = reinterpret_cast<VpnTraceEntry*>(g->trace_queue.Flink);
    unlink(g, oldest);
    oldest->adapter->error_counters[VPN_ERROR_TRACE_DROPPED]++;
    InsertTailList(&dropped, &oldest->links);
  }
  InsertTailList(&g->trace_queue, &e->links);
  g->trace_queue_bytes += e->size;
  g->trace_queue_count++;
  NdisReleaseSpinLock(&g->trace_queue_lock);
  free_list(&dropped);
  if (g->trace_event != nullptr) KeSetEvent(g->trace_event);
  return NDIS_STATUS_SUCCESS;
}

NTSTATUS VpnTraceDequeue(VpnAdapter* a, void* buffer, uint32_t length, uint32_t* bytes) {
  *bytes = 0;
  VpnGlobal* g = VpnMac;
  if (g == nullptr || !g->trace_ready) return STATUS_DEVICE_NOT_READY;
  if (buffer == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  VpnTraceEntry* found = nullptr;
  NdisAcquireSpinLock(&g->trace_queue_lock);
  for (LIST_ENTRY* l = g->trace_queue.Flink; l != &g->trace_queue; l = l->Flink) {
    auto* e = reinterpret_cast<VpnTraceEntry*>(l);
    if (a == nullptr || e->adapter == a) {
      found = e;
      break;
    }
  }
  // An entry that does not fit stays where it is, first of its kind.
  if (found != nullptr && 16ull + found->length > length) {
    status = STATUS_INFO_LENGTH_MISMATCH;
    found = nullptr;
  }
  if (found != nullptr) unlink(g, found);
  NdisReleaseSpinLock(&g->trace_queue_lock);
  if (found != nullptr) {
    auto* o = static_cast<uint8_t*>(buffer);
    memcpy(o, &found->time, 8);
    memcpy(o + 8, &found->slot, 4);
    memcpy(o + 12, &found->medium, 4);
    memcpy(o + 16, found->data, found->length);
    *bytes = 16 + found->length;
    free_entry(found);
  }
  clear_event_if_empty(g);
  return status;
}

void VpnTracePurge(VpnAdapter* a) {
  VpnGlobal* g = VpnMac;
  if (g == nullptr || !g->trace_ready || a == nullptr) return;
  LIST_ENTRY local;
  InitializeListHead(&local);
  NdisAcquireSpinLock(&g->trace_queue_lock);
  LIST_ENTRY* l = g->trace_queue.Flink;
  while (l != &g->trace_queue) {
    LIST_ENTRY* next = l->Flink;
    auto* e = reinterpret_cast<VpnTraceEntry*>(l);
    if (e->adapter == a) {
      unlink(g, e);
      InsertTailList(&local, l);
    }
    l = next;
  }
  NdisReleaseSpinLock(&g->trace_queue_lock);
  free_list(&local);
  clear_event_if_empty(g);
}

}  // namespace ostrel::vpn
