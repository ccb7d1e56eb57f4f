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
// keeps its writer while a frame of it is staged or queued there. A frame
// is copied once, into the staging: a hand-over to a writer that has taken
// all it was given passes the staged memory itself, and the staging goes
// on in the memory that writer gave back.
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
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ndis/flowspread.h"

namespace ostrel {

class WriterQueues {
 public:
  struct Part {
    const uint8_t* data;
    size_t size;
  };

  // Frames laid end to end, with the length of each. A frame's room is
  // taken in one step and its parts copied in, without the zero-fill and
  // the per-part growth checks of a vector's inserts.
  class Frames {
   public:
    Frames() = default;
    Frames(Frames&& other) noexcept { swap(other); }
    Frames& operator=(Frames&& other) noexcept {
      swap(other);
      return *this;
    }
    void swap(Frames& other) noexcept {
      std::swap(bytes_, other.bytes_);
      std::swap(size_, other.size_);
      std::swap(capacity_, other.capacity_);
      lens_.swap(other.lens_);
    }

    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }  // bytes, all the frames together
    const std::vector<size_t>& lens() const { return lens_; }
    bool empty() const { return lens_.empty(); }
    void clear() {
      size_ = 0;
      lens_.clear();
    }

   private:
    friend class WriterQueues;
    uint8_t* room(size_t n) {
      if (capacity_ - size_ < n) grow(n);
      uint8_t* at = bytes_.get() + size_;
      size_ += n;
      return at;
    }
    void grow(size_t n);
    void append(const Frames& more);

    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
    std::vector<size_t> lens_;
  };

  WriterQueues(size_t writers, size_t batch, size_t limit);
  WriterQueues(const WriterQueues&) = delete;
  WriterQueues& operator=(const WriterQueues&) = delete;

  size_t writers() const { return queues_.size(); }

  // Stages one frame of `flow`, its parts laid end to end, for the flow's
  // writer. Always inline, so that the parts' count and the sizes the
  // caller knows are known where they are added up and copied (a part of
  // six bytes is two moves, not a walk through the sizes).
  template <size_t N>
  [[gnu::always_inline]] void put(uint32_t flow, const Part (&parts)[N]);
  // Hands every writer the frames staged for it: the end of a run.
  void flush();

  // Waits for frames for writer `writer` and moves them into `frames`,
  // whose earlier frames (written by now) are dropped and whose memory is
  // kept for staging; false once stopped with nothing left for it.
  bool take(size_t writer, Frames* frames);
  // Writer `writer` has written (or dropped) `count` more of the frames it
  // took, in the order taken.
  void written(size_t writer, size_t count);

  // Ends the writers' waits once their queues are empty.
  void stop();

 private:
  // The putters' lock: a word that a putter takes with one atomic step and
  // gives back with another, and a futex wait only when two putters meet
  // (rare: there is mostly one), where a mutex's lock and unlock cost some
  // sixty instructions a frame.
  //
  // No wake-up is lost. A putter sleeps only in wait(2), which the kernel
  // lets sleep only while the word still reads 2, and only after it set the
  // word to 2 itself (the exchange in lock_slow) and found it held. The
  // holder's release swaps the word to 0 and wakes a sleeper whenever it
  // swapped out a 2. So a release either comes after the mark, sees the 2
  // and wakes, or comes between the mark and the sleep, and then the word
  // no longer reads 2 (0, or 1 when a third putter took it since) and the
  // wait returns at once; the putter swaps in 2 again and either owns the
  // lock (it read 0) or sleeps with its mark set, which the new holder's
  // release sees. A putter woken and taking the lock leaves the 2 in place,
  // since it cannot know whether another still sleeps: at worst one wake
  // too many, never one too few.
  //
  // No putter waits without end while the lock is given back. Each release
  // that swaps out a 2 wakes one sleeper, and a woken putter marks the word
  // again before it sleeps again, so while any putter sleeps every release
  // wakes one. A woken putter loses only to one that takes the lock between
  // the release and its own exchange; the lock is not first come, first
  // served, as the C library's default mutex it replaced was not (the same
  // three states and steps). The holders keep it for one frame's copy or
  // one hand-over, and there are two putting threads at most (the receive
  // thread and, now and then, one that indicates), which put between reads
  // of the device: none holds it back to back for long, so a woken putter
  // finds it free within a few releases.
  class StageLock {
   public:
    void lock() {
      int c = 0;
      if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) lock_slow(c);
    }
    void unlock() {
      if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

   private:
    void lock_slow(int c);
    std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and waited for
  };

  struct Queue {
    std::mutex mu;
    std::condition_variable ready;
    Frames frames;
    bool idle = false;  // the writer waits for frames, not yet woken
    bool stop = false;
  };

  // Copies a frame's part. The parts are mostly short (the addresses and
  // type of the Ethernet header, a small datagram): up to 64 bytes they are
  // copied in fixed-size moves, which the compiler makes inline, the ends
  // overlapping (the staging memory never overlaps the frame), instead of a
  // call to memcpy for each (a dozen instructions and a call a part).
  static void copy_part(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 64) {
      memcpy(to, from, n);
    } else if (n >= 32) {
      memcpy(to, from, 16);
      memcpy(to + 16, from + 16, 16);
      memcpy(to + n - 32, from + n - 32, 16);
      memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 16) {
      memcpy(to, from, 16);
      memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      memcpy(to, from, 8);
      memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      memcpy(to, from, 4);
      memcpy(to + n - 4, from + n - 4, 4);
    } else {
      for (size_t i = 0; i < n; i++) to[i] = from[i];
    }
  }

  void hand_over(size_t writer);  // under stage_lock_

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
  StageLock stage_lock_;
  std::vector<Frames> staged_;
  std::vector<std::unique_ptr<Queue>> queues_;
};

template <size_t N>
inline void WriterQueues::put(uint32_t flow, const Part (&parts)[N]) {
  size_t length = 0;
  for (const Part& p : parts) length += p.size;
  std::lock_guard<StageLock> lock(stage_lock_);
  size_t w = spread_.pick(flow);
  Frames& s = staged_[w];
  uint8_t* to = s.room(length);
  for (const Part& p : parts) {
    copy_part(to, p.data, p.size);
    to += p.size;
  }
  s.lens_.push_back(length);
  spread_.queued(flow, w);
  if (s.lens_.size() >= batch_) hand_over(w);
}

}  // namespace ostrel
