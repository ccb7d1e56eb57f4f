// Reassembly of IPv4 fragments into one datagram in one of the driver's
// packets. Each datagram being reassembled has a queue of its fragments
// sorted by offset; the fragments wait in their own packets until the last
// hole is filled. A queue lives 4 ticks of the 60-second timer (3 to 4
// minutes) and is drained when memory runs short.
//
// Bounds: at most VPN_REASSEMBLY_MAX_DATAGRAMS incomplete datagrams and
// VPN_REASSEMBLY_MAX_FRAGMENTS fragments in each; a fragment beyond them is
// discarded and counted in the interface's VPN_ERROR_REASSEMBLY_DROPPED.
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

constexpr UINT kTickMs = 60000;

struct VpnFragmentEntry {
  LIST_ENTRY links;
  NDIS_PACKET* packet;  // null once handed back
  uint8_t* ip;
  uint32_t data_offset;  // from the IP header to the first data byte in use
  uint32_t offset;       // byte offset of the first data byte in use
  uint32_t length;       // data bytes in use
  uint8_t more;
};

struct VpnReassemblyQueue {
  LIST_ENTRY links;  // first: a queue entry is its queue
  int ticks;
  LIST_ENTRY fragments;
  uint32_t count;
  uint32_t destination, source;
  uint16_t identification;
  uint8_t protocol;
};

struct Reassembly {
  LIST_ENTRY queues;  // newest first
  uint32_t queue_count;
  NDIS_SPIN_LOCK lock;
  NDIS_TIMER timer;
  bool ready;
};
Reassembly R;

void insert_after(LIST_ENTRY* where, LIST_ENTRY* e) {
  e->Flink = where->Flink;
  e->Blink = where;
  where->Flink->Blink = e;
  where->Flink = e;
}

VpnFragmentEntry* entry(LIST_ENTRY* l) { return reinterpret_cast<VpnFragmentEntry*>(l); }

uint32_t free_fragments(LIST_ENTRY* list) {
  uint32_t n = 0;
  while (LIST_ENTRY* l = RemoveHeadList(list)) {
    VpnFragmentEntry* f = entry(l);
    if (f->packet != nullptr) VpnFreeNdisPacket(f->packet);
    VpnFreeMemory(f, sizeof *f);
    n++;
  }
  return n;
}

// Frees every fragment of the queue and the queue; the number of fragments.
uint32_t FreeQueue(VpnReassemblyQueue* q) {
  uint32_t n = free_fragments(&q->fragments);
  VpnFreeMemory(q, sizeof *q);
  return n;
}

void QueueTimeout(void*, void*, void*, void*) {
  LIST_ENTRY expired;
  InitializeListHead(&expired);
  NdisAcquireSpinLock(&R.lock);
  LIST_ENTRY* l = R.queues.Flink;
  while (l != &R.queues) {
    LIST_ENTRY* next = l->Flink;
    auto* q = reinterpret_cast<VpnReassemblyQueue*>(l);
    if (--q->ticks < 1) {
      RemoveEntryList(l);
      R.queue_count--;
      InsertTailList(&expired, l);
    }
    l = next;
  }
  NdisReleaseSpinLock(&R.lock);
  while (LIST_ENTRY* e = RemoveHeadList(&expired)) {
    VpnFragStatsAdd(VpnFragmentsTimedOut, FreeQueue(reinterpret_cast<VpnReassemblyQueue*>(e)));
    VpnFragStatsAdd(VpnDiscardEvents, 1);
  }
  if (R.ready) NdisSetTimer(&R.timer, kTickMs);
}

int discard(NDIS_PACKET* packet, LIST_ENTRY* covered, uint32_t extra) {
  uint32_t n = 1 + extra + free_fragments(covered);
  VpnFreeNdisPacket(packet);
  VpnFragStatsAdd(VpnFragmentsDiscarded, n);
  VpnFragStatsAdd(VpnDiscardEvents, 1);
  return 0;
}

