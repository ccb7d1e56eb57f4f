// Drop folders: made hidden with mode 1733 and trusted only as a directory
// of a trusted owner; a sweep that never leaves its folder, leaves a file
// another open holds, and gives an entry its access list back when the
// entry cannot be removed.
#include "platform/files/dropfolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/filesec.h"
#include "platform/security/security.h"
#include "platform/sync/sync.h"
#include "platform/files/volume.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

constexpr unsigned kUser = 65534;

struct Report {
  DropSweepFailure what;
  std::string path;
  DWORD error;
};

class DropFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("dropfolder", false));
    chmod(drive_.path().c_str(), 0755);
  }
  std::string host(const std::string& name) { return drive_.path() + "/" + name; }
  void write(const std::string& name, const std::string& text) { std::ofstream(host(name)) << text; }
  mode_t mode_of(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(lstat(host(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }
  std::vector<Report> sweep(const char* folder) {
    std::vector<Report> reports;
    EXPECT_TRUE(drop_folder_sweep(folder, file_owner_sid(geteuid()),
                                  [&](DropSweepFailure what, const std::string& path, DWORD error) {
                                    reports.push_back({what, path, error});
                                  }));
    return reports;
  }
  // Stores a list allowing Everyone to read alone with the entry.
  FileSecurity store_read_only(const std::string& name) {
    FileSecurity parts;
    parts.owner = file_owner_sid(geteuid());
    parts.group = file_group_sid(getegid());
    parts.dacl_present = true;
    std::vector<BYTE> world = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    parts.dacl.resize(sizeof(ACL) + 8 + world.size());
    auto* acl = reinterpret_cast<ACL*>(parts.dacl.data());
    EXPECT_TRUE(InitializeAcl(acl, static_cast<DWORD>(parts.dacl.size()), ACL_REVISION));
    EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_TRAVERSE, world.data()));
    int fd = open(host(name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(file_security_store(fd, parts)) << GetLastError();
    close(fd);
    return parts;
  }
  FileSecurity stored(const std::string& name) {
    FileSecurity parts;
    int fd = open(host(name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(file_security_of_fd(fd, &parts), 1);
    close(fd);
    return parts;
  }
  testing::DriveRoot drive_;
};

TEST_F(DropFolderTest, MadeForAddingOnlyAndTrustedOnlyWhenItsOwnersAndNoLink) {
  BOOL created = FALSE;
  ASSERT_TRUE(drop_folder_ensure("C:\\Trash", &created)) << GetLastError();
  EXPECT_TRUE(created);
  EXPECT_EQ(mode_of("Trash"), 01733u);
  EXPECT_TRUE(GetFileAttributesA("C:\\Trash") & FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(drop_folder_ensure("C:\\Trash", &created));
  EXPECT_FALSE(created);
  // The owner's folder of another mode is given the mode.
  ASSERT_EQ(mkdir(host("Open").c_str(), 0700), 0);
  ASSERT_EQ(chmod(host("Open").c_str(), 0777), 0);
  EXPECT_TRUE(drop_folder_ensure("C:\\Open", &created));
  EXPECT_EQ(mode_of("Open"), 01733u);
  // A link, even to a good folder, and a file are refused.
  ASSERT_EQ(symlink(host("Trash").c_str(), host("Link").c_str()), 0);
  EXPECT_FALSE(drop_folder_ensure("C:\\Link", &created));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  write("File", "x");
  EXPECT_FALSE(drop_folder_ensure("C:\\File", &created));
  if (geteuid() == 0) {
    // Another user's folder in root's folder is not the trash.
    ASSERT_EQ(mkdir(host("Theirs").c_str(), 01733), 0);
    ASSERT_EQ(chown(host("Theirs").c_str(), kUser, kUser), 0);
    EXPECT_FALSE(drop_folder_ensure("C:\\Theirs", &created));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST_F(DropFolderTest, SweepStaysInsideAndLeavesHeldFiles) {
  ASSERT_EQ(mkdir(host("Trash").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(host("outside").c_str(), 0700), 0);
  write("outside/keep", "keep");
  ASSERT_EQ(symlink(host("outside").c_str(), host("Trash/link").c_str()), 0);
  ASSERT_EQ(mkdir(host("Trash/dir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(host("Trash/dir/sub").c_str(), 0700), 0);
  write("Trash/dir/sub/file", "f");
  ASSERT_EQ(symlink(host("outside/keep").c_str(), host("Trash/dir/inner").c_str()), 0);
  ASSERT_EQ(mkfifo(host("Trash/fifo").c_str(), 0600), 0);
  write("Trash/held", "h");
  HANDLE held = CreateFileA("C:\\Trash\\held", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  EXPECT_TRUE(sweep("C:\\Trash").empty());
  EXPECT_FALSE(access(host("Trash/link").c_str(), F_OK) == 0 || access(host("Trash/dir").c_str(), F_OK) == 0 ||
               access(host("Trash/fifo").c_str(), F_OK) == 0);
  EXPECT_EQ(access(host("Trash/held").c_str(), F_OK), 0);
  std::ifstream keep(host("outside/keep"));
  std::string text;
  keep >> text;
  EXPECT_EQ(text, "keep");

  CloseHandle(held);
  EXPECT_TRUE(sweep("C:\\Trash").empty());
  EXPECT_NE(access(host("Trash/held").c_str(), F_OK), 0);
  EXPECT_EQ(access(host("Trash").c_str(), F_OK), 0);
  // No folder, or a link in its place: nothing is swept.
  ASSERT_EQ(symlink(host("outside").c_str(), host("Linked").c_str()), 0);
  EXPECT_FALSE(drop_folder_sweep("C:\\Linked", {}, [](DropSweepFailure, const std::string&, DWORD) {}));
  EXPECT_FALSE(drop_folder_sweep("C:\\Missing", {}, [](DropSweepFailure, const std::string&, DWORD) {}));
  EXPECT_EQ(access(host("outside/keep").c_str(), F_OK), 0);
}

TEST_F(DropFolderTest, EntryThatStaysKeepsItsList) {
  ASSERT_EQ(mkdir(host("Trash").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(host("Trash/locked").c_str(), 0700), 0);
  write("Trash/locked/busy", "b");
  write("Trash/plain", "p");
  FileSecurity before = store_read_only("Trash/locked");
  store_read_only("Trash/plain");
  HANDLE held = CreateFileA("C:\\Trash\\locked\\busy", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  std::vector<Report> reports = sweep("C:\\Trash");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].what, DropSweepFailure::kRemoveDirectory);
  EXPECT_EQ(reports[0].path, "C:\\Trash\\locked");
  EXPECT_EQ(reports[0].error, ERROR_DIR_NOT_EMPTY);
  EXPECT_NE(access(host("Trash/plain").c_str(), F_OK), 0);
  // The directory that stayed has the list it had, not one opened up.
  FileSecurity after = stored("Trash/locked");
  EXPECT_EQ(after.dacl, before.dacl);
  EXPECT_TRUE(after.dacl_present && !after.dacl_null);
  CloseHandle(held);
}

}  // namespace
}  // namespace ostrel
