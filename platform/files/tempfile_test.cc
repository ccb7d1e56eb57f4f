// The temporary directory and temporary files made exclusively under names
// nobody can guess.
#include "platform/files/tempfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-tempfile", false));
    unsetenv("TMP");
    unsetenv("TEMP");
  }
  void TearDown() override {
    temp_file_name_source(nullptr);
    unsetenv("TMP");
    unsetenv("TEMP");
  }
  std::string temp_path() {
    char buffer[512];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    return n ? std::string(buffer, n) : std::string();
  }
  testing::DriveRoot drive_;
};

TEST_F(TempFileTest, DirectoryFromTmpThenTempThenTheRootsOwn) {
  mkdir((drive_.path() + "/t1").c_str(), 0700);
  mkdir((drive_.path() + "/t2").c_str(), 0700);
  std::ofstream(drive_.path() + "/plain") << "x";
  struct Case {
    const char* id;
    const char* tmp;
    const char* temp;
    const char* want;
  } cases[] = {
      {"tmp", "/t1", "/t2", "/t1\\"},
      {"tmp-with-separator", "/t1/", nullptr, "/t1/"},
      {"tmp-missing", "/none", "/t2", "/t2\\"},
      {"tmp-a-file", "/plain", nullptr, "\\tmp\\"},
      {"neither", nullptr, nullptr, "\\tmp\\"},
      {"empty-values", "", "", "\\tmp\\"},
  };
  for (const Case& c : cases) {
    if (c.tmp) setenv("TMP", c.tmp, 1);
    else unsetenv("TMP");
    if (c.temp) setenv("TEMP", c.temp, 1);
    else unsetenv("TEMP");
    EXPECT_EQ(temp_path(), c.want) << c.id;
  }
  struct stat st;
  ASSERT_EQ(stat((drive_.path() + "/tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(TempFileTest, ShortBufferGetsTheSizeNeeded) {
  char small[4] = "abc";
  EXPECT_EQ(GetTempPathA(sizeof small, small), 6u);  // "\tmp\" and the NUL
  EXPECT_STREQ(small, "abc");
}

std::string g_names[4];
int g_next = 0;
std::string scripted_name() { return g_names[g_next++ % 4]; }

TEST_F(TempFileTest, PlantedLinksAreNeverOpened) {
  std::string dir = drive_.path() + "/shared";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  std::string victim = drive_.path() + "/victim";
  std::ofstream(victim) << "keep";
  // The first name is a link to an existing file, the second a link to a
  // file that does not exist yet, the third is free.
  g_names[0] = "AAAA";
  g_names[1] = "BBBB";
  g_names[2] = "CCCC";
  g_names[3] = "CCCC";
  g_next = 0;
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/ClpAAAA").c_str()), 0);
  ASSERT_EQ(symlink((drive_.path() + "/made").c_str(), (dir + "/ClpBBBB").c_str()), 0);
  temp_file_name_source(scripted_name);
  std::string path;
  HANDLE h = CreateTempFileA("/shared", "Clp", &path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(path, "/shared\\ClpCCCC");
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "data", 4, &written, nullptr));
  CloseHandle(h);
  std::string kept;
  std::ifstream(victim) >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_NE(access((drive_.path() + "/made").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(lstat((dir + "/ClpCCCC").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);

  // Every name taken: the call gives up.
  g_names[0] = g_names[1] = g_names[2] = g_names[3] = "AAAA";
  EXPECT_EQ(CreateTempFileA("/shared", "Clp", &path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(TempFileTest, RandomNamesDifferAndFailuresAreReported) {
  std::string a, b;
  HANDLE h1 = CreateTempFileA("/", "Lp", &a);
  HANDLE h2 = CreateTempFileA("/", "Lp", &b);
  ASSERT_NE(h1, INVALID_HANDLE_VALUE);
  ASSERT_NE(h2, INVALID_HANDLE_VALUE);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string("/Lp").size() + 12);
  CloseHandle(h1);
  CloseHandle(h2);
  std::string c;
  EXPECT_EQ(CreateTempFileA("/missing-dir", "Lp", &c), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  platform_fail_next("CreateTempFileA", ERROR_DISK_FULL);
  EXPECT_EQ(CreateTempFileA("/", "Lp", &c), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

}  // namespace
}  // namespace ostrel
