// File times (creation time from the birth time, or as SetFileTime set it),
// moves that replace or refuse, listings with times and sizes, directories.
#include "platform/files/fileinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

class FileInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-fileinfo", false)); }
  void put(const std::string& rel, const std::string& text) { std::ofstream(drive_.path() + rel) << text; }
  WIN32_FILE_ATTRIBUTE_DATA attributes(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExA(path, GetFileExInfoStandard, &data)) << path;
    return data;
  }
  testing::DriveRoot drive_;
};

TEST_F(FileInfoTest, CreationTimeIsTheBirthTimeAndStaysWhileTheFileGrows) {
  time_t before = time(nullptr);
  put("/log", "a\n");
  time_t created = filetime_to_time(attributes("/log").ftCreationTime);
  EXPECT_GE(created, before - 1);
  EXPECT_LE(created, time(nullptr) + 1);
  // An append moves the write time, never the creation time.
  HANDLE f = CreateFileA("/log", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FILETIME old_write = filetime_from_time(before - 86400 * 3);
  ASSERT_TRUE(SetFileTime(f, nullptr, nullptr, &old_write));
  EXPECT_EQ(filetime_to_time(attributes("/log").ftCreationTime), created);
  EXPECT_EQ(filetime_to_time(attributes("/log").ftLastWriteTime), before - 86400 * 3);
  CloseHandle(f);
}

TEST_F(FileInfoTest, SetCreationTimeIsReadBackAndMovesWithTheFile) {
  put("/log", "x");
  HANDLE f = CreateFileA("/log", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FILETIME day_ago = filetime_from_time(time(nullptr) - 86400);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ASSERT_TRUE(SetFileTime(f, &day_ago, &now, &now));
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(f, &c, &a, &w));
  EXPECT_EQ(filetime_to_time(c), filetime_to_time(day_ago));
  EXPECT_EQ(filetime_to_time(w), filetime_to_time(now));
  CloseHandle(f);
  ASSERT_TRUE(MoveFileExA("/log", "/moved", MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(filetime_to_time(attributes("/moved").ftCreationTime), filetime_to_time(day_ago));
}

TEST_F(FileInfoTest, MoveReplacesOnlyWhenAsked) {
  put("/a", "first");
  put("/b", "second");
  EXPECT_FALSE(MoveFileExA("/a", "/b", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(MoveFileExA("/a", "/b", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(testing::read_file(drive_.path() + "/b"), "first");
  EXPECT_FALSE(MoveFileExA("/a", "/c", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileInfoTest, FindListsMatchingFilesWithSizes) {
  ASSERT_TRUE(CreateDirectoryA("/Old", nullptr));
  EXPECT_FALSE(CreateDirectoryA("/Old", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  put("/Old/logfile.1261210", "12345");
  put("/Old/logfile.1261211", "1");
  put("/Old/other", "zz");
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA("/Old/logfile.*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::set<std::string> names;
  DWORD total = 0;
  do {
    names.insert(data.cFileName);
    total += data.nFileSizeLow;
  } while (FindNextFileA(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  EXPECT_EQ(names, (std::set<std::string>{"logfile.1261210", "logfile.1261211"}));
  EXPECT_EQ(total, 6u);
  // Relative to the working directory.
  ASSERT_TRUE(SetCurrentDirectoryA("/Old"));
  find = FindFirstFileA("logfile.1261211", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  EXPECT_TRUE(DeleteFileA("logfile.1261211"));
  EXPECT_EQ(FindFirstFileA("logfile.1261211", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileA("/Missing/logfile.*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetCurrentDirectoryA("/Missing"));
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace ostrel
