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
#include <iterator>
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
        WriterQueues::Frames frames;
        std::minstd_rand slow(static_cast<unsigned>(w) + 1);
        while (q.take(w, &frames)) {
          size_t at = 0;
          for (size_t n : frames.lens()) {
            EXPECT_GE(n, 8u);
            uint32_t flow, seq;
            memcpy(&flow, frames.data() + at, 4);
            memcpy(&seq, frames.data() + at + 4, 4);
            {
              std::lock_guard<std::mutex> lock(log_mu);
              log.emplace_back(flow, seq);
            }
            at += n;
          }
          EXPECT_EQ(at, frames.size());
          if (slow() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          q.written(w, frames.lens().size());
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

// Several putting threads at once, each with flows of its own, contend
// for the putters' lock while the writers take, over many rounds: each
// frame is written once, and each flow's frames in the order its thread
// put them. A lost wake-up leaves a putter asleep and the test hangs.
TEST(WriterQueues, PuttersAtOnceLoseNoFrameAndKeepEachFlowInOrder) {
  constexpr uint32_t PUTTERS = 4, FLOWS_EACH = 5, FLOWS = PUTTERS * FLOWS_EACH, FRAMES_EACH = 4000;
  for (uint32_t round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    // Small batches and a small bound: the putters hand over often and
    // wait for room while they hold the lock.
    WriterQueues q(3, 2 + round % 5, 4 + round % 7);
    // The next number each flow's frame must carry; a flow moves between
    // writers only once its frames are written, so one counter per flow
    // serves all the writers.
    std::vector<std::atomic<uint32_t>> expected(FLOWS);
    std::atomic<size_t> wrong{0}, frames_seen{0};
    std::vector<std::thread> writers;
    for (size_t w = 0; w < q.writers(); w++) {
      writers.emplace_back([&, w] {
        WriterQueues::Frames frames;
        while (q.take(w, &frames)) {
          size_t at = 0;
          for (size_t n : frames.lens()) {
            uint32_t flow, seq;
            memcpy(&flow, frames.data() + at, 4);
            memcpy(&seq, frames.data() + at + 4, 4);
            at += n;
            if (flow >= FLOWS || expected[flow].exchange(seq + 1) != seq) wrong++;
          }
          frames_seen += frames.lens().size();
          q.written(w, frames.lens().size());
        }
      });
    }
    std::vector<std::thread> putters;
    for (uint32_t t = 0; t < PUTTERS; t++) {
      putters.emplace_back([&, t] {
        std::minstd_rand pick(round * 131 + t + 1);
        std::vector<uint32_t> next(FLOWS_EACH, 0);
        for (uint32_t i = 0; i < FRAMES_EACH; i++) {
          uint32_t k = (i / 3 + pick() % 2) % FLOWS_EACH;
          put(&q, t * FLOWS_EACH + k, next[k]++, pick() % 40);
          if (pick() % 16 == 0) q.flush();
        }
        q.flush();
      });
    }
    for (std::thread& t : putters) t.join();
    q.stop();
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(frames_seen.load(), size_t{PUTTERS} * FRAMES_EACH);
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
  WriterQueues::Frames frames;
  ASSERT_TRUE(q.take(0, &frames));
  ASSERT_EQ(frames.lens().size(), expected.size());
  size_t at = 0;
  for (size_t i = 0; i < frames.lens().size(); i++) {
    size_t n = frames.lens()[i];
    ASSERT_EQ(n, expected[i].size()) << "frame " << i;
    EXPECT_EQ(std::vector<uint8_t>(frames.data() + at, frames.data() + at + n), expected[i]) << "frame " << i;
    at += n;
  }
  EXPECT_EQ(at, frames.size());
  q.stop();
}

// Hand-overs to a writer that has taken all it was given pass the staged
// memory itself, and staging goes on in the memory the writer gave back;
// hand-overs to a writer that has not yet taken add to its queue. Every
// frame comes through whole and in order either way, and the frames a
// writer holds stay as they were while more are staged and handed over.
TEST(WriterQueues, HandOversLoseNoFrameAndLeaveTheTakenFramesAlone) {
  uint8_t pattern[64];
  for (size_t i = 0; i < sizeof pattern; i++) pattern[i] = static_cast<uint8_t>(i * 13 + 5);
  // Frame `seq`: its number, then 20 bytes of the pattern from an offset
  // of its own.
  auto put_frame = [&](WriterQueues* q, uint32_t seq) {
    q->put(1, {{reinterpret_cast<const uint8_t*>(&seq), 4}, {pattern + seq % 40, 20}});
  };
  auto frames_are = [&](const WriterQueues::Frames& f, uint32_t first, uint32_t count) -> ::testing::AssertionResult {
    std::vector<uint32_t> seqs;
    size_t at = 0;
    for (size_t n : f.lens()) {
      uint32_t seq;
      if (n != 24 || at + n > f.size()) return ::testing::AssertionFailure() << "a frame of " << n << " bytes";
      memcpy(&seq, f.data() + at, 4);
      if (memcmp(f.data() + at + 4, pattern + seq % 40, 20) != 0)
        return ::testing::AssertionFailure() << "frame " << seq << " altered";
      seqs.push_back(seq);
      at += n;
    }
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < count; i++) want.push_back(first + i);
    if (seqs != want || at != f.size()) return ::testing::AssertionFailure() << "frames out of order or lost";
    return ::testing::AssertionSuccess();
  };

  // Each round hands frames over (a full batch mid-run in some, two runs
  // before a take in others) while the writer still holds the frames of
  // the round before, then takes them into the memory it gave back.
  struct Round {
    uint32_t runs, per_run;
  } rounds[] = {{1, 3}, {2, 3}, {1, 7}, {2, 5}, {1, 1}, {3, 4}};
  WriterQueues q(1, 4, 1000);
  WriterQueues::Frames taken[2];
  uint32_t seq = 0, last_first = 0, last_count = 0;
  for (size_t r = 0; r < std::size(rounds); r++) {
    SCOPED_TRACE(r);
    uint32_t first = seq;
    for (uint32_t run = 0; run < rounds[r].runs; run++) {
      for (uint32_t i = 0; i < rounds[r].per_run; i++) put_frame(&q, seq++);
      q.flush();
    }
    WriterQueues::Frames& held = taken[(r + 1) % 2];
    if (r > 0) {
      EXPECT_TRUE(frames_are(held, last_first, last_count)) << "frames the writer holds were written over";
    }
    WriterQueues::Frames& mine = taken[r % 2];
    ASSERT_TRUE(q.take(0, &mine));
    EXPECT_TRUE(frames_are(mine, first, seq - first));
    q.written(0, mine.lens().size());
    last_first = first;
    last_count = seq - first;
  }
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
  WriterQueues::Frames frames;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Once five puts have returned the queue holds four frames and the sixth
  // put is the one that waits. Nothing ends the wait but a take; the putter
  // is still held after a moment (a hold that never ends fails at the join
  // below).
  while (puts.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(put_done.load(), 0);
  ASSERT_TRUE(q.take(0, &frames));
  EXPECT_EQ(frames.lens().size(), 4u);
  while (put_done.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  putter.join();
  q.written(0, frames.lens().size());
  ASSERT_TRUE(q.take(0, &frames));
  EXPECT_EQ(frames.lens().size(), 2u);

  // Stopped: a writer waiting for frames returns, and a putter waiting for
  // room goes on, its frames dropped.
  WriterQueues held(1, 1, 1);
  put(&held, 1, 0, 0);  // fills the queue
  std::thread waiting([&] { put(&held, 1, 1, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held.stop();
  waiting.join();
  ASSERT_TRUE(held.take(0, &frames)) << "what was queued before the stop is still taken";
  EXPECT_EQ(frames.lens().size(), 1u);
  EXPECT_FALSE(held.take(0, &frames));
  put(&held, 1, 2, 0);
  EXPECT_FALSE(held.take(0, &frames)) << "a frame put after the stop is dropped";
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
      WriterQueues::Frames frames;
      while (q.take(w, &frames)) {
        size_t at = 0;
        for (size_t n : frames.lens()) {
          uint32_t seq;
          memcpy(&seq, frames.data() + at + 4, 4);
          {
            std::lock_guard<std::mutex> lock(log_mu);
            log.push_back(seq);
          }
          at += n;
        }
        q.written(w, frames.lens().size());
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
