// Identities of programs over the runtime started by root, against the
// native build: a user made in this test's own mount namespace (over
// copies of /etc/passwd, /etc/group and /etc/shadow), the drop of setuid
// to that user (the host ids of /proc/self/status, a root-only file out of
// reach even by a direct system call, no way back), seteuid and back, and
// the identities a child of the dropped process takes from it; the
// password check that changes nothing; and root over a drive root of
// an ordinary user, which runs the emulation as that user.
#include <crypt.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

constexpr const char* kUser = "ztident";
constexpr unsigned kUserId = 4242;
constexpr const char* kPassword = "zt-secret";

using Result = testing::ProgramResult;

class IdentityTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace and a user of its own";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    char tmpl[] = "/tmp/zt-etc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    etc_ = tmpl;
    char* setting = crypt_gensalt_ra("$6$", 0, nullptr, 0);
    ASSERT_NE(setting, nullptr);
    std::string hash = crypt(kPassword, setting);
    free(setting);
    std::string id = std::to_string(kUserId);
    overlay("passwd", std::string(kUser) + ":x:" + id + ":" + id + ":Ident Test:/nonexistent:/bin/sh\n");
    overlay("group", std::string(kUser) + ":x:" + id + ":\n");
    overlay("shadow", std::string(kUser) + ":" + hash + ":19000:0:99999:7:::\n");
    make_root("zanident", true);
    root_file_ = drive_.path() + "/root-only";
    std::ofstream(root_file_) << "secret\n";
    chmod(root_file_.c_str(), 0600);
    start_keeper();
  }
  void TearDown() override {
    ZanRuntimeFixture::TearDown();
    for (const char* f : {"passwd", "group", "shadow"}) umount2((std::string("/etc/") + f).c_str(), MNT_DETACH);
    std::error_code ec;
    if (!etc_.empty()) std::filesystem::remove_all(etc_, ec);
  }
  // /etc/NAME as a copy with a line added, mounted over the original.
  void overlay(const char* name, const std::string& line) {
    std::string original = std::string("/etc/") + name, copy = etc_ + "/" + name;
    std::string text = testing::read_file(original);
    {
      std::ofstream out(copy);
      out << text << line;
    }
    chmod(copy.c_str(), std::string(name) == "shadow" ? 0640 : 0644);
    ASSERT_EQ(mount(copy.c_str(), original.c_str(), nullptr, MS_BIND, nullptr), 0) << original;
  }
  // The lines of "drop" to kUser, of both builds.
  void expect_dropped(const Result& zan, const Result& native);
  std::string etc_;
  std::string root_file_;
};

// Root drops to the user: the runtime's setuid leaves the process the
// user's host ids, groups and gid as the native build's own full drop
// does, with no root file and no way back; seteuid by root leaves getuid
// and can come back.
// Also from a root in many supplementary groups: more than the runtime's
// first buffer for the token's groups holds.
TEST_F(IdentityTest, SetuidDropsToTheUserLikeTheNativeBuild) {
  std::vector<gid_t> own(static_cast<size_t>(getgroups(0, nullptr)));
  ASSERT_EQ(getgroups(static_cast<int>(own.size()), own.data()), static_cast<int>(own.size()));
  std::vector<gid_t> many;
  for (gid_t g = 7000; g < 7048; ++g) many.push_back(g);
  for (const auto& groups : {own, many}) {
    SCOPED_TRACE(std::to_string(groups.size()) + " supplementary groups");
    ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);
    std::string n = std::to_string(groups.size());
    Result zan = run("zan" + n, {"zt_ident", "drop", kUser, root_file_});
    Result native = run("native" + n, {"zt_ident_native", "drop", kUser, root_file_});
    ASSERT_EQ(setgroups(own.size(), own.data()), 0);
    expect_dropped(zan, native);
  }
}

