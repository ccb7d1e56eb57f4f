// Win32 heaps: blocks, growth and moves, the maximum, validation, the heap
// lock across threads, and pages that others commit at a heap's end.
#include "platform/process/heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/memory.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

struct HeapOwner {
  HANDLE h;
  explicit HeapOwner(size_t initial = 0, size_t maximum = 0) : h(HeapCreate(0, initial, maximum)) {}
  ~HeapOwner() {
    if (h) HeapDestroy(h);
  }
};

TEST(HeapTest, BlocksSizesZeroingAndFree) {
  HeapOwner heap;
  ASSERT_NE(heap.h, nullptr);
  char* a = static_cast<char*>(HeapAlloc(heap.h, 0, 10));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(HeapSize(heap.h, 0, a), 10u);
  EXPECT_GE(heap_usable_size(heap.h, a), 10u);
  memset(a, 0xFF, 10);
  ASSERT_TRUE(HeapFree(heap.h, 0, a));
  // The freed block comes back, zeroed when asked.
  char* z = static_cast<char*>(HeapAlloc(heap.h, HEAP_ZERO_MEMORY, 10));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(z[i], 0);
  // Not a block of the heap.
  int on_stack = 0;
  EXPECT_FALSE(HeapFree(heap.h, 0, &on_stack));
  EXPECT_EQ(HeapSize(heap.h, 0, z + 16), static_cast<size_t>(-1));
  EXPECT_TRUE(HeapFree(heap.h, 0, nullptr));
  EXPECT_TRUE(HeapValidate(heap.h, 0, nullptr));
  EXPECT_TRUE(HeapValidate(heap.h, 0, z));
}

TEST(HeapTest, ReallocGrowsInPlaceMovesOrRefusesToMove) {
  HeapOwner heap;
  char* a = static_cast<char*>(HeapAlloc(heap.h, 0, 32));
  memcpy(a, "0123456789abcdef0123456789abcdef", 32);
  // The last block grows where it is.
  char* grown = static_cast<char*>(HeapReAlloc(heap.h, HEAP_REALLOC_IN_PLACE_ONLY | HEAP_ZERO_MEMORY, a, 4096));
  EXPECT_EQ(grown, a);
  EXPECT_EQ(memcmp(a, "0123456789abcdef", 16), 0);
  EXPECT_EQ(a[4095], 0);
  // A neighbour in use: in place fails and leaves the block; a plain
  // realloc moves it with its contents.
  char* b = static_cast<char*>(HeapAlloc(heap.h, 0, 16));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(HeapReAlloc(heap.h, HEAP_REALLOC_IN_PLACE_ONLY, a, 8192), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(HeapSize(heap.h, 0, a), 4096u);
  char* moved = static_cast<char*>(HeapReAlloc(heap.h, 0, a, 8192));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, a);
  EXPECT_EQ(memcmp(moved, "0123456789abcdef", 16), 0);
  // Shrinking stays in place; the freed neighbour is absorbed by a growth.
  EXPECT_EQ(HeapReAlloc(heap.h, 0, moved, 100), moved);
  EXPECT_EQ(HeapSize(heap.h, 0, moved), 100u);
  EXPECT_TRUE(HeapValidate(heap.h, 0, nullptr));
}

