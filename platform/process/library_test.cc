#include "platform/process/library.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/base/error.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

// The running program is not loaded again: a null path, and its own path,
// give its image, where the names of the libraries loaded with it are
// found; each module is freed once per load.
TEST(Library, OwnImageByNullPathAndByItsPath) {
  unsetenv("OSTREL_ROOT");
  drive_root_reset();
  void* by_null = LoadLibraryA(nullptr);
  ASSERT_NE(by_null, nullptr);
  EXPECT_NE(GetProcAddress(by_null, "malloc"), nullptr);
  EXPECT_EQ(GetProcAddress(by_null, "ostrel_no_such_routine"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  char own[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", own), nullptr);
  void* by_path = LoadLibraryA(own);
  EXPECT_EQ(by_path, by_null);
  EXPECT_TRUE(FreeLibrary(by_path));
  EXPECT_TRUE(FreeLibrary(by_null));
  EXPECT_FALSE(FreeLibrary(by_null));
  EXPECT_EQ(LoadLibraryA(""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
}  // namespace ostrel
