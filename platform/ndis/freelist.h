// The free descriptors of one packet or buffer pool, taken and given back
// by any thread without a lock.
//
// The driver takes a packet and two buffers for each frame on the thread
// that reads the wire and gives them back on its receive thread; with a
// lock around each pool that was six lock and unlock pairs a frame. Here
// the free slots form a stack whose top is one 64-bit word (the slot on
// top and a tag) changed by one compare-and-swap per take or give-back.
// The tag changes with every change of the top, so a top that was taken
// and given back while another thread looked at it (the ABA case) fails
// that thread's swap instead of linking a slot that is no longer free.
//
// Each slot records, when it goes on the stack, how many slots are free
// with it on top, so the number free is read off the top: the pool's
// count of descriptors in use needs no count of its own to keep.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ostrel {

class FreeList {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  // `slots` slots (below NONE), all free, slot 0 on top.
  explicit FreeList(uint32_t slots);
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  uint32_t slots() const { return count_; }
  // A free slot, now taken; NONE when none is free.
  uint32_t take();
  // Gives back a slot that take() handed out.
  void give(uint32_t slot);
  // How many slots are free (exact while no take or give is under way).
  uint32_t free_count() const;

 private:
  struct Slot {
    std::atomic<uint32_t> next{NONE};  // the free slot below, while free
    std::atomic<uint32_t> depth{0};    // free slots from here down, itself included
  };
  static uint64_t top_of(uint32_t slot, uint32_t tag) { return uint64_t{tag} << 32 | slot; }
  static uint32_t slot_of(uint64_t top) { return static_cast<uint32_t>(top); }
  static uint32_t tag_of(uint64_t top) { return static_cast<uint32_t>(top >> 32); }

  uint32_t count_;
  std::unique_ptr<Slot[]> slot_;
  std::atomic<uint64_t> top_;
};

}  // namespace ostrel
