// UNIX-command compatibility over a temporary drive root.
#include "lib/daemon/compat.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/daemon/dacl.h"
#include "platform/base/paths.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class CompatTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-compat", false));
    root_ = drive_.path();
    fs::create_directories(root_ + "/Velmor/Ostrel/bin");
    program("args", "for a; do printf '[%s]' \"$a\"; done; echo");
    program("fail", "exit 3");
    program("sleeper", "sleep 2");
    program("restartme", "sleep 2");
    Reset();
  }
  void TearDown() override {
    chdir("/");
    umount2((root_ + "/x").c_str(), MNT_DETACH);
    drive_.remove();
  }
  // Test programs of the bin directory (shell scripts are fixtures only).
  void program(const std::string& name, const std::string& body) {
    std::string p = root_ + "/Velmor/Ostrel/bin/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
  }
  // The tree every row starts from.
  void Reset() {
    fs::remove_all(root_ + "/t");
    fs::create_directories(root_ + "/t/d/sub");
    fs::create_directories(root_ + "/t/e");
    put("/t/a.txt", "A");
    put("/t/b.log", "B");
    put("/t/d/x", "X");
    put("/t/d/sub/y", "Y");
  }
  // The drive root's /tmp, which every user may write, and /x, a file
  // system of the test's own (in a mount namespace of the test process),
  // so that moves between them cross file systems. Needs root.
  bool SharedTmpAndOtherFileSystem() {
    static bool private_mounts =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const std::string other_fs = root_ + "/x", tmp = root_ + "/tmp";
    fs::create_directories(other_fs);
    fs::create_directories(tmp);
    return private_mounts && mount("ostrel-compat", other_fs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
           chmod(root_.c_str(), 0755) == 0 && chmod(tmp.c_str(), 01777) == 0;
  }
  void put(const std::string& p, const std::string& text) { std::ofstream(root_ + p) << text; }
  bool has(const std::string& p) { return fs::exists(fs::symlink_status(root_ + p)); }
  std::string text(const std::string& p) { return testing::read_file(root_ + p); }
  testing::DriveRoot drive_;
  std::string root_;
};