// Builds the whole datagram into `current` from the complete queue `q`
// (unlinked). false on a shortage (nothing of `current` changed).
bool build(VpnAdapter* a, VpnReassemblyQueue* q, NDIS_PACKET* current, uint8_t* current_ip, uint32_t data_length) {
  UINT buffers = 0, length = 0;
  NdisQueryPacket(current, nullptr, &buffers, nullptr, &length);
  uint8_t* frame = VpnPacketFrame(current, &length);
  UINT frame_header = static_cast<UINT>(current_ip - frame);
  VpnFragmentEntry* first = entry(q->fragments.Flink);
  UINT hl = (first->ip[0] & 0x0Fu) * 4;
  UINT header_buffer = buffers == 2 && current->Head != nullptr ? current->Head->Length : 0;
  NDIS_PACKET* fresh;
  if (CreatePacket(a, &fresh, buffers, frame_header + hl + data_length, header_buffer) != STATUS_SUCCESS) return false;
  UINT n;
  uint8_t* out = VpnPacketFrame(fresh, &n);
  memcpy(out, frame, frame_header);
  memcpy(out + frame_header, first->ip, hl);
  UINT at = frame_header + hl;
  for (LIST_ENTRY* l = q->fragments.Flink; l != &q->fragments; l = l->Flink) {
    VpnFragmentEntry* f = entry(l);
    memcpy(out + at, f->ip + f->data_offset, f->length);
    at += f->length;
  }
  uint8_t* h = out + frame_header;
  PutNetUShort(h + 6, 0);
  PutNetUShort(h + 2, static_cast<uint16_t>(hl + data_length));
  h[10] = h[11] = 0;
  uint16_t c = VpnComputeChecksum(h, hl);
  memcpy(h + 10, &c, 2);
  // The caller's packet takes the new buffers; its old ones go with `fresh`.
  std::swap(current->Head, fresh->Head);
  std::swap(current->Tail, fresh->Tail);
  VpnFreeNdisPacket(fresh);
  return true;
}

}  // namespace

void VpnIpAssemblyInitialize() {
  if (R.ready) return;
  InitializeListHead(&R.queues);
  R.queue_count = 0;
  NdisAllocateSpinLock(&R.lock);
  NdisInitializeTimer(&R.timer, QueueTimeout, nullptr);
  R.ready = true;
  NdisSetTimer(&R.timer, kTickMs);
}

void VpnIpAssemblyShutdown() {
  if (!R.ready) return;
  R.ready = false;
  bool cancelled;
  NdisCancelTimer(&R.timer, &cancelled);
  VpnIpAssemblyDrain();
  NdisFreeSpinLock(&R.lock);
}

void VpnIpAssemblyDrain() {
  if (!R.ready) return;
  for (;;) {
    NdisAcquireSpinLock(&R.lock);
    LIST_ENTRY* l = RemoveHeadList(&R.queues);
    if (l != nullptr) R.queue_count--;
    NdisReleaseSpinLock(&R.lock);
    if (l == nullptr) return;
    VpnFragStatsAdd(VpnFragmentsDrained, FreeQueue(reinterpret_cast<VpnReassemblyQueue*>(l)));
    VpnFragStatsAdd(VpnDiscardEvents, 1);
  }
}

