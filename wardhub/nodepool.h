// Reuse of the connection table's storage. Every allowed connection adds a
// record and a node to each of the table's lists, maps and id sets, and the
// sweeps free them by the thousand; taken from and given back to the heap
// one by one, they were most of a verify request's time in the allocator.
// Freed nodes and records wait on free lists here, up to a bound, for the
// next connection. The table is the loop thread's alone, so the lists take
// no lock. What waits on a list is poisoned for the address sanitizer
// (all of it but a node's link), so a use after free is still found.
#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define NODEPOOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define NODEPOOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define NODEPOOL_POISON(p, n) ((void)(p), (void)(n))
#define NODEPOOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ostrel {

// Free nodes of one size kept at most: the memory stays bounded by what
// this many connections held at once.
constexpr size_t NODE_POOL_MAX = 65536;

// A free list of single blocks of one size.
template <size_t Size>
struct free_blocks {
  struct block {
    block* next;
  };
  static inline block* head = nullptr;
  static inline size_t count = 0;

  static void* take() {
    if (!head) return nullptr;
    block* b = head;
    NODEPOOL_UNPOISON(b, Size);
    head = b->next;
    count--;
    return b;
  }
  // False when the list is full (the caller frees the block).
  static bool give(void* p) {
    if (count >= NODE_POOL_MAX) return false;
    block* b = static_cast<block*>(p);
    b->next = head;
    head = b;
    count++;
    NODEPOOL_POISON(reinterpret_cast<char*>(b) + sizeof(block), Size - sizeof(block));
    return true;
  }
};

// Allocator of the table's containers: single nodes come from and go to
// the free list of their size; arrays (hash buckets) are the heap's.
template <typename T>
struct node_pool {
  using value_type = T;
  // A free block holds the list's link.
  using blocks = free_blocks<(sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T))>;

  node_pool() noexcept = default;
  template <typename U>
  node_pool(const node_pool<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n == 1) {
      if (void* p = blocks::take()) return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1 && blocks::give(p)) return;
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const node_pool<U>&) const noexcept {
    return true;
  }
};

}  // namespace ostrel
