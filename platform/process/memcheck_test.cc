#include "platform/process/memcheck.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/error.h"
#include "platform/base/procstat.h"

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

// The copy aims at the process that makes it: a fork child's copy lands in
// the child, never at the same address in its parent.
TEST(MemCheckTest, ForkChildCopiesIntoItself) {
  static int value = 1;
  const int seven = 7;
  ASSERT_GT(process_own_pid(), 0);  // the parent's pid kept before the fork
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(CopyMemoryChecked(&value, &seven, sizeof value) && value == 7 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(value, 1);
}

}  // namespace
}  // namespace ostrel
