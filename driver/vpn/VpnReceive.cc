// The receive path: frames from the real adapter are copied into driver
// packets, or held where they lie when the real adapter allows it, and
// queued; the interface's receive thread runs the policy and indicates what
// passes to the upper protocol.
#include <atomic>
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

// A frame queued for the receive thread. The link comes first, so a link
// taken from the queue is its record.
struct VpnReceiveRecord {
  HandOff::Link links;
  NDIS_STATUS status;
  NDIS_PACKET* packet;
};

VpnReceiveRecord* record_of(HandOff::Link* l) { return reinterpret_cast<VpnReceiveRecord*>(l); }

// Queues a received packet (header buffer first) for the receive thread.
NDIS_STATUS queue_record(VpnAdapter* a, NDIS_STATUS status, NDIS_PACKET* packet);

// One link for the indicating thread from a pair of lists, nullptr when
// both are empty. The spares are claimed whole, one taken, the rest left
// again; when the indicating side has none, it takes what the receive
// thread gave back.
HandOff::Link* claim_one(std::atomic<HandOff::Link*>& spares, HandOff& spent) {
  HandOff::Link* spare = spares.exchange(nullptr, std::memory_order_acquire);
  if (spare == nullptr) spare = spent.take_all();
  if (spare == nullptr) return nullptr;
  HandOff::Link* rest = spare->next;
  HandOff::Link* none = nullptr;
  if (rest != nullptr &&
      !spares.compare_exchange_strong(none, rest, std::memory_order_release, std::memory_order_relaxed)) {
    // Another indicating thread left spares meanwhile: these go back
    // with the spent ones.
    HandOff::Link* last = rest;
    while (last->next != nullptr) last = last->next;
    spent.put_chain(rest, last);
  }
  return spare;
}

// A spare record for the indicating thread, nullptr when none is spare
// (one is then allocated, and that allocation may fail on its own).
// Records are allocated only until enough go round, so the allocator's
// shared count of bytes is not touched for each frame.
VpnReceiveRecord* take_spare_record(VpnAdapter* a) {
  HandOff::Link* spare = claim_one(a->spare_receive_records, a->spent_receive_records);
  return spare != nullptr ? record_of(spare) : nullptr;
}

NDIS_PACKET* packet_of(HandOff::Link* l) {
  return reinterpret_cast<NDIS_PACKET*>(reinterpret_cast<uint8_t*>(l) - offsetof(NDIS_PACKET, MacReserved));
}

HandOff::Link* link_of(NDIS_PACKET* p) { return reinterpret_cast<HandOff::Link*>(p->MacReserved); }

// A kept receive packet (header buffer, then data buffer) for the
// indicating thread, nullptr when none is kept; claimed as the spare
// records are.
NDIS_PACKET* take_kept_packet(VpnAdapter* a) {
  HandOff::Link* spare = claim_one(a->spare_receive_packets, a->spent_receive_packets);
  if (spare == nullptr) return nullptr;
  a->kept_receive_packets.fetch_sub(1, std::memory_order_relaxed);
  return packet_of(spare);
}

// A kept packet keeps its last frame's block as well, uncounted as driver
// memory while it waits (as if given back): the next frame of the same
// length takes it again, counted under the limits of an allocation, without
// a trip through the allocator (about two hundred instructions a frame).
// Memory above the relief mark, or a frame of another length, gives the
// block back and takes the allocation's path, relief and shortages as ever.
void* take_kept_block(NDIS_PACKET* packet, UINT frame_length) {
  NDIS_BUFFER* hb = packet->Head;
  NDIS_BUFFER* db = hb->Next;
  void* block = hb->VirtualAddress;
  if (block == nullptr) return nullptr;
  UINT held = hb->Length + db->Length;
  hb->VirtualAddress = db->VirtualAddress = nullptr;
  hb->Length = db->Length = 0;
  VpnGlobal* g = VpnMac;
  if (held == frame_length && g != nullptr) {
    uint64_t in_use = g->allocated_bytes.load();
    if (in_use <= VPN_MEMORY_RELIEF && in_use + held <= VPN_MEMORY_CEILING) {
      g->allocated_bytes += held;
      return block;
    }
  }
  NdisFreeMemory(block, held, 0);
  return nullptr;
}

