// The read queue that feeds the tunnel daemon's reads of the device, and
// the write queue kept beside it (no path fills it: written records go
// straight to the tunnel code). "VpnSignalEvent" is set while the read queue
// holds a record.
//
// The read queue is bounded (VPN_READ_QUEUE_MAX_RECORDS records or
// VPN_READ_QUEUE_MAX_BYTES): with no daemon reading, tunnelled packets
// would otherwise pile up for ever. Beyond the bound a packet is refused
// and the tunnel code counts it.
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

struct VpnReadRecord {
  LIST_ENTRY links;
  uint32_t size;            // 20 + payload length
  uint32_t payload_length;
  uint32_t unused;
  uint8_t payload[];
};
constexpr uint32_t kRecordHeader = 20;

UINT block_size(uint32_t payload) { return static_cast<UINT>(sizeof(VpnReadRecord) + payload); }

struct IoQueue {
  LIST_ENTRY list;
  NDIS_SPIN_LOCK lock;
  uint64_t total_bytes;
  uint32_t count;
};

struct IoQueues {
  bool ready = false;
  IoQueue read, write;
};
IoQueues Q;

void free_record(VpnReadRecord* r) { VpnFreeMemory(r, block_size(r->payload_length)); }

// Takes the head record into the buffer; a buffer too small keeps it first.
NTSTATUS dequeue(IoQueue& q, void* buffer, uint32_t length, uint32_t* bytes) {
  NdisAcquireSpinLock(&q.lock);
  NTSTATUS status = STATUS_SUCCESS;
  VpnReadRecord* r = IsListEmpty(&q.list) ? nullptr : reinterpret_cast<VpnReadRecord*>(q.list.Flink);
  if (r != nullptr && r->payload_length > length) {
    status = STATUS_INFO_LENGTH_MISMATCH;
    r = nullptr;
  } else if (r != nullptr) {
    RemoveEntryList(&r->links);
    q.total_bytes -= r->size;
    q.count--;
  }
  NdisReleaseSpinLock(&q.lock);
  if (r != nullptr) {
    memcpy(buffer, r->payload, r->payload_length);
    *bytes = r->payload_length;
    free_record(r);
  }
  return status;
}

bool queue_empty(IoQueue& q) {
  NdisAcquireSpinLock(&q.lock);
  bool empty = IsListEmpty(&q.list);
  NdisReleaseSpinLock(&q.lock);
  return empty;
}

void purge(IoQueue& q) {
  LIST_ENTRY local;
  InitializeListHead(&local);
  NdisAcquireSpinLock(&q.lock);
  AppendList(&q.list, &local);
  q.total_bytes = 0;
  q.count = 0;
  NdisReleaseSpinLock(&q.lock);
  while (LIST_ENTRY* l = RemoveHeadList(&local)) free_record(reinterpret_cast<VpnReadRecord*>(l));
}

}  // namespace

void VpnIoQueueInit() {
  if (Q.ready) return;
  for (IoQueue* q : {&Q.read, &Q.write}) {
    InitializeListHead(&q->list);
    NdisAllocateSpinLock(&q->lock);
    q->total_bytes = 0;
    q->count = 0;
  }
  Q.ready = true;
}

void VpnIoQueueShutdown() {
  if (!Q.ready) return;
  for (IoQueue* q : {&Q.read, &Q.write}) {
    purge(*q);
    NdisFreeSpinLock(&q->lock);
  }
  Q.ready = false;
}

NTSTATUS VpnQueueForRead(uint32_t kind, const uint32_t header[4], const uint8_t* data, UINT length) {
  if (kind > 1) return NDIS_STATUS_NOT_SUPPORTED;
  if (!Q.ready) return STATUS_INSUFFICIENT_RESOURCES;
  uint32_t payload = length + (kind == 1 ? VPN_READ_HEADER_BYTES : 0);
  void* block;
  NDIS_STATUS status = VpnAllocateMemory(&block, block_size(payload));
  if (status != NDIS_STATUS_SUCCESS) return status;
  auto* r = static_cast<VpnReadRecord*>(block);
  r->size = kRecordHeader + payload;
  r->payload_length = payload;
  r->unused = 0;
  uint8_t* p = r->payload;
  if (kind == 1) {
    for (int i = 0; i < 4; i++) memcpy(p + 4 * i, &header[i], 4);
    p += VPN_READ_HEADER_BYTES;
  }
  memcpy(p, data, length);
  NdisAcquireSpinLock(&Q.read.lock);
  bool full = Q.read.count >= VPN_READ_QUEUE_MAX_RECORDS || Q.read.total_bytes + r->size > VPN_READ_QUEUE_MAX_BYTES;
  if (!full) {
    InsertTailList(&Q.read.list, &r->links);
    Q.read.total_bytes += r->size;
    Q.read.count++;
  }
  NdisReleaseSpinLock(&Q.read.lock);
  if (full) {
    free_record(r);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (VpnMac->read_event != nullptr) KeSetEvent(VpnMac->read_event);
  return STATUS_SUCCESS;
}

NTSTATUS VpnDequeueRead(void* buffer, uint32_t length, uint32_t* bytes) {
  *bytes = 0;
  if (!Q.ready) return STATUS_SUCCESS;
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = dequeue(Q.read, buffer, length, bytes);
  // Cleared outside the lock, and set again when a record arrived in
  // between, so that the daemon never misses one.
  KEVENT* event = VpnMac->read_event;
  if (event != nullptr && queue_empty(Q.read)) {
    KeClearEvent(event);
    if (!queue_empty(Q.read)) KeSetEvent(event);
  }
  return status;
}

NTSTATUS VpnDequeueWrite(void* buffer, uint32_t length, uint32_t* bytes) {
  *bytes = 0;
  if (!Q.ready) return STATUS_SUCCESS;
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  return dequeue(Q.write, buffer, length, bytes);
}

NTSTATUS VpnDebugIoQueue(const uint8_t* input, uint32_t length) {
  // The size comes from the 1 to 4 bytes given, zero-extended.
  uint32_t size = 4096;
  if (length >= 1 && length <= 4) {
    size = 0;
    memcpy(&size, input, length);
  }
  if (size < 4096) size = 4096;
  if (size > VPN_DEBUG_IO_MAX_BYTES) size = VPN_DEBUG_IO_MAX_BYTES;
  void* buffer;
  if (VpnAllocateMemory(&buffer, size) != NDIS_STATUS_SUCCESS) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status;
  for (;;) {
    uint32_t got = 0;
    status = VpnDequeueWrite(buffer, size, &got);
    if (status != STATUS_SUCCESS || got == 0) break;
    VpnQueueForRead(0, nullptr, static_cast<uint8_t*>(buffer), got);
  }
  VpnFreeMemory(buffer, size);
  return status;
}

NTSTATUS VpnPurgeReadIoQueue() {
  if (Q.ready) purge(Q.read);
  return STATUS_SUCCESS;
}

NTSTATUS VpnPurgeWriteIoQueue() {
  if (Q.ready) purge(Q.write);
  return STATUS_SUCCESS;
}

uint32_t VpnReadQueueLength() {
  if (!Q.ready) return 0;
  NdisAcquireSpinLock(&Q.read.lock);
  uint32_t n = Q.read.count;
  NdisReleaseSpinLock(&Q.read.lock);
  return n;
}

}  // namespace ostrel::vpn
