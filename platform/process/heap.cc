// Win32 heaps: blocks back to back in reserved ranges, first-fit free
// lists by size class, neighbours merged on free. See heap.h for the layout.
#include "platform/base/forklock.h"
#include "platform/process/heap.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/base/error.h"
#include "platform/process/memory.h"
#include "platform/process/thread.h"

namespace ostrel {

void virtual_fork_prepare();
void virtual_fork_parent();
void virtual_fork_child();
// fork.cc: the child of process_fork maps ahead what its set-up reaches.
void process_fork_child_map_ahead();

namespace {

constexpr uint64_t kMagic = 0xA5C3ull << 48;
constexpr uint64_t kMagicMask = 0xFFFFull << 48;
constexpr uint64_t kInUse = 1;
constexpr uint64_t kSizeMask = ~kMagicMask & ~static_cast<uint64_t>(15);
constexpr size_t kHeader = 16;
constexpr size_t kMinBlock = 32;  // a free block holds its two list links
constexpr size_t kGrowableFirstReserve = 64u << 20;
constexpr size_t kGrowableReserve = 1u << 20;
// The process heap holds a few small records (those other threads and
// modules hand to each other), and no program break lies at its end: its
// first range is small, so that it fits in a gap among the mappings a start
// has already made (between the libraries and the thread stacks) and takes
// no 2 MiB region of its own, with a page table of its own for every
// process to fill at its start, copy at each fork and free at its exit. It
// grows by further ranges as any growable heap does.
constexpr size_t kProcessHeapFirstReserve = 256u << 10;
constexpr uint32_t kHeapMagic = 0x50414548;  // "HEAP"

struct Block {
  uint64_t word;       // magic | size (with the header) | flags
  uint32_t prev_size;  // the previous block's size / 16, 0 for the first
  uint32_t slack;      // bytes of the payload beyond the size asked for
  // Free blocks only:
  Block* next_free;
  Block* prev_free;
};
static_assert(offsetof(Block, next_free) == kHeader);

struct Segment {
  Segment* next;
  char* base;
  size_t reserved;
  char* first;          // the first block
  char* end_used;       // end of the last block
  char* committed_end;  // end of the pages this heap committed
  size_t last_size;     // size of the block that ends at end_used (0 none)
  bool closed;          // others committed the pages after committed_end
};

// A heap's lock. Recursive, since HeapLock's holder goes on calling the
// heap's routines; taken and left at every allocation and free, so its
// uncontended paths are one atomic operation each, with no call into the
// thread library. A thread that finds it taken sleeps on the word.
struct HeapMutex {
  std::atomic<uint32_t> word;     // 0 free, 1 taken, 2 taken with sleepers
  std::atomic<pthread_t> owner;   // the holder, 0 when free
  uint32_t depth;                 // the holder's nesting
};

void heap_mutex_init(HeapMutex* m) {
  m->word.store(0, std::memory_order_relaxed);
  m->owner.store(0, std::memory_order_relaxed);
  m->depth = 0;
}

void heap_mutex_lock(HeapMutex* m) {
  pthread_t self = pthread_self();
  // Only this thread ever stores its own id, and clears it before leaving:
  // it reads its own id here exactly when it holds the lock.
  if (m->owner.load(std::memory_order_relaxed) == self) {
    ++m->depth;
    return;
  }
  uint32_t seen = 0;
  if (!m->word.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    if (seen != 2) seen = m->word.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
      syscall(SYS_futex, &m->word, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
      seen = m->word.exchange(2, std::memory_order_acquire);
    }
  }
  m->owner.store(self, std::memory_order_relaxed);
  m->depth = 1;
}

// False when the calling thread does not hold the lock.
bool heap_mutex_unlock(HeapMutex* m) {
  if (m->owner.load(std::memory_order_relaxed) != pthread_self()) return false;
  if (--m->depth > 0) return true;
  m->owner.store(0, std::memory_order_relaxed);
  if (m->word.exchange(0, std::memory_order_release) == 2)
    syscall(SYS_futex, &m->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  return true;
}

struct Heap {
  uint32_t magic;
  DWORD options;
  size_t maximum;
  // The heap's lock: one of g_heap_locks, else own_lock (more heaps than
  // the fork's page holds).
  HeapMutex* lock;
  HeapMutex own_lock;
  Block* bins[96];     // free blocks by size class (bin_of)
  uint64_t binmap[2];  // bit i: bins[i] holds a block
  Heap* next_heap;
  Segment first;
};

pthread_mutex_t g_heaps_lock OSTREL_FORK_LOCK = PTHREAD_MUTEX_INITIALIZER;
Heap* g_heaps = nullptr;
// Every heap's lock is taken and released by the parent and made afresh by
// the child at every fork: in a heap's header each would cost both
// processes a copy of that page (of a heap that neither may use meanwhile).
// The first heaps' locks are kept on the fork's page instead.
constexpr int kForkPageHeapLocks = 8;
struct alignas(64) HeapLockSlot {
  HeapMutex mutex;
};
HeapLockSlot g_heap_locks[kForkPageHeapLocks] OSTREL_FORK_LOCK;
bool g_heap_lock_used[kForkPageHeapLocks] OSTREL_FORK_STATE;

size_t up(size_t v, size_t unit) { return (v + unit - 1) & ~(unit - 1); }
size_t size_of(const Block* b) { return static_cast<size_t>(b->word & kSizeMask); }
bool in_use(const Block* b) { return (b->word & kInUse) != 0; }
bool good(const Block* b) { return (b->word & kMagicMask) == kMagic; }
Block* at(char* p) { return reinterpret_cast<Block*>(p); }
void* payload(Block* b) { return reinterpret_cast<char*>(b) + kHeader; }
Block* block_of(const void* p) { return reinterpret_cast<Block*>(const_cast<char*>(static_cast<const char*>(p)) - kHeader); }

void set(Block* b, size_t size, uint64_t flags, size_t prev) {
  b->word = kMagic | size | flags;
  b->prev_size = static_cast<uint32_t>(prev / 16);
}

Heap* heap_of(HANDLE h) {
  auto* heap = static_cast<Heap*>(h);
  if (!heap || heap->magic != kHeapMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return heap;
}

struct Locked {
  Heap* h;
  explicit Locked(Heap* heap) : h(heap) {
    platform_lock_enter();
    heap_mutex_lock(h->lock);
  }
  ~Locked() {
    heap_mutex_unlock(h->lock);
    platform_lock_leave();
  }
};

Segment* segment_of(Heap* h, const void* p) {
  auto a = static_cast<const char*>(p);
  for (Segment* s = &h->first; s; s = s->next)
    if (a >= s->first && a < s->end_used) return s;
  return nullptr;
}

// Size classes of free blocks: one per 16 bytes below 1 KiB, then one per
// power of two.
constexpr int kSmallBins = 64;
constexpr int kBins = 96;

int bin_of(size_t size) {
  if (size < 1024) return static_cast<int>(size / 16);
  int log = 63 - __builtin_clzll(size);
  return kSmallBins + (log - 10 < kBins - kSmallBins - 1 ? log - 10 : kBins - kSmallBins - 1);
}

void unlink_free(Heap* h, Block* b) {
  int i = bin_of(size_of(b));
  if (b->prev_free) b->prev_free->next_free = b->next_free;
  else h->bins[i] = b->next_free;
  if (b->next_free) b->next_free->prev_free = b->prev_free;
  if (!h->bins[i]) h->binmap[i / 64] &= ~(uint64_t{1} << (i % 64));
}

void link_free(Heap* h, Block* b) {
  int i = bin_of(size_of(b));
  b->prev_free = nullptr;
  b->next_free = h->bins[i];
  if (h->bins[i]) h->bins[i]->prev_free = b;
  h->bins[i] = b;
  h->binmap[i / 64] |= uint64_t{1} << (i % 64);
}

// The first free block that holds need: the smallest class that can, first
// fit within a class.
Block* find_free(Heap* h, size_t need) {
  for (int i = bin_of(need); i < kBins;) {
    uint64_t bits = h->binmap[i / 64] >> (i % 64);
    if (!bits) {
      i = (i / 64 + 1) * 64;
      continue;
    }
    i += __builtin_ctzll(bits);
    for (Block* b = h->bins[i]; b; b = b->next_free)
      if (size_of(b) >= need) return b;
    ++i;
  }
  return nullptr;
}

// Puts a block that lies in segment s back: merged with free neighbours, and
// dropped from the segment when it ends the used part.
void release(Heap* h, Segment* s, Block* b) {
  size_t size = size_of(b);
  size_t prev = static_cast<size_t>(b->prev_size) * 16;
  if (prev && reinterpret_cast<char*>(b) - prev >= s->first) {
    Block* p = at(reinterpret_cast<char*>(b) - prev);
    if (!in_use(p)) {
      unlink_free(h, p);
      size += size_of(p);
      prev = static_cast<size_t>(p->prev_size) * 16;
      b = p;
    }
  }
  char* end = reinterpret_cast<char*>(b) + size;
  if (end < s->end_used) {
    Block* n = at(end);
    if (!in_use(n)) {
      unlink_free(h, n);
      size += size_of(n);
      end += size_of(n);
    }
  }
  if (end == s->end_used) {
    s->end_used = reinterpret_cast<char*>(b);
    s->last_size = prev;
    return;
  }
  set(b, size, 0, prev);
  at(end)->prev_size = static_cast<uint32_t>(size / 16);
  link_free(h, b);
}

// Splits the tail beyond need off an in-use block of segment s.
void split(Heap* h, Segment* s, Block* b, size_t need) {
  size_t size = size_of(b);
  if (size - need < kMinBlock) return;
  set(b, need, kInUse, static_cast<size_t>(b->prev_size) * 16);
  Block* rest = at(reinterpret_cast<char*>(b) + need);
  set(rest, size - need, kInUse, need);
  char* end = reinterpret_cast<char*>(rest) + size_of(rest);
  if (end < s->end_used) at(end)->prev_size = static_cast<uint32_t>(size_of(rest) / 16);
  else s->last_size = size_of(rest);
  release(h, s, rest);
}

// Appends a block at the segment's end when the reservation has room,
// committing pages as needed. Pages after this heap's own that someone else
// committed (a program break kept at the heap's end) close the segment: it
// grows no further while they are there.
Block* append(Heap* h, Segment* s, size_t need) {
  char* limit = s->base + s->reserved;
  if (static_cast<size_t>(limit - s->end_used) < need) return nullptr;
  char* end = s->end_used + need;
  if (end > s->committed_end) {
    if (!s->closed) {
      MEMORY_BASIC_INFORMATION mbi;
      if (VirtualQuery(s->committed_end, &mbi, sizeof mbi) && mbi.State == MEM_COMMIT) s->closed = true;
    }
    if (s->closed) return nullptr;
    // A granule at a time (within the reservation): a heap that grows by
    // small blocks makes one commit call a granule, not one a page. Pages
    // committed and not yet used take no memory.
    char* to = s->base + up(static_cast<size_t>(end - s->base), virtual_granularity());
    if (to > limit) to = s->base + up(static_cast<size_t>(end - s->base), virtual_page_size());
    // The segment's first two granules hold what its owner makes first (at
    // a program's start, the runtime's records, five pages of the first,
    // and the program's first blocks): the pages a small block takes, and a
    // quarter granule after them, are made in the call that commits them,
    // not by a fault at the first write to each (a fault costs far more
    // than a page made ahead); the granule's other pages are left to what
    // comes next, often a large block written at its head only (at a start,
    // the C++ library's exception reserve follows the records, and the
    // whole granule made ahead made ten pages present that nothing wrote).
    // A block of a granule or more is a buffer that its owner
    // writes where it needs (the C++ library's exception reserve, a
    // receive buffer), little of it at a start: the granules it takes are
    // committed without being made present, since a page made ahead and
    // never written costs about as much as a fault saves.
    size_t bytes = static_cast<size_t>(to - s->committed_end);
    bool early = s->committed_end - s->base < static_cast<ptrdiff_t>(2 * virtual_granularity());
    size_t ready = 0;
    if (early && need < virtual_granularity()) {
      ready = up(static_cast<size_t>(end - s->committed_end), virtual_page_size()) + virtual_granularity() / 4;
      if (ready > bytes) ready = bytes;
    }
    if (!virtual_commit_ready(s->committed_end, bytes, ready)) return nullptr;
    s->committed_end = to;
  }
  Block* b = at(s->end_used);
  set(b, need, kInUse, s->last_size);
  s->end_used = end;
  s->last_size = need;
  return b;
}

Segment* new_segment(Heap* h, size_t need) {
  size_t size = up(need + sizeof(Segment) + kHeader, virtual_granularity());
  if (size < kGrowableReserve) size = kGrowableReserve;
  char* base = static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE));
  if (!base) return nullptr;
  // Its header is written at once.
  if (!virtual_commit_ready(base, virtual_page_size(), virtual_page_size())) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  auto* s = reinterpret_cast<Segment*>(base);
  *s = {nullptr, base, size, base + up(sizeof(Segment), 16), nullptr, base + virtual_page_size(), 0, false};
  s->end_used = s->first;
  Segment* last = &h->first;
  while (last->next) last = last->next;
  last->next = s;
  return s;
}

size_t need_for(size_t size) {
  size_t need = up(size + kHeader, 16);
  return need < kMinBlock ? kMinBlock : need;
}

Block* take(Heap* h, size_t need) {
  if (Block* b = find_free(h, need)) {
    unlink_free(h, b);
    b->word |= kInUse;
    split(h, segment_of(h, b), b, need);
    return b;
  }
  for (Segment* s = &h->first; s; s = s->next)
    if (Block* b = append(h, s, need)) return b;
  if (h->maximum != 0) return nullptr;
  Segment* s = new_segment(h, need);
  return s ? append(h, s, need) : nullptr;
}

void* alloc_locked(Heap* h, DWORD flags, size_t size) {
  if (size > (static_cast<size_t>(1) << 40)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  size_t need = need_for(size);
  Block* b = take(h, need);
  if (!b) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  b->slack = static_cast<uint32_t>(size_of(b) - kHeader - size);
  if (flags & HEAP_ZERO_MEMORY) memset(payload(b), 0, size);
  return payload(b);
}

// The in-use block of a payload pointer, or null (last error set).
Block* valid_block(Heap* h, const void* p, Segment** seg) {
  if (!p || (reinterpret_cast<uintptr_t>(p) & 15) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Segment* s = segment_of(h, static_cast<const char*>(p) - kHeader);
  Block* b = block_of(p);
  if (!s || !good(b) || !in_use(b) || reinterpret_cast<char*>(b) + size_of(b) > s->end_used) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (seg) *seg = s;
  return b;
}

bool validate_all(Heap* h) {
  size_t free_blocks = 0;
  for (Segment* s = &h->first; s; s = s->next) {
    char* p = s->first;
    size_t prev = 0;
    while (p < s->end_used) {
      Block* b = at(p);
      size_t size = size_of(b);
      if (!good(b) || size < kHeader || static_cast<size_t>(b->prev_size) * 16 != prev ||
          p + size > s->end_used)
        return false;
      if (!in_use(b)) ++free_blocks;
      else if (b->slack > size - kHeader) return false;
      prev = size;
      p += size;
    }
    if (p != s->end_used || prev != s->last_size) return false;
  }
  size_t listed = 0;
  for (int i = 0; i < kBins; ++i) {
    if (((h->binmap[i / 64] >> (i % 64)) & 1) != (h->bins[i] != nullptr)) return false;
    for (Block* b = h->bins[i]; b; b = b->next_free) {
      if (++listed > free_blocks || !segment_of(h, b) || !good(b) || in_use(b) || bin_of(size_of(b)) != i)
        return false;
      if (b->next_free && b->next_free->prev_free != b) return false;
    }
  }
  return listed == free_blocks;
}

void fork_prepare() {
  pthread_mutex_lock(&g_heaps_lock);
  for (Heap* h = g_heaps; h; h = h->next_heap) heap_mutex_lock(h->lock);
  virtual_fork_prepare();
}
void fork_parent() {
  virtual_fork_parent();
  for (Heap* h = g_heaps; h; h = h->next_heap) heap_mutex_unlock(h->lock);
  pthread_mutex_unlock(&g_heaps_lock);
}
void fork_child() {
  process_fork_child_map_ahead();
  // The child's thread is a new owner: the locks are made afresh.
  virtual_fork_child();
  for (Heap* h = g_heaps; h; h = h->next_heap) heap_mutex_init(h->lock);
  pthread_mutex_init(&g_heaps_lock, nullptr);
}

}  // namespace

int heap_first_pages(uintptr_t* ranges, int max, size_t pages) {
  // Walked in a fork's child, the only thread of its process, before it
  // makes the heaps' lock afresh: without the lock, which no other thread
  // can change the list under.
  size_t bytes = pages * virtual_page_size();
  int count = 0;
  for (Heap* h = g_heaps; h && count < max; h = h->next_heap, ++count) {
    size_t committed = static_cast<size_t>(h->first.committed_end - h->first.base);
    ranges[2 * count] = reinterpret_cast<uintptr_t>(h->first.base);
    ranges[2 * count + 1] = committed < bytes ? committed : bytes;
  }
  return count;
}

void heap_install_fork_handlers() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
}

namespace {
// HeapCreate with the size of a growable heap's first reservation, and the
// address wished for it (null: anywhere).
HANDLE create_heap(DWORD options, size_t initial, size_t maximum, size_t first_reserve, const void* near = nullptr) {
  size_t page = virtual_page_size();
  size_t header = up(sizeof(Heap), 16);
  if (maximum != 0 && maximum < initial) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t reserve = maximum ? up(maximum, page) : first_reserve;
  if (reserve < up(initial, page)) reserve = up(initial, page);
  if (reserve < header + kMinBlock) reserve = up(header + kMinBlock, page);
  char* base = nullptr;
  if (near) {
    // Taken only where the whole range is free; anywhere else otherwise.
    uintptr_t at = up(reinterpret_cast<uintptr_t>(near), virtual_granularity());
    if (at >= reinterpret_cast<uintptr_t>(near))
      base = static_cast<char*>(VirtualAlloc(reinterpret_cast<void*>(at), reserve, MEM_RESERVE, PAGE_READWRITE));
  }
  if (!base) base = static_cast<char*>(VirtualAlloc(nullptr, reserve, MEM_RESERVE, PAGE_READWRITE));
  if (!base) return nullptr;
  size_t commit = up(initial ? initial : page, page);
  if (commit < up(header + kMinBlock, page)) commit = up(header + kMinBlock, page);
  // The header's pages are written at once; the rest of the commit is
  // made where the heap's blocks are written.
  if (!virtual_commit_ready(base, commit, header + kMinBlock)) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  auto* h = reinterpret_cast<Heap*>(base);
  h->magic = kHeapMagic;
  h->options = options;
  h->maximum = maximum;
  memset(h->bins, 0, sizeof h->bins);
  memset(h->binmap, 0, sizeof h->binmap);
  h->first = {nullptr, base, reserve, base + header, base + header, base + commit, 0, false};
  pthread_mutex_lock(&g_heaps_lock);
  h->lock = &h->own_lock;
  for (int i = 0; i < kForkPageHeapLocks; ++i)
    if (!g_heap_lock_used[i]) {
      g_heap_lock_used[i] = true;
      h->lock = &g_heap_locks[i].mutex;
      break;
    }
  heap_mutex_init(h->lock);
  h->next_heap = g_heaps;
  g_heaps = h;
  pthread_mutex_unlock(&g_heaps_lock);
  return h;
}
}  // namespace

HANDLE HeapCreate(DWORD options, size_t initial, size_t maximum) {
  if (platform_should_fail("HeapCreate")) return nullptr;
  return create_heap(options, initial, maximum, kGrowableFirstReserve);
}

HANDLE heap_create_near(DWORD options, size_t initial, size_t maximum, const void* near) {
  if (platform_should_fail("HeapCreate")) return nullptr;
  return create_heap(options, initial, maximum, kGrowableFirstReserve, near);
}

BOOL HeapDestroy(HANDLE heap) {
  Heap* h = heap_of(heap);
  if (!h) return FALSE;
  pthread_mutex_lock(&g_heaps_lock);
  for (Heap** p = &g_heaps; *p; p = &(*p)->next_heap)
    if (*p == h) {
      *p = h->next_heap;
      break;
    }
  pthread_mutex_unlock(&g_heaps_lock);
  Segment* s = h->first.next;
  h->magic = 0;
  while (s) {
    Segment* next = s->next;
    VirtualFree(s->base, 0, MEM_RELEASE);
    s = next;
  }
  if (h->lock != &h->own_lock) {
    pthread_mutex_lock(&g_heaps_lock);
    g_heap_lock_used[reinterpret_cast<HeapLockSlot*>(h->lock) - g_heap_locks] = false;
    pthread_mutex_unlock(&g_heaps_lock);
  }
  VirtualFree(h->first.base, 0, MEM_RELEASE);
  return TRUE;
}

void* HeapAlloc(HANDLE heap, DWORD flags, size_t size) {
  if (platform_should_fail("HeapAlloc")) return nullptr;
  Heap* h = heap_of(heap);
  if (!h) return nullptr;
  Locked g(h);
  return alloc_locked(h, flags, size);
}

void* heap_alloc_aligned(HANDLE heap, DWORD flags, size_t align, size_t size) {
  if (align <= 16) return HeapAlloc(heap, flags, size);
  Heap* h = heap_of(heap);
  if (!h) return nullptr;
  if ((align & (align - 1)) != 0 || size > (static_cast<size_t>(1) << 40)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Locked g(h);
  char* p = static_cast<char*>(alloc_locked(h, 0, size + align + kMinBlock));
  if (!p) return nullptr;
  Segment* s = segment_of(h, p - kHeader);
  Block* b = block_of(p);
  // The first aligned payload that leaves room for a free block before it.
  auto a = reinterpret_cast<uintptr_t>(p);
  uintptr_t target = (a + kMinBlock + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
  if ((a & (align - 1)) == 0) target = a;
  if (target != a) {
    size_t lead = target - a;
    size_t total = size_of(b);
    size_t prev = static_cast<size_t>(b->prev_size) * 16;
    set(b, lead, kInUse, prev);
    Block* nb = at(reinterpret_cast<char*>(b) + lead);
    set(nb, total - lead, kInUse, lead);
    char* end = reinterpret_cast<char*>(nb) + size_of(nb);
    if (end < s->end_used) at(end)->prev_size = static_cast<uint32_t>(size_of(nb) / 16);
    else s->last_size = size_of(nb);
    release(h, s, b);
    b = nb;
  }
  split(h, s, b, need_for(size));
  b->slack = static_cast<uint32_t>(size_of(b) - kHeader - size);
  if (flags & HEAP_ZERO_MEMORY) memset(payload(b), 0, size);
  return payload(b);
}

void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, size_t size) {
  if (platform_should_fail("HeapReAlloc")) return nullptr;
  Heap* h = heap_of(heap);
  if (!h) return nullptr;
  Locked g(h);
  Segment* s = nullptr;
  Block* b = valid_block(h, block, &s);
  if (!b) return nullptr;
  if (size > (static_cast<size_t>(1) << 40)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  size_t old = size_of(b) - kHeader - b->slack;
  size_t need = need_for(size);
  bool fits = size_of(b) >= need;
  if (!fits) {
    char* end = reinterpret_cast<char*>(b) + size_of(b);
    if (end < s->end_used && !in_use(at(end)) && size_of(b) + size_of(at(end)) >= need) {
      // Absorb the free neighbour.
      Block* n = at(end);
      unlink_free(h, n);
      size_t total = size_of(b) + size_of(n);
      set(b, total, kInUse, static_cast<size_t>(b->prev_size) * 16);
      char* after = reinterpret_cast<char*>(b) + total;
      if (after < s->end_used) at(after)->prev_size = static_cast<uint32_t>(total / 16);
      else s->last_size = total;
      fits = true;
    } else if (end == s->end_used) {
      // The last block grows into the reservation's room.
      size_t more = need - size_of(b);
      size_t prev_last = s->last_size;
      Block* extra = append(h, s, more < kMinBlock ? kMinBlock : more);
      if (extra && reinterpret_cast<char*>(extra) == end) {
        size_t total = size_of(b) + size_of(extra);
        set(b, total, kInUse, static_cast<size_t>(b->prev_size) * 16);
        s->last_size = total;
        fits = true;
      }
      (void)prev_last;
    }
  }
  if (fits) {
    split(h, s, b, need);
    b->slack = static_cast<uint32_t>(size_of(b) - kHeader - size);
    if ((flags & HEAP_ZERO_MEMORY) && size > old) memset(static_cast<char*>(block) + old, 0, size - old);
    return block;
  }
  if (flags & HEAP_REALLOC_IN_PLACE_ONLY) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* moved = alloc_locked(h, 0, size);
  if (!moved) return nullptr;
  memcpy(moved, block, old);
  if ((flags & HEAP_ZERO_MEMORY) && size > old) memset(static_cast<char*>(moved) + old, 0, size - old);
  Block* again = block_of(block);
  release(h, segment_of(h, again), again);
  return moved;
}

BOOL HeapFree(HANDLE heap, DWORD flags, void* block) {
  if (platform_should_fail("HeapFree")) return FALSE;
  Heap* h = heap_of(heap);
  if (!h) return FALSE;
  if (!block) return TRUE;
  Locked g(h);
  Segment* s = nullptr;
  Block* b = valid_block(h, block, &s);
  if (!b) return FALSE;
  release(h, s, b);
  return TRUE;
}

size_t HeapSize(HANDLE heap, DWORD flags, const void* block) {
  Heap* h = heap_of(heap);
  if (!h) return static_cast<size_t>(-1);
  Locked g(h);
  Block* b = valid_block(h, block, nullptr);
  return b ? size_of(b) - kHeader - b->slack : static_cast<size_t>(-1);
}

size_t heap_usable_size(HANDLE heap, const void* block) {
  Heap* h = heap_of(heap);
  if (!h) return 0;
  Locked g(h);
  Block* b = valid_block(h, block, nullptr);
  return b ? size_of(b) - kHeader : 0;
}

BOOL HeapValidate(HANDLE heap, DWORD flags, const void* block) {
  Heap* h = heap_of(heap);
  if (!h) return FALSE;
  Locked g(h);
  if (block) return valid_block(h, block, nullptr) ? TRUE : FALSE;
  return validate_all(h) ? TRUE : FALSE;
}

BOOL HeapLock(HANDLE heap) {
  Heap* h = heap_of(heap);
  if (!h) return FALSE;
  heap_mutex_lock(h->lock);
  return TRUE;
}

BOOL HeapUnlock(HANDLE heap) {
  Heap* h = heap_of(heap);
  if (!h) return FALSE;
  if (!heap_mutex_unlock(h->lock)) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  return TRUE;
}

HANDLE GetProcessHeap() {
  static HANDLE heap = nullptr;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    if (!platform_should_fail("HeapCreate")) heap = create_heap(0, 0, 0, kProcessHeapFirstReserve);
  });
  return heap;
}

BOOL heap_release_tail(HANDLE heap, void* address) {
  Heap* h = heap_of(heap);
  if (!h) return FALSE;
  Locked g(h);
  Segment* s = &h->first;
  size_t page = virtual_page_size();
  auto a = static_cast<char*>(address);
  char* top = s->committed_end;
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(s->base, &mbi, sizeof mbi) && mbi.State == MEM_COMMIT)
    top = static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize;
  if (a < s->first || a > top) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char* to = s->base + up(static_cast<size_t>(a - s->base), page);
  // The trailing run of free blocks may go; nothing in use.
  char* tail = s->end_used;
  size_t tail_prev = s->last_size;
  while (tail_prev && !in_use(at(tail - tail_prev))) {
    Block* b = at(tail - tail_prev);
    tail = reinterpret_cast<char*>(b);
    tail_prev = static_cast<size_t>(b->prev_size) * 16;
  }
  if (to < tail) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (to < top && !VirtualFree(to, static_cast<size_t>(top - to), MEM_DECOMMIT)) return FALSE;
  for (char* p = tail; p < s->end_used; p += size_of(at(p))) unlink_free(h, at(p));
  if (tail < s->end_used) {
    s->end_used = tail;
    s->last_size = tail_prev;
  }
  if (to <= s->committed_end) {
    s->committed_end = to;
    s->closed = false;
  }
  return TRUE;
}

}  // namespace ostrel
