// Spreads flows over a few writers without reordering any flow. A flow
// keeps its writer while any frame of it waits there or is being written;
// once its writer has written them all, its next frame may go to whichever
// writer has the least waiting. A fixed hash of flows onto writers puts two
// busy flows on one writer as often as not, and that writer then holds
// back every flow behind it; here busy flows take writers of their own.
//
// Callers: the indicating threads call pick, then queued for the frame
// they put in the chosen writer's queue, both under one lock that orders
// what goes into that queue. Each writer calls written with the number of
// frames it has written (or dropped), in queue order, once they are done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrel {

class FlowSpread {
 public:
  explicit FlowSpread(size_t writers);

  // The writer for the next frame of the flow whose hash is `flow`. Inline
  // (as queued is), as the putting thread asks for every frame; a flow
  // whose frames still wait is answered without a call.
  size_t pick(uint32_t flow) {
    if (writers_ == 1) return 0;
    uint64_t b = buckets_[flow % BUCKETS].load(std::memory_order_relaxed);
    size_t w = static_cast<size_t>(b >> WRITER_SHIFT);
    if (w < writers_ && written_[w].n.load(std::memory_order_acquire) < (b & SEQ_MASK)) return w;
    return pick_idle();
  }
  // A frame of `flow` was put in writer `writer`'s queue (under the lock
  // that orders that queue, so the count follows the queue's order).
  void queued(uint32_t flow, size_t writer) {
    if (writer >= writers_) return;
    // Only the thread holding the putters' lock adds here: a plain store,
    // no locked step.
    std::atomic<uint64_t>& n = queued_[writer].n;
    uint64_t seq = n.load(std::memory_order_relaxed) + 1;
    n.store(seq, std::memory_order_relaxed);
    buckets_[flow % BUCKETS].store(static_cast<uint64_t>(writer) << WRITER_SHIFT | (seq & SEQ_MASK),
                                   std::memory_order_relaxed);
  }
  // Writer `writer` has written `count` more frames of its queue.
  void written(size_t writer, uint64_t count);

  size_t writers() const { return writers_; }

 private:
  static constexpr size_t BUCKETS = 1024;
  static constexpr int WRITER_SHIFT = 56;
  static constexpr uint64_t SEQ_MASK = (uint64_t{1} << WRITER_SHIFT) - 1;
  // Each count on a line of its own: the indicating side adds to queued
  // for every frame, a writer to written once per batch, and a shared line
  // would move between their processors with every frame.
  struct alignas(64) Count {
    std::atomic<uint64_t> n{0};
  };
  // The writer for a flow that holds none: the one with the least waiting.
  size_t pick_idle();

  size_t writers_;
  std::unique_ptr<Count[]> queued_;
  std::unique_ptr<Count[]> written_;
  // Per bucket of flows: the writer (top bits) and that writer's queued
  // count after the bucket's last frame.
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<uint32_t> next_{0};
};

}  // namespace ostrel
