// Records handed from any number of threads to one taker without a lock.
//
// The thread that reads the wire queues every frame for the driver's
// receive thread, which takes all that waits at once. Under a lock that
// was a lock and an unlock a frame on the reading side, on a line the
// receive thread takes back for each of its passes. Here the records wait
// on a stack whose top is one pointer: a put is one compare-and-swap, the
// taker swaps the whole stack out in one step and turns it around, so the
// records come out in the order they were put (the order of their swaps).
// Records leave only all at once, so a record that was taken and put
// again while a putter looked at the top cannot be linked wrongly (no ABA
// case); two takes at the same time each get a part, never the same
// record.
#pragma once

#include <atomic>

namespace ostrel {

class HandOff {
 public:
  // The link a record carries while it waits (put it in the record).
  struct Link {
    Link* next;
  };

  HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Queues `link` (not waiting already); any thread.
  void put(Link* link);
  // Queues the chain `first` .. `last` (linked through `next`) in one
  // step, as if its records were put one by one from `last` back to
  // `first`.
  void put_chain(Link* first, Link* last);
  // Every record put since the last take, oldest first, linked through
  // `next` and ended by nullptr; nullptr when none waits. Any thread.
  Link* take_all();
  // Whether any record waits (a hint while others put).
  bool empty() const { return top_.load(std::memory_order_relaxed) == nullptr; }

 private:
  std::atomic<Link*> top_{nullptr};
};

}  // namespace ostrel
