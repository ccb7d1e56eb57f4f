// The receive ring's slots: a count of holds per slot, and the oldest slot
// not yet given back.
#include "platform/ndis/rxslots.h"

#include <algorithm>

namespace ostrel {

RxSlots::RxSlots(size_t count) : count_(std::max<size_t>(count, 1)), slots_(new Slot[count_]) {
  for (size_t i = 0; i < count_; i++) slots_[i].hold.Release = release;
}

void RxSlots::release(NDIS_RECEIVE_HOLD* hold) {
  // What the holder read or wrote of the frame comes before the slot can
  // be seen free (give_back's acquire).
  reinterpret_cast<Slot*>(hold)->refs.fetch_sub(1, std::memory_order_release);
}

}  // namespace ostrel
