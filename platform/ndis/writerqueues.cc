// The writers' queues: per writer, the frames staged by the putting
// threads (under the stage lock) and the queue the writer takes whole
// (under its own lock), with one count of the frames in all the queues.
// Locks are taken in the order stage lock, space lock, a queue's lock,
// never the other way; a writer takes the space lock only after letting
// go of its queue's.
#include "platform/ndis/writerqueues.h"

#include <algorithm>

namespace ostrel {

WriterQueues::WriterQueues(size_t writers, size_t batch, size_t limit)
    : batch_(std::max<size_t>(batch, 1)), spread_(writers) {
  limit_ = std::max(limit, batch_) * spread_.writers();
  staged_.resize(spread_.writers());
  for (size_t i = 0; i < spread_.writers(); i++) queues_.push_back(std::make_unique<Queue>());
}

void WriterQueues::put(uint32_t flow, std::initializer_list<Part> parts) {
  std::lock_guard<std::mutex> lock(stage_mu_);
  size_t w = spread_.pick(flow);
  Staged& s = staged_[w];
  size_t length = 0;
  for (const Part& p : parts) {
    s.bytes.insert(s.bytes.end(), p.data, p.data + p.size);
    length += p.size;
  }
  s.lens.push_back(length);
  spread_.queued(flow, w);
  if (s.lens.size() >= batch_) hand_over(w);
}

void WriterQueues::flush() {
  std::lock_guard<std::mutex> lock(stage_mu_);
  for (size_t w = 0; w < staged_.size(); w++) hand_over(w);
}

void WriterQueues::hand_over(size_t w) {
  Staged& s = staged_[w];
  size_t n = s.lens.size();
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
      // Copied rather than swapped: the staging memory stays with the
      // putting thread's processor.
      q.bytes.insert(q.bytes.end(), s.bytes.begin(), s.bytes.end());
      q.lens.insert(q.lens.end(), s.lens.begin(), s.lens.end());
      waiting_ += n;
      if (q.idle) q.ready.notify_one();
    } else {
      // Dropped: these frames no longer hold their flows to this writer.
      spread_.written(w, n);
    }
  }
  s.bytes.clear();
  s.lens.clear();
}

bool WriterQueues::take(size_t w, std::vector<uint8_t>* bytes, std::vector<size_t>* lens) {
  Queue& q = *queues_[w];
  std::unique_lock<std::mutex> lock(q.mu);
  if (q.lens.empty() && !q.stop) {
    q.idle = true;
    q.ready.wait(lock, [&] { return !q.lens.empty() || q.stop; });
    q.idle = false;
  }
  if (q.lens.empty()) return false;
  bytes->swap(q.bytes);
  lens->swap(q.lens);
  lock.unlock();
  waiting_ -= lens->size();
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