int VpnIpReassembly(VpnAdapter* a, NDIS_PACKET* packet, uint8_t* ip, UINT) {
  LIST_ENTRY covered;
  InitializeListHead(&covered);
  if (!R.ready || (ip[0] >> 4) != 4) return discard(packet, &covered, 0);
  // A fragment waits for the rest of its datagram in driver memory, not in
  // the real adapter's.
  if (!VpnOwnReceivedFrame(a, packet, &ip)) return discard(packet, &covered, 0);
  void *qb = nullptr, *fb = nullptr;
  if (VpnAllocateMemory(&qb, sizeof(VpnReassemblyQueue)) != NDIS_STATUS_SUCCESS ||
      VpnAllocateMemory(&fb, sizeof(VpnFragmentEntry)) != NDIS_STATUS_SUCCESS) {
    a->receive_memory_shortages++;
    VpnFreeMemory(qb, sizeof(VpnReassemblyQueue));
    return discard(packet, &covered, 0);
  }
  auto* fresh_queue = static_cast<VpnReassemblyQueue*>(qb);
  auto* f = static_cast<VpnFragmentEntry*>(fb);
  memset(static_cast<void*>(fresh_queue), 0, sizeof *fresh_queue);
  memset(static_cast<void*>(f), 0, sizeof *f);
  auto fail = [&](bool bound) {
    if (bound) a->error_counters[VPN_ERROR_REASSEMBLY_DROPPED]++;
    VpnFreeMemory(fresh_queue, sizeof *fresh_queue);
    VpnFreeMemory(f, sizeof *f);
    return discard(packet, &covered, 0);
  };
  uint16_t identification = GetNetUShort(ip + 4);
  uint32_t source, destination;
  memcpy(&source, ip + 12, 4);
  memcpy(&destination, ip + 16, 4);
  uint16_t field = GetNetUShort(ip + 6);
  uint32_t offset = (field & 0x1FFFu) * 8;
  UINT hl = (ip[0] & 0x0Fu) * 4, total = GetNetUShort(ip + 2);
  if (hl < 20 || total < hl) return fail(false);
  uint32_t length = total - hl;
  if (offset + length + 60 > 65535) return fail(false);
  VpnFragStatsAdd(VpnFragmentsEntered, 1);

  NdisAcquireSpinLock(&R.lock);
  VpnReassemblyQueue* q = nullptr;
  for (LIST_ENTRY* l = R.queues.Flink; l != &R.queues; l = l->Flink) {
    auto* c = reinterpret_cast<VpnReassemblyQueue*>(l);
    if (c->identification == identification && c->protocol == ip[9] && c->source == source &&
        c->destination == destination) {
      q = c;
      break;
    }
  }
  if (q == nullptr) {
    if (R.queue_count >= VPN_REASSEMBLY_MAX_DATAGRAMS) {
      NdisReleaseSpinLock(&R.lock);
      return fail(true);
    }
    q = fresh_queue;
    fresh_queue = nullptr;
    q->ticks = 4;
    InitializeListHead(&q->fragments);
    q->source = source;
    q->destination = destination;
    q->identification = identification;
    q->protocol = ip[9];
    insert_after(&R.queues, &q->links);
    R.queue_count++;
  } else if (q->count >= VPN_REASSEMBLY_MAX_FRAGMENTS) {
    NdisReleaseSpinLock(&R.lock);
    return fail(true);
  }
  LIST_ENTRY* next = q->fragments.Flink;
  while (next != &q->fragments && entry(next)->offset <= offset) next = next->Flink;
  LIST_ENTRY* prev = next->Blink;
  uint32_t data_offset = hl;
  if (prev != &q->fragments) {
    VpnFragmentEntry* p = entry(prev);
    int64_t overlap = static_cast<int64_t>(p->offset) + p->length - offset;
    if (overlap > 0) {
      if (length <= overlap) {
        NdisReleaseSpinLock(&R.lock);
        return fail(false);
      }
      offset += static_cast<uint32_t>(overlap);
      length -= static_cast<uint32_t>(overlap);
      data_offset += static_cast<uint32_t>(overlap);
    }
  }
  while (next != &q->fragments && offset + length > entry(next)->offset) {
    VpnFragmentEntry* n = entry(next);
    uint32_t over = offset + length - n->offset;
    if (over < n->length) {
      n->offset += over;
      n->length -= over;
      n->data_offset += over;
      break;
    }
    LIST_ENTRY* after = next->Flink;
    RemoveEntryList(next);
    q->count--;
    InsertTailList(&covered, next);
    next = after;
  }
  f->packet = packet;
  f->ip = ip;
  f->data_offset = data_offset;
  f->offset = offset;
  f->length = length;
  f->more = (field & 0x2000) != 0;
  insert_after(prev, &f->links);
  q->count++;
  uint32_t expected = 0;
  bool complete = true;
  for (LIST_ENTRY* l = q->fragments.Flink; l != &q->fragments; l = l->Flink) {
    if (entry(l)->offset != expected) {
      complete = false;
      break;
    }
    expected += entry(l)->length;
  }
  if (complete && entry(q->fragments.Blink)->more) complete = false;
  if (!complete) {
    NdisReleaseSpinLock(&R.lock);
    if (fresh_queue != nullptr) VpnFreeMemory(fresh_queue, sizeof *fresh_queue);
    VpnFragStatsAdd(VpnFragmentsDiscarded, free_fragments(&covered));
    return 0;
  }
  RemoveEntryList(&q->links);
  R.queue_count--;
  NdisReleaseSpinLock(&R.lock);
  if (fresh_queue != nullptr) VpnFreeMemory(fresh_queue, sizeof *fresh_queue);
  VpnFragStatsAdd(VpnFragmentsDiscarded, free_fragments(&covered));
  // The current packet is the caller's again, whatever happens below.
  f->packet = nullptr;
  if (!build(a, q, packet, ip, expected)) {
    uint32_t freed = FreeQueue(q);
    return discard(packet, &covered, freed);
  }
  FreeQueue(q);
  VpnFragStatsAdd(VpnDatagramsReassembled, 1);
  return 1;
}

}  // namespace ostrel::vpn
