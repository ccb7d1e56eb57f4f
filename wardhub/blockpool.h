// Fixed-size blocks for the connection table: its records and the nodes of
// the lists, maps and sets that hold them. Under a stream of new
// connections the table grows by hundreds of thousands of records between
// two sweeps, and a sweep frees most of them at once; from the general heap
// each new record then cost a search of the heap's free lists and, as the
// heap grew again after giving pages back, a page fault every few records.
// Here a freed block goes on the free list of its size class and is the
// next one handed out; blocks are cut from slabs that are kept until the
// process ends, so a table that has grown once grows again without new
// pages, and a pool past its first megabyte grows in large pages. Only the
// loop's thread uses it: there is no lock.
//
// Under AddressSanitizer a block on a free list is poisoned, so a record or
// node used after it was freed is still reported.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <memory>
#include <new>

namespace ostrel {

namespace block_pool_detail {

constexpr size_t BLOCK_ALIGN = 16;

// Blocks are small against the smallest slab (64 KiB).
constexpr size_t BLOCK_MAX = 4096;

constexpr size_t round_up(size_t n) { return (n + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN; }

// A slab as block_pool_slab gives it: its first bytes link it to the slabs
// before it.
struct SLAB {
  SLAB* next;
  size_t bytes;
};
constexpr size_t SLAB_HEADER = round_up(sizeof(SLAB));

// A new slab for a pool that has taken slabs_held before: small slabs from
// the heap while the pool is small, then large ones in large pages, whose
// first use costs one fault for what took hundreds. Throws std::bad_alloc
// as the heap does when there is no memory.
SLAB* block_pool_slab(size_t slabs_held);

// One pool per size class (a multiple of BLOCK_ALIGN). Its state is plain
// pointers, valid before any constructor and after every destructor of
// static objects, so tables destroyed at exit may still give blocks back.
template <size_t Size>
struct BLOCK_POOL {
  static_assert(Size >= sizeof(void*) && Size % BLOCK_ALIGN == 0 && Size <= BLOCK_MAX);
  struct FREE_BLOCK {
    FREE_BLOCK* next;
  };

  static inline FREE_BLOCK* free_list = nullptr;
  // The slabs, newest first (reachable, so never reported as leaked), how
  // many, and the part of the newest not yet cut into blocks.
  static inline SLAB* slabs = nullptr;
  static inline size_t slab_count = 0;
  static inline char* cut = nullptr;
  static inline char* cut_end = nullptr;

  static void* take() {
    if (FREE_BLOCK* b = free_list) {
      ASAN_UNPOISON_MEMORY_REGION(b, Size);
      free_list = b->next;
      return b;
    }
    if (cut_end - cut < static_cast<ptrdiff_t>(Size)) {
      SLAB* slab = block_pool_slab(slab_count);
      slab->next = slabs;
      slabs = slab;
      slab_count++;
      cut = reinterpret_cast<char*>(slab) + SLAB_HEADER;
      cut_end = reinterpret_cast<char*>(slab) + slab->bytes;
    }
    void* p = cut;
    cut += Size;
    return p;
  }

  static void give(void* p) noexcept {
    auto* b = static_cast<FREE_BLOCK*>(p);
    b->next = free_list;
    free_list = b;
    ASAN_POISON_MEMORY_REGION(b, Size);
  }
};

}  // namespace block_pool_detail

// An allocator over the pools: one object at a time comes from the pool of
// its size class (the nodes of lists, maps and sets); arrays (the bucket
// arrays of hashed containers) from the general heap.
template <class T>
struct POOL_ALLOCATOR {
  using value_type = T;
  using POOL = block_pool_detail::BLOCK_POOL<block_pool_detail::round_up(sizeof(T))>;
  static_assert(alignof(T) <= block_pool_detail::BLOCK_ALIGN);

  POOL_ALLOCATOR() noexcept = default;
  template <class U>
  POOL_ALLOCATOR(const POOL_ALLOCATOR<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(POOL::take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) {
      POOL::give(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }

  template <class U>
  bool operator==(const POOL_ALLOCATOR<U>&) const noexcept {
    return true;
  }
};

}  // namespace ostrel