void IdentityTest::expect_dropped(const Result& zan, const Result& native) {
  std::string id = std::to_string(kUserId);
  std::vector<std::string> expected = {"uid-is-root 1",
                                       "root-name root",
                                       "seteuid 0",
                                       "after-seteuid uid-is-root 1 euid-is-user 1",
                                       "seteuid-back 0 euid-is-root 1",
                                       "setuid 0",
                                       std::string("user ") + kUser + " euser " + kUser + " is-" + kUser,
                                       "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id,
                                       "Gid:\t" + id + "\t" + id + "\t" + id + "\t" + id,
                                       "groups-hold-0 0",
                                       "direct-open refused",
                                       "setuid0 -1 EPERM"};
  EXPECT_EQ(native.out, expected) << native.err;
  EXPECT_EQ(zan.out, expected) << zan.err;
  EXPECT_EQ(zan.status, 0) << zan.err;
}

// Children of a parent that changed its identity, started by spawn or by
// exec, report themselves; the lines of both ways, the runtime's and the
// native build's.
class InheritedIdentityTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir((drive_.path() + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(testing::test_bin("zt_ident").c_str(), (drive_.path() + "/bin/zt_ident").c_str()), 0);
    if (const char* path = getenv("PATH")) path_ = path;
    setenv("PATH", "/bin", 1);
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    IdentityTest::TearDown();
  }
  struct Runs {
    Result zan, native;
  };
  Runs children(const char* how, const char* what) {
    std::string tag = std::string(how) + "-" + what;
    Runs r;
    r.native = run("native-" + tag, {"zt_ident_native", "child", kUser, root_file_, how, what});
    r.zan = run("zan-" + tag, {"zt_ident", "child", kUser, root_file_, how, what});
    return r;
  }
  std::string path_;
};

// Root that only changed its group: the child is root with the user's
// group as its real and effective group and host gids, as natively.
// ZAN_PRIMARY_GROUP, which names the group of a process started afresh,
// does not override what the child inherits. getgroups lists the groups
// of root's account (the administrators' among them), where the native
// build lists the process's supplementary groups (none here).
TEST_F(InheritedIdentityTest, ChildKeepsTheChangedGroup) {
  std::string id = std::to_string(kUserId);
  for (const char* how : {"spawn", "exec", "spawn-primary"}) {
    SCOPED_TRACE(how);
    bool primary = std::string(how) == "spawn-primary";
    if (primary) setenv("ZAN_PRIMARY_GROUP", "Administrators", 1);
    Runs r = children(primary ? "spawn" : how, "gid");
    unsetenv("ZAN_PRIMARY_GROUP");
    ASSERT_GE(r.native.out.size(), 6u) << r.native.err;
    EXPECT_EQ(r.native.out[0], "setgid 0");
    EXPECT_EQ(r.native.out[1], "child uid-is-root 1 uid-is-user 0 euid-is-user 0");
    EXPECT_EQ(r.native.out[2], "child gid-is-users 1 egid-is-users 1");
    EXPECT_EQ(r.native.out[6], "Gid:\t" + id + "\t" + id + "\t" + id + "\t" + id);
    ASSERT_GE(r.zan.out.size(), 6u) << r.zan.err;
    EXPECT_EQ(r.zan.out[4], "child getgroups-positive 1 holds-users 0 holds-0 1");
    r.zan.out[4] = r.native.out[4];
    EXPECT_EQ(r.zan.out, r.native.out) << r.zan.err;
    EXPECT_EQ(r.zan.status, 0) << r.zan.err;
  }
}

