// The block cache: blocks taken on one thread and given back on another
// (the driver's reader and receive thread) come back whole and unshared,
// the bytes held add up across threads, those that ended included, and a
// block past the largest size goes to malloc and back.
#include "platform/ndis/blockcache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// One thread takes blocks of several sizes and fills each with its number;
// another checks each and gives it back, the way frames cross from the
// reader to the receive thread. Every block holds what its taker wrote
// (no block is handed out twice while held), and the count of bytes held
// is back where it began once both have ended.
TEST(BlockCache, BlocksCrossingThreadsStayWholeAndTheCountAddsUp) {
  constexpr int BLOCKS = 20000;
  const size_t sizes[] = {1, 48, 60, 100, 500, 2000, 2032, 2033, 70000};
  int64_t before = blockcache_counted();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, uint8_t*>> handed;
  bool done = false;
  std::set<uint8_t*> held;  // blocks out of the cache right now

  std::thread taker([&] {
    for (int i = 0; i < BLOCKS; i++) {
      size_t n = sizes[i % std::size(sizes)];
      auto* p = static_cast<uint8_t*>(blockcache_get(n));
      ASSERT_NE(p, nullptr);
      memset(p, static_cast<uint8_t>(i), n);
      blockcache_count(static_cast<int64_t>(n));
      std::lock_guard<std::mutex> g(mu);
      EXPECT_TRUE(held.insert(p).second) << "block " << i << " handed out while held";
      handed.emplace_back(i, p);
      cv.notify_one();
    }
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_one();
  });
  std::thread giver([&] {
    for (;;) {
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return !handed.empty() || done; });
      if (handed.empty()) return;
      auto [i, p] = handed.front();
      handed.pop_front();
      held.erase(p);
      g.unlock();
      size_t n = sizes[i % std::size(sizes)];
      for (size_t k = 0; k < n; k++) {
        if (p[k] != static_cast<uint8_t>(i)) {
          ADD_FAILURE() << "block " << i << " byte " << k << " changed";
          break;
        }
      }
      blockcache_put(p);
      blockcache_count(-static_cast<int64_t>(n));
    }
  });
  taker.join();
  giver.join();
  EXPECT_EQ(blockcache_counted(), before);
  // The giving thread's lists went to the depot when it ended, bounded.
  EXPECT_GT(blockcache_depot_blocks(), 0u);

  // A count left by a thread that ended is still in the sum.
  std::thread([] { blockcache_count(123); }).join();
  EXPECT_EQ(blockcache_counted(), before + 123);
  blockcache_count(-123);
  EXPECT_EQ(blockcache_counted(), before);
  blockcache_put(nullptr);
}

TEST(BlockCacheDeath, ABlockItNeverGaveOutEndsTheProcess) {
  alignas(16) uint8_t junk[64] = {};
  EXPECT_DEATH(blockcache_put(junk + 16), "never gave out");
}

}  // namespace
}  // namespace ostrel
