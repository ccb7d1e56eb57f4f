#include "platform/process/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

// A checked load follows links to the file they lead to and checks that
// file and its folders; a FIFO in a library's place is refused without
// being opened (an open would wait for a writer); a library the process
// holds is given without a check, as no new code comes in.
TEST(Library, CheckedLoadByOwnerAndFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  char root[] = "/tmp/library-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  std::string r = root;
  unsetenv("OSTREL_ROOT");
  drive_root_reset();
  const std::string source = "/lib/x86_64-linux-gnu/libanl.so.1";
  for (const char* folder : {"/own", "/guest"}) {
    ASSERT_EQ(mkdir((r + folder).c_str(), 0755), 0);
    std::filesystem::copy_file(source, r + folder + "/lib.so");
  }
  ASSERT_EQ(chown((r + "/guest").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((r + "/guest/lib.so").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink((r + "/guest/lib.so").c_str(), (r + "/own/link.so").c_str()), 0);
  ASSERT_EQ(mkfifo((r + "/own/fifo.so").c_str(), 0644), 0);
  struct Row {
    std::string path;
    DWORD error;  // 0: loads
  } rows[] = {
      {r + "/own/link.so", ERROR_ACCESS_DENIED},
      {r + "/guest/lib.so", ERROR_ACCESS_DENIED},
      {r + "/own/fifo.so", ERROR_ACCESS_DENIED},
      {r + "/own/none.so", ERROR_MOD_NOT_FOUND},
      {r + "/own/lib.so", 0},
  };
  for (const Row& row : rows) {
    void* module = LoadLibraryCheckedA(row.path.c_str());
    EXPECT_EQ(module != nullptr, row.error == 0) << row.path;
    if (module) EXPECT_TRUE(FreeLibrary(module));
    else EXPECT_EQ(GetLastError(), row.error) << row.path;
  }
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&getpid), &info), 0);
  void* held = LoadLibraryCheckedA(info.dli_fname);
  EXPECT_NE(held, nullptr) << info.dli_fname;
  if (held) EXPECT_TRUE(FreeLibrary(held));
  std::filesystem::remove_all(r);
}

}  // namespace
}  // namespace ostrel