TEST_F(CompatTest, Commands) {
  struct Case {
    const char* id;
    const char* line;
    int result;
    std::function<void(CompatTest*)> check;
  };
  const Case cases[] = {
      {"cp-file", "cp /t/a.txt /t/c.txt", 0, [](CompatTest* t) { EXPECT_EQ(t->text("/t/c.txt"), "A"); }},
      {"cp-into-dir", "cp /t/a.txt /t/e", 0, [](CompatTest* t) { EXPECT_EQ(t->text("/t/e/a.txt"), "A"); }},
      {"cp-dir-copies-its-files", "cp /t/d /t/e", 0,
       [](CompatTest* t) {
         EXPECT_EQ(t->text("/t/e/x"), "X");
         EXPECT_FALSE(t->has("/t/e/sub"));
       }},
      {"cp-wildcard", "cp /t/*.txt /t/e", 0,
       [](CompatTest* t) {
         EXPECT_TRUE(t->has("/t/e/a.txt"));
         EXPECT_FALSE(t->has("/t/e/b.log"));
       }},
      {"cp-missing-source", "cp /t/nope /t/e", -1, [](CompatTest* t) { EXPECT_TRUE(fs::is_empty(t->root_ + "/t/e")); }},
      {"cp-failure-keeps-source", "cp /t/a.txt /t/nodir/z", -1, [](CompatTest* t) { EXPECT_EQ(t->text("/t/a.txt"), "A"); }},
      {"cp-one-argument", "cp /t/a.txt", 0, nullptr},
      {"mv-to-absent-name", "mv /t/a.txt /t/z.txt", 0,
       [](CompatTest* t) {
         EXPECT_FALSE(t->has("/t/a.txt"));
         EXPECT_EQ(t->text("/t/z.txt"), "A");
       }},
      {"mv-onto-file", "mv /t/a.txt /t/b.log", 0,
       [](CompatTest* t) {
         EXPECT_FALSE(t->has("/t/a.txt"));
         EXPECT_EQ(t->text("/t/b.log"), "A");
       }},
      {"mv-dir-keeps-subdirectories", "mv /t/d /t/e", 0,
       [](CompatTest* t) {
         EXPECT_EQ(t->text("/t/e/d/sub/y"), "Y");
         EXPECT_FALSE(t->has("/t/d"));
       }},
      {"mv-wildcard-into-dir", "mv /t/*.txt /t/e", 0,
       [](CompatTest* t) {
         EXPECT_EQ(t->text("/t/e/a.txt"), "A");
         EXPECT_FALSE(t->has("/t/a.txt"));
       }},
      {"mv-missing", "mv /t/nope /t/e", -1, nullptr},
      {"rm-file", "rm /t/a.txt", 0, [](CompatTest* t) { EXPECT_FALSE(t->has("/t/a.txt")); }},
      {"rm-missing", "rm /t/nope", -1, nullptr},
      {"rm-f-missing", "rm -f /t/nope", 0, nullptr},
      {"rm-full-dir-without-r", "rm /t/d", -1, [](CompatTest* t) { EXPECT_TRUE(t->has("/t/d/x")); }},
      {"rm-rf-dir", "rm -rf /t/d", 0, [](CompatTest* t) { EXPECT_FALSE(t->has("/t/d")); }},
      {"rm-f-pattern-removes-files", "rm -f /t/d/*", 0,
       [](CompatTest* t) {
         EXPECT_FALSE(t->has("/t/d/x"));
         EXPECT_TRUE(t->has("/t/d/sub/y"));
       }},
      {"rm-f-pattern-empty-dir", "rm -f /t/e/*", 0, nullptr},
      {"rm-chooses-per-argument", "rm /t/a.txt /t/e", 0,
       [](CompatTest* t) {
         EXPECT_FALSE(t->has("/t/a.txt"));
         EXPECT_FALSE(t->has("/t/e"));
       }},
      {"mkdir", "mkdir /t/n", 0, [](CompatTest* t) { EXPECT_TRUE(fs::is_directory(t->root_ + "/t/n")); }},
      {"mkdir-missing-parent", "mkdir /t/p/q", -1, [](CompatTest* t) { EXPECT_FALSE(t->has("/t/p")); }},
      {"mkdir-p", "mkdir -p /t/p/q/r", 0, [](CompatTest* t) { EXPECT_TRUE(fs::is_directory(t->root_ + "/t/p/q/r")); }},
      {"mkdir-existing", "mkdir /t/e", -1, nullptr},
      {"rmdir-removes-tree", "rmdir /t/d", 0, [](CompatTest* t) { EXPECT_FALSE(t->has("/t/d")); }},
      {"rmdir-p-runs-nothing", "rmdir -p /t/d", 0, [](CompatTest* t) { EXPECT_TRUE(t->has("/t/d")); }},
      {"ls-dir-into-file", "ls /t > /t/e/out", 0,
       [](CompatTest* t) { EXPECT_EQ(t->text("/t/e/out"), "a.txt\r\nb.log\r\nd\r\ne\r\n"); }},
      {"ls-wildcard", "ls /t/*.txt > /t/e/out", 0, [](CompatTest* t) { EXPECT_EQ(t->text("/t/e/out"), "a.txt\r\n"); }},
      {"ls-append", "ls /t/d >> /t/a.txt", 0, [](CompatTest* t) { EXPECT_EQ(t->text("/t/a.txt"), "Asub\r\nx\r\n"); }},
      {"ls-append-to-missing-is-lost", "ls /t/d >>/t/none", 0, [](CompatTest* t) { EXPECT_FALSE(t->has("/t/none")); }},
      {"ls-missing", "ls /t/nope > /t/e/out", -1, nullptr},
      {"program-args-literal", "args a;b $(id) `x` > /t/e/out", 0,
       [](CompatTest* t) { EXPECT_EQ(t->text("/t/e/out"), "[a;b][$(id)][`x`]\n"); }},
      {"program-input-redirect", "args < /t/a.txt", 0, nullptr},
      {"program-input-missing", "args < /t/nope", -1, nullptr},
      {"program-exit-code", "fail", -1, nullptr},
      {"program-unknown", "nosuch", -1, nullptr},
      {"cmd-program", "cmd /c args x > /t/e/out", 0, [](CompatTest* t) { EXPECT_EQ(t->text("/t/e/out"), "[x]\n"); }},
      {"cmd-file-command", "cmd /c rm -f /t/a.txt", 0, [](CompatTest* t) { EXPECT_FALSE(t->has("/t/a.txt")); }},
      {"cmd-outside-bin", "cmd /c /bin/sh -c id", -1, nullptr},
      {"start-program", "start args", 0, nullptr},
      {"metachar-names-are-literal", "rm /t/a.txt;touch", -1, [](CompatTest* t) { EXPECT_TRUE(t->has("/t/a.txt")); }},
      {"metachar-copy-target", "cp /t/a.txt /t/$(id)", 0, [](CompatTest* t) { EXPECT_EQ(t->text("/t/$(id)"), "A"); }},
      {"leaves-root-source", "cp /../../etc/hostname /t/e", -1, [](CompatTest* t) { EXPECT_TRUE(fs::is_empty(t->root_ + "/t/e")); }},
      {"leaves-root-target", "cp /t/a.txt /t/../../x", -1, nullptr},
      {"leaves-root-redirect", "ls /t > /../../tmp/ostrel-compat-escape", -1,
       [](CompatTest*) { EXPECT_FALSE(fs::exists("/tmp/ostrel-compat-escape")); }},
      {"leaves-root-pattern", "rm -f /../../tmp/*", -1, nullptr},
      {"root-itself-not-removed", "rm -rf /", -1, [](CompatTest* t) { EXPECT_TRUE(t->has("/t/a.txt")); }},
      {"program-path-escape", "../../bin/sh -c id", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Reset();
    EXPECT_EQ(run_unix_command(1, c.line), c.result);
    if (c.check) c.check(this);
  }
}

TEST_F(CompatTest, CurrentDirectoryAndBinChoice) {
  ASSERT_EQ(chdir((root_ + "/t").c_str()), 0);
  EXPECT_EQ(run_unix_command(1, "ls > e/out"), 0);
  EXPECT_EQ(text("/t/e/out"), "a.txt\r\nb.log\r\nd\r\ne\r\n");
  EXPECT_EQ(run_unix_command(1, "rm ../../x"), -1);
  // Without the directory switch programs come from /demo/bin.
  EXPECT_EQ(run_unix_command(0, "args"), -1);
  fs::create_directories(root_ + "/demo");
  fs::create_directory_symlink(root_ + "/Velmor/Ostrel/bin", root_ + "/demo/bin");
  EXPECT_EQ(run_unix_command(0, "args > e/out2"), 0);
}

TEST_F(CompatTest, WaitLimit) {
  compat_set_wait_limit(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_redirected("/Velmor/Ostrel/bin/sleeper", 1), -1);
  EXPECT_EQ(run_redirected("/Velmor/Ostrel/bin/sleeper", 0), 0);
  // A line that holds "restart" does not wait.
  EXPECT_EQ(run_unix_command(1, "restartme now"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  compat_set_wait_limit(0);
  EXPECT_EQ(run_redirected("/Velmor/Ostrel/bin/args x > /t/e/o", 1), 0);
  EXPECT_EQ(text("/t/e/o"), "[x]\n");
  EXPECT_EQ(run_redirected("/bin/true", 1), -1);  // not a program of the bin directory
  EXPECT_EQ(ostrel::usleep(0), 0);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ostrel::usleep(1500), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1500));
}

// The one file the check below refuses (canonical), standing for a key file.
std::string g_protected;
bool not_protected(const std::string& path) { return path != g_protected; }

// Under a check, a started program's words that may name a file are put to
// it: a refused one (or one naming a folder that holds it) keeps the
// program from starting.
TEST_F(CompatTest, CheckedProgramWords) {
  g_protected = fs::canonical(root_ + "/t/d/x").string();
  struct Case {
    const char* id;
    const char* line;
    int result;
    const char* output;  // the program's output in /t/e/out, "" when it did not run
  };
  const Case cases[] = {
      {"plain-words", "args one two", 0, "[one][two]\n"},
      {"allowed-path", "args /t/a.txt", 0, "[/t/a.txt]\n"},
      {"refused-path", "args /t/d/x", -1, ""},
      {"refused-backslash", "args \\t\\d\\x", -1, ""},
      {"refused-dotted", "args /t/e/../d/x", -1, ""},
      {"folder-holding-it", "args /t", -1, ""},
      {"option-value", "args --in=/t/d/x", -1, ""},
      {"option-letters", "args -o/t/d/x", -1, ""},
      {"leaves-root", "args /../../etc/hostname", -1, ""},
      {"cmd", "cmd /c args /t/d/x", -1, ""},
      {"cmd-allowed", "cmd /c args /t/a.txt", 0, "[/t/a.txt]\n"},
      {"start", "start args /t/d/x", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Reset();
    errno = 0;
    EXPECT_EQ(run_unix_command_checked(1, (std::string(c.line) + " > /t/e/out").c_str(), not_protected), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, EACCES);
    }
    if (std::string(c.id) == "start") continue;  // start does not wait for the output
    EXPECT_EQ(has("/t/e/out") ? text("/t/e/out") : "", c.output);
  }
  // A bare name that exists where the program starts names that file.
  ASSERT_EQ(chdir((root_ + "/t/d").c_str()), 0);
  EXPECT_EQ(run_unix_command_checked(1, "args x", not_protected), -1);
  EXPECT_EQ(run_unix_command_checked(1, "args y", not_protected), 0);
  // Without a check the words go through as given.
  EXPECT_EQ(run_unix_command(1, "args x"), 0);
}

// After the default access list is set, what the process creates is for
// root alone, whatever mode the creating call asks for.
TEST_F(CompatTest, DefaultAccessListLeavesOthersOut) {
  mode_t old = umask(022);
  EXPECT_EQ(set_default_dacl(), 1);
  EXPECT_EQ(run_unix_command(1, "mkdir /t/private"), 0);
  EXPECT_EQ(run_unix_command(1, "ls /t > /t/private/list"), 0);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/t/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ + "/t/private/list").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  umask(old);
}

