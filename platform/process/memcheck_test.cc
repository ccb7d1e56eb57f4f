#include "platform/process/memcheck.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "platform/base/error.h"

namespace ostrel {
namespace {

TEST(MemCheckTest, BadRangesAreReportedNotFaulted) {
  char source[8] = "abcdefg", target[8] = {};
  EXPECT_TRUE(CopyMemoryChecked(target, source, sizeof source));
  EXPECT_STREQ(target, "abcdefg");
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_FALSE(CopyMemoryChecked(page, source, sizeof source)) << "read-only destination";
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  EXPECT_FALSE(CopyMemoryChecked(target, reinterpret_cast<const void*>(16), 4)) << "unmapped source";
  EXPECT_TRUE(CopyMemoryChecked(target, page, 4));
  munmap(page, 4096);
}

}  // namespace
}  // namespace ostrel
