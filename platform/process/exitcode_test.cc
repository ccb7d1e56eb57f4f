// The private run folders: made when missing, taken when already there and
// private, refused in any other shape.
#include "platform/process/exitcode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

struct FolderCase {
  const char* id;
  // Laid out under the drive root before the call.
  void (*lay_out)(const std::string& root);
  bool taken;
};

void nothing(const std::string&) {}
void whole(const std::string& root) {
  mkdir((root + "/run").c_str(), 0755);
  mkdir((root + "/run/ostrel").c_str(), 0700);
  mkdir((root + "/run/ostrel/remote").c_str(), 0700);
}
void run_only(const std::string& root) { mkdir((root + "/run").c_str(), 0755); }
void base_open(const std::string& root) {
  mkdir((root + "/run").c_str(), 0755);
  mkdir((root + "/run/ostrel").c_str(), 0700);
  chmod((root + "/run/ostrel").c_str(), 0755);
}
void base_link(const std::string& root) {
  mkdir((root + "/run").c_str(), 0755);
  mkdir((root + "/elsewhere").c_str(), 0700);
  symlink((root + "/elsewhere").c_str(), (root + "/run/ostrel").c_str());
}
void name_file(const std::string& root) {
  mkdir((root + "/run").c_str(), 0755);
  mkdir((root + "/run/ostrel").c_str(), 0700);
  if (FILE* f = fopen((root + "/run/ostrel/remote").c_str(), "w")) fclose(f);
}
void run_file(const std::string& root) {
  if (FILE* f = fopen((root + "/run").c_str(), "w")) fclose(f);
}

TEST(ExitCodeTest, PrivateRunFolders) {
  const FolderCase cases[] = {
      {"fresh", nothing, true},         {"present", whole, true},
      {"run-only", run_only, true},     {"base-open", base_open, false},
      {"base-link", base_link, false},  {"name-is-file", name_file, false},
      {"run-is-file", run_file, false},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.id);
    testing::DriveRoot root;
    ASSERT_TRUE(root.make("runfolders", false));
    c.lay_out(root.path());
    std::string dir = private_run_directory("remote");
    if (!c.taken) {
      EXPECT_EQ(dir, "");
      continue;
    }
    EXPECT_EQ(dir, root.path() + "/run/ostrel/remote");
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat((root.path() + "/run/ostrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Found again, the same folder.
    EXPECT_EQ(private_run_directory_kept("remote"), dir);
  }
}

}  // namespace
}  // namespace ostrel
