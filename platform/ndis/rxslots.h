// The slots of a receive ring between the thread that reads it and the
// protocols that hold frames where they lie (NDIS_RECEIVE_HOLD).
//
// The reader takes slots in ring order and indicates each slot's frame; a
// protocol may hold the frame past its indication (the driver keeps it in
// its packet until the run of frames has been judged and copied to the
// host's writers). A slot goes back to the kernel only when nothing refers
// to it any more, and strictly in ring order: the kernel fills slots in
// order and the reader finds the next frame at the next slot, so a slot
// still held holds back every slot after it, released or not. The slot
// being indicated is the reader's own until it says it is done with it.
//
// Only the reader calls take, done, give_back and full; holds are taken
// during an indication (on the reader's thread) and released from any
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ndis/ndis.h"

namespace ostrel {

class RxSlots {
 public:
  explicit RxSlots(size_t count);
  RxSlots(const RxSlots&) = delete;
  RxSlots& operator=(const RxSlots&) = delete;

  size_t count() const { return count_; }
  // The slot the reader takes next (the one after the last taken).
  size_t next() const {
    size_t n = head_ + taken_;
    return n >= count_ ? n - count_ : n;
  }
  // Every slot is taken and not yet given back: the next one is the
  // oldest's, still in use.
  bool full() const { return taken_ == count_; }
  // Slots taken and not given back.
  size_t taken() const { return taken_; }

  // Takes slot next() for an indication.
  void take() {
    current_ = next();
    taken_++;
  }
  // The indication of the slot taken last is over.
  void done() { current_ = NONE; }
  // A hold on the frame of slot `slot` (the one being indicated).
  NDIS_RECEIVE_HOLD* hold(size_t slot) {
    slots_[slot].refs.fetch_add(1, std::memory_order_relaxed);
    return &slots_[slot].hold;
  }

  // Gives back, oldest first, the taken slots nothing refers to, up to the
  // first one still held or being indicated: give(slot) for each. Returns
  // how many went back.
  template <typename Give>
  size_t give_back(Give&& give) {
    size_t n = 0;
    while (taken_ != 0 && head_ != current_ && slots_[head_].refs.load(std::memory_order_acquire) == 0) {
      give(head_);
      head_ = head_ + 1 == count_ ? 0 : head_ + 1;
      taken_--;
      n++;
    }
    return n;
  }

 private:
  static constexpr size_t NONE = SIZE_MAX;
  struct Slot {
    NDIS_RECEIVE_HOLD hold;  // first: a hold is its slot
    std::atomic<uint32_t> refs{0};
  };
  static void release(NDIS_RECEIVE_HOLD* hold);

  size_t count_;
  std::unique_ptr<Slot[]> slots_;
  size_t head_ = 0;   // the oldest slot taken and not given back
  size_t taken_ = 0;  // slots taken and not given back
  size_t current_ = NONE;
};

}  // namespace ostrel
