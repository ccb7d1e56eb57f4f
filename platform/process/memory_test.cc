// Reserved and committed ranges, and what VirtualQuery tells of them.
#include "platform/process/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

int code_marker() { return 1; }

TEST(MemoryTest, ReserveCommitDecommitRelease) {
  size_t page = virtual_page_size();
  char* base = static_cast<char*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % virtual_granularity(), 0u);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery(base + 100, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.BaseAddress, base);
  EXPECT_EQ(mbi.AllocationBase, base);
  EXPECT_EQ(mbi.RegionSize, size_t{1} << 20);
  EXPECT_EQ(mbi.State, MEM_RESERVE);
  EXPECT_EQ(mbi.Type, MEM_PRIVATE);

  // Two pages from the second on; a commit rounds out to whole pages.
  ASSERT_EQ(VirtualAlloc(base + page + 10, page, MEM_COMMIT, PAGE_READWRITE), base + page);
  ASSERT_EQ(VirtualQuery(base, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.RegionSize, page);
  EXPECT_EQ(mbi.State, MEM_RESERVE);
  ASSERT_EQ(VirtualQuery(base + page, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_COMMIT);
  EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
  EXPECT_EQ(mbi.RegionSize, 2 * page);
  // The reserved run after them reaches the reservation's end.
  ASSERT_EQ(VirtualQuery(base + 3 * page + 1, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.BaseAddress, base + 3 * page);
  EXPECT_EQ(mbi.RegionSize, (size_t{1} << 20) - 3 * page);
  EXPECT_EQ(mbi.State, MEM_RESERVE);
  memset(base + page, 'x', 2 * page);

  // Decommitted pages read as zero when committed again.
  ASSERT_TRUE(VirtualFree(base + page, page, MEM_DECOMMIT));
  ASSERT_EQ(VirtualQuery(base + page, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_RESERVE);
  EXPECT_EQ(mbi.RegionSize, page);
  ASSERT_NE(VirtualAlloc(base + page, page, MEM_COMMIT, PAGE_READONLY), nullptr);
  EXPECT_EQ(base[page], 0);
  EXPECT_EQ(base[2 * page], 'x');
  ASSERT_EQ(VirtualQuery(base + page, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.Protect, PAGE_READONLY);
  EXPECT_EQ(mbi.RegionSize, page);

  // A commit beyond the reservation, and a release of a part, fail.
  EXPECT_EQ(VirtualAlloc(base + (1 << 20) - page, 2 * page, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_FALSE(VirtualFree(base + page, 0, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  ASSERT_EQ(VirtualQuery(base, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_NE(mbi.State, MEM_RESERVE);
}

// Reservations fill every slot of the table, those a start takes and the
// others alike: each holds its own pages, a released slot is taken again,
// and one more than the table holds is refused.
TEST(MemoryTest, ReservationsFillTheTableAndReuseReleasedSlots) {
  size_t page = virtual_page_size();
  std::vector<char*> made;
  for (;;) {
    auto* base = static_cast<char*>(VirtualAlloc(nullptr, virtual_granularity(), MEM_RESERVE, PAGE_READWRITE));
    if (!base) break;
    made.push_back(base);
    ASSERT_LT(made.size(), 2000u);
  }
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_GT(made.size(), 1000u);
  for (size_t i = 0; i < made.size(); ++i) {
    ASSERT_EQ(VirtualAlloc(made[i] + page, page, MEM_COMMIT, PAGE_READWRITE), made[i] + page) << i;
    made[i][page] = static_cast<char>(i);
  }
  // The first slot and one far in the table, released and taken again.
  for (size_t i : {size_t{0}, made.size() - 1}) {
    ASSERT_TRUE(VirtualFree(made[i], 0, MEM_RELEASE));
    made[i] = static_cast<char*>(VirtualAlloc(nullptr, virtual_granularity(), MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(made[i], nullptr) << i;
    ASSERT_NE(VirtualAlloc(made[i] + page, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    made[i][page] = static_cast<char>(i);
  }
  MEMORY_BASIC_INFORMATION mbi;
  for (size_t i = 0; i < made.size(); ++i) {
    ASSERT_EQ(VirtualQuery(made[i] + page, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.AllocationBase, made[i]) << i;
    EXPECT_EQ(mbi.State, MEM_COMMIT) << i;
    EXPECT_EQ(made[i][page], static_cast<char>(i)) << i;
    ASSERT_EQ(VirtualQuery(made[i], &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.State, MEM_RESERVE) << i;
  }
  for (char* base : made) EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

// A large reservation's page states stay exact when its commits reach from
// its first pages far into it, and a reservation made in the place of a
// released one starts with every page reserved.
TEST(MemoryTest, PageStatesHoldAcrossFarCommitsAndReuse) {
  size_t page = virtual_page_size();
  size_t size = size_t{64} << 20;
  MEMORY_BASIC_INFORMATION mbi;
  auto region = [&](char* at, DWORD state, size_t length) {
    ASSERT_EQ(VirtualQuery(at, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.BaseAddress, at);
    EXPECT_EQ(mbi.State, state);
    EXPECT_EQ(mbi.RegionSize, length);
  };
  for (int round = 0; round < 2; ++round) {
    char* base = static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(base, nullptr);
    region(base, MEM_RESERVE, size);
    ASSERT_NE(VirtualAlloc(base + page, 2 * page, MEM_COMMIT, PAGE_READONLY), nullptr);
    ASSERT_NE(VirtualAlloc(base + 8 * page, 4 * page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // One commit across pages 60 to 69, then one megabytes in.
    ASSERT_NE(VirtualAlloc(base + 60 * page, 10 * page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    ASSERT_NE(VirtualAlloc(base + (size_t{40} << 20), page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    region(base, MEM_RESERVE, page);
    region(base + page, MEM_COMMIT, 2 * page);
    EXPECT_EQ(mbi.Protect, PAGE_READONLY);
    region(base + 3 * page, MEM_RESERVE, 5 * page);
    region(base + 8 * page, MEM_COMMIT, 4 * page);
    EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
    region(base + 60 * page, MEM_COMMIT, 10 * page);
    region(base + 70 * page, MEM_RESERVE, (size_t{40} << 20) - 70 * page);
    region(base + (size_t{40} << 20), MEM_COMMIT, page);
    region(base + (size_t{40} << 20) + page, MEM_RESERVE, size - (size_t{40} << 20) - page);
    base[10 * page] = 'x';
    base[65 * page] = 'y';
    // A decommit from page 9 to the end leaves page 8 alone.
    ASSERT_TRUE(VirtualFree(base + 9 * page, 0, MEM_DECOMMIT));
    region(base + 8 * page, MEM_COMMIT, page);
    region(base + 9 * page, MEM_RESERVE, size - 9 * page);
    ASSERT_NE(VirtualAlloc(base + 65 * page, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(base[65 * page], 0);
    region(base + 65 * page, MEM_COMMIT, page);
    ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  }
  // A small reservation in the slot of one whose pages were committed.
  char* small = static_cast<char*>(VirtualAlloc(nullptr, 16 * page, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(small, nullptr);
  ASSERT_NE(VirtualAlloc(small, 16 * page, MEM_COMMIT, PAGE_READWRITE), nullptr);
  ASSERT_TRUE(VirtualFree(small, 0, MEM_RELEASE));
  small = static_cast<char*>(VirtualAlloc(nullptr, 16 * page, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(small, nullptr);
  region(small, MEM_RESERVE, 16 * page);
  EXPECT_TRUE(VirtualFree(small, 0, MEM_RELEASE));
}

// How many of the pages from p on the process holds now.
size_t present_pages(char* p, size_t pages) {
  unsigned char in[64] = {};
  if (pages > sizeof in || mincore(p, pages * virtual_page_size(), in) != 0) return SIZE_MAX;
  size_t n = 0;
  for (size_t i = 0; i < pages; ++i) n += in[i] & 1;
  return n;
}

// The protection the kernel holds for the page of p ("rw-p", "---p").
std::string kernel_perms(const void* p) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return "";
  char line[512];
  std::string perms;
  auto a = reinterpret_cast<unsigned long>(p);
  while (fgets(line, sizeof line, maps)) {
    unsigned long start = 0, end = 0;
    char text[8] = {};
    if (sscanf(line, "%lx-%lx %7s", &start, &end, text) == 3 && a >= start && a < end) perms = text;
  }
  fclose(maps);
  return perms;
}

// A commit that makes pages ready maps never-committed pages present and
// zeroed, leaves committed pages' contents as they are, keeps the pages
// beyond it reserved, and its pages are the process's own across a fork.
TEST(MemoryTest, CommitReadyMakesPagesPresentAndKeepsWhatWasWritten) {
  size_t page = virtual_page_size();
  char* base = static_cast<char*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);

  // Fresh pages: four committed, the first two made present now.
  ASSERT_TRUE(virtual_commit_ready(base, 4 * page, 2 * page));
  EXPECT_EQ(present_pages(base, 4), 2u);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery(base, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_COMMIT);
  EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
  EXPECT_EQ(mbi.RegionSize, 4 * page);
  for (size_t i = 0; i < 4 * page; ++i) ASSERT_EQ(base[i], 0) << i;
  EXPECT_EQ(kernel_perms(base + 3 * page), "rw-p");
  // The page after the commit still faults on access.
  EXPECT_EQ(kernel_perms(base + 4 * page), "---p");
  ASSERT_EQ(VirtualQuery(base + 4 * page, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_RESERVE);
  memset(base, 'a', 4 * page);

  // Committed again, ready or not: what was written stays.
  ASSERT_TRUE(virtual_commit_ready(base + page, 2 * page, 2 * page));
  ASSERT_NE(VirtualAlloc(base + 3 * page, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
  for (size_t i = 0; i < 4 * page; ++i) ASSERT_EQ(base[i], 'a') << i;
  // A range reaching from committed pages into fresh ones keeps them too.
  ASSERT_TRUE(virtual_commit_ready(base + 3 * page, 3 * page, 3 * page));
  EXPECT_EQ(base[3 * page], 'a');
  EXPECT_EQ(base[5 * page], 0);
  EXPECT_EQ(present_pages(base + 3 * page, 3), 3u);

  // Decommitted and made ready again: zero.
  ASSERT_TRUE(VirtualFree(base, 2 * page, MEM_DECOMMIT));
  EXPECT_EQ(kernel_perms(base), "---p");
  ASSERT_TRUE(virtual_commit_ready(base, 2 * page, 2 * page));
  EXPECT_EQ(base[0], 0);
  EXPECT_EQ(base[page + 7], 0);
  EXPECT_EQ(base[2 * page], 'a');

  // A fork's child sees the parent's contents and writes its own copy.
  ASSERT_TRUE(virtual_commit_ready(base + 8 * page, 2 * page, 2 * page));
  memset(base + 8 * page, 'p', 2 * page);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool same = base[8 * page] == 'p' && base[10 * page - 1] == 'p' && base[2 * page] == 'a';
    memset(base + 8 * page, 'c', 2 * page);
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(base[8 * page], 'p');
  EXPECT_EQ(base[10 * page - 1], 'p');

  // Outside every reservation, or past its end: refused, nothing changes.
  EXPECT_FALSE(virtual_commit_ready(base + (1 << 20) - page, 2 * page, page));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(kernel_perms(base + (1 << 20) - page), "---p");
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_FALSE(virtual_commit_ready(base, page, page));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST(MemoryTest, ReserveAndCommitAtOnceAndAtAGivenAddress) {
  char* base = static_cast<char*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  base[65535] = 1;
  // The same range again is taken.
  EXPECT_EQ(VirtualAlloc(base, 65536, MEM_RESERVE, PAGE_READWRITE), nullptr);
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(VirtualAlloc(base, 65536, MEM_RESERVE, PAGE_READWRITE), base);
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE, 0x3), nullptr);
}

// Reservations made anywhere right below a mapping that ends off a granule
// boundary (a page of someone else's before each) still start on one, are
// described exactly, and each released alone leaves its neighbours whole.
TEST(MemoryTest, ReservationsBelowUnevenMappingsAreAlignedAndReleasedAlone) {
  size_t page = virtual_page_size();
  struct Made {
    char* base;
    size_t size;
    void* foreign;
  };
  std::vector<Made> made;
  for (int i = 0; i < 12; ++i) {
    void* foreign = mmap(nullptr, page * (1 + i % 3), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(foreign, MAP_FAILED);
    static_cast<char*>(foreign)[0] = 'f';
    size_t size = virtual_granularity() * (1 + i % 4);
    auto* base = static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(base, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % virtual_granularity(), 0u) << i;
    ASSERT_NE(VirtualAlloc(base, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    base[0] = static_cast<char>('a' + i);
    made.push_back({base, size, foreign});
  }
  MEMORY_BASIC_INFORMATION mbi;
  for (size_t i = 0; i < made.size(); i += 2) ASSERT_TRUE(VirtualFree(made[i].base, 0, MEM_RELEASE)) << i;
  for (size_t i = 0; i < made.size(); ++i) {
    ASSERT_EQ(VirtualQuery(made[i].base + page, &mbi, sizeof mbi), sizeof mbi);
    if (i % 2 == 0) {
      EXPECT_NE(mbi.AllocationBase, made[i].base) << i;
      continue;
    }
    EXPECT_EQ(mbi.AllocationBase, made[i].base) << i;
    EXPECT_EQ(mbi.State, MEM_RESERVE) << i;
    EXPECT_EQ(mbi.RegionSize, made[i].size - page) << i;
    EXPECT_EQ(made[i].base[0], static_cast<char>('a' + i)) << i;
    EXPECT_TRUE(VirtualFree(made[i].base, 0, MEM_RELEASE));
  }
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(static_cast<char*>(made[i].foreign)[0], 'f') << i;
    munmap(made[i].foreign, page * (1 + i % 3));
  }
}

TEST(MemoryTest, LargePagesAreAlignedZeroedAndWholeOrRefused) {
  size_t unit = large_page_size();
  char* p = static_cast<char*>(large_pages_alloc(2 * unit));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % unit, 0u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[2 * unit - 1], 0);
  memset(p, 7, 2 * unit);
  EXPECT_TRUE(large_pages_free(p, 2 * unit));

  for (size_t bad : {size_t{0}, unit / 2, unit + 4096}) {
    SetLastError(0);
    EXPECT_EQ(large_pages_alloc(bad), nullptr) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << bad;
  }
  platform_fail_next("large_pages_alloc", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(large_pages_alloc(unit), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(MemoryTest, AddressSpaceWalkCoversCodeDataAndFreeRanges) {
  static int in_data = 1;
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQueryEx(GetCurrentProcess(), &in_data, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_COMMIT);
  EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
  ASSERT_EQ(VirtualQuery(reinterpret_cast<void*>(&code_marker), &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.Protect, PAGE_EXECUTE_READ);
  EXPECT_EQ(mbi.Type, MEM_IMAGE);
  // From 0 the walk goes region by region to the end of the address space.
  uintptr_t address = 0;
  int regions = 0, free_regions = 0;
  while (VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof mbi) && regions < 100000) {
    ASSERT_EQ(reinterpret_cast<uintptr_t>(mbi.BaseAddress), address);
    ASSERT_GT(mbi.RegionSize, 0u);
    if (mbi.State == MEM_FREE) ++free_regions;
    address += mbi.RegionSize;
    ++regions;
  }
  EXPECT_GT(regions, 10);
  EXPECT_GT(free_regions, 1);
}

}  // namespace
}  // namespace ostrel
