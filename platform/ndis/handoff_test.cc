// The hand-over stack: records come out oldest first, and with several
// threads putting (each reusing a few records as soon as they were taken)
// none is lost, doubled or put out of its thread's order.
#include "platform/ndis/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

struct Record {
  HandOff::Link link;  // first, so a link is its record
  int thread = 0;
  int sequence = 0;
  std::atomic<bool> waiting{false};
};

Record* record_of(HandOff::Link* l) { return reinterpret_cast<Record*>(l); }

TEST(HandOff, TakesAllOldestFirst) {
  HandOff h;
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.take_all(), nullptr);
  Record r[4];
  for (int i = 0; i < 3; i++) {
    r[i].sequence = i;
    h.put(&r[i].link);
  }
  EXPECT_FALSE(h.empty());
  std::vector<int> got;
  for (HandOff::Link* l = h.take_all(); l != nullptr; l = l->next) got.push_back(record_of(l)->sequence);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(h.empty());
  // Taken records can be put again, after one put meanwhile.
  r[3].sequence = 3;
  h.put(&r[3].link);
  h.put(&r[0].link);
  got.clear();
  for (HandOff::Link* l = h.take_all(); l != nullptr; l = l->next) got.push_back(record_of(l)->sequence);
  EXPECT_EQ(got, (std::vector<int>{3, 0}));
}

TEST(HandOff, SeveralPuttersLoseNoneDoubleNoneKeepTheirOrder) {
  constexpr int THREADS = 4, PER_THREAD = 200000, RECORDS = 8;
  HandOff h;
  std::vector<std::vector<Record>> records(THREADS);
  for (auto& v : records) v = std::vector<Record>(RECORDS);
  std::atomic<int> done{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < THREADS; t++) {
    putters.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; i++) {
        // A record is put again as soon as the taker is through with it.
        Record& r = records[t][i % RECORDS];
        while (r.waiting.load(std::memory_order_acquire)) std::this_thread::yield();
        r.thread = t;
        r.sequence = i;
        r.waiting.store(true, std::memory_order_relaxed);
        h.put(&r.link);
      }
      done++;
    });
  }
  std::vector<int> next(THREADS, 0);
  int out_of_order = 0, taken = 0;
  for (;;) {
    bool last = done.load() == THREADS;
    HandOff::Link* l = h.take_all();
    while (l != nullptr) {
      HandOff::Link* following = l->next;
      Record* r = record_of(l);
      if (r->sequence != next[r->thread]) out_of_order++;
      next[r->thread] = r->sequence + 1;
      taken++;
      r->waiting.store(false, std::memory_order_release);
      l = following;
    }
    if (last) break;
  }
  for (std::thread& p : putters) p.join();
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(taken, THREADS * PER_THREAD);
  for (int t = 0; t < THREADS; t++) EXPECT_EQ(next[t], PER_THREAD) << "thread " << t;
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace ostrel
