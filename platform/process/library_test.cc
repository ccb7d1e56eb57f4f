#include "platform/process/library.h"

#include <dlfcn.h>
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

// Under a drive root, a host path outside it names a library the process
// holds already, and loads no other.
TEST(Library, HeldLibraryByItsHostPath) {
  char root[] = "/tmp/library-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  setenv("OSTREL_ROOT", root, 1);
  drive_root_reset();
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&getpid), &info), 0);
  void* held = LoadLibraryA(info.dli_fname);
  EXPECT_NE(held, nullptr) << info.dli_fname;
  if (held) EXPECT_TRUE(FreeLibrary(held));
  EXPECT_EQ(LoadLibraryA("/lib/x86_64-linux-gnu/libthread_db.so.1"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  unsetenv("OSTREL_ROOT");
  drive_root_reset();
  rmdir(root);
}

}  // namespace
}  // namespace ostrel
