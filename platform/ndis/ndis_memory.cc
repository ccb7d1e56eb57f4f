// Memory, fixed-size packet and buffer pools, and buffer chains.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/error.h"
#include "platform/ndis/blockcache.h"
#include "platform/ndis/freelist.h"
#include "platform/ndis/ndis.h"

namespace ostrel {

namespace {
thread_local const NdisAllocationWait* t_allocation_wait = nullptr;
std::atomic<int> g_fail_after{-1};  // calls to let through before one fails; -1 none
}  // namespace

// A pool's descriptors are taken and given back through its free list
// (no lock); the lock and condition only serve threads that wait for a
// packet descriptor, and are touched by a freeing thread only while one
// waits.
struct NdisPacketPool {
  explicit NdisPacketPool(UINT count) : descriptors(count), free(count) {}
  std::vector<NDIS_PACKET> descriptors;
  FreeList free;  // of indexes into descriptors
  std::mutex lock;
  std::condition_variable freed;  // signalled only while waiters > 0
  std::atomic<UINT> waiters{0};
  // A waiter is woken once this many descriptors are free again, so that it
  // takes a run of them instead of waking for every single one.
  UINT wake_at = 1;
};

struct NdisBufferPool {
  explicit NdisBufferPool(UINT count) : descriptors(count), free(count) {}
  std::vector<NDIS_BUFFER> descriptors;
  FreeList free;  // of indexes into descriptors
};

bool ndis_string_create(NDIS_STRING* s, const std::string& text) {
  *s = NDIS_STRING{};
  size_t bytes = text.size() * 2;
  if (bytes > 0xFFFE) return false;
  auto* buffer = static_cast<uint16_t*>(calloc(text.size() + 1, 2));
  if (buffer == nullptr) return false;
  for (size_t i = 0; i < text.size(); i++) buffer[i] = static_cast<unsigned char>(text[i]);
  s->Buffer = buffer;
  s->Length = static_cast<uint16_t>(bytes);
  s->MaximumLength = static_cast<uint16_t>(bytes);
  return true;
}

void ndis_string_free(NDIS_STRING* s) {
  free(s->Buffer);
  *s = NDIS_STRING{};
}

std::string ndis_string_text(const NDIS_STRING& s) {
  std::string out;
  if (s.Buffer == nullptr) return out;
  for (size_t i = 0; i < s.Length / 2u; i++) out.push_back(s.Buffer[i] < 0x80 ? static_cast<char>(s.Buffer[i]) : '?');
  return out;
}

NDIS_STATUS NdisAllocateMemory(void** address, UINT length, UINT, uint64_t) {
  *address = nullptr;
  if (platform_should_fail("NdisAllocateMemory")) return NDIS_STATUS_FAILURE;
  int left = g_fail_after.load();
  while (left >= 0 && !g_fail_after.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) return NDIS_STATUS_FAILURE;
  // Blocks are taken on one thread and given back on another for every
  // frame: the block cache keeps that to a lock per batch of blocks.
  void* p = blockcache_get(length == 0 ? 1 : length);
  if (p == nullptr) return NDIS_STATUS_FAILURE;
  blockcache_count(length);
  *address = p;
  return NDIS_STATUS_SUCCESS;
}

void NdisFreeMemory(void* address, UINT length, UINT) {
  if (address == nullptr) return;
  blockcache_put(address);
  blockcache_count(-static_cast<int64_t>(length));
}

void ndis_fail_memory_after(unsigned skip) { g_fail_after = static_cast<int>(skip); }

uint64_t ndis_memory_in_use() { return static_cast<uint64_t>(blockcache_counted()); }

void NdisAllocatePacketPool(NDIS_STATUS* status, NDIS_HANDLE* pool, UINT descriptors, UINT reserved) {
  *pool = nullptr;
  if (platform_should_fail("NdisAllocatePacketPool") || reserved > NDIS_PROTOCOL_RESERVED_MAX) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  auto* p = new NdisPacketPool(descriptors);
  for (NDIS_PACKET& d : p->descriptors) d.pool = p;
  p->wake_at = std::clamp<UINT>(descriptors / 8, 1, 64);
  *pool = p;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacketPool(NDIS_HANDLE pool) { delete static_cast<NdisPacketPool*>(pool); }

void NdisAllocatePacket(NDIS_STATUS* status, NDIS_PACKET** packet, NDIS_HANDLE pool) {
  *packet = nullptr;
  auto* p = static_cast<NdisPacketPool*>(pool);
  if (p == nullptr || platform_should_fail("NdisAllocatePacket")) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  uint32_t slot = p->free.take();
  const NdisAllocationWait* w = t_allocation_wait;
  if (slot == FreeList::NONE && w != nullptr && w->limit_ms != 0) {
    if (w->before != nullptr) w->before(w->context);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(w->limit_ms);
    std::unique_lock<std::mutex> g(p->lock);
    // Announced before the count is looked at: a thread that frees after
    // this sees the waiter, one that freed before left the count for it.
    p->waiters++;
    // A run of descriptors is waited for (a slice without one takes any
    // that is free), in short slices so that a stop is seen soon.
    while (p->free.free_count() < p->wake_at && !(w->stop != nullptr && w->stop->load()) &&
           std::chrono::steady_clock::now() < until) {
      if (p->freed.wait_for(g, std::chrono::milliseconds(10)) == std::cv_status::timeout && p->free.free_count() != 0)
        break;
    }
    p->waiters--;
    g.unlock();
    slot = p->free.take();
  }
  if (slot == FreeList::NONE) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  NDIS_PACKET* d = &p->descriptors[slot];
  d->Head = d->Tail = nullptr;
  memset(d->ProtocolReserved, 0, sizeof d->ProtocolReserved);
  memset(d->MacReserved, 0, sizeof d->MacReserved);
  *packet = d;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacket(NDIS_PACKET* packet) {
  if (packet == nullptr) return;
  NdisPacketPool* p = packet->pool;
  packet->Head = packet->Tail = nullptr;
  p->free.give(static_cast<uint32_t>(packet - p->descriptors.data()));
  if (p->waiters.load() != 0 && p->free.free_count() >= p->wake_at) {
    // Under the lock, so a waiter between its look at the count and its
    // wait cannot miss the signal.
    std::lock_guard<std::mutex> g(p->lock);
    p->freed.notify_all();
  }
}

void ndis_set_allocation_wait(const NdisAllocationWait* wait) { t_allocation_wait = wait; }

void NdisAllocateBufferPool(NDIS_STATUS* status, NDIS_HANDLE* pool, UINT descriptors) {
  *pool = nullptr;
  if (platform_should_fail("NdisAllocateBufferPool")) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  auto* p = new NdisBufferPool(descriptors);
  for (NDIS_BUFFER& d : p->descriptors) d.pool = p;
  *pool = p;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreeBufferPool(NDIS_HANDLE pool) { delete static_cast<NdisBufferPool*>(pool); }

void NdisAllocateBuffer(NDIS_STATUS* status, NDIS_BUFFER** buffer, NDIS_HANDLE pool, void* address, UINT length) {
  *buffer = nullptr;
  auto* p = static_cast<NdisBufferPool*>(pool);
  if (p == nullptr || platform_should_fail("NdisAllocateBuffer")) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  uint32_t slot = p->free.take();
  if (slot == FreeList::NONE) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  NDIS_BUFFER* d = &p->descriptors[slot];
  d->Next = nullptr;
  d->VirtualAddress = address;
  d->Length = length;
  d->unmappable = false;
  *buffer = d;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreeBuffer(NDIS_BUFFER* buffer) {
  if (buffer == nullptr) return;
  NdisBufferPool* p = buffer->pool;
  buffer->VirtualAddress = nullptr;
  buffer->Length = 0;
  buffer->Next = nullptr;
  p->free.give(static_cast<uint32_t>(buffer - p->descriptors.data()));
}

UINT ndis_packet_pool_in_use(NDIS_HANDLE pool) {
  auto* p = static_cast<NdisPacketPool*>(pool);
  if (p == nullptr) return 0;
  return p->free.slots() - p->free.free_count();
}

UINT ndis_buffer_pool_in_use(NDIS_HANDLE pool) {
  auto* p = static_cast<NdisBufferPool*>(pool);
  if (p == nullptr) return 0;
  return p->free.slots() - p->free.free_count();
}

void NdisChainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER* buffer) {
  buffer->Next = packet->Head;
  packet->Head = buffer;
  if (packet->Tail == nullptr) packet->Tail = buffer;
}

void NdisChainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER* buffer) {
  buffer->Next = nullptr;
  if (packet->Tail != nullptr) packet->Tail->Next = buffer;
  else packet->Head = buffer;
  packet->Tail = buffer;
}

void NdisUnchainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER** buffer) {
  NDIS_BUFFER* b = packet->Head;
  *buffer = b;
  if (b == nullptr) return;
  packet->Head = b->Next;
  if (packet->Head == nullptr) packet->Tail = nullptr;
  b->Next = nullptr;
}

void NdisUnchainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER** buffer) {
  NDIS_BUFFER* b = packet->Tail;
  *buffer = b;
  if (b == nullptr) return;
  if (packet->Head == b) {
    packet->Head = packet->Tail = nullptr;
  } else {
    NDIS_BUFFER* prev = packet->Head;
    while (prev->Next != b) prev = prev->Next;
    prev->Next = nullptr;
    packet->Tail = prev;
  }
}

void NdisQueryPacket(NDIS_PACKET* packet, UINT* physical_count, UINT* buffer_count, NDIS_BUFFER** first,
                     UINT* total_length) {
  UINT count = 0, total = 0;
  for (NDIS_BUFFER* b = packet->Head; b != nullptr; b = b->Next) {
    count++;
    total += b->Length;
  }
  if (physical_count) *physical_count = count;
  if (buffer_count) *buffer_count = count;
  if (first) *first = packet->Head;
  if (total_length) *total_length = total;
}

void NdisQueryBuffer(NDIS_BUFFER* buffer, void** address, UINT* length) {
  if (address) *address = buffer->unmappable ? nullptr : buffer->VirtualAddress;
  if (length) *length = buffer->Length;
}

void NdisGetNextBuffer(NDIS_BUFFER* buffer, NDIS_BUFFER** next) { *next = buffer->Next; }

UINT ndis_packet_copy_out(NDIS_PACKET* packet, UINT offset, UINT count, void* out) {
  auto* dst = static_cast<unsigned char*>(out);
  UINT copied = 0;
  for (NDIS_BUFFER* b = packet->Head; b != nullptr && copied < count; b = b->Next) {
    if (offset >= b->Length) {
      offset -= b->Length;
      continue;
    }
    UINT n = b->Length - offset;
    if (n > count - copied) n = count - copied;
    memcpy(dst + copied, static_cast<unsigned char*>(b->VirtualAddress) + offset, n);
    copied += n;
    offset = 0;
  }
  return copied;
}

UINT ndis_packet_copy_in(NDIS_PACKET* packet, const void* in, UINT count) {
  auto* src = static_cast<const unsigned char*>(in);
  UINT copied = 0;
  for (NDIS_BUFFER* b = packet->Head; b != nullptr && copied < count; b = b->Next) {
    void* va = nullptr;
    UINT length = 0;
    NdisQueryBuffer(b, &va, &length);
    if (va == nullptr) continue;
    UINT n = length < count - copied ? length : count - copied;
    memcpy(va, src + copied, n);
    copied += n;
  }
  return copied;
}

}  // namespace ostrel