// What a child of a root parent that dropped to the user reports: the
// user through and through, with the user's group when the parent dropped
// its group too (setuid) and root's group when it only took the user as
// its effective user (seteuid), and in either case no way back to root.
std::vector<std::string> dropped_child_report(const char* call, bool group_dropped) {
  std::string id = std::to_string(kUserId);
  std::string gid = group_dropped ? id : "0";
  return {std::string(call) + " 0",
          "child uid-is-root 0 uid-is-user 1 euid-is-user 1",
          group_dropped ? "child gid-is-users 1 egid-is-users 1" : "child gid-is-users 0 egid-is-users 0",
          std::string("child user ") + kUser + " group " + (group_dropped ? kUser : "root"),
          "child getgroups-positive 1 holds-users 1 holds-0 0",
          "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id,
          "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid,
          "groups-hold-0 0",
          "child direct-open refused",
          "child setuid0 -1 EPERM",
          "child output-lock 1"};
}

// Root that dropped to the user with setuid: the child is the user
// through and through (ids, group, host credentials) with no way back. It
// starts although only root may enter the drive root's object folder:
// like any other user's program it meets root's objects through the
// kernel service's broker, the locks of the descriptors it inherited
// (root's mutexes, which its parent made) among them. A fork child sets
// itself up as the user too (its events, locks and watchers through the
// broker).
TEST_F(InheritedIdentityTest, ChildOfADroppedParentIsTheUser) {
  for (const char* how : {"spawn", "exec", "fork"}) {
    SCOPED_TRACE(how);
    std::vector<std::string> expected = dropped_child_report("setuid", true);
    if (std::string(how) != "exec") expected.push_back("child status 0");
    Runs r = children(how, "uid");
    EXPECT_EQ(r.native.out, expected) << r.native.err;
    EXPECT_EQ(r.zan.out, expected) << r.zan.err;
    EXPECT_EQ(r.zan.status, 0) << r.zan.err;
  }
}

