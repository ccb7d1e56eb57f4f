// The free list: every change of the top is a compare-and-swap that
// bumps the tag. A slot's `next` and `depth` are written by the thread
// that gives it back, before the swap that publishes it; a thread that
// reads them from a slot another thread has taken meanwhile reads a value
// it then throws away, as its own swap fails on the changed tag. The
// swaps are sequentially consistent, so a thread that gives a slot back
// and then looks for waiters, and a waiter that announces itself and then
// looks at the free count, cannot both miss each other.
#include "platform/ndis/freelist.h"

namespace ostrel {

FreeList::FreeList(uint32_t slots) : count_(slots < NONE ? slots : NONE - 1), slot_(new Slot[count_]) {
  for (uint32_t i = 0; i < count_; i++) {
    slot_[i].next.store(i + 1 < count_ ? i + 1 : NONE, std::memory_order_relaxed);
    slot_[i].depth.store(count_ - i, std::memory_order_relaxed);
  }
  top_.store(top_of(count_ != 0 ? 0 : NONE, 0));
}

uint32_t FreeList::take() {
  uint64_t top = top_.load();
  for (;;) {
    uint32_t s = slot_of(top);
    if (s == NONE) return NONE;
    uint32_t below = slot_[s].next.load(std::memory_order_relaxed);
    if (top_.compare_exchange_weak(top, top_of(below, tag_of(top) + 1))) return s;
  }
}

void FreeList::give(uint32_t slot) {
  Slot& mine = slot_[slot];
  uint64_t top = top_.load();
  for (;;) {
    uint32_t below = slot_of(top);
    mine.next.store(below, std::memory_order_relaxed);
    // A slot below the top stays there, its depth unchanged, for as long
    // as the top does: the swap succeeds only then.
    mine.depth.store(below == NONE ? 1 : slot_[below].depth.load(std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
    if (top_.compare_exchange_weak(top, top_of(slot, tag_of(top) + 1))) return;
  }
}

uint32_t FreeList::free_count() const {
  for (;;) {
    uint64_t top = top_.load();
    uint32_t s = slot_of(top);
    if (s == NONE) return 0;
    uint32_t depth = slot_[s].depth.load();
    // The depth read belongs to this top only if the top is still it.
    if (top_.load() == top) return depth;
  }
}

}  // namespace ostrel