// In the drive root's /tmp, which every user may write, another user swaps
// a name between a thing of its own and a link to a folder or file outside
// the drive root, over and over, while root runs a command on a path
// through that name. The path is checked while it is the user's own thing
// and must not reach the link's target when it has been swapped since.
TEST_F(CompatTest, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "another user swaps the name: needs root";
  constexpr uid_t kOther = 65534;
  constexpr int kRounds = 2000;
  char outside_template[] = "/tmp/ostrel-compat-outside-XXXXXX";
  ASSERT_NE(mkdtemp(outside_template), nullptr);
  const std::string outside = outside_template;
  const std::string tmp = root_ + "/tmp";
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  fs::create_directories(tmp);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  struct Row {
    const char* id;
    const char* command;
    bool folder;  // the user's own thing is a folder like the one outside, the link leads to that folder
  } rows[] = {
      {"written through a redirection", "ls /t > /tmp/n", false},
      {"removed", "rm /tmp/n/secret", true},
      {"copied over", "cp /t/a.txt /tmp/n/secret", true},
      {"removed with its folder", "rm -r /tmp/n/keep", true},
  };
  // What outside must keep.
  auto kept = [&] {
    return testing::read_file(outside + "/secret") == "KEEP" && testing::read_file(outside + "/keep/secret") == "KEEP";
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    fs::create_directories(outside + "/keep");
    std::ofstream(outside + "/secret") << "KEEP";
    std::ofstream(outside + "/keep/secret") << "KEEP";
    fs::remove_all(tmp + "/n");
    fs::remove_all(tmp + "/m");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
          setresuid(kOther, kOther, kOther) != 0)
        _exit(2);
      std::string n = tmp + "/n", m = tmp + "/m";
      if (r.folder) {
        if (mkdir(n.c_str(), 0777) != 0 || mkdir((n + "/keep").c_str(), 0777) != 0) _exit(3);
        close(open((n + "/secret").c_str(), O_WRONLY | O_CREAT, 0666));
        close(open((n + "/keep/secret").c_str(), O_WRONLY | O_CREAT, 0666));
      } else {
        close(open(n.c_str(), O_WRONLY | O_CREAT, 0666));
      }
      if (symlink(r.folder ? outside.c_str() : (outside + "/secret").c_str(), m.c_str()) != 0) _exit(4);
      (void)!write(ready[1], "r", 1);
      for (;;) renameat2(AT_FDCWD, n.c_str(), AT_FDCWD, m.c_str(), RENAME_EXCHANGE);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    int reached = -1;
    for (int round = 0; round < kRounds && reached < 0; round++) {
      run_unix_command(1, r.command);
      if (!kept()) reached = round;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(reached, -1) << "the file outside the drive root was reached in round " << reached;
    EXPECT_TRUE(kept());
  }
  fs::remove_all(outside);
}

