// The slabs of the block pools.
#include "wardhub/blockpool.h"

#include <new>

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
