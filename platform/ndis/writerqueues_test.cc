// The writers' queues: frames put by flow reach the writers so that each
// flow's frames are written in the order put, across staging, hand-overs
// in the middle of a run and flows moving between writers; full queues
// hold the putting thread until a writer takes, one writer behind may use
// the room the others leave, and stop ends both sides.
#include "platform/ndis/writerqueues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// A frame of flow `flow` (its hash spread over the writers) carrying the
// flow and its number within the flow, with a tail of the given length.
void put(WriterQueues* q, uint32_t flow, uint32_t seq, size_t tail) {
  static const uint8_t filler[64] = {};
  uint8_t head[8];
  memcpy(head, &flow, 4);
  memcpy(head + 4, &seq, 4);
  q->put(flow * 2654435761u, {{head, 4}, {head + 4, 4}, {filler, tail}});
}

TEST(WriterQueues, EachFlowIsWrittenInTheOrderPut) {
  struct Case {
    const char* id;
    size_t writers, batch, limit;
  } cases[] = {
      {"four-writers-small-batches", 4, 3, 8},  // hand-overs mid-run, queues often full
      {"two-writers", 2, 16, 64},
      {"one-writer", 1, 4, 4},
      {"four-writers-one-frame-each", 4, 1, 1},  // every hand-over may wait for room
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    WriterQueues q(c.writers, c.batch, c.limit);
    // The writers "write" into one shared log, each frame as it would be
    // written, and now and then take their time, so that flows fall idle
    // and move between writers while others stay busy.
    std::mutex log_mu;
    std::vector<std::pair<uint32_t, uint32_t>> log;
    std::vector<std::thread> writers;
    for (size_t w = 0; w < q.writers(); w++) {
      writers.emplace_back([&, w] {
        std::vector<uint8_t> bytes;
        std::vector<size_t> lens;
        std::minstd_rand slow(static_cast<unsigned>(w) + 1);
        while (q.take(w, &bytes, &lens)) {
          size_t at = 0;
          for (size_t n : lens) {
            EXPECT_GE(n, 8u);
            uint32_t flow, seq;
            memcpy(&flow, bytes.data() + at, 4);
            memcpy(&seq, bytes.data() + at + 4, 4);
            {
              std::lock_guard<std::mutex> lock(log_mu);
              log.emplace_back(flow, seq);
            }
            at += n;
          }
          EXPECT_EQ(at, bytes.size());
          if (slow() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          q.written(w, lens.size());
          bytes.clear();
          lens.clear();
        }
      });
    }
    constexpr uint32_t FLOWS = 6, FRAMES = 3000;
    std::vector<uint32_t> next(FLOWS, 0);
    std::minstd_rand pick(7);
    for (uint32_t i = 0; i < FRAMES; i++) {
      // Runs of a few frames per flow, the flows' sizes uneven, and a run
      // of indications ending now and then.
      uint32_t flow = (i / 5 + (pick() % 3 == 0 ? 1 : 0)) % FLOWS;
      put(&q, flow, next[flow]++, pick() % 60);
      if (pick() % 40 == 0) q.flush();
    }
    q.flush();
    q.stop();
    for (std::thread& t : writers) t.join();
    ASSERT_EQ(log.size(), FRAMES);
    std::vector<uint32_t> seen(FLOWS, 0);
    for (const auto& [flow, seq] : log) {
      ASSERT_LT(flow, FLOWS);
      ASSERT_EQ(seq, seen[flow]) << "flow " << flow;
      seen[flow]++;
    }
  }
}

// Every byte of every part arrives, laid end to end, whatever the parts'
// lengths: around each size at which the staging copies a part another
// way, and a staging buffer that grows while it holds frames.
TEST(WriterQueues, FramesArriveWholeWhateverThePartLengths) {
  const size_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 200};
  uint8_t source[256];
  for (size_t i = 0; i < sizeof source; i++) source[i] = static_cast<uint8_t>(i * 7 + 1);
  WriterQueues q(1, 1000, 1000);
  std::vector<std::vector<uint8_t>> expected;
  for (size_t x : lengths) {
    for (size_t y : lengths) {
      // Each part from its own place in the source, so a byte copied from
      // the wrong offset differs.
      const uint8_t* a = source;
      const uint8_t* b = source + 3;
      const uint8_t* c = source + 40;
      q.put(static_cast<uint32_t>(x), {{a, x}, {b, 5}, {c, y}});
      std::vector<uint8_t> f(a, a + x);
      f.insert(f.end(), b, b + 5);
      f.insert(f.end(), c, c + y);
      expected.push_back(f);
    }
  }
  q.flush();
  std::vector<uint8_t> bytes;
  std::vector<size_t> lens;
  ASSERT_TRUE(q.take(0, &bytes, &lens));
  ASSERT_EQ(lens.size(), expected.size());
  size_t at = 0;
  for (size_t i = 0; i < lens.size(); i++) {
    ASSERT_EQ(lens[i], expected[i].size()) << "frame " << i;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + lens[i]), expected[i]) << "frame " << i;
    at += lens[i];
  }
  EXPECT_EQ(at, bytes.size());
  q.stop();
}

