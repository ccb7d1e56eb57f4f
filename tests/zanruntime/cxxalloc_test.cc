// Thrown exceptions' memory from the runtime's own routines, compiled here
// from their source: they stand in for the C++ library's in this program,
// as they do in libzanc. Exceptions thrown, rethrown through
// std::exception_ptr and nested keep their values; the reserve gives each
// slot to one taker at a time and takes over when malloc fails.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulation/runtime/zan_cxxalloc.h"

namespace ostrel::zan {
namespace {

struct Large {
  char bytes[800];
};

TEST(ExceptionMemory, ThrownValuesSurviveThrowRethrowAndNesting) {
  for (int round = 0; round < 100; ++round) {
    std::exception_ptr kept;
    try {
      try {
        throw std::runtime_error("inner " + std::to_string(round));
      } catch (...) {
        std::throw_with_nested(std::logic_error("outer"));
      }
    } catch (const std::logic_error& outer) {
      EXPECT_STREQ(outer.what(), "outer");
      kept = std::current_exception();
      try {
        std::rethrow_if_nested(outer);
      } catch (const std::runtime_error& inner) {
        EXPECT_EQ(std::string(inner.what()), "inner " + std::to_string(round));
      }
    }
    // A rethrow from an exception_ptr throws a dependent exception.
    try {
      std::rethrow_exception(kept);
    } catch (const std::logic_error& again) {
      EXPECT_STREQ(again.what(), "outer");
    }
    Large large;
    large.bytes[0] = 'a';
    large.bytes[799] = static_cast<char>(round);
    try {
      throw large;
    } catch (const Large& caught) {
      EXPECT_EQ(caught.bytes[0], 'a');
      EXPECT_EQ(caught.bytes[799], static_cast<char>(round));
    }
  }
  EXPECT_EQ(exception_reserve_in_use(), 0u);
}

TEST(ExceptionReserve, SlotsSizesAndGivingBack) {
  struct Case {
    size_t bytes;
    bool taken;
  } cases[] = {{0, true}, {1, true}, {kExceptionReserveSlotSize, true}, {kExceptionReserveSlotSize + 1, false},
               {SIZE_MAX, false}};
  for (const Case& c : cases) {
    void* slot = exception_reserve_take(c.bytes);
    EXPECT_EQ(slot != nullptr, c.taken) << c.bytes;
    if (slot) exception_reserve_give(slot);
  }
  ASSERT_EQ(exception_reserve_in_use(), 0u);

  std::vector<void*> all;
  for (size_t i = 0; i < kExceptionReserveSlots; ++i) {
    void* slot = exception_reserve_take(16);
    ASSERT_NE(slot, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % 16, 0u);
    EXPECT_TRUE(exception_reserve_holds(slot));
    all.push_back(slot);
  }
  EXPECT_EQ(std::set<void*>(all.begin(), all.end()).size(), kExceptionReserveSlots);
  EXPECT_EQ(exception_reserve_take(16), nullptr);
  exception_reserve_give(all[5]);
  EXPECT_EQ(exception_reserve_take(kExceptionReserveSlotSize), all[5]);
  for (void* slot : all) exception_reserve_give(slot);
  EXPECT_EQ(exception_reserve_in_use(), 0u);

  int local = 0;
  EXPECT_FALSE(exception_reserve_holds(&local));
  EXPECT_FALSE(exception_reserve_holds(static_cast<char*>(all.front()) - 1));
}

// Threads that take and give slots at once never share one.
TEST(ExceptionReserve, OneTakerASlot) {
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &shared] {
      for (int i = 0; i < 20000; ++i) {
        auto* slot = static_cast<volatile int*>(exception_reserve_take(sizeof(int)));
        if (!slot) continue;
        *slot = t;
        for (int spin = 0; spin < 10; ++spin)
          if (*slot != t) shared = true;
        exception_reserve_give(const_cast<int*>(slot));
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(exception_reserve_in_use(), 0u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// With malloc failing, an exception (and its rethrow through an
// exception_ptr) is thrown and caught from the reserve, and its slots come
// back when it is done. The sanitizers' allocator cannot be run out of
// memory by an address-space limit without ending the process.
TEST(ExceptionReserve, ThrowsWhenMallocFails) {
  EXPECT_EXIT(
      {
        long pages = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(10);
        fclose(statm);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (16 << 20);
        // Made while malloc still works: the message is the object's own.
        std::runtime_error prepared("no memory left");
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
        for (size_t size = size_t{1} << 24; size > 1024; size /= 2)
          while (malloc(size)) {
          }
        // Every small size: freed blocks of earlier tests wait in bins of
        // their own size.
        for (size_t size = 1024; size >= 8; size -= 8)
          while (malloc(size)) {
          }
        if (malloc(16)) _exit(12);
        int code = 13;
        try {
          throw prepared;
        } catch (const std::runtime_error&) {
          code = exception_reserve_in_use() == 1 ? 0 : 14;
          std::exception_ptr kept = std::current_exception();
          try {
            std::rethrow_exception(kept);
          } catch (const std::runtime_error& again) {
            if (code == 0 && (exception_reserve_in_use() != 2 || std::string_view(again.what()) != "no memory left"))
              code = 15;
          }
        }
        if (code == 0 && exception_reserve_in_use() != 0) code = 16;
        _exit(code);
      },
      testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace ostrel::zan
