// Drives from the registry store, the current directory per drive, full
// path names, volume information and attributes, and the file index.
#include "platform/base/drives.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/curdir.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/fileinfo.h"
#include "platform/base/paths.h"
#include "platform/system/registry.h"
#include "platform/sync/sync.h"
#include "platform/files/volume.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

bool set_sz(const std::string& name, const std::string& value) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

// A drive root with C:\work, and E: and F: (declared FAT) beside it; the
// host working directory is restored at the end.
class DrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_TRUE(root_.make("drives", false));
    c_ = real(root_.path());
    e_ = c_ + "-e";
    f_ = c_ + "-f";
    std::filesystem::create_directories(c_ + "/work/sub");
    std::filesystem::create_directories(e_ + "/tmp");
    std::filesystem::create_directories(f_ + "/Dir");
    std::ofstream(f_ + "/Dir/File.txt") << "fat";
    ASSERT_TRUE(set_sz("E:", e_));
    ASSERT_TRUE(set_sz("F:", f_));
    ASSERT_TRUE(set_sz("F:FileSystem", "FAT"));
    current_directory_reset();
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::error_code ignored;
    std::filesystem::remove_all(e_, ignored);
    std::filesystem::remove_all(f_, ignored);
    current_directory_reset();
  }
  testing::DriveRoot root_;
  std::string old_cwd_, c_, e_, f_;
};

TEST_F(DrivesTest, LettersResolveThroughTheTable) {
  struct Row {
    const char* in;
    std::string out;
  } rows[] = {
      {"C:\\work", c_ + "/work"},
      {"c:/work", c_ + "/work"},
      {"E:\\tmp\\x", e_ + "/tmp/x"},
      {"e:/tmp", e_ + "/tmp"},
      {"D:\\tmp", ""},  // no value: no drive
      {"Q:\\", ""},
      {"\\work", c_ + "/work"},
      {"F:\\DIR\\FILE.TXT", f_ + "/Dir/File.txt"},  // FAT: names match ignoring case
      {"F:\\dir\\new.txt", f_ + "/Dir/new.txt"},
  };
  for (const Row& r : rows) EXPECT_EQ(map_path(r.in), r.out) << r.in;
  std::string w;
  ASSERT_TRUE(drive_win32_of_host(e_ + "/tmp/x", &w));
  EXPECT_EQ(w, "E:\\tmp\\x");
  ASSERT_TRUE(drive_win32_of_host(c_, &w));
  EXPECT_EQ(w, "C:\\");
  EXPECT_FALSE(drive_win32_of_host("/nonexistent-outside", &w));
  EXPECT_EQ(drive_letter_of_host(f_ + "/Dir"), 'F');
  // A listing on the FAT drive matches patterns ignoring case too.
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA("F:\\DIR\\*.TXT", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(found.cFileName, "File.txt");
  FindClose(find);
  EXPECT_EQ(FindFirstFileA("E:\\TMP", &found), INVALID_HANDLE_VALUE);
}

// The table read once answers as the one-path lookup does: the longest
// directory that holds the path wins (a drive nested in C's directory
// over C), and the table stays the moment's it was read at.
TEST_F(DrivesTest, DriveTableReadOnceAnswersAsEachLookup) {
  ASSERT_TRUE(set_sz("G:", c_ + "/work"));
  DriveDirs dirs = drive_dirs_now();
  struct Row {
    std::string path;
    char letter;
  } rows[] = {
      {c_, 'C'},
      {c_ + "/other", 'C'},
      {c_ + "/work", 'G'},
      {c_ + "/work/sub", 'G'},
      {c_ + "/workshop", 'C'},  // a prefix of the name is not the directory
      {e_ + "/tmp", 'E'},
      {f_, 'F'},
      {"/nonexistent-outside", 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(drive_letter_of_host(r.path, dirs), r.letter) << r.path;
    EXPECT_EQ(drive_letter_of_host(r.path), r.letter) << r.path;
  }
  // A drive named after the read: the table kept does not know it.
  ASSERT_TRUE(set_sz("H:", c_ + "/other"));
  EXPECT_EQ(drive_letter_of_host(c_ + "/other", dirs), 'C');
  EXPECT_EQ(drive_letter_of_host(c_ + "/other"), 'H');
}

TEST_F(DrivesTest, CurrentDirectoryAndFullPathNames) {
  char buf[300];
  // Outside every drive the process starts at C:'s root.
  ASSERT_EQ(chdir("/"), 0);
  current_directory_reset();
  ASSERT_EQ(GetCurrentDirectoryA(sizeof buf, buf), 3u);
  EXPECT_STREQ(buf, "C:\\");
  // Inside a drive, the Win32 form of the host directory.
  ASSERT_EQ(chdir((e_ + "/tmp").c_str()), 0);
  current_directory_reset();
  ASSERT_GT(GetCurrentDirectoryA(sizeof buf, buf), 0u);
  EXPECT_STREQ(buf, "E:\\tmp");

  ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), c_ + "/work");  // the host directory moved along
  ASSERT_TRUE(SetCurrentDirectoryA("E:/tmp"));
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\work\\sub"));
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\missing"));
  EXPECT_FALSE(SetCurrentDirectoryA("D:\\"));

  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {".", "C:\\work\\sub"},
      {"..", "C:\\work"},
      {"x", "C:\\work\\sub\\x"},
      {"tmp/x", "C:\\work\\sub\\tmp\\x"},
      {"..\\..\\..\\..\\x", "C:\\x"},  // never above the root
      {"\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"e:x", "E:\\tmp\\x"},            // E:'s own current directory
      {"E:..\\..", "E:\\"},
      {"D:x", "D:\\x"},                 // a drive never visited: its root
      {"c:\\A\\", "C:\\A\\"},
      {"//host/share/a/../../b", "\\\\host\\share\\b"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"x.", "C:\\work\\sub\\x."},
  };
  for (const Row& r : rows) {
    char* file = nullptr;
    DWORD n = GetFullPathNameA(r.in, sizeof buf, buf, &file);
    ASSERT_EQ(n, strlen(r.out)) << r.in;
    EXPECT_STREQ(buf, r.out) << r.in;
  }
  // A result that does not fit is a failure that says the size needed.
  char small[8] = "keep";
  EXPECT_EQ(GetFullPathNameA("x", sizeof small, small, nullptr), strlen("C:\\work\\sub\\x") + 1);
  EXPECT_STREQ(small, "keep");
  EXPECT_EQ(GetCurrentDirectoryA(4, small), strlen("C:\\work\\sub") + 1);
  EXPECT_EQ(GetFullPathNameA("", sizeof buf, buf, nullptr), 0u);
  // The drive-relative form through map_path.
  EXPECT_EQ(map_path("C:y"), c_ + "/work/sub/y");
  EXPECT_EQ(map_path("E:y"), e_ + "/tmp/y");
}

