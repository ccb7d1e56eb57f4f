// Names of files for programs over the runtime, against the same source
// built natively (the oracle): rename, rmdir, unlink, directory streams,
// lengths, times, the current directory and bad paths; then what only the
// runtime has: the hidden attribute that follows a name, a replacing
// rename whose move fails, and the trash folder into which unlink moves a
// file that another program still holds, which the kernel service empties.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/zan_fed_programs.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

std::string join(const Lines& lines) {
  std::string all;
  for (const std::string& l : lines) all += (all.empty() ? "" : " ") + l;
  return all;
}

class NamesTest : public testing::ZanFedProgramsFixture {
 protected:
  void SetUp() override { Begin("zannames", false, {}); }

  // The drive root (every user may pass through it when open), the
  // service with the environment given (its trash sweeps).
  void Begin(const std::string& prefix, bool open_to_users, const Lines& keeper_env) {
    make_root(prefix, open_to_users);
    root_ = drive_.path();
    for (const std::string& e : keeper_env) putenv(const_cast<char*>(e.c_str()));
    start_keeper(3);
    for (const std::string& e : keeper_env) unsetenv(e.substr(0, e.find('=')).c_str());
  }

  // Runs program in d to its end; its lines.
  Lines run_in(const std::string& d, const std::string& program, const Lines& args, const Lines& env = {}) {
    int feed = -1;
    std::string out = root_ + "/run" + std::to_string(++runs_) + ".out";
    pid_t pid = launch(d, program, args, out, &feed, env);
    EXPECT_EQ(finish(pid), 0) << program;
    return lines(out);
  }

  // The lines both builds must agree on, and the rest ("x " lines).
  static Lines common(const Lines& all) {
    Lines kept;
    for (const std::string& l : all)
      if (l.rfind("x ", 0) != 0) kept.push_back(l);
    return kept;
  }
  static std::string own(const Lines& all, const std::string& start) {
    for (const std::string& l : all)
      if (l.rfind("x " + start, 0) == 0) return l.substr(2);
    return std::string();
  }

  // Waits (at most 30 s) until out holds the line.
  bool wait_line(const std::string& out, const std::string& line) {
    return testing::eventually(
        [&] {
          Lines got = lines(out);
          return std::find(got.begin(), got.end(), line) != got.end();
        },
        30000);
  }

  void feed(int fd) { ASSERT_EQ(write(fd, "go\n", 3), 3); }

  // The names in the trash folder of the drive root.
  Lines trash() {
    Lines names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/ZanTrash", ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  int runs_ = 0;
};

TEST_F(NamesTest, NamesAsNative) {
  Lines zan = run_in(dir("names-zan"), "zt_names", {"names"});
  Lines native = run_in(dir("names-native"), "zt_names_native", {"names"});
  ASSERT_GT(native.size(), 30u);
  EXPECT_EQ(common(zan), common(native));
  // The error table gives EEXIST for a directory that is not empty.
  EXPECT_EQ(own(native, "rmdir"), "rmdir non-empty -1 ENOTEMPTY");
  EXPECT_EQ(own(zan, "rmdir"), "rmdir non-empty -1 EEXIST");
  // Cut below the position, the runtime's position stays at the new end.
  EXPECT_EQ(own(native, "after shorter"), "after shorter: position 8 size 2");
  EXPECT_EQ(own(zan, "after shorter"), "after shorter: position 2 size 2");
  EXPECT_EQ(own(zan, "getcwd"), "getcwd /C=/names-zan/d");
  // mkdir's mode, less the umask, is the new directory's.
  struct stat zan_dir, native_dir;
  ASSERT_EQ(stat((root_ + "/names-zan/m").c_str(), &zan_dir), 0);
  ASSERT_EQ(stat((root_ + "/names-native/m").c_str(), &native_dir), 0);
  EXPECT_EQ(zan_dir.st_mode & 07777, native_dir.st_mode & 07777);
}

TEST_F(NamesTest, BadPathsAsNative) {
  Lines zan = run_in(dir("bad-zan"), "zt_names", {"bad"});
  Lines native = run_in(dir("bad-native"), "zt_names_native", {"bad"});
  ASSERT_EQ(common(native), (Lines{"unlink null -1 EFAULT", "unlink empty -1 ENOENT", "unlink long -1 ENAMETOOLONG",
                                   "mkdir null -1 EFAULT", "mkdir empty -1 ENOENT", "mkdir long -1 ENAMETOOLONG",
                                   "kept kept", "listing . .. kept"}));
  EXPECT_EQ(common(zan), common(native));
  // An empty name is not a name to rename (Linux looks it up: ENOENT).
  EXPECT_EQ(own(zan, "rename empty old"), "rename empty old -1 EINVAL");
  EXPECT_EQ(own(zan, "rename empty new"), "rename empty new -1 EINVAL");
}

TEST_F(NamesTest, HiddenNameSetsAndClearsTheAttribute) {
  Lines zan = run_in(dir("hidden"), "zt_names", {"hidden"});
  EXPECT_EQ(zan, (Lines{"rename x .x 0", "attributes .x hidden yes", "rename .x x 0", "attributes x hidden no"}));
}

TEST_F(NamesTest, FailedReplacingRenameLeavesBothNames) {
  Lines zan = run_in(dir("replace"), "zt_names", {"replace"}, {"OSTREL_TEST_FAIL_NEXT=MoveFileExA:5"});
  EXPECT_EQ(zan, (Lines{"rename a b -1 EACCES", "a new", "b old"}));
  // Without the failure the target is replaced.
  Lines again = run_in(dir("replace2"), "zt_names", {"replace"});
  EXPECT_EQ(again, (Lines{"rename a b 0", "a missing", "b new"}));
}

// The trash: the service sweeps one second after its start, then every two.
class TrashTest : public NamesTest {
 protected:
  void SetUp() override { Begin("zantrash", true, {"ZANKEEPER_TRASH_SWEEP=1,2"}); }

