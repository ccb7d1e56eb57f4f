// The block cache: every block carries a header of 16 bytes before the
// caller's part naming its size class (or none, for a malloc block) and,
// while it waits on a list, the next block of the list. Each thread's
// lists and count live in a thread-local record that is on the depot's
// list of threads while the thread lives; the depot's lock guards that
// list, the batches and the counts of threads that ended. A thread's own
// count is written only by that thread, so it needs no locked step.
#include "platform/ndis/blockcache.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace ostrel {

namespace {

constexpr size_t HEADER = 16;
constexpr unsigned CLASSES = 6;  // blocks of 64 to 2,048 bytes, header included
constexpr unsigned LARGE = CLASSES;
constexpr size_t BATCH = 32;
constexpr size_t DEPOT_BATCHES = 64;  // per class
constexpr uint32_t MAGIC = 0x424C4B43u;  // "BLKC"

struct Header {
  uint32_t cls;
  uint32_t magic;
  Header* next;
};
static_assert(sizeof(Header) == HEADER);

size_t class_bytes(unsigned c) { return size_t{64} << c; }

unsigned class_of(size_t length) {
  for (unsigned c = 0; c < CLASSES; c++) {
    if (length <= class_bytes(c) - HEADER) return c;
  }
  return LARGE;
}

void* part_of(Header* h) { return reinterpret_cast<uint8_t*>(h) + HEADER; }

void poison(Header* h) { ASAN_POISON_MEMORY_REGION(part_of(h), class_bytes(h->cls) - HEADER); }
void unpoison(Header* h) { ASAN_UNPOISON_MEMORY_REGION(part_of(h), class_bytes(h->cls) - HEADER); }

void free_list(Header* h) {
  while (h != nullptr) {
    Header* next = h->next;
    unpoison(h);
    free(h);
    h = next;
  }
}

struct ThreadCache;

struct Depot {
  std::mutex lock;
  std::vector<Header*> batches[CLASSES];  // each a list of BATCH blocks
  std::vector<ThreadCache*> threads;
  int64_t ended = 0;                   // counts of threads that ended
  std::atomic<int64_t> late{0};        // counted after a thread's record ended
};

// Never freed: threads may still give blocks back while the process ends.
Depot& depot() {
  static Depot* d = new Depot;
  return *d;
}

// Hands a batch to the depot, or back to malloc when the depot is full.
void to_depot(unsigned c, Header* batch) {
  {
    std::lock_guard<std::mutex> g(depot().lock);
    if (depot().batches[c].size() < DEPOT_BATCHES) {
      depot().batches[c].push_back(batch);
      return;
    }
  }
  free_list(batch);
}

Header* from_depot(unsigned c) {
  std::lock_guard<std::mutex> g(depot().lock);
  std::vector<Header*>& v = depot().batches[c];
  if (v.empty()) return nullptr;
  Header* batch = v.back();
  v.pop_back();
  return batch;
}

struct ThreadCache {
  Header* lists[CLASSES] = {};
  size_t lengths[CLASSES] = {};
  std::atomic<int64_t> counted{0};

  ThreadCache() {
    std::lock_guard<std::mutex> g(depot().lock);
    depot().threads.push_back(this);
  }

  ~ThreadCache();
};

thread_local bool t_ended = false;  // this thread's record is gone
thread_local ThreadCache t_cache;

ThreadCache::~ThreadCache() {
  t_ended = true;
  for (unsigned c = 0; c < CLASSES; c++) {
    // Whole batches go to the depot for the threads that stay.
    while (lengths[c] >= BATCH) {
      Header* batch = lists[c];
      Header* last = batch;
      for (size_t i = 1; i < BATCH; i++) last = last->next;
      lists[c] = last->next;
      last->next = nullptr;
      lengths[c] -= BATCH;
      to_depot(c, batch);
    }
    free_list(lists[c]);
    lists[c] = nullptr;
    lengths[c] = 0;
  }
  std::lock_guard<std::mutex> g(depot().lock);
  depot().ended += counted.load(std::memory_order_relaxed);
  auto& v = depot().threads;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

}  // namespace

void* blockcache_get(size_t length) {
  unsigned c = class_of(length);
  Header* h = nullptr;
  if (c != LARGE && !t_ended) {
    ThreadCache& t = t_cache;
    if (t.lists[c] == nullptr) {
      t.lists[c] = from_depot(c);
      t.lengths[c] = t.lists[c] != nullptr ? BATCH : 0;
    }
    h = t.lists[c];
    if (h != nullptr) {
      t.lists[c] = h->next;
      t.lengths[c]--;
      unpoison(h);
    }
  }
  if (h == nullptr) {
    h = static_cast<Header*>(malloc(c == LARGE ? HEADER + length : class_bytes(c)));
    if (h == nullptr) return nullptr;
    h->cls = c;
    h->magic = MAGIC;
  }
  h->next = nullptr;
  // Past the length asked for stays out of reach, as past a malloc block.
  if (c != LARGE) ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(part_of(h)) + length, class_bytes(c) - HEADER - length);
  return part_of(h);
}

void blockcache_put(void* block) {
  if (block == nullptr) return;
  auto* h = reinterpret_cast<Header*>(static_cast<uint8_t*>(block) - HEADER);
  if (h->magic != MAGIC || h->cls > LARGE) {
    fprintf(stderr, "blockcache: a block given back that it never gave out\n");
    abort();
  }
  if (h->cls == LARGE || t_ended) {
    if (h->cls != LARGE) unpoison(h);
    free(h);
    return;
  }
  ThreadCache& t = t_cache;
  unsigned c = h->cls;
  poison(h);
  h->next = t.lists[c];
  t.lists[c] = h;
  if (++t.lengths[c] < 2 * BATCH) return;
  // The newest blocks stay here (the processor's cache still holds them);
  // the batch behind them goes to the depot.
  Header* last = h;
  for (size_t i = 1; i < BATCH; i++) last = last->next;
  Header* batch = last->next;
  last->next = nullptr;
  t.lengths[c] = BATCH;
  to_depot(c, batch);
}

void blockcache_count(int64_t delta) {
  if (t_ended) {
    depot().late.fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  std::atomic<int64_t>& n = t_cache.counted;
  n.store(n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

int64_t blockcache_counted() {
  std::lock_guard<std::mutex> g(depot().lock);
  int64_t sum = depot().ended + depot().late.load(std::memory_order_relaxed);
  for (const ThreadCache* t : depot().threads) sum += t->counted.load(std::memory_order_relaxed);
  return sum;
}

size_t blockcache_depot_blocks() {
  std::lock_guard<std::mutex> g(depot().lock);
  size_t n = 0;
  for (const auto& v : depot().batches) n += v.size() * BATCH;
  return n;
}

}  // namespace ostrel