TEST_F(DrivesTest, VolumesDriveTypesAndAttributes) {
  char name[32], fs[32];
  DWORD serial = 0, max = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationA("C:\\", name, sizeof name, &serial, &max, &flags, fs, sizeof fs));
  EXPECT_STREQ(fs, "NTFS");
  struct stat st;
  ASSERT_EQ(stat(c_.c_str(), &st), 0);
  EXPECT_EQ(serial, file_volume_serial(st.st_dev));
  ASSERT_TRUE(GetVolumeInformationA("f:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "FAT");
  EXPECT_FALSE(GetVolumeInformationA("D:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 4));
  platform_fail_next("GetVolumeInformationA", ERROR_NOT_READY);
  EXPECT_FALSE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

  // The volume's size in 512-byte sectors of the host's clusters.
  DWORD per_cluster = 0, sector = 0, free_clusters = 0, clusters = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &per_cluster, &sector, &free_clusters, &clusters));
  struct statvfs vfs;
  ASSERT_EQ(statvfs(c_.c_str(), &vfs), 0);
  EXPECT_EQ(sector, 512u);
  EXPECT_EQ(uint64_t{per_cluster} * sector, vfs.f_frsize);
  EXPECT_EQ(clusters, vfs.f_blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(vfs.f_blocks));
  EXPECT_LE(free_clusters, clusters);
  EXPECT_FALSE(GetDiskFreeSpaceA("D:\\", &per_cluster, &sector, &free_clusters, &clusters));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  platform_fail_next("GetDiskFreeSpaceA", ERROR_NOT_READY);
  EXPECT_FALSE(GetDiskFreeSpaceA("C:\\", &per_cluster, &sector, &free_clusters, &clusters));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("E:"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("D:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("\\\\host\\share\\"), DRIVE_REMOTE);

  std::ofstream(c_ + "/work/.hidden") << "x";
  EXPECT_EQ(GetFileAttributesA("C:\\work"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA("C:\\work\\.hidden"), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(GetFileAttributesA("F:\\dir\\file.txt"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesA("C:\\work\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The index carries the device: two files with one inode number on two
// devices differ.
TEST(FileIndex, DeviceFoldedIntoTheHighHalf) {
  EXPECT_NE(file_index(1, 42), file_index(2, 42));
  EXPECT_EQ(file_index(1, 42) & 0xFFFFFFFFu, 42u);
  HANDLE h = CreateFileA("/proc/self/status", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  struct stat st;
  ASSERT_EQ(stat("/proc/self/status", &st), 0);
  uint64_t index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  EXPECT_EQ(index, file_index(st.st_dev, st.st_ino));
  EXPECT_EQ(info.dwVolumeSerialNumber, file_volume_serial(st.st_dev));
  CloseHandle(h);
}

}  // namespace
}  // namespace ostrel