// Another user made the name of the user's shared object folder first,
// and the user has no runtime directory: the dropped child still starts,
// with its objects in the folder that root's kernel service made for the
// user (root's place, the user's folder, closed to others). This test's
// own /dev/shm and place, in its mount namespace.
TEST_F(InheritedIdentityTest, ASquatOfTheUsersSharedFolderNameStopsNothing) {
  ASSERT_EQ(mount("zt-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0);
  mkdir("/run/user", 0755);
  ASSERT_EQ(mount("zt-run-user", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
  mkdir("/run/ostrel-users", 0755);
  ASSERT_EQ(mount("zt-users", "/run/ostrel-users", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
  std::string squat = "/dev/shm/ostrel-user-" + std::to_string(kUserId);
  pid_t squatter = fork();
  if (squatter == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(1);
    _exit(mkdir(squat.c_str(), 0777) == 0 && chmod(squat.c_str(), 0777) == 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(squatter, &status, 0);
  ASSERT_EQ(status, 0);
  for (const char* how : {"spawn", "exec"}) {
    SCOPED_TRACE(how);
    std::vector<std::string> expected = dropped_child_report("setuid", true);
    if (std::string(how) == "spawn") expected.push_back("child status 0");
    Result zan = run(std::string("squat-") + how, {"zt_ident", "child", kUser, root_file_, how, "uid"});
    EXPECT_EQ(zan.out, expected) << zan.err;
    EXPECT_EQ(zan.status, 0) << zan.err;
  }
  struct stat st;
  ASSERT_EQ(stat(("/run/ostrel-users/" + std::to_string(kUserId)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUserId);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(squat));
  for (const char* m : {"/run/ostrel-users", "/run/user", "/dev/shm"}) umount2(m, MNT_DETACH);
}

// Root that only took the user as its effective user with seteuid: the
// runtime stores the new id as the real one too, so the child is the user
// with root's group, and on the host as well (natively the child keeps
// the real root id and may take root back). It too meets root's objects
// through the broker.
TEST_F(InheritedIdentityTest, ChildOfASeteuidParentIsTheUser) {
  for (const char* how : {"spawn", "exec"}) {
    SCOPED_TRACE(how);
    std::vector<std::string> expected = dropped_child_report("seteuid", false);
    if (std::string(how) == "spawn") expected.push_back("child status 0");
    Runs r = children(how, "euid");
    ASSERT_GE(r.native.out.size(), 2u) << r.native.err;
    EXPECT_EQ(r.native.out[1], "child uid-is-root 1 uid-is-user 0 euid-is-user 1");
    EXPECT_EQ(r.zan.out, expected) << r.zan.err;
    EXPECT_EQ(r.zan.status, 0) << r.zan.err;
  }
}

// Each name look-up takes the kind of account it asks for, as root too:
// root's user and group, and the test user whose own group bears its
// name, as the native build finds them; getgroups counts and getlogin
// names the user getpwuid gives (not the system account behind root).
TEST_F(IdentityTest, NameLookupsAsRootFindTheKindAsked) {
  std::vector<std::string> args = {"names", "root", kUser, "daemon", "--", "root", kUser, "daemon"};
  std::vector<std::string> zan_args = {"zt_ident"}, native_args = {"zt_ident_native"};
  zan_args.insert(zan_args.end(), args.begin(), args.end());
  native_args.insert(native_args.end(), args.begin(), args.end());
  Result zan = run("zan", zan_args);
  Result native = run("native", native_args);
  std::string u = kUser;
  std::vector<std::string> expected = {"pwnam root root own-uid 1",  "pwnam " + u + " " + u + " own-uid 0",
                                       "pwnam daemon daemon own-uid 0", "grnam root root own-gid 1",
                                       "grnam " + u + " " + u + " own-gid 0", "grnam daemon daemon own-gid 0",
                                       "uid0 root", "getgroups-count counted"};
  EXPECT_EQ(native.out, expected) << native.err;
  expected.push_back("x login-is-own-user 1");
  EXPECT_EQ(zan.out, expected) << zan.err;
}

// A user's record needs a shell: SHELL, else COMSPEC, which the runtime
// gives a program whose environment has none (a daemon that the service
// manager starts has neither) as the shell of system() and popen(); with
// both removed, getpwnam fails with EINVAL.
TEST_F(IdentityTest, PasswordRecordTakesItsShellFromShellOrComspec) {
  std::string shell = getenv("SHELL") ? getenv("SHELL") : "";
  std::string comspec = getenv("COMSPEC") ? getenv("COMSPEC") : "";
  setenv("SHELL", "/bin/sh", 1);
  Result with = run("with", {"zt_ident", "who", kUser});
  unsetenv("SHELL");
  unsetenv("COMSPEC");
  Result without = run("without", {"zt_ident", "shell", kUser});
  if (!shell.empty()) setenv("SHELL", shell.c_str(), 1);
  if (!comspec.empty()) setenv("COMSPEC", comspec.c_str(), 1);
  ASSERT_GE(with.out.size(), 3u) << with.err;
  EXPECT_EQ(with.out[2], std::string("pwnam ") + kUser + " same-uid 0");
  EXPECT_EQ(without.out, (std::vector<std::string>{"comspec /bin/sh shell (unset)", "pwnam-shell /bin/sh",
                                                   "removed: pwnam (none: EINVAL)"}))
      << without.err;
}

// ZAN_PRIMARY_GROUP names the token's primary group, which becomes the
// process's group when the token holds it; without it the host's stays.
TEST_F(IdentityTest, PrimaryGroupFromTheEnvironment) {
  Result plain = run("plain", {"zt_ident", "who", kUser});
  ASSERT_GE(plain.out.size(), 2u) << plain.err;
  EXPECT_EQ(plain.out[1], std::string("group ") + getgrgid(getgid())->gr_name);
  setenv("ZAN_PRIMARY_GROUP", "Administrators", 1);
  Result named = run("named", {"zt_ident", "who", kUser});
  unsetenv("ZAN_PRIMARY_GROUP");
  ASSERT_GE(named.out.size(), 2u) << named.err;
  EXPECT_EQ(named.out[1], "group Administrators");
}

// The password check is right for the user's password, wrong with errno
// for another, and leaves the shadow file as it was.
TEST_F(IdentityTest, PasswordCheckChangesNothing) {
  std::string before = testing::read_file("/etc/shadow");
  EXPECT_EQ(run("right", {"zt_ident", "password", kUser, kPassword}).out,
            std::vector<std::string>{"valid 1 errno-set 0"});
  EXPECT_EQ(run("wrong", {"zt_ident", "password", kUser, "zt-secreT"}).out,
            std::vector<std::string>{"valid 0 errno-set 1"});
  EXPECT_EQ(run("prefix", {"zt_ident", "password", kUser, "zt-secre"}).out,
            std::vector<std::string>{"valid 0 errno-set 1"});
  EXPECT_EQ(run("unknown", {"zt_ident", "password", "no-such-user-here", kPassword}).out,
            std::vector<std::string>{"valid 0 errno-set 1"});
  EXPECT_EQ(testing::read_file("/etc/shadow"), before);
}

// Root over a drive root that an ordinary user owns: the kernel service
// and the program both run as that user.
class OwnerDriveTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the programs";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    owner_ = nobody->pw_uid;
    group_ = nobody->pw_gid;
    make_root("zanowner", true);
    ASSERT_EQ(chown(drive_.path().c_str(), owner_, group_), 0);
  }
  // The real, effective, saved and file-system uids of a process.
  static std::string uids(pid_t pid) {
    for (const std::string& line : testing::split_lines(testing::read_file("/proc/" + std::to_string(pid) + "/status"), true))
      if (line.rfind("Uid:", 0) == 0) return line;
    return "";
  }
  // Whether the kernel service answers a process of the owner's.
  bool serves_owner() const {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(group_, group_, group_) != 0 || setresuid(owner_, owner_, owner_) != 0)
        _exit(2);
      _exit(KernelDeregisterProcess(GetCurrentProcessId()) == RPC_S_OK ? 0 : 1);
    }
    int status = -1;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

TEST_F(OwnerDriveTest, RootRunsTheEmulationAsTheOwner) {
  pid_t keeper = start("keeper", {"zankeeper"});
  ASSERT_GT(keeper, 0);
  std::string id = std::to_string(owner_);
  std::string expected_uids = "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id;
  EXPECT_TRUE(testing::eventually([&] { return uids(keeper) == expected_uids; })) << uids(keeper);
  Result who = run("who", {"zt_ident", "who", "nobody"});
  EXPECT_EQ(who.status, 0) << who.err;
  ASSERT_GE(who.out.size(), 4u) << who.err;
  EXPECT_EQ(who.out[0], "user nobody");
  EXPECT_EQ(who.out[1], std::string("group ") + getgrgid(group_)->gr_name);
  EXPECT_EQ(who.out[3], "setuid0 -1 EPERM");
  // What the service made for the root is the owner's.
  struct stat st;
  ASSERT_EQ(stat((drive_.path() + "/.ostrel-objects").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner_);
}

// What the owner's own process may do to a process that root started and
// that dropped to the owner: each way in to its descriptors (its standard
// output is a file of root's, mode 0600, that root opened) answers with the
// error; a signal still reaches it. One letter a line: "P" /proc/PID/fd, "G" pidfd_getfd,
// "T" ptrace, "S" kill(0), then the errno name or "ok".
std::vector<std::string> reach_as(uid_t uid, gid_t gid, pid_t target) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    auto line = [&](const char* what, bool ok) {
      const char* result = ok ? "ok" : errno == EPERM ? "EPERM" : errno == EACCES ? "EACCES" : "other";
      std::string text = std::string(what) + " " + result + "\n";
      if (write(out[1], text.data(), text.size()) < 0) _exit(3);
    };
    char link[256];
    std::string fd1 = "/proc/" + std::to_string(target) + "/fd/1";
    line("P", readlink(fd1.c_str(), link, sizeof link) >= 0);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, target, 0));
    line("G", pidfd >= 0 && syscall(SYS_pidfd_getfd, pidfd, 1, 0) >= 0);
    line("T", ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0);
    line("S", kill(target, 0) == 0);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return testing::split_lines(text, true);
}

// Root's descriptors stay root's: neither the kernel service nor a program
// lets the owner trace it or take what root handed it, while both still
// share the runtime's section (the program starts, which maps it from the
// service) and take the owner's signals.
TEST_F(OwnerDriveTest, OwnerCannotTakeWhatRootHandedIn) {
  pid_t keeper = start("keeper", {"zankeeper"});
  ASSERT_GT(keeper, 0);
  std::string id = std::to_string(owner_);
  std::string expected_uids = "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id;
  EXPECT_TRUE(testing::eventually([&] { return uids(keeper) == expected_uids; })) << uids(keeper);
  pid_t program = start("paused", {"zt_signal", "pause"});
  ASSERT_GT(program, 0);
  ASSERT_TRUE(testing::eventually([&] {
    std::vector<std::string> lines = out("paused");
    return !lines.empty() && lines[0] == "ready";
  }, 30000)) << err("paused");
  const std::vector<std::string> closed = {"P EACCES", "G EPERM", "T EPERM", "S ok"};
  for (pid_t target : {keeper, program}) EXPECT_EQ(reach_as(owner_, group_, target), closed) << target;
}

// A segment that a program root ran over the owner's drive root made (its
// maker dropped to the owner, its descriptors closed to the owner) is the
// owner's segment like any other: the maker attaches it, the kernel service
// keeps it after its maker ends, and the owner's own programs attach it,
// for reading or writing. Another user's process gets nothing of it,
// whatever its mode grants: it takes no service for its broker but root's
// or its own user's. The first line that the attaching program wrote: the
// owner's runtime program "read TEXT", the other user's broker client
// "ok TEXT" or "err CODE".
TEST_F(OwnerDriveTest, SegmentOfADroppedMakerReachesOtherPrograms) {
  pid_t keeper = start("keeper", {"zankeeper"});
  ASSERT_GT(keeper, 0);
  // Serving: a call of the owner's answers (root takes no service of
  // another user for its own).
  ASSERT_TRUE(testing::eventually([&] { return serves_owner(); }, 30000));
  std::map<std::string, std::string> sections;  // by mode
  for (const char* mode : {"600", "644"}) {
    std::string key = drive_.path() + "/key-" + mode;
    std::ofstream(key) << "key\n";
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    sections[mode] = "Zanshm" + std::to_string(static_cast<int>(static_cast<uint32_t>(st.st_ino) + 'I'));
    Result made = run(std::string("make-") + mode, {"zt_ipc", "shmmake", std::string("/key-") + mode, mode});
    ASSERT_EQ(made.out, std::vector<std::string>{"made"}) << made.err;
  }
  constexpr uid_t kOther = 12345;
  struct Case {
    const char* name;
    const char* mode;
    uid_t uid;
    const char* access;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"owner-reads", "600", owner_, "r", "read kept after its maker"},
      {"owner-writes", "600", owner_, "w", "read kept after its maker"},
      {"other-not-granted", "600", kOther, "r", "err 5"},
      {"other-granted", "644", kOther, "r", "err 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string as = std::to_string(c.uid);
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + as, "--regid=" + as, "--clear-groups"};
    if (c.uid == owner_)
      args.insert(args.end(), {testing::test_bin("zt_ipc"), "shmpeek", std::string("/key-") + c.mode, c.access});
    else
      args.insert(args.end(), {testing::test_bin("zansharedsection"), sections[c.mode], c.access});
    Result peek = run(c.name, args);
    ASSERT_FALSE(peek.out.empty()) << peek.err;
    EXPECT_EQ(peek.out[0], c.said) << peek.err;
  }
}

}  // namespace
}  // namespace ostrel::zan
