// The flow spreader: a table of flow buckets, each naming the writer of its
// last frame and where in that writer's queue the frame stood; a bucket
// whose writer has written past that point holds no frame anywhere and is
// free to move.
#include "platform/ndis/flowspread.h"

#include <algorithm>

namespace ostrel {

FlowSpread::FlowSpread(size_t writers)
    : writers_(std::clamp<size_t>(writers, 1, 255)),
      queued_(new Count[writers_]),
      written_(new Count[writers_]),
      buckets_(new std::atomic<uint64_t>[BUCKETS]) {
  for (size_t i = 0; i < BUCKETS; i++) buckets_[i].store(0, std::memory_order_relaxed);
}

size_t FlowSpread::pick_idle() {
  // Idle: the writer with the fewest frames waiting, ties taken in turn so
  // flows that start together do not all land on the first.
  size_t start = next_.fetch_add(1, std::memory_order_relaxed) % writers_;
  size_t best = start;
  uint64_t least = UINT64_MAX;
  for (size_t k = 0; k < writers_; k++) {
    size_t i = (start + k) % writers_;
    uint64_t waiting =
        queued_[i].n.load(std::memory_order_relaxed) - written_[i].n.load(std::memory_order_relaxed);
    if (waiting < least) {
      least = waiting;
      best = i;
    }
  }
  return best;
}

void FlowSpread::written(size_t writer, uint64_t count) {
  if (writer >= writers_ || count == 0) return;
  written_[writer].n.fetch_add(count, std::memory_order_release);
}

}  // namespace ostrel