// A link another user left in the drive root's shared /tmp, by a name root
// is going to write to, would lead root to a file of the user's choosing:
// it is not followed. Root's own links there, and the user's links in a
// folder of its own, are followed as before.
TEST_F(CompatTest, AnotherUsersLinkInTheSharedTmpIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "another user makes the link: needs root";
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  fs::create_directories(root_ + "/tmp");
  ASSERT_EQ(chmod((root_ + "/tmp").c_str(), 01777), 0);
  fs::create_directories(root_ + "/theirs");
  ASSERT_EQ(chown((root_ + "/theirs").c_str(), kOther, kOther), 0);
  struct Row {
    const char* id;
    const char* folder;
    uid_t maker;
    bool followed;
  } rows[] = {
      {"another user's, in /tmp", "/tmp", kOther, false},
      {"root's, in /tmp", "/tmp", 0, true},
      {"the user's, in a folder of its own", "/theirs", kOther, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    put("/t/target", "KEEP");
    const std::string link = root_ + r.folder + "/out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(r.maker, r.maker, r.maker) != 0 ||
          setresuid(r.maker, r.maker, r.maker) != 0)
        _exit(2);
      _exit(symlink((root_ + "/t/target").c_str(), link.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(run_unix_command(1, (std::string("ls /t > ") + r.folder + "/out").c_str()), r.followed ? 0 : -1);
    EXPECT_EQ(text("/t/target") != "KEEP", r.followed);
    unlink(link.c_str());
  }
}

// Runs body in a child as another local user alone; true when it exits 0.
template <class Body>
bool as_user(uid_t uid, Body body) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The swap another user makes at the moment the command's check is asked
// about the path g_swap_at: its folder g_swap_a and its link g_swap_b
// change places, after the check and before the command uses the path.
constexpr uid_t kSwapper = 65534;
std::string g_swap_at, g_swap_a, g_swap_b;
bool g_swapped = false;
bool swap_when_checked(const std::string& path) {
  if (!g_swapped && path == g_swap_at) {
    g_swapped = as_user(kSwapper, [] {
      return renameat2(AT_FDCWD, g_swap_a.c_str(), AT_FDCWD, g_swap_b.c_str(), RENAME_EXCHANGE) == 0;
    });
  }
  return true;
}

// Another user's folder in the drive root's shared /tmp, which root lists,
// expands a pattern in, or moves to another file system, is swapped for
// the user's link to a folder outside the drive root right after the
// path was checked (or was such a link inside a folder of the user's
// before the move): the command does not list, copy or make anything in
// the folder outside. Root's own tree still moves across file systems
// whole.
TEST_F(CompatTest, AFolderSwappedForALinkIsNotWalked) {
  if (geteuid() != 0) GTEST_SKIP() << "another user swaps the folder: needs root";
  ASSERT_TRUE(SharedTmpAndOtherFileSystem());
  const std::string other_fs = root_ + "/x", tmp = root_ + "/tmp";
  char outside_template[] = "/tmp/ostrel-compat-outside-XXXXXX";
  ASSERT_NE(mkdtemp(outside_template), nullptr);
  const std::string outside = outside_template;
  struct Row {
    const char* id;
    const char* line;
    const char* swap_at;  // checked path at which the swap happens; "" runs unchecked, the link in place before
    int result;
    const char* copied;   // a path below /x that must (when it starts with '+') or must not exist
    const char* mine;     // where root's own tree lies
  } rows[] = {
      {"folder listed", "ls /tmp/n > /x/list", "/tmp/n", -1, "", "/tmp/mine"},
      {"pattern expanded", "ls /tmp/n/* > /x/list", "/tmp/n", -1, "", "/tmp/mine"},
      {"folder moved across file systems", "mv /tmp/n /x", "/x/n", -1, "/n/keep", "/tmp/mine"},
      {"moved into the user's link", "mv /x/mine /tmp/their", "", -1, "", "/x/mine"},
      {"root's tree moved across file systems", "mv /tmp/mine /x", "", 0, "+/mine/keep/deep", "/tmp/mine"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    fs::remove_all(outside);
    fs::create_directories(outside + "/keep");
    std::ofstream(outside + "/secret") << "KEEP";
    for (const char* name : {"/n", "/m", "/their", "/mine"}) fs::remove_all(tmp + name);
    for (const char* name : {"/n", "/list", "/mine"}) fs::remove_all(other_fs + name);
    // Root's own tree, with a subfolder, a file and a link.
    const std::string mine = root_ + r.mine;
    fs::create_directories(mine + "/keep/deep");
    std::ofstream(mine + "/file") << "MINE";
    fs::create_symlink("file", mine + "/link");
    ASSERT_TRUE(as_user(kSwapper, [&] {
      const std::string n = tmp + "/n", their = tmp + "/their";
      return mkdir(n.c_str(), 0777) == 0 && symlink(outside.c_str(), (tmp + "/m").c_str()) == 0 &&
             mkdir(their.c_str(), 0777) == 0 && symlink(outside.c_str(), (their + "/mine").c_str()) == 0;
    }));
    g_swap_at = *r.swap_at ? root_ + r.swap_at : "";
    g_swap_a = tmp + "/n";
    g_swap_b = tmp + "/m";
    g_swapped = false;
    EXPECT_EQ(*r.swap_at ? run_unix_command_checked(1, r.line, swap_when_checked) : run_unix_command(1, r.line),
              r.result);
    EXPECT_EQ(g_swapped, *r.swap_at != '\0');
    // A listing, when there is one, names nothing of the folder outside.
    EXPECT_EQ(has("/x/list") ? text("/x/list") : "", "");
    if (*r.copied == '+') {
      EXPECT_TRUE(has(std::string("/x") + (r.copied + 1)));
      EXPECT_EQ(text("/x/mine/file"), "MINE");
      EXPECT_TRUE(fs::is_symlink(other_fs + "/mine/link"));
      EXPECT_FALSE(fs::exists(mine));
    } else if (*r.copied) {
      EXPECT_FALSE(has(std::string("/x") + r.copied));
    }
    // The folder outside holds what it held.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keep", "secret"}));
    EXPECT_TRUE(fs::is_empty(outside + "/keep"));
  }
  fs::remove_all(outside);
}

// A tree another user made in the shared /tmp, deeper than any path can
// name, which root moves to another file system or removes: the command
// fails or completes, and the process running it lives on.
TEST_F(CompatTest, AnotherUsersDeepTreeEndsNoWalker) {
  if (geteuid() != 0) GTEST_SKIP() << "another user makes the tree: needs root";
  ASSERT_TRUE(SharedTmpAndOtherFileSystem());
  // Deeper than a path can name and than the commands' descriptors reach.
  constexpr int kDepth = 10000;
  constexpr rlim_t kDescriptors = 8192;
  constexpr int kDone = 10, kFailed = 11;
  const std::string tmp = root_ + "/tmp";
  ASSERT_TRUE(as_user(kSwapper, [&] {
    int dir = open(tmp.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level <= kDepth && dir >= 0; level++) {
      const char* name = level == 0 ? "n" : "d";
      int next = mkdirat(dir, name, 0777) == 0 ? openat(dir, name, O_RDONLY | O_DIRECTORY) : -1;
      close(dir);
      dir = next;
    }
    return dir >= 0 && close(dir) == 0;
  }));
  for (const char* line : {"mv /tmp/n /x", "rm -r /tmp/n"}) {
    SCOPED_TRACE(line);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The command ends the child with kDone or kFailed; a sanitizer's
    // report ends it with another status, a crash with a signal.
    if (pid == 0) {
      struct rlimit files;
      getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = std::min(kDescriptors, files.rlim_max);
      setrlimit(RLIMIT_NOFILE, &files);
      _exit(run_unix_command(1, line) == 0 ? kDone : kFailed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == kDone || WEXITSTATUS(status) == kFailed))
        << "ended with status " << status;
  }
  // What is left of the tree goes a folder at a time from the top, its
  // only subfolder taking its place: the drive root's removal at the end
  // keeps a descriptor per level and would stop short of it.
  const std::string top = tmp + "/n", next = tmp + "/n.next";
  while (rename((top + "/d").c_str(), next.c_str()) == 0 && rmdir(top.c_str()) == 0 &&
         rename(next.c_str(), top.c_str()) == 0) {
  }
  rmdir(top.c_str());
  EXPECT_FALSE(has("/tmp/n"));
}

}  // namespace
}  // namespace ostrel