// Gives back the block a kept packet holds, if any (it is not counted).
void free_kept_block(NDIS_PACKET* packet) {
  NDIS_BUFFER* hb = packet->Head;
  NDIS_BUFFER* db = hb != nullptr ? hb->Next : nullptr;
  if (db == nullptr || hb->VirtualAddress == nullptr) return;
  NdisFreeMemory(hb->VirtualAddress, hb->Length + db->Length, 0);
  hb->VirtualAddress = db->VirtualAddress = nullptr;
  hb->Length = db->Length = 0;
}

// Gives a kept packet back unused (its frame found no memory).
void keep_again(VpnAdapter* a, NDIS_PACKET* packet) {
  a->kept_receive_packets.fetch_add(1, std::memory_order_relaxed);
  a->spent_receive_packets.put(link_of(packet));
}

// Points a packet's two buffers at a frame of header_size + packet_size
// bytes at `frame` (hb at the header, db at the data), chained data first
// (as a transfer fills it) or header first, its reserved areas cleared as
// the pools would give them.
void point_packet_buffers(NDIS_PACKET* packet, NDIS_BUFFER* hb, NDIS_BUFFER* db, uint8_t* frame, UINT header_size,
                          UINT packet_size, bool data_first) {
  hb->VirtualAddress = frame;
  hb->Length = header_size;
  db->VirtualAddress = frame + header_size;
  db->Length = packet_size;
  hb->unmappable = db->unmappable = false;
  NDIS_BUFFER* first = data_first ? db : hb;
  NDIS_BUFFER* second = data_first ? hb : db;
  packet->Head = first;
  first->Next = second;
  second->Next = nullptr;
  packet->Tail = second;
  memset(packet->ProtocolReserved, 0, sizeof packet->ProtocolReserved);
  memset(packet->MacReserved, 0, sizeof packet->MacReserved);
}

// Points a kept packet's buffers at a frame at `block`, data buffer first.
void refill_kept_packet(NDIS_PACKET* packet, void* block, UINT header_size, UINT packet_size) {
  NDIS_BUFFER* hb = packet->Head;
  point_packet_buffers(packet, hb, hb->Next, static_cast<uint8_t*>(block), header_size, packet_size, true);
}

// Queues a frame the real adapter holds where it lies: a receive packet's
// two buffers point at its header and data, no block is taken and nothing
// is copied. The hold ends when the packet is released or freed.
NDIS_STATUS queue_held(VpnAdapter* a, NDIS_RECEIVE_HOLD* hold, uint8_t* header, UINT header_size, UINT packet_size,
                       UINT found_offset, UINT found_total) {
  NDIS_PACKET* packet = take_kept_packet(a);
  NDIS_BUFFER *hb = nullptr, *db = nullptr;
  if (packet != nullptr) {
    free_kept_block(packet);
    hb = packet->Head;
    db = hb->Next;
  } else {
    NDIS_STATUS s;
    NdisAllocatePacket(&s, &packet, a->receive_packet_pool);
    if (s == NDIS_STATUS_SUCCESS) NdisAllocateBuffer(&s, &hb, a->receive_buffer_pool, nullptr, 0);
    if (s == NDIS_STATUS_SUCCESS) NdisAllocateBuffer(&s, &db, a->receive_buffer_pool, nullptr, 0);
    if (s != NDIS_STATUS_SUCCESS) {
      a->receive_pool_shortages++;
      if (hb != nullptr) NdisFreeBuffer(hb);
      if (packet != nullptr) NdisFreePacket(packet);
      NdisReleaseReceive(hold);
      VpnIpAssemblyDrain();
      return NDIS_STATUS_NOT_ACCEPTED;
    }
  }
  point_packet_buffers(packet, hb, db, header, header_size, packet_size, false);
  VpnSetPacketHold(packet, hold);
  VpnSetPacketFoundIp(packet, found_offset, found_total);
  return queue_record(a, NDIS_STATUS_SUCCESS, packet);
}

}  // namespace

NDIS_RECEIVE_HOLD* VpnPacketHold(const NDIS_PACKET* packet) {
  NDIS_RECEIVE_HOLD* hold;
  memcpy(&hold, packet->ProtocolReserved + 8, sizeof hold);
  return hold;
}