TEST(HeapTest, MaximumBoundsTheHeapAndGrowableHeapsReserveMore) {
  HeapOwner fixed(4096, 1 << 20);
  EXPECT_NE(HeapAlloc(fixed.h, 0, 512 << 10), nullptr);
  EXPECT_EQ(HeapAlloc(fixed.h, 0, 700 << 10), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(HeapCreate(0, 8192, 4096), nullptr);

  HeapOwner growable;
  void* big = HeapAlloc(growable.h, 0, size_t{100} << 20);
  ASSERT_NE(big, nullptr);
  memset(big, 1, size_t{100} << 20);
  EXPECT_TRUE(HeapFree(growable.h, 0, big));
  EXPECT_TRUE(HeapValidate(growable.h, 0, nullptr));
}

TEST(HeapTest, RandomWorkKeepsTheHeapValidAndBlocksIntact) {
  HeapOwner heap;
  std::mt19937 rng(7);
  std::vector<std::pair<unsigned char*, size_t>> live;
  for (int i = 0; i < 5000; ++i) {
    if (live.empty() || rng() % 3 != 0) {
      size_t size = rng() % 3000;
      size_t align = rng() % 4 == 0 ? 256 : 16;
      auto* p = static_cast<unsigned char*>(heap_alloc_aligned(heap.h, 0, align, size));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      memset(p, static_cast<int>(size & 0xFF), size);
      live.emplace_back(p, size);
    } else {
      size_t k = rng() % live.size();
      auto [p, size] = live[k];
      for (size_t j = 0; j < size; ++j) ASSERT_EQ(p[j], size & 0xFF);
      if (rng() % 2 != 0) {
        size_t to = rng() % 5000;
        auto* q = static_cast<unsigned char*>(HeapReAlloc(heap.h, 0, p, to));
        ASSERT_NE(q, nullptr);
        for (size_t j = 0; j < std::min(size, to); ++j) ASSERT_EQ(q[j], size & 0xFF);
        memset(q, static_cast<int>(to & 0xFF), to);
        live[k] = {q, to};
      } else {
        ASSERT_TRUE(HeapFree(heap.h, 0, p));
        live.erase(live.begin() + static_cast<long>(k));
      }
    }
    if (i % 500 == 0) {
      ASSERT_TRUE(HeapValidate(heap.h, 0, nullptr));
    }
  }
  EXPECT_TRUE(HeapValidate(heap.h, 0, nullptr));
}

TEST(HeapTest, DamagedHeaderFailsValidation) {
  HeapOwner heap;
  char* a = static_cast<char*>(HeapAlloc(heap.h, 0, 32));
  char* b = static_cast<char*>(HeapAlloc(heap.h, 0, 32));
  EXPECT_TRUE(HeapValidate(heap.h, 0, nullptr));
  memset(a + 32, 'A', 16);  // b's header
  EXPECT_FALSE(HeapValidate(heap.h, 0, nullptr));
  EXPECT_FALSE(HeapValidate(heap.h, 0, b));
  EXPECT_FALSE(HeapFree(heap.h, 0, b));
}

TEST(HeapTest, HeapLockHoldsOtherThreadsOutButNotItsHolder) {
  HeapOwner heap;
  ASSERT_TRUE(HeapLock(heap.h));
  void* mine = HeapAlloc(heap.h, 0, 8);
  EXPECT_NE(mine, nullptr);
  std::atomic<bool> done{false};
  std::thread other([&] {
    HeapFree(heap.h, 0, HeapAlloc(heap.h, 0, 8));
    done = true;
  });
  // Still blocked a while later.
  EXPECT_FALSE(testing::eventually([&] { return done.load(); }, 200));
  ASSERT_TRUE(HeapUnlock(heap.h));
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
  other.join();
  EXPECT_FALSE(HeapUnlock(heap.h));
}

// Threads that meet at one heap's lock, each also nesting HeapLock around
// its own calls now and then: every one finishes (a lost wake would leave
// one asleep for good), no block is handed out twice, and the heap stays
// whole.
TEST(HeapTest, ThreadsContendingForOneHeapKeepItWhole) {
  HeapOwner heap;
  constexpr int kThreads = 4;
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<unsigned char*> mine;
      for (int i = 0; i < 20000; ++i) {
        bool nested = i % 64 == 0 && HeapLock(heap.h);
        size_t size = 16 + static_cast<size_t>((i * 7 + t) % 200);
        auto* p = static_cast<unsigned char*>(HeapAlloc(heap.h, 0, size));
        if (!p) {
          ++damaged;
        } else {
          memset(p, t, size);
          mine.push_back(p);
        }
        if (mine.size() > 16 || (i % 5 == 0 && !mine.empty())) {
          unsigned char* q = mine.front();
          for (size_t j = 0; j < 16; ++j) damaged += q[j] != t;
          HeapFree(heap.h, 0, q);
          mine.erase(mine.begin());
        }
        if (nested && !HeapUnlock(heap.h)) ++damaged;
      }
      for (unsigned char* q : mine) HeapFree(heap.h, 0, q);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_TRUE(HeapValidate(heap.h, 0, nullptr));
}

// Heaps' locks stay each their own as heaps come and go (more of them than
// the fork's page holds locks for), and a fork child can take every one of
// them (made afresh) while the parent holds one in another thread.
TEST(HeapTest, EveryHeapKeepsALockOfItsOwnAcrossDestroyAndFork) {
  heap_install_fork_handlers();
  std::vector<HANDLE> heaps;
  for (int i = 0; i < 12; ++i) heaps.push_back(HeapCreate(0, 0, 0));
  // Freed locks are taken again by later heaps.
  for (int i : {1, 4, 10}) ASSERT_TRUE(HeapDestroy(heaps[i]));
  for (int i : {1, 4, 10}) heaps[i] = HeapCreate(0, 0, 0);
  for (HANDLE h : heaps) ASSERT_NE(h, nullptr);
  for (size_t held = 0; held < heaps.size(); ++held) {
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
      HeapLock(heaps[held]);
      holding = true;
      while (!release) std::this_thread::yield();
      HeapUnlock(heaps[held]);
    });
    while (!holding) std::this_thread::yield();
    // No other heap shares the held one's lock.
    for (size_t i = 0; i < heaps.size(); ++i)
      if (i != held) {
        void* p = HeapAlloc(heaps[i], 0, 32);
        EXPECT_NE(p, nullptr) << i;
        HeapFree(heaps[i], 0, p);
      }
    release = true;
    holder.join();
  }
  // The fork waits for the holder's lock; the child then uses every heap.
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    HeapLock(heaps[3]);
    holding = true;
    while (!release) std::this_thread::yield();
    HeapUnlock(heaps[3]);
  });
  while (!holding) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failed = 0;
    for (HANDLE h : heaps) {
      void* p = HeapAlloc(h, 0, 64);
      failed += !p || !HeapLock(h) || !HeapUnlock(h) || !HeapFree(h, 0, p) || !HeapValidate(h, 0, nullptr);
    }
    _exit(failed);
  }
  releaser.join();
  holder.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (HANDLE h : heaps) EXPECT_TRUE(HeapDestroy(h));
}

