// The lock-free free list: every slot handed out once at a time, the free
// count, and nothing lost or doubled while several threads take and give
// back at once.
#include "platform/ndis/freelist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

TEST(FreeList, HandsOutEachSlotOnceThenNone) {
  for (uint32_t n : {0u, 1u, 5u}) {
    FreeList f(n);
    EXPECT_EQ(f.free_count(), n);
    std::set<uint32_t> got;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t s = f.take();
      ASSERT_LT(s, n);
      got.insert(s);
      EXPECT_EQ(f.free_count(), n - i - 1);
    }
    EXPECT_EQ(got.size(), n);
    EXPECT_EQ(f.take(), FreeList::NONE) << n << " slots";
    EXPECT_EQ(f.free_count(), 0u);
    // Given back in any order, each comes out again, the last given first.
    for (uint32_t s : got) f.give(s);
    EXPECT_EQ(f.free_count(), n);
    if (n > 0) {
      EXPECT_EQ(f.take(), *got.rbegin());
    }
  }
}

TEST(FreeList, SeveralThreadsNeverShareASlotAndLoseNone) {
  constexpr uint32_t SLOTS = 64;
  constexpr int THREADS = 6, ROUNDS = 100000;
  FreeList f(SLOTS);
  std::atomic<int> holder[SLOTS];
  for (auto& h : holder) h = -1;
  std::atomic<bool> doubled{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<uint32_t> held;
      for (int i = 0; i < ROUNDS; i++) {
        // Each thread holds up to 16 slots, so the list runs dry now and
        // then and a few slots change hands between threads all the time.
        bool take = held.empty() || (held.size() < 16 && random() % 2 == 0);
        if (take) {
          uint32_t s = f.take();
          if (s == FreeList::NONE) continue;
          int none = -1;
          if (s >= SLOTS || !holder[s].compare_exchange_strong(none, t)) doubled = true;
          held.push_back(s);
        } else {
          size_t k = random() % held.size();
          uint32_t s = held[k];
          held[k] = held.back();
          held.pop_back();
          holder[s] = -1;
          f.give(s);
        }
      }
      for (uint32_t s : held) {
        holder[s] = -1;
        f.give(s);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(doubled) << "a slot was handed to two holders at once";
  EXPECT_EQ(f.free_count(), SLOTS);
  std::set<uint32_t> all;
  size_t taken = 0;
  for (uint32_t s; taken <= SLOTS && (s = f.take()) != FreeList::NONE; taken++) all.insert(s);
  EXPECT_EQ(taken, SLOTS) << "slots lost or listed twice";
  EXPECT_EQ(all.size(), SLOTS);
}

}  // namespace
}  // namespace ostrel
