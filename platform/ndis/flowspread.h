// Spreads flows over a few writers without reordering any flow. A flow
// keeps its writer while any frame of it waits there or is being written;
// once its writer has written them all, its next frame may go to whichever
// writer has the least waiting. A fixed hash of flows onto writers puts two
// busy flows on one writer as often as not, and that writer then holds
// back every flow behind it; here busy flows take writers of their own.
//
// Callers: the indicating threads call flow_spread_pick, then, holding the
// chosen writer's queue lock, flow_spread_queued for the frame they put in
// that queue. Each writer calls flow_spread_written with the number of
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

  // The writer for the next frame of the flow whose hash is `flow`.
  size_t pick(uint32_t flow);
  // A frame of `flow` was put in writer `writer`'s queue (under that
  // queue's lock, so the count follows the queue's order).
  void queued(uint32_t flow, size_t writer);
  // Writer `writer` has written `count` more frames of its queue.
  void written(size_t writer, uint64_t count);

  size_t writers() const { return writers_; }

 private:
  static constexpr size_t BUCKETS = 1024;
  static constexpr int WRITER_SHIFT = 56;
  static constexpr uint64_t SEQ_MASK = (uint64_t{1} << WRITER_SHIFT) - 1;
  struct alignas(64) Counts {
    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> written{0};
  };
  size_t writers_;
  std::unique_ptr<Counts[]> counts_;
  // Per bucket of flows: the writer (top bits) and that writer's queued
  // count after the bucket's last frame.
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<uint32_t> next_{0};
};

}  // namespace ostrel
