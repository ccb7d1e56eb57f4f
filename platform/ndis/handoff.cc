// The hand-over stack: puts push on the top, the taker swaps it out whole.
#include "platform/ndis/handoff.h"

namespace ostrel {

void HandOff::put(Link* link) { put_chain(link, link); }

void HandOff::put_chain(Link* first, Link* last) {
  Link* top = top_.load(std::memory_order_relaxed);
  do {
    last->next = top;
  } while (!top_.compare_exchange_weak(top, first, std::memory_order_release, std::memory_order_relaxed));
}

HandOff::Link* HandOff::take_all() {
  Link* l = top_.exchange(nullptr, std::memory_order_acquire);
  // Newest first as stacked: turned around, the oldest leads.
  Link* oldest = nullptr;
  while (l != nullptr) {
    Link* next = l->next;
    l->next = oldest;
    oldest = l;
    l = next;
  }
  return oldest;
}

}  // namespace ostrel