void VpnSetPacketHold(NDIS_PACKET* packet, NDIS_RECEIVE_HOLD* hold) {
  memcpy(packet->ProtocolReserved + 8, &hold, sizeof hold);
}

bool VpnOwnReceivedFrame(VpnAdapter* a, NDIS_PACKET* packet, uint8_t** inside) {
  NDIS_RECEIVE_HOLD* hold = VpnPacketHold(packet);
  if (hold == nullptr) return true;
  NDIS_BUFFER* hb = packet->Head;
  NDIS_BUFFER* db = hb->Next;
  auto* frame = static_cast<uint8_t*>(hb->VirtualAddress);
  UINT length = hb->Length + db->Length;
  void* block;
  if (VpnAllocateMemory(&block, length) != NDIS_STATUS_SUCCESS) {
    a->receive_memory_shortages++;
    return false;
  }
  memcpy(block, frame, length);
  if (inside != nullptr && *inside != nullptr) *inside = static_cast<uint8_t*>(block) + (*inside - frame);
  hb->VirtualAddress = block;
  db->VirtualAddress = static_cast<uint8_t*>(block) + hb->Length;
  VpnSetPacketHold(packet, nullptr);
  NdisReleaseReceive(hold);
  return true;
}

NDIS_STATUS VpnProtoReceive(NDIS_HANDLE binding, NDIS_HANDLE receive_context, void* header, UINT header_size,
                            void* lookahead, UINT lookahead_size, UINT packet_size) {
  auto* a = static_cast<VpnAdapter*>(binding);
  if (a->state != VPN_STATE_OPEN) return NDIS_STATUS_NOT_ACCEPTED;
  UINT frame_length = header_size + packet_size;
  if ((a->medium == NdisMedium802_3 || a->medium == NdisMediumWan) && header_size == 14 &&
      VpnIsIpPacket(a, static_cast<uint8_t*>(header), frame_length) &&
      VpnSynShedReceive(a, static_cast<uint8_t*>(lookahead), lookahead_size)) {
    a->error_counters[VPN_ERROR_SYN_SHED]++;
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  if (a->trace_mode == 2) VpnTraceEnqueueData(a, header, header_size, lookahead, lookahead_size);
  // Where the filter found the datagram, from the frame's start (0: not
  // found); kept with a packet that holds the whole frame.
  UINT found_offset = 0, found_total = 0;
  if (a->input_filter_set != 0 && VpnIsIpPacket(a, static_cast<uint8_t*>(header), frame_length)) {
    if (static_cast<uint8_t*>(header) + header_size != lookahead) return NDIS_STATUS_NOT_ACCEPTED;
    const uint8_t* ip;
    if (!VpnFilterInterfaceInput(a, static_cast<uint8_t*>(header), header_size + lookahead_size, &ip, &found_total))
      return NDIS_STATUS_NOT_ACCEPTED;
    if (ip != nullptr) found_offset = static_cast<UINT>(ip - static_cast<uint8_t*>(header));
  }
  // A whole frame the real adapter can hold where it lies is not copied.
  if (lookahead_size >= packet_size && static_cast<uint8_t*>(header) + header_size == lookahead) {
    if (NDIS_RECEIVE_HOLD* hold = NdisHoldReceive(a->lower_binding, receive_context))
      return queue_held(a, hold, static_cast<uint8_t*>(header), header_size, packet_size, found_offset,
                        found_total);
  }
  NDIS_STATUS s;
  NDIS_PACKET* packet = take_kept_packet(a);
  void* block = nullptr;
  NDIS_BUFFER *hb = nullptr, *db = nullptr;
  if (packet == nullptr) {
    NdisAllocatePacket(&s, &packet, a->receive_packet_pool);
    if (s != NDIS_STATUS_SUCCESS) {
      a->receive_pool_shortages++;
      goto shortage;
    }
  } else if ((block = take_kept_block(packet, frame_length)) == nullptr &&
             VpnAllocateMemory(&block, frame_length) != NDIS_STATUS_SUCCESS) {
    a->receive_memory_shortages++;
    keep_again(a, packet);
    goto shortage;
  } else {
    refill_kept_packet(packet, block, header_size, packet_size);
    goto filled;
  }
  if (VpnAllocateMemory(&block, frame_length) != NDIS_STATUS_SUCCESS) {
    a->receive_memory_shortages++;
    NdisFreePacket(packet);
    goto shortage;
  }
  NdisAllocateBuffer(&s, &hb, a->receive_buffer_pool, block, header_size);
  if (s == NDIS_STATUS_SUCCESS)
    NdisAllocateBuffer(&s, &db, a->receive_buffer_pool, static_cast<uint8_t*>(block) + header_size, packet_size);
  if (s != NDIS_STATUS_SUCCESS) {
    a->receive_pool_shortages++;
    NdisFreeBuffer(hb);
    VpnFreeMemory(block, frame_length);
    NdisFreePacket(packet);
    goto shortage;
  }
  NdisChainBufferAtBack(packet, db);
  NdisChainBufferAtBack(packet, hb);
filled:
  memcpy(block, header, header_size);
  if (lookahead_size >= packet_size) {
    memcpy(static_cast<uint8_t*>(block) + header_size, lookahead, packet_size);
    VpnSetPacketFoundIp(packet, found_offset, found_total);
    return VpnProtoQueueReceive(NDIS_STATUS_SUCCESS, a, packet);
  }
  {
    UINT transferred = 0;
    NdisTransferData(&s, a->lower_binding, receive_context, 0, packet_size, packet, &transferred);
    if (s == NDIS_STATUS_PENDING) return NDIS_STATUS_PENDING;
    if (s == NDIS_STATUS_FAILURE || s == NDIS_STATUS_NOT_ACCEPTED || s == NDIS_STATUS_NOT_INDICATING ||
        s == NDIS_STATUS_REQUEST_ABORTED || s == NDIS_STATUS_RESET_IN_PROGRESS) {
      VpnFreeNdisPacket(packet);
      return s;
    }
    return VpnProtoQueueReceive(s, a, packet);
  }
shortage:
  VpnIpAssemblyDrain();
  return NDIS_STATUS_NOT_ACCEPTED;
}

void VpnProtoTransferDataComplete(NDIS_HANDLE binding, NDIS_PACKET* packet, NDIS_STATUS status, UINT) {
  VpnProtoQueueReceive(status, static_cast<VpnAdapter*>(binding), packet);
}

NDIS_STATUS VpnProtoQueueReceive(NDIS_STATUS status, VpnAdapter* a, NDIS_PACKET* packet) {
  // Header first from now on.
  NDIS_BUFFER* first;
  NdisUnchainBufferAtFront(packet, &first);
  NdisChainBufferAtBack(packet, first);
  return queue_record(a, status, packet);
}

namespace {

NDIS_STATUS queue_record(VpnAdapter* a, NDIS_STATUS status, NDIS_PACKET* packet) {
  VpnReceiveRecord* r = take_spare_record(a);
  if (r == nullptr) {
    void* p;
    NDIS_STATUS s = VpnAllocateMemory(&p, sizeof(VpnReceiveRecord));
    if (s != NDIS_STATUS_SUCCESS) {
      VpnFreeNdisPacket(packet);
      a->receive_memory_shortages++;
      return s;
    }
    r = static_cast<VpnReceiveRecord*>(p);
  }
  r->status = status;
  r->packet = packet;
  // Counted before it can be taken, so the count never falls below the
  // frames waiting.
  a->queued_receives.fetch_add(1, std::memory_order_relaxed);
  a->receive_queue.put(&r->links);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

bool VpnStartReadThread(VpnAdapter* a) {
  uint32_t expected = 0;
  if (!a->receive_thread_running.compare_exchange_strong(expected, 1)) return true;
  if (PsCreateSystemThread(&a->receive_thread, VpnReadThread, a) != STATUS_SUCCESS) {
    a->receive_thread = nullptr;
    a->receive_thread_running = 0;
    return false;
  }
  return true;
}

void VpnStopReadThread(VpnAdapter* a) {
  if (a->receive_thread == nullptr) return;
  KeSetEvent(&a->receive_event);
  ps_join_system_thread(a->receive_thread);
  a->receive_thread = nullptr;
}

void VpnProtoReceiveComplete(NDIS_HANDLE binding) {
  auto* a = static_cast<VpnAdapter*>(binding);
  if (a->receive_thread_running == 0) {
    // The thread could not be made at open: try again now. A thread that
    // ended with a closing interface is never restarted.
    if (a->state != VPN_STATE_OPEN || a->receive_thread != nullptr) return;
    if (!VpnStartReadThread(a)) return;
  }
  // The thread that indicated runs the queue itself: waking the receive
  // thread for each run of indications cost a futex call and two context
  // switches a run on the indicating thread's processor, where the receive
  // thread ran to find the frames in that processor's cache. The receive
  // thread runs the queue only when woken.
  VpnRunReceives(a);
}

void VpnRunReceives(VpnAdapter* a) {
  // Asked before the look at the runner: a thread running the queue looks
  // at the ask once it lets go, so what the caller queued is not left
  // behind (both sequentially consistent: the runner's letting go comes
  // before this thread's look, or its look after this ask).
  a->receive_again.store(1);
  while (a->receive_again.load() != 0) {
    if (a->receive_running.exchange(1) != 0) return;
    a->receive_again.store(0);
    VpnProtoDeQueueReceives(a);
    a->receive_running.store(0);
  }
}

void VpnReadThread(void* context) {
  auto* a = static_cast<VpnAdapter*>(context);
  KeSetPriorityThread(16);
  do {
    KeWaitForSingleObject(&a->receive_event, -1);
    VpnRunReceives(a);
  } while (a->state == VPN_STATE_OPEN || a->state == VPN_STATE_RESETTING);
  a->receive_thread_running = 0;
}

void VpnProtoDeQueueReceives(VpnAdapter* a) {
  // The queue is taken whole, oldest first: one step for what a run of
  // indications queued, not one a frame. Each frame leaves the count of
  // queued receives as its turn comes, so the count still tells the frames
  // read and not yet processed.
  // The records of a pass go back to the indicating side together.
  while (HandOff::Link* l = a->receive_queue.take_all()) {
    HandOff::Link* first = l;
    HandOff::Link* last = l;
    while (l != nullptr) {
      VpnReceiveRecord* r = record_of(l);
      last = l;
      l = l->next;
      a->queued_receives.fetch_sub(1, std::memory_order_relaxed);
      VpnProtoProcessReceive(r->status, a, r->packet);
    }
    a->spent_receive_records.put_chain(first, last);
  }
  if (a->receive_complete_pending) {
    a->receive_complete_pending = 0;
    NdisIndicateReceiveComplete(a->upper_binding);
  }
}

void VpnProtoProcessReceive(NDIS_STATUS status, VpnAdapter* a, NDIS_PACKET* packet) {
  if (status != NDIS_STATUS_SUCCESS || a->state != VPN_STATE_OPEN) {
    VpnFreeNdisPacket(packet);
    return;
  }
  if (a->trace_mode == 1) VpnTraceEnqueuePacket(a, packet);
  // The datagram is found once for the statistics and the policy, from
  // what the input filter found where it looked.
  VpnFoundIp found = VpnTakePacketFoundIp(a, packet);
  VpnUpdateStatsFound(a, VpnDirectionReceive, found);
  if (OstrelProcessReceiveFound(a, packet, found) != 1) return;
  if (NeedsToBeFragmented(a, packet)) VpnReceiveFragmentsToIp(a, packet);
  else VpnReceiveToIp(a, packet);
}

void VpnReceiveToIp(VpnAdapter* a, NDIS_PACKET* packet) {
  if (a->state == VPN_STATE_OPEN) {
    NDIS_BUFFER* header = packet->Head;
    NDIS_BUFFER* data = header != nullptr ? header->Next : nullptr;
    if (data != nullptr) {
      a->receive_complete_pending = 1;
      VpnIndicatedData ctx{static_cast<uint8_t*>(data->VirtualAddress), data->Length};
      NDIS_STATUS s;
      NdisIndicateReceive(&s, a->upper_binding, &ctx, header->VirtualAddress, header->Length, data->VirtualAddress,
                          data->Length, data->Length);
      // The protocol has what it wants of the frame by now.
      VpnReleaseReceivePacket(a, packet);
      return;
    }
  }
  VpnFreeNdisPacket(packet);
}

void VpnReceiveFragmentsToIp(VpnAdapter* a, NDIS_PACKET* packet) {
  LIST_ENTRY fragments;
  InitializeListHead(&fragments);
  if (VpnIpFragment(a, packet, true, &fragments) == NDIS_STATUS_SUCCESS) {
    while (LIST_ENTRY* e = RemoveHeadList(&fragments)) {
      NDIS_PACKET* f = reinterpret_cast<NDIS_PACKET*>(reinterpret_cast<uint8_t*>(e) - offsetof(NDIS_PACKET, MacReserved));
      VpnReceiveToIp(a, f);
    }
  }
  VpnFreeNdisPacket(packet);
}

NDIS_STATUS VpnTransferData(NDIS_HANDLE, NDIS_HANDLE receive_context, UINT offset, UINT count, NDIS_PACKET* packet,
                            UINT* transferred) {
  *transferred = 0;
  if (count == 0) return NDIS_STATUS_SUCCESS;
  if (packet->Head == nullptr) return NDIS_STATUS_NOT_ACCEPTED;
  auto* ctx = static_cast<const VpnIndicatedData*>(receive_context);
  if (offset > ctx->size || count > ctx->size - offset) return NDIS_STATUS_NOT_ACCEPTED;
  *transferred = ndis_packet_copy_in(packet, ctx->data + offset, count);
  return NDIS_STATUS_SUCCESS;
}

void VpnRecoverReceive(VpnAdapter* a) {
  // Frames the receive thread has taken already leave the count there.
  HandOff::Link* l = a->receive_queue.take_all();
  while (l != nullptr) {
    VpnReceiveRecord* r = record_of(l);
    l = l->next;
    a->queued_receives.fetch_sub(1, std::memory_order_relaxed);
    VpnFreeNdisPacket(r->packet);
    VpnFreeMemory(r, sizeof *r);
  }
}

void VpnReleaseReceivePacket(VpnAdapter* a, NDIS_PACKET* packet) {
  NDIS_BUFFER* hb = packet->Head;
  NDIS_BUFFER* db = hb != nullptr ? hb->Next : nullptr;
  bool shaped = db != nullptr && db->Next == nullptr && packet->pool == a->receive_packet_pool &&
                hb->pool == a->receive_buffer_pool && db->pool == a->receive_buffer_pool &&
                static_cast<uint8_t*>(hb->VirtualAddress) + hb->Length == db->VirtualAddress;
  if (!shaped || a->kept_receive_packets.fetch_add(1, std::memory_order_relaxed) >= VPN_RECEIVE_KEPT_PACKETS) {
    if (shaped) a->kept_receive_packets.fetch_sub(1, std::memory_order_relaxed);
    VpnFreeNdisPacket(packet);
    return;
  }
  if (NDIS_RECEIVE_HOLD* hold = VpnPacketHold(packet)) {
    // The frame stays with the real adapter: the packet keeps no block.
    VpnSetPacketHold(packet, nullptr);
    hb->VirtualAddress = db->VirtualAddress = nullptr;
    hb->Length = db->Length = 0;
    NdisReleaseReceive(hold);
    a->spent_receive_packets.put(link_of(packet));
    return;
  }
  // The block (from the header's address, for the frame's length) stays
  // with the packet, no longer counted as driver memory (see
  // take_kept_block).
  if (VpnMac != nullptr) VpnMac->allocated_bytes -= hb->Length + db->Length;
  a->spent_receive_packets.put(link_of(packet));
}

void VpnFreeReceiveRecords(VpnAdapter* a) {
  auto free_all = [](HandOff::Link* l) {
    while (l != nullptr) {
      HandOff::Link* next = l->next;
      VpnFreeMemory(l, sizeof(VpnReceiveRecord));
      l = next;
    }
  };
  free_all(a->spare_receive_records.exchange(nullptr));
  free_all(a->spent_receive_records.take_all());
  auto free_packets = [a](HandOff::Link* l) {
    while (l != nullptr) {
      HandOff::Link* next = l->next;
      NDIS_PACKET* p = packet_of(l);
      free_kept_block(p);
      NDIS_BUFFER* b;
      for (NdisUnchainBufferAtFront(p, &b); b != nullptr; NdisUnchainBufferAtFront(p, &b)) NdisFreeBuffer(b);
      NdisFreePacket(p);
      a->kept_receive_packets.fetch_sub(1, std::memory_order_relaxed);
      l = next;
    }
  };
  free_packets(a->spare_receive_packets.exchange(nullptr));
  free_packets(a->spent_receive_packets.take_all());
}

}  // namespace ostrel::vpn
