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

namespace {

// Copies a frame's part. The parts are mostly short (the addresses and
// type of the Ethernet header, a small datagram): up to 64 bytes they are
// copied in fixed-size moves, which the compiler makes inline, the ends
// overlapping (the staging memory never overlaps the frame), instead of a
// call to memcpy for each (a dozen instructions and a call a part).
inline void copy_part(uint8_t* to, const uint8_t* from, size_t n) {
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

}  // namespace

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
  for (const Part& p : parts) length += p.size;
  uint8_t* to = s.append(length);
  for (const Part& p : parts) {
    copy_part(to, p.data, p.size);
    to += p.size;
  }
  s.lens.push_back(length);
  spread_.queued(flow, w);
  if (s.lens.size() >= batch_) hand_over(w);
}

uint8_t* WriterQueues::Staged::append(size_t n) {
  if (capacity - size < n) {
    size_t grown = std::max(capacity * 2, size + n);
    std::unique_ptr<uint8_t[]> more(new uint8_t[grown]);
    if (size != 0) memcpy(more.get(), bytes.get(), size);
    bytes = std::move(more);
    capacity = grown;
  }
  uint8_t* at = bytes.get() + size;
  size += n;
  return at;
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
      q.bytes.insert(q.bytes.end(), s.bytes.get(), s.bytes.get() + s.size);
      q.lens.insert(q.lens.end(), s.lens.begin(), s.lens.end());
      waiting_ += n;
      if (q.idle) q.ready.notify_one();
    } else {
      // Dropped: these frames no longer hold their flows to this writer.
      spread_.written(w, n);
    }
  }
  s.size = 0;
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
