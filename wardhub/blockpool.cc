// The slabs of the block pools.
#include "wardhub/blockpool.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/process/memory.h"

namespace ostrel::block_pool_detail {

namespace {
// Slabs of the heap until a pool holds this many: an idle daemon's tables
// stay small.
constexpr size_t SMALL_SLAB_BYTES = 64 * 1024;
constexpr size_t SMALL_SLABS = 16;
}  // namespace

SLAB* block_pool_slab(size_t slabs_held) {
  if (slabs_held >= SMALL_SLABS) {
    size_t bytes = large_page_size();
    // Without large pages the pool goes on in small slabs.
    if (void* p = large_pages_alloc(bytes)) {
#if defined(__SANITIZE_ADDRESS__)
      // The leak checker looks into the heap, not into mappings: the
      // records here hold names and slabs of the heap.
      __lsan_register_root_region(p, bytes);
#endif
      auto* slab = static_cast<SLAB*>(p);
      slab->bytes = bytes;
      return slab;
    }
  }
  auto* slab = static_cast<SLAB*>(::operator new(SMALL_SLAB_BYTES));
  slab->bytes = SMALL_SLAB_BYTES;
  return slab;
}

}  // namespace ostrel::block_pool_detail
