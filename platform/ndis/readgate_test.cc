// The read gate: a writer that swaps a published record and frees the old
// one after wait_readers never frees what a reader still reads, with
// readers in slots and beyond them; and wait_readers waits for a reader
// that is inside.
#include "platform/ndis/readgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

constexpr uint64_t ALIVE = 0x600DF00D600DF00Dull;

struct Record {
  uint64_t state = ALIVE;
  uint64_t serial = 0;
};

// Readers check the record they reach while inside, `reads` times each;
// meanwhile the writer replaces it, marks the old one dead and frees it
// once readers left. The readers start together, all alive at once (so
// with more threads than slots some read under the shared lock).
void hammer(int readers, int reads) {
  ReadGate gate;
  std::atomic<Record*> published{new Record};
  std::atomic<uint64_t> dead_seen{0}, went_back{0};
  std::atomic<int> finished{0};
  std::mutex m;
  std::condition_variable go;
  int waiting = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; t++) {
    threads.emplace_back([&] {
      {
        std::unique_lock<std::mutex> lock(m);
        if (++waiting == readers + 1) go.notify_all();
        go.wait(lock, [&] { return waiting == readers + 1; });
      }
      uint64_t last = 0;
      for (int i = 0; i < reads; i++) {
        ReadGate::Section inside(gate);
        Record* r = published.load(std::memory_order_acquire);
        if (r->state != ALIVE) dead_seen++;
        if (r->serial < last) went_back++;
        last = r->serial;
      }
      finished++;
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    if (++waiting == readers + 1) go.notify_all();
    go.wait(lock, [&] { return waiting == readers + 1; });
  }
  uint64_t swaps = 0;
  do {
    auto* fresh = new Record;
    fresh->serial = ++swaps;
    Record* old = published.exchange(fresh, std::memory_order_acq_rel);
    gate.wait_readers();
    old->state = 0;
    delete old;
  } while (finished.load() < readers);
  for (auto& t : threads) t.join();
  delete published.load();
  EXPECT_EQ(dead_seen.load(), 0u);
  EXPECT_EQ(went_back.load(), 0u);
}

TEST(ReadGate, ReadersNeverReachAFreedRecord) { hammer(4, 200000); }

TEST(ReadGate, ReadersBeyondTheSlotsReadUnderTheSharedLock) {
  hammer(static_cast<int>(ReadGate::SLOTS) + 8, 500);
}

TEST(ReadGate, WaitReadersWaitsForAReaderInside) {
  ReadGate gate;
  std::atomic<bool> inside{false}, left{false}, returned{false};
  std::thread reader([&] {
    gate.enter();
    inside = true;
    // Leaves only after the writer has started waiting (or returned).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = true;
    gate.leave();
  });
  while (!inside.load()) std::this_thread::yield();
  std::thread writer([&] {
    gate.wait_readers();
    EXPECT_TRUE(left.load());
    returned = true;
  });
  writer.join();
  reader.join();
  EXPECT_TRUE(returned.load());
  // With nobody inside it returns at once.
  gate.wait_readers();
}

}  // namespace
}  // namespace ostrel
