// Frames for a few writer threads, each writing the frames of its own
// queue in order, spread by flow (FlowSpread) so that each flow's frames
// reach the output in the order they were put.
//
// The threads that put frames (the driver's receive thread, now and then
// another that indicates) stage them per writer, in memory no writer
// touches, and hand a writer its staged frames in one step: at the end of
// a run of frames (flush) or once a full batch is staged for it. So the
// writer's queue, its lock and its wake-up, whose cache lines the writer
// on another processor takes back each time it looks, are touched once a
// batch rather than once a frame, and a writer is woken once a run. A flow
// keeps its writer while a frame of it is staged or queued there.
//
// The queues hold `limit` frames a writer, `writers * limit` in all, at
// most; the bound is on the whole, not on each queue: a hand-over that
// does not fit in it waits until some writer has taken its queue, as a
// slow write would make the putting thread wait. Every flow passes through
// the putting thread, so a bound per queue let one writer that waited for
// a processor (a few milliseconds on a busy machine) hold every other
// flow back while their writers stood idle with room; now it holds more
// than its share instead, while the others have room. After stop, the
// writers take what is queued and end; frames handed over later are
// dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ndis/flowspread.h"

namespace ostrel {

class WriterQueues {
 public:
  struct Part {
    const uint8_t* data;
    size_t size;
  };

  WriterQueues(size_t writers, size_t batch, size_t limit);
  WriterQueues(const WriterQueues&) = delete;
  WriterQueues& operator=(const WriterQueues&) = delete;

  size_t writers() const { return queues_.size(); }

  // Stages one frame of `flow`, its parts laid end to end, for the flow's
  // writer.
  void put(uint32_t flow, std::initializer_list<Part> parts);
  // Hands every writer the frames staged for it: the end of a run.
  void flush();

  // Waits for frames for writer `writer` and moves them into `bytes` (laid
  // end to end) and `lens`, both empty on the call; false once stopped
  // with nothing left for it.
  bool take(size_t writer, std::vector<uint8_t>* bytes, std::vector<size_t>* lens);
  // Writer `writer` has written (or dropped) `count` more of the frames it
  // took, in the order taken.
  void written(size_t writer, size_t count);

  // Ends the writers' waits once their queues are empty.
  void stop();

 private:
  // Frames staged for one writer, laid end to end. A frame's room is taken
  // in one step and its parts copied in, without the zero-fill and the
  // per-part growth checks of a vector's inserts.
  struct Staged {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    size_t capacity = 0;
    std::vector<size_t> lens;

    uint8_t* append(size_t n);
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable ready;
    std::vector<uint8_t> bytes;
    std::vector<size_t> lens;
    bool idle = false;  // the writer waits for frames
    bool stop = false;
  };

  void hand_over(size_t writer);  // under stage_mu_

  size_t batch_;
  size_t limit_;  // frames in all the queues together
  // Frames handed over and not yet taken, in all the queues. A putter
  // that finds no room waits on space_ (under space_mu_, counted in
  // space_waiters_); a writer that takes its queue wakes it only when one
  // waits, so a take costs no lock beyond its queue's when none does.
  std::atomic<size_t> waiting_{0};
  std::atomic<size_t> space_waiters_{0};
  std::atomic<bool> stopped_{false};
  std::mutex space_mu_;
  std::condition_variable space_;
  FlowSpread spread_;
  // Orders what the putting threads stage and hand over, and so what goes
  // into each queue; a writer never takes it.
  std::mutex stage_mu_;
  std::vector<Staged> staged_;
  std::vector<std::unique_ptr<Queue>> queues_;
};

}  // namespace ostrel
