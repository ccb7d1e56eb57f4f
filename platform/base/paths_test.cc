#include "platform/base/paths.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ostrel {
namespace {

class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/ostrel-paths-XXXXXX";
    char real[PATH_MAX];
    path_ = realpath(mkdtemp(tmpl), real);
    old_ = getenv("OSTREL_ROOT") ? getenv("OSTREL_ROOT") : "";
    had_old_ = getenv("OSTREL_ROOT") != nullptr;
    setenv("OSTREL_ROOT", path_.c_str(), 1);
    drive_root_reset();
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (had_old_) setenv("OSTREL_ROOT", old_.c_str(), 1);
    else unsetenv("OSTREL_ROOT");
    drive_root_reset();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_, old_;
  bool had_old_ = false;
};

void with_root(const char* value) {
  if (value) setenv("OSTREL_ROOT", value, 1);
  else unsetenv("OSTREL_ROOT");
  drive_root_reset();
}

TEST(Paths, RootDefaultsToSlashAndIsCanonical) {
  with_root(nullptr);
  EXPECT_EQ(drive_root(), "");
  EXPECT_EQ(map_path("/Velmor/Ostrel/sg/config.cf"), "/Velmor/Ostrel/sg/config.cf");
  EXPECT_EQ(unmap_path("/Velmor/x"), "/Velmor/x");
  {
    TempRoot t;
    setenv("OSTREL_ROOT", (t.path() + "/./").c_str(), 1);
    drive_root_reset();
    EXPECT_EQ(drive_root(), t.path());
  }
}

TEST(Paths, MapAndUnmapTable) {
  TempRoot t;
  const std::string r = t.path();
  struct Row {
    const char* in;
    std::string out;
  } rows[] = {
      {"/Velmor/Ostrel/sg/config.cf", r + "/Velmor/Ostrel/sg/config.cf"},
      {"\\Velmor\\Ostrel\\log", r + "/Velmor/Ostrel/log"},
      {"C:\\Velmor\\x.txt", r + "/Velmor/x.txt"},
      {"d:/Velmor/x", ""},  // D: names no drive here
      {"C:x", r + "/x"},
      {"/", r + "/"},
      {"relative\\file", "relative/file"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(map_path(row.in), row.out) << row.in;

  EXPECT_EQ(unmap_path(r + "/Velmor/x"), "/Velmor/x");
  EXPECT_EQ(unmap_path(r), "/");
  EXPECT_EQ(unmap_path(r + "x/y"), r + "x/y");  // sibling sharing the prefix
  EXPECT_EQ(unmap_path("/etc/passwd"), "/etc/passwd");
}

TEST(Paths, ConfinementResolvesDotDotAndLinks) {
  TempRoot t;
  const std::string r = t.path();
  ASSERT_EQ(mkdir((r + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((r + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/etc", (r + "/a/out").c_str()), 0);
  ASSERT_EQ(symlink("b", (r + "/a/in").c_str()), 0);
  ASSERT_EQ(symlink((r + "/a/b").c_str(), (r + "/a/abs_in").c_str()), 0);
  ASSERT_EQ(symlink("../../..", (r + "/a/b/up").c_str()), 0);
  ASSERT_EQ(symlink("loop", (r + "/loop").c_str()), 0);

  struct Row {
    const char* in;
    bool ok;
    std::string out;
  } rows[] = {
      {"/a/b/../b/./file", true, r + "/a/b/file"},
      {"\\a\\in\\new\\deeper", true, r + "/a/b/new/deeper"},
      {"/a/abs_in/x", true, r + "/a/b/x"},
      {"/", true, r},
      {"/missing/../a", true, r + "/a"},
      {"/..", false, ""},
      {"/a/../../etc/passwd", false, ""},
      {"/a/out/passwd", false, ""},
      {"/a/b/up/x", false, ""},
      {"/loop/x", false, ""},
  };
  for (const Row& row : rows) {
    std::string got;
    EXPECT_EQ(map_path_confined(row.in, &got), row.ok) << row.in << " -> " << got;
    if (row.ok) {
      EXPECT_EQ(got, row.out) << row.in;
    }
  }
}

TEST(Paths, ConfinementUnderSlashRoot) {
  with_root("/");
  std::string got;
  ASSERT_TRUE(map_path_confined("/tmp/../tmp/./x", &got));
  EXPECT_EQ(got, "/tmp/x");
  ASSERT_TRUE(map_path_confined("/..", &got));
  EXPECT_EQ(got, "/");
}

TEST(Paths, MakeHostDirectoriesMakesWhatIsMissing) {
  TempRoot root;
  const std::string& r = root.path();
  ASSERT_EQ(mkdir((r + "/have").c_str(), 0700), 0);
  ASSERT_EQ(close(creat((r + "/file").c_str(), 0600)), 0);
  struct Case {
    const char* id;
    std::string path;
    bool made;
  } cases[] = {
      {"nested", r + "/a/b/c", true},
      {"trailing-slash", r + "/d/e/", true},
      {"existing", r + "/have", true},
      {"below-existing", r + "/have/x", true},
      {"doubled-slashes", r + "//f//g", true},
      {"file-in-the-way", r + "/file/x", false},
      {"is-a-file", r + "/file", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_host_directories(c.path), c.made) << c.id;
    struct stat st;
    EXPECT_EQ(stat(c.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.made) << c.id;
  }
}

}  // namespace
}  // namespace ostrel