// Blocks over a heap's first granules (whose pages are made as they are
// committed, but for those of a block of a granule or more) and beyond hold
// what was written, in the heap and in a fork's child, whose writes stay
// its own.
TEST(HeapTest, GrownBlocksKeepTheirContentsAcrossAFork) {
  HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  constexpr int kBlocks = 48;  // about eight granules
  // Small blocks with a large one (a granule and more) among them now and
  // then, the first before the first granule is full.
  auto size_of = [](int i) -> size_t { return i % 16 == 3 ? 70000 + i : 5000; };
  char* blocks[kBlocks];
  for (int i = 0; i < kBlocks; ++i) {
    size_t size = size_of(i);
    blocks[i] = static_cast<char*>(HeapAlloc(heap, i % 2 ? HEAP_ZERO_MEMORY : 0, size));
    ASSERT_NE(blocks[i], nullptr);
    if (i % 2) {
      ASSERT_EQ(std::count(blocks[i], blocks[i] + size, 0), static_cast<long>(size)) << i;
    }
    memset(blocks[i], 'a' + i % 26, size);
  }
  auto intact = [&](int shift) {
    for (int i = 0; i < kBlocks; ++i)
      if (std::count(blocks[i], blocks[i] + size_of(i), 'a' + (i + shift) % 26) != static_cast<long>(size_of(i)))
        return false;
    return HeapValidate(heap, 0, nullptr) != FALSE;
  };
  ASSERT_TRUE(intact(0));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = intact(0);
    for (int i = 0; i < kBlocks; ++i) memset(blocks[i], 'a' + (i + 1) % 26, size_of(i));
    void* more = HeapAlloc(heap, 0, 70000);
    _exit(ok && more && intact(1) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(intact(0));
  EXPECT_TRUE(HeapDestroy(heap));
}

// Pages committed after the heap's own by someone else (a program break)
// are never handed out; giving the end back spares blocks in use and lets
// the heap grow there again.
TEST(HeapTest, ForeignPagesAtTheEndAndReleasingTheTail) {
  HeapOwner heap(4096, 0);
  char* base = static_cast<char*>(heap.h);
  char* across = static_cast<char*>(HeapAlloc(heap.h, 0, 6000));
  ASSERT_NE(across, nullptr);
  EXPECT_FALSE(heap_release_tail(heap.h, across));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_TRUE(VirtualQuery(heap.h, &mbi, sizeof mbi));
  char* end = static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize;
  ASSERT_NE(VirtualAlloc(end, 8192, MEM_COMMIT, PAGE_READWRITE), nullptr);
  memset(end, 'b', 8192);
  for (int i = 0; i < 8; ++i) {
    char* p = static_cast<char*>(HeapAlloc(heap.h, HEAP_ZERO_MEMORY, 2000));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p + 2000 <= end || p >= end + 8192) << i;
  }
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(end[i], 'b');
  EXPECT_TRUE(HeapValidate(heap.h, 0, nullptr));
  EXPECT_TRUE(heap_release_tail(heap.h, end));
  ASSERT_TRUE(VirtualQuery(heap.h, &mbi, sizeof mbi));
  EXPECT_EQ(static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize, end);
  char* again = static_cast<char*>(HeapAlloc(heap.h, 0, 16384));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again >= base && again < base + (64 << 20));
  EXPECT_TRUE(HeapValidate(heap.h, 0, nullptr));
}

