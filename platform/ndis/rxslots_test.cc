// The receive ring's slots: a slot goes back to the kernel only when no
// hold is left on it and never before an older one, whatever order the
// holds end in and from whichever thread; the slot being indicated stays
// the reader's.
#include "platform/ndis/rxslots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

std::vector<size_t> give_back(RxSlots* s) {
  std::vector<size_t> given;
  s->give_back([&](size_t slot) { given.push_back(slot); });
  return given;
}

// Takes the next slot, holds it `holds` times, and ends its indication.
std::vector<NDIS_RECEIVE_HOLD*> indicate(RxSlots* s, int holds) {
  size_t slot = s->next();
  s->take();
  std::vector<NDIS_RECEIVE_HOLD*> h;
  for (int i = 0; i < holds; i++) h.push_back(s->hold(slot));
  s->done();
  return h;
}

TEST(RxSlots, AHeldSlotHoldsBackTheSlotsAfterItUntilEveryHoldEnds) {
  RxSlots s(4);
  auto h0 = indicate(&s, 2);  // held twice (a frame kept past its run)
  indicate(&s, 0);
  auto h2 = indicate(&s, 1);
  EXPECT_TRUE(give_back(&s).empty()) << "slot 0 went back while held";
  NdisReleaseReceive(h2[0]);
  EXPECT_TRUE(give_back(&s).empty()) << "slot 2 went back before the older slot 0";
  NdisReleaseReceive(h0[0]);
  EXPECT_TRUE(give_back(&s).empty()) << "slot 0 went back with a hold left";
  NdisReleaseReceive(h0[1]);
  EXPECT_EQ(give_back(&s), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(s.taken(), 0u);
  // Unheld frames go back at once, and the ring wraps.
  indicate(&s, 0);
  EXPECT_EQ(give_back(&s), (std::vector<size_t>{3}));
  EXPECT_EQ(s.next(), 0u);
}

TEST(RxSlots, TheSlotBeingIndicatedIsTheReadersUntilDone) {
  RxSlots s(2);
  s.take();
  // A receive-complete in the middle of the indication (a protocol waiting
  // for a packet) gives back older slots only.
  EXPECT_TRUE(give_back(&s).empty());
  s.done();
  EXPECT_EQ(give_back(&s), (std::vector<size_t>{0}));

  // A full ring: the next slot is the oldest one's, still held.
  auto h1 = indicate(&s, 1);
  auto h0 = indicate(&s, 1);
  EXPECT_TRUE(s.full());
  EXPECT_EQ(s.next(), 1u);
  NdisReleaseReceive(h0[0]);
  EXPECT_TRUE(give_back(&s).empty());
  EXPECT_TRUE(s.full());
  NdisReleaseReceive(h1[0]);
  EXPECT_EQ(give_back(&s), (std::vector<size_t>{1, 0}));
  EXPECT_FALSE(s.full());
}

// Holds ended from several threads in random order: every slot goes back
// once, in ring order, and only after its hold has ended.
TEST(RxSlots, HoldsEndingOutOfOrderOnOtherThreadsGiveSlotsBackInRingOrder) {
  constexpr size_t SLOTS = 64;
  constexpr int ROUNDS = 50;
  RxSlots s(SLOTS);
  std::vector<std::atomic<bool>> ended(SLOTS);
  std::vector<size_t> given;
  for (int round = 0; round < ROUNDS; round++) {
    std::vector<NDIS_RECEIVE_HOLD*> holds;
    std::vector<size_t> which;
    for (size_t i = 0; i < SLOTS; i++) {
      size_t slot = s.next();
      ended[slot] = false;
      auto h = indicate(&s, 1);
      holds.push_back(h[0]);
      which.push_back(slot);
    }
    std::vector<size_t> order(SLOTS);
    for (size_t i = 0; i < SLOTS; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::minstd_rand(round + 1));
    std::vector<std::thread> enders;
    for (int t = 0; t < 4; t++) {
      enders.emplace_back([&, t] {
        for (size_t k = static_cast<size_t>(t); k < SLOTS; k += 4) {
          size_t i = order[k];
          ended[which[i]] = true;
          NdisReleaseReceive(holds[i]);
        }
      });
    }
    size_t before = given.size();
    while (given.size() - before < SLOTS) {
      s.give_back([&](size_t slot) {
        EXPECT_TRUE(ended[slot].load()) << "slot " << slot << " went back while held";
        given.push_back(slot);
      });
    }
    for (std::thread& t : enders) t.join();
  }
  ASSERT_EQ(given.size(), SLOTS * ROUNDS);
  for (size_t i = 0; i < given.size(); i++) ASSERT_EQ(given[i], i % SLOTS) << "give-back " << i;
}

}  // namespace
}  // namespace ostrel