  std::string trash_dir() { return root_ + "/ZanTrash"; }

  // A closed file put into the trash as the test's marker: once it is
  // gone, a sweep has run.
  void wait_for_a_sweep() {
    std::string marker = trash_dir() + "/ZRmarker";
    ASSERT_TRUE(write_file(marker, "m"));
    ASSERT_TRUE(testing::eventually([&] { return !std::filesystem::exists(marker); }, 30000));
  }

  size_t cleaner_events() {
    size_t n = 0;
    for (unsigned id : {0xC0000FB6u, 0xC0000FB7u, 0xC0000FB8u, 0xC0000FB9u}) n += testing::zankeeper_events(id).size();
    return n;
  }
};

TEST_F(TrashTest, BusyFileGoesToTheTrashUntilItsHolderCloses) {
  std::string d = dir("busy");
  ASSERT_TRUE(write_file(d + "/secret", "bytes"));
  int holder_feed = -1;
  std::string holder_out = root_ + "/holder.out";
  pid_t holder = launch(d, "zt_names", {"hold", "secret"}, holder_out, &holder_feed);
  ASSERT_TRUE(wait_line(holder_out, "held"));

  EXPECT_EQ(run_in(d, "zt_names", {"unlink", "secret"}), (Lines{"unlink 0"}));
  EXPECT_FALSE(std::filesystem::exists(d + "/secret"));
  Lines in_trash = trash();
  ASSERT_EQ(in_trash.size(), 1u);
  EXPECT_TRUE(in_trash[0].size() == 12 && in_trash[0].rfind("ZR", 0) == 0 && in_trash[0][8] == '.') << in_trash[0];
  // Anyone may add and pass through; only root lists or removes.
  struct stat st;
  ASSERT_EQ(stat(trash_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01733u);
  EXPECT_EQ(st.st_uid, 0u);

  feed(holder_feed);
  EXPECT_TRUE(wait_line(holder_out, "read bytes"));
  // Still open: the sweeps leave it, without an event.
  wait_for_a_sweep();
  EXPECT_EQ(trash(), in_trash);
  EXPECT_EQ(cleaner_events(), 0u);

  feed(holder_feed);
  ASSERT_TRUE(wait_line(holder_out, "closed"));
  EXPECT_TRUE(testing::eventually([&] { return trash().empty(); }, 30000));
  feed(holder_feed);
  EXPECT_EQ(finish(holder), 0);
  EXPECT_EQ(cleaner_events(), 0u);
}

TEST_F(TrashTest, SweepRemovesLinksAsNamesAndStaysInside) {
  std::string outside = dir("outside");
  ASSERT_TRUE(write_file(outside + "/keep", "keep"));
  ASSERT_EQ(mkdir(trash_dir().c_str(), 01733), 0);
  ASSERT_EQ(chmod(trash_dir().c_str(), 01733), 0);
  std::string nested = trash_dir() + "/ZRdir/deeper";
  std::filesystem::create_directories(nested);
  ASSERT_TRUE(write_file(nested + "/old", "old"));
  ASSERT_EQ(symlink(outside.c_str(), (trash_dir() + "/ZRlink").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (nested + "/inner").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (trash_dir() + "/ZRfile").c_str()), 0);

  ASSERT_TRUE(testing::eventually([&] { return trash().empty(); }, 30000)) << join(trash());
  EXPECT_EQ(testing::read_file(outside + "/keep"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(trash_dir()));
  EXPECT_EQ(cleaner_events(), 0u);
}

TEST_F(TrashTest, RefusedRemovalIsAccessDeniedAsNative) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_TRUE(nobody);
  std::string d = dir("refused");
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(d + "/f", "mine"));
  ASSERT_EQ(chmod((d + "/f").c_str(), 0644), 0);
  Lines zan = run_in(root_, "zt_names", {"refused", "nobody", "refused/f"});
  Lines native = run_in(root_, "zt_names_native", {"refused", "nobody", "refused/f"});
  EXPECT_EQ(native, (Lines{"unlink refused -1 EACCES", "still there mine"}));
  EXPECT_EQ(zan, native);
}

}  // namespace
}  // namespace ostrel::zan