// A heap wished at an address: taken there (rounded up to a granule) when
// the whole range is free; anywhere when any of it is taken, with the
// mapping that holds it untouched. Either way it works, outgrows its first
// range, and its destruction gives back its own range alone.
TEST(HeapTest, HeapWishedAtAnAddressTakesItOrFallsBack) {
  size_t granule = virtual_granularity();
  size_t span = size_t{128} << 20;  // room for a growable heap's first range
  // A free range of known address: reserved, then given back.
  auto* free_range = static_cast<char*>(VirtualAlloc(nullptr, span, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(free_range, nullptr);
  ASSERT_TRUE(VirtualFree(free_range, 0, MEM_RELEASE));
  // Something of someone else's, a page in a granule, at the wished place or
  // past the start of the heap's range.
  auto occupy = [&](char* at) {
    void* p = mmap(at, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_EQ(p, at);
    at[0] = 'o';
    return at;
  };
  struct Case {
    const char* name;
    size_t maximum;
    size_t wish;      // offset into the free range
    size_t occupied;  // offset of a foreign page, or 0 for none
    bool placed;
  };
  const Case cases[] = {
      {"growable, on a granule", 0, granule, 0, true},
      {"growable, off a granule", 0, granule + 100, 0, true},
      {"fixed, off a granule", size_t{1} << 20, 3 * granule + 1, 0, true},
      {"growable, wished place taken", 0, granule, granule, false},
      {"growable, its range's end taken", 0, granule, 60 * (size_t{1} << 20), false},
      {"fixed, wished place taken", size_t{1} << 20, 4 * granule, 4 * granule, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* foreign = c.occupied ? occupy(free_range + c.occupied) : nullptr;
    char* wish = free_range + c.wish;
    HANDLE h = heap_create_near(0, 8192, c.maximum, wish);
    ASSERT_NE(h, nullptr);
    auto* rounded = reinterpret_cast<char*>(
        (reinterpret_cast<uintptr_t>(wish) + granule - 1) / granule * granule);
    EXPECT_EQ(h == rounded, c.placed);
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_TRUE(VirtualQuery(h, &mbi, sizeof mbi));
    EXPECT_EQ(mbi.AllocationBase, h);
    // Blocks past the first commit, and for a growable heap past its first
    // range.
    std::vector<char*> blocks;
    size_t big = c.maximum ? 300000 : size_t{80} << 20;
    for (size_t size : {size_t{100}, size_t{200000}, big}) {
      auto* p = static_cast<char*>(HeapAlloc(h, 0, size));
      ASSERT_NE(p, nullptr) << size;
      memset(p, 'h', size);
      blocks.push_back(p);
    }
    EXPECT_TRUE(HeapValidate(h, 0, nullptr));
    ASSERT_TRUE(HeapDestroy(h));
    ASSERT_TRUE(VirtualQuery(h, &mbi, sizeof mbi));
    EXPECT_EQ(mbi.State, MEM_FREE);
    if (foreign) {
      EXPECT_EQ(foreign[0], 'o');
      munmap(foreign, 4096);
    }
  }
  // No wish: anywhere, as HeapCreate.
  HANDLE h = heap_create_near(0, 0, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(HeapAlloc(h, 0, 100), nullptr);
  EXPECT_TRUE(HeapDestroy(h));
}

// The process heap starts in a small range: it outgrows it into further
// ranges with every block intact, in this process and in a fork's child.
TEST(HeapTest, ProcessHeapIsOneHeapAndOutgrowsItsFirstRange) {
  HANDLE h = GetProcessHeap();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcessHeap(), h);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_TRUE(VirtualQuery(h, &mbi, sizeof mbi));
  EXPECT_EQ(mbi.AllocationBase, h);
  // Small blocks past a few granules, then one larger than a growth step.
  std::vector<std::pair<char*, size_t>> blocks;
  for (int i = 0; i < 100; ++i) blocks.emplace_back(nullptr, 12000 + 16 * i);
  blocks.emplace_back(nullptr, size_t{3} << 20);
  bool outside = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto& [p, size] = blocks[i];
    p = static_cast<char*>(HeapAlloc(h, 0, size));
    ASSERT_NE(p, nullptr) << i;
    memset(p, 'a' + i % 26, size);
    ASSERT_TRUE(VirtualQuery(p, &mbi, sizeof mbi));
    EXPECT_EQ(mbi.State, MEM_COMMIT) << i;
    if (mbi.AllocationBase != h) outside = true;
  }
  EXPECT_TRUE(outside);
  auto intact = [&] {
    for (size_t i = 0; i < blocks.size(); ++i)
      if (std::count(blocks[i].first, blocks[i].first + blocks[i].second, 'a' + i % 26) !=
          static_cast<long>(blocks[i].second))
        return false;
    return HeapValidate(h, 0, nullptr) != FALSE;
  };
  ASSERT_TRUE(intact());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = intact();
    void* more = HeapAlloc(h, 0, 50000);
    _exit(ok && more && HeapValidate(h, 0, nullptr) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (auto& [p, size] : blocks) EXPECT_TRUE(HeapFree(h, 0, p));
  EXPECT_TRUE(HeapValidate(h, 0, nullptr));
}

}  // namespace
}  // namespace ostrel