TEST(WriterQueues, AFullQueueHoldsThePutterUntilTakenAndStopEndsBothSides) {
  WriterQueues q(1, 2, 4);
  std::atomic<int> put_done{0};
  std::atomic<uint32_t> puts{0};
  // Six frames: the third hand-over finds the queue full (four) and waits.
  std::thread putter([&] {
    for (uint32_t i = 0; i < 6; i++) {
      put(&q, 1, i, 0);
      puts = i + 1;
    }
    put_done = 1;
  });
  std::vector<uint8_t> bytes;
  std::vector<size_t> lens;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Once five puts have returned the queue holds four frames and the sixth
  // put is the one that waits. Nothing ends the wait but a take; the putter
  // is still held after a moment (a hold that never ends fails at the join
  // below).
  while (puts.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(put_done.load(), 0);
  ASSERT_TRUE(q.take(0, &bytes, &lens));
  EXPECT_EQ(lens.size(), 4u);
  while (put_done.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  putter.join();
  q.written(0, lens.size());
  bytes.clear();
  lens.clear();
  ASSERT_TRUE(q.take(0, &bytes, &lens));
  EXPECT_EQ(lens.size(), 2u);

  // Stopped: a writer waiting for frames returns, and a putter waiting for
  // room goes on, its frames dropped.
  WriterQueues held(1, 1, 1);
  put(&held, 1, 0, 0);  // fills the queue
  std::thread waiting([&] { put(&held, 1, 1, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held.stop();
  waiting.join();
  bytes.clear();
  lens.clear();
  ASSERT_TRUE(held.take(0, &bytes, &lens)) << "what was queued before the stop is still taken";
  EXPECT_EQ(lens.size(), 1u);
  bytes.clear();
  lens.clear();
  EXPECT_FALSE(held.take(0, &bytes, &lens));
  put(&held, 1, 2, 0);
  EXPECT_FALSE(held.take(0, &bytes, &lens)) << "a frame put after the stop is dropped";
}

TEST(WriterQueues, AWriterBehindUsesTheRoomOfTheOthers) {
  // Room for two frames a writer, four in all. One flow keeps the writer it
  // starts on while its frames wait there, and that writer takes nothing
  // until let go: the flow's frames fill the room of both writers, and the
  // fifth waits for a take.
  WriterQueues q(2, 1, 2);
  std::atomic<uint32_t> puts{0};
  std::thread putter([&] {
    for (uint32_t i = 0; i < 5; i++) {
      put(&q, 1, i, 0);
      puts = i + 1;
    }
  });
  std::atomic<bool> go{false};
  std::mutex log_mu;
  std::vector<uint32_t> log;
  std::vector<std::thread> writers;
  for (size_t w = 0; w < q.writers(); w++) {
    writers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      std::vector<uint8_t> bytes;
      std::vector<size_t> lens;
      while (q.take(w, &bytes, &lens)) {
        size_t at = 0;
        for (size_t n : lens) {
          uint32_t seq;
          memcpy(&seq, bytes.data() + at + 4, 4);
          {
            std::lock_guard<std::mutex> lock(log_mu);
            log.push_back(seq);
          }
          at += n;
        }
        q.written(w, lens.size());
        bytes.clear();
        lens.clear();
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (puts.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(puts.load(), 4u) << "a writer behind held the putter while the other had room";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(puts.load(), 4u) << "the fifth frame passed the bound";
  go = true;
  putter.join();
  q.stop();  // the writers still take what was handed over
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(log, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace ostrel
