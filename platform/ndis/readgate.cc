// The read gate: a slot per thread, numbered the same in every gate.
#include "platform/ndis/readgate.h"

#include <mutex>
#include <thread>

namespace ostrel {

namespace {

thread_local unsigned cached_number = ~0u;

// Slot numbers of live threads; a thread's number is free again when it
// ends. `highest` bounds the numbers ever handed out, so a writer scans
// only those.
std::mutex numbers_lock;
bool number_taken[ReadGate::SLOTS];
std::atomic<unsigned> highest{0};

struct ThreadNumber {
  unsigned number = ReadGate::SLOTS;
  ThreadNumber() {
    std::lock_guard<std::mutex> hold(numbers_lock);
    for (unsigned i = 0; i < ReadGate::SLOTS; i++) {
      if (!number_taken[i]) {
        number_taken[i] = true;
        number = i;
        if (highest.load(std::memory_order_relaxed) <= i) highest.store(i + 1, std::memory_order_relaxed);
        break;
      }
    }
  }
  ~ThreadNumber() {
    // A reader among the thread's last destructors reads under the shared
    // lock, as the number may be another thread's by then.
    cached_number = ReadGate::SLOTS;
    if (number == ReadGate::SLOTS) return;
    std::lock_guard<std::mutex> hold(numbers_lock);
    number_taken[number] = false;
  }
};

// The calling thread's number; SLOTS when it has none. The cached copy is
// a plain thread-local, so a reader pays no first-use check after its
// first entry.

unsigned thread_number() {
  unsigned n = cached_number;
  if (n != ~0u) return n;
  thread_local ThreadNumber mine;
  cached_number = mine.number;
  return mine.number;
}

}  // namespace

void ReadGate::enter() {
  unsigned n = thread_number();
  if (n == SLOTS) {
    overflow_.lock_shared();
    return;
  }
  std::atomic<uint64_t>& s = slots_[n].sequence;
  s.store(s.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // The mark before any read of what the writer publishes: paired with
  // the fence in wait_readers, either the writer sees this reader inside
  // or the reader sees what was published before the writer's fence.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ReadGate::leave() {
  unsigned n = cached_number;
  if (n == SLOTS) {
    overflow_.unlock_shared();
    return;
  }
  std::atomic<uint64_t>& s = slots_[n].sequence;
  // Release: the reader's reads are done before the writer sees it left.
  s.store(s.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void ReadGate::wait_readers() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  unsigned n = highest.load(std::memory_order_relaxed);
  for (unsigned i = 0; i < n; i++) {
    std::atomic<uint64_t>& s = slots_[i].sequence;
    uint64_t seen = s.load(std::memory_order_acquire);
    if ((seen & 1) == 0) continue;
    while (s.load(std::memory_order_acquire) == seen) std::this_thread::yield();
  }
  overflow_.lock();
  overflow_.unlock();
}

}  // namespace ostrel
