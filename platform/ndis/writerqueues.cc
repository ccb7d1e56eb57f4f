// The writers' queues: per writer, the frames staged by the putting
// threads (under the stage lock) and the queue the writer takes whole
// (under its own lock), with one count of the frames in all the queues.
// Locks are taken in the order stage lock, space lock, a queue's lock,
// never the other way; a writer takes the space lock only after letting
// go of its queue's.
#include "platform/ndis/writerqueues.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

void WriterQueues::StageLock::lock_slow(int c) {
  // Marked as waited for before each sleep, so the holder's unlock wakes
  // one sleeper; a putter that takes the lock this way leaves the mark, as
  // another may still sleep.
  if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    state_.wait(2, std::memory_order_relaxed);
    c = state_.exchange(2, std::memory_order_acquire);
  }
}

void WriterQueues::Frames::grow(size_t n) {
  size_t grown = std::max(capacity_ * 2, size_ + n);
  std::unique_ptr<uint8_t[]> more(new uint8_t[grown]);
  if (size_ != 0) memcpy(more.get(), bytes_.get(), size_);
  bytes_ = std::move(more);
  capacity_ = grown;
}

void WriterQueues::Frames::append(const Frames& more) {
  if (more.size_ != 0) memcpy(room(more.size_), more.bytes_.get(), more.size_);
  lens_.insert(lens_.end(), more.lens_.begin(), more.lens_.end());
}

WriterQueues::WriterQueues(size_t writers, size_t batch, size_t limit)
    : batch_(std::max<size_t>(batch, 1)), spread_(writers) {
  limit_ = std::max(limit, batch_) * spread_.writers();
  staged_.resize(spread_.writers());
  for (size_t i = 0; i < spread_.writers(); i++) queues_.push_back(std::make_unique<Queue>());
}

void WriterQueues::flush() {
  std::lock_guard<StageLock> lock(stage_lock_);
  for (size_t w = 0; w < staged_.size(); w++) hand_over(w);
}

void WriterQueues::hand_over(size_t w) {
  Frames& s = staged_[w];
  size_t n = s.lens_.size();
  if (n == 0) return;
  Queue& q = *queues_[w];
  // Only putters (all under the stage lock) add to the count, so room
  // seen here stays until this hand-over has used it.
  if (waiting_.load() + n > limit_ && !stopped_.load()) {
    std::unique_lock<std::mutex> lock(space_mu_);
    // Counted before the look at the room, as a taker lowers the count
    // before its look at the waiters (both sequentially consistent): one
    // of the two sees the other.
    space_waiters_++;
    space_.wait(lock, [&] { return waiting_.load() + n <= limit_ || stopped_.load(); });
    space_waiters_--;
  }
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (!q.stop) {
      if (q.frames.empty()) {
        // The writer has taken all it was given: the staged frames become
        // its queue, and the staging goes on in the memory it gave back
        // (empty, its room kept). The frames are written to the host from
        // where they were staged; a copy here cost as much again as the
        // staging and moved the same lines to the writer's processor.
        q.frames.swap(s);
      } else {
        q.frames.append(s);
      }
      waiting_ += n;
      // One wake-up a sleep: the writer counts as busy from here until it
      // waits again. Woken with a batch, a writer often stays asleep a
      // while longer (for a processor), and the reader's next hand-overs,
      // a few each run, woke it again each time, a system call each.
      if (q.idle) {
        q.idle = false;
        q.ready.notify_one();
      }
    } else {
      // Dropped: these frames no longer hold their flows to this writer.
      spread_.written(w, n);
    }
  }
  s.clear();
}

bool WriterQueues::take(size_t w, Frames* frames) {
  frames->clear();
  Queue& q = *queues_[w];
  std::unique_lock<std::mutex> lock(q.mu);
  if (q.frames.empty() && !q.stop) {
    // Marked idle before each wait, a spurious return's among them, since
    // a hand-over that wakes it clears the mark.
    while (q.frames.empty() && !q.stop) {
      q.idle = true;
      q.ready.wait(lock);
    }
    q.idle = false;
  }
  if (q.frames.empty()) return false;
  frames->swap(q.frames);
  lock.unlock();
  waiting_ -= frames->lens().size();
  if (space_waiters_.load() != 0) {
    std::lock_guard<std::mutex> space_lock(space_mu_);
    space_.notify_all();
  }
  return true;
}

void WriterQueues::written(size_t w, size_t count) { spread_.written(w, count); }

void WriterQueues::stop() {
  {
    std::lock_guard<std::mutex> lock(space_mu_);
    stopped_ = true;
  }
  space_.notify_all();
  for (const auto& q : queues_) {
    {
      std::lock_guard<std::mutex> lock(q->mu);
      q->stop = true;
    }
    q->ready.notify_all();
  }
}

}  // namespace ostrel
