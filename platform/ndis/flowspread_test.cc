// The flow spreader: busy flows take writers of their own, a flow with a
// frame still waiting keeps its writer, and an idle flow moves to the
// writer with the least waiting.
#include "platform/ndis/flowspread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// Picks a writer for a frame of `flow` and queues it there.
size_t send(FlowSpread* s, uint32_t flow) {
  size_t w = s->pick(flow);
  s->queued(flow, w);
  return w;
}

TEST(FlowSpread, BusyFlowsTakeWritersOfTheirOwnAndKeepThem) {
  FlowSpread s(4);
  // Four flows start while none of their frames has been written: with a
  // fixed hash two of them would share a writer nine times in ten.
  std::vector<size_t> first;
  for (uint32_t f : {7u, 8u, 90210u, 12u}) first.push_back(send(&s, f));
  EXPECT_EQ(std::set<size_t>(first.begin(), first.end()).size(), 4u);
  // While they stay busy, each keeps its writer, however the others stand.
  for (int round = 0; round < 50; round++) {
    size_t k = 0;
    for (uint32_t f : {7u, 8u, 90210u, 12u}) EXPECT_EQ(send(&s, f), first[k++]) << "round " << round;
  }
}

TEST(FlowSpread, AFlowMovesOnlyOnceItsWriterHasWrittenItsFrames) {
  FlowSpread s(2);
  size_t a = send(&s, 1);
  size_t b = send(&s, 2);
  ASSERT_NE(a, b);
  // Busy: flow 1 stays although the other writer holds less.
  for (int i = 0; i < 5; i++) EXPECT_EQ(send(&s, 1), a);
  s.written(a, 5);
  EXPECT_EQ(s.pick(1), a) << "one frame of flow 1 still waits";
  s.written(a, 6 - 5);
  // Flow 1 is idle; a third flow, busy, takes its old writer (nothing
  // waiting there) and fills it.
  EXPECT_EQ(send(&s, 3), a);
  for (int i = 0; i < 4; i++) send(&s, 3);
  // Flow 1 moves to the writer with less waiting; flow 3 stays.
  EXPECT_EQ(send(&s, 1), b);
  EXPECT_EQ(s.pick(3), a);
}

TEST(FlowSpread, OneWriterTakesEverything) {
  FlowSpread s(1);
  for (uint32_t f = 0; f < 100; f++) EXPECT_EQ(send(&s, f * 2654435761u), 0u);
  s.written(0, 100);
  EXPECT_EQ(s.pick(5), 0u);
}

// Frames of each flow carry numbers that rise; writers take them in queue
// order from several threads. No writer ever sees a flow's frame before
// an earlier frame of that flow has been written by any writer.
TEST(FlowSpread, FramesOfAFlowAreNeverWrittenOutOfOrderAcrossWriters) {
  constexpr size_t WRITERS = 3, FLOWS = 5, FRAMES = 20000;
  FlowSpread s(WRITERS);
  struct Frame {
    uint32_t flow;
    uint32_t n;
  };
  struct Queue {
    std::mutex mu;
    std::vector<Frame> frames;
    bool done = false;
  };
  Queue queues[WRITERS];
  std::atomic<uint32_t> last_written[FLOWS];
  for (auto& l : last_written) l = 0;
  std::atomic<bool> bad{false};
  std::vector<std::thread> writers;
  for (size_t w = 0; w < WRITERS; w++) {
    writers.emplace_back([&, w] {
      for (;;) {
        std::vector<Frame> batch;
        bool done;
        {
          std::lock_guard<std::mutex> lock(queues[w].mu);
          batch.swap(queues[w].frames);
          done = queues[w].done;
        }
        for (const Frame& f : batch) {
          if (last_written[f.flow].load() + 1 != f.n) bad = true;
          last_written[f.flow] = f.n;
        }
        s.written(w, batch.size());
        if (done && batch.empty()) return;
        if (batch.empty()) std::this_thread::yield();
      }
    });
  }
  uint32_t next[FLOWS] = {};
  for (size_t i = 0; i < FRAMES; i++) {
    // Bursts of one flow, then another, so flows go idle and move.
    auto flow = static_cast<uint32_t>(i / 7 % FLOWS);
    size_t w = s.pick(flow);
    std::lock_guard<std::mutex> lock(queues[w].mu);
    queues[w].frames.push_back(Frame{flow, ++next[flow]});
    s.queued(flow, w);
  }
  for (Queue& q : queues) {
    std::lock_guard<std::mutex> lock(q.mu);
    q.done = true;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_FALSE(bad.load());
  for (size_t f = 0; f < FLOWS; f++) EXPECT_EQ(last_written[f].load(), next[f]);
}

}  // namespace
}  // namespace ostrel
