// Children of programs over the runtime, under a drive root with the kernel
// service: spawn with arguments that need quoting, wait and waitpid with
// their status words, SIGCHLD, many children at once, exec in place and
// process groups. The programs reach each other as /bin/zt_exec of the
// drive root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emulation/kernel/zk_interface.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_table.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/zankeeper.h"

namespace ostrel::zan {
namespace {

struct Result {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

class ZanExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zanexec", false));
    programs_.set_root(drive_.path());
    ASSERT_EQ(mkdir((drive_.path() + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(testing::test_bin("zt_exec").c_str(), (drive_.path() + "/bin/zt_exec").c_str()), 0);
    ASSERT_EQ(symlink("/bin/sh", (drive_.path() + "/bin/sh").c_str()), 0);
    // The shell's children find their tools in the drive root's /bin too:
    // the PATH of a child's environment is the drive root's.
    ASSERT_EQ(symlink("/bin/sleep", (drive_.path() + "/bin/sleep").c_str()), 0);
    // Interpreter scripts: one of the test program, two that name each
    // other, one of the host's shell.
    write("/script", "#!/bin/zt_exec echo\n");
    write("/loop1", "#!/loop2\n");
    write("/loop2", "#!/loop1\n");
    write("/hostscript", "#!/bin/sh\necho \"host $1\"\nexit 4\n");
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", "/bin", 1);
    ASSERT_TRUE(testing::set_zankeeper_log_level(1));
    keeper_ = programs_.start("keeper", {testing::test_bin("zankeeper")});
    ASSERT_GT(keeper_, 0);
    ASSERT_TRUE(testing::eventually([] { return KernelDeregisterProcess(GetCurrentProcessId()) == RPC_S_OK; }));
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    KernelShutdown();
    programs_.wait_exit(keeper_, 5000);
    programs_.stop_all(2000);
  }
  void write(const std::string& path, const std::string& text) {
    std::ofstream(drive_.path() + path) << text;
    chmod((drive_.path() + path).c_str(), 0755);
  }
  Result run(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), testing::test_bin("zt_exec"));
    Result r;
    pid_t pid = programs_.start(name, args);
    std::optional<int> status = programs_.wait_exit(pid, 60000);
    r.status = status ? *status : -1;
    r.out = testing::split_lines(testing::read_file(drive_.path() + "/" + name + ".out"), true);
    r.err = testing::read_file(drive_.path() + "/" + name + ".err");
    return r;
  }
  testing::DriveRoot drive_;
  testing::Programs programs_;
  pid_t keeper_ = -1;
  std::string saved_path_;
};

// Arguments with blanks, tabs, quotes, backslashes and empty words arrive
// as given; exit(3) gives 0x300, SIGTERM 0x100000F; the child's parent is
// the spawner; a missing program gives ENOENT.
TEST_F(ZanExecTest, SpawnAndStatusWords) {
  Result r = run("spawn", {"spawn"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.out.size(), 13u) << r.err;
  std::vector<std::string> args(r.out.begin(), r.out.begin() + 8);
  EXPECT_EQ(args, (std::vector<std::string>{"[a b]", "[]", "[q\"x\"]", "[back\\]", "[dir with blank\\]", "[t\tab]",
                                             "[\\\"]", "spawned 1 status 0"}));
  EXPECT_EQ(r.out[8], "exit3 0x300");
  EXPECT_EQ(r.out[9], "term 0x100000f");
  ASSERT_EQ(r.out[10].rfind("ppid ", 0), 0u);
  EXPECT_EQ(r.out[10].substr(5), r.out[11].substr(4));
  EXPECT_EQ(r.out[12], "missing -1 1");
  std::vector<std::string> rest(r.out.begin() + 13, r.out.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"[/script]", "[one]", "[two words]", "script 0", "loop -1 1",
                                             "host one", "host script 0x400", "host fault 0x100000b"}));
}

// The list forms of spawn answer to their underscore names too, the e
// forms with the environment after the arguments' null.
TEST_F(ZanExecTest, ListFormsUnderTheirSecondNames) {
  Result r = run("lists", {"lists"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"l 0xb00", "lp 0xc00", "mark le", "le 0", "mark lpe", "lpe 0"}));
  // execlpe replaces the image with the program found on PATH, under the
  // environment given.
  Result lpe = run("execlpe", {"execlpe"});
  EXPECT_EQ(lpe.status, 0) << lpe.err;
  EXPECT_EQ(lpe.out, (std::vector<std::string>{"mark execlpe"}));
}

// A script whose interpreter is the calling program itself is not started
// through it but refused with ENOEXEC (the caller reads it itself); another
// program starts the same script as its interpreter.
TEST_F(ZanExecTest, ScriptOfTheCallingProgramItself) {
  // A copy of its own under the drive root, so that the program's own name
  // is /bin/zt_self.
  std::string self = drive_.path() + "/bin/zt_self";
  {
    std::ifstream in(testing::test_bin("zt_exec"), std::ios::binary);
    std::ofstream out(self, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(self.c_str(), 0755), 0);
  write("/selfscript", "#!/bin/zt_self echo\n");
  pid_t pid = programs_.start("self", {self, "self"});
  std::optional<int> status = programs_.wait_exit(pid, 60000);
  EXPECT_EQ(status.value_or(-1), 0) << testing::read_file(drive_.path() + "/self.err");
  EXPECT_EQ(testing::split_lines(testing::read_file(drive_.path() + "/self.out"), true),
            (std::vector<std::string>{"self -1 1"}));
  Result other = run("other", {"self"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, (std::vector<std::string>{"[/selfscript]", "[one]", "other 0"}));
}

// The pipes a process holds open, by their inode numbers.
std::set<std::string> pipes_of(pid_t pid) {
  std::set<std::string> pipes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (strncmp(target, "pipe:", 5) == 0) pipes.insert(target);
    }
    closedir(d);
  }
  return pipes;
}

// Whether two processes hold the two ends of one pipe.
bool share_a_pipe(pid_t a, pid_t b) {
  std::set<std::string> of_b = pipes_of(b);
  for (const std::string& p : pipes_of(a))
    if (of_b.count(p)) return true;
  return false;
}

// The process table lists a spawned child under its pid. Until a child
// takes its slot over it holds the write end of its process-tree pipe
// (the kernel service the read end): a host program, which never takes a
// slot over, keeps it; a child over the runtime closes it at its start.
TEST_F(ZanExecTest, SpawnedChildInTheProcessTable) {
  pid_t holder = programs_.start("hold", {testing::test_bin("zt_exec"), "hold"});
  pid_t child = -1, host = -1;
  ASSERT_TRUE(testing::eventually([&] {
    std::vector<std::string> lines =
        testing::split_lines(testing::read_file(drive_.path() + "/hold.out"), true);
    return !lines.empty() && sscanf(lines[0].c_str(), "child %d host %d", &child, &host) == 2;
  }, 20000));
  ASSERT_GT(child, 0);
  ASSERT_GT(host, 0);
  std::string listed = ":" + std::to_string(child);
  EXPECT_TRUE(testing::eventually([&] {
    pid_t p = programs_.start("ptab", {testing::test_bin("zanipc"), "ptab"});
    programs_.wait_exit(p, 20000);
    std::string table = testing::read_file(drive_.path() + "/ptab.out");
    return table.find(listed + " ") != std::string::npos || table.find(listed + "\n") != std::string::npos;
  }, 20000));
  EXPECT_TRUE(testing::eventually([&] { return share_a_pipe(host, keeper_); }, 20000));
  EXPECT_TRUE(testing::eventually([&] { return !share_a_pipe(child, keeper_); }, 20000));
  // The tree pipe reached only the child it was made for.
  EXPECT_FALSE(share_a_pipe(child, host));
  kill(child, SIGKILL);
  kill(host, SIGKILL);
  programs_.wait_exit(holder, 20000);
}

// A FIFO's end that a child inherits stays a pipe end there: a message it
// reads in pieces arrives whole.
TEST_F(ZanExecTest, InheritedFifoEndKeepsItsMessages) {
  Result r = run("fifo", {"fifo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"pieces [0123][4567][89][end]", "fifo child 0"})) << r.err;
}

// waitpid(-1, WNOHANG): ECHILD without children, 0 with one running; a
// group and WUNTRACED are not supported, other options and a status that
// cannot be written are refused; a waited child is gone.
TEST_F(ZanExecTest, WaitWithoutHang) {
  Result r = run("wnohang", {"wnohang"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"none -1 1", "running 0", "group -1 1",
                                             "refused -1 1 -1 1 -1 1 -1 1", "killed 1 0x100000f",
                                             "after -1 1"}));
}

// A SIGCHLD handler that waits reaps the child whose end raised it; 70
// children at once are all watched and reaped.
TEST_F(ZanExecTest, SigchldHandlerAndManyChildren) {
  Result r = run("sigchld", {"sigchld"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"handler reaped 1 0x700"}));
  Result many = run("many", {"many", "70"});
  EXPECT_EQ(many.status, 0) << many.err;
  int sum = 0;
  for (int i = 0; i < 70; ++i) sum += i % 50;
  EXPECT_EQ(many.out, (std::vector<std::string>{"reaped 70 sum " + std::to_string(sum)}));
}

// A child that ended before the SIGCHLD handler was set, whether forked,
// spawned or exec'd into another image, is seen waiting, and signal()
// runs the new handler at once, which reaps it.
TEST_F(ZanExecTest, SigchldForAChildAlreadyWaiting) {
  Result r = run("late", {"late"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"fork waiting 1 handler 1 0x400", "spawn waiting 1 handler 1 0x500",
                                             "exec waiting 1 handler 1 0x600", "none waiting 0"}));
}

// Exec keeps the process: the pid, a descriptor (a close-on-exec one is
// closed), an ignored SIGINT, the pending alarm and the children of the
// image it replaced, ended or still running (whose process handles pass to
// the new image).
TEST_F(ZanExecTest, ExecKeepsTheProcess) {
  Result r = run("exec", {"exec", "/after.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"same pid 1 1", "write 11", "close-on-exec -1 1", "sigint ignored 1", "alarm kept 1",
                                             "child reaped 1 0x500", "running child reaped 1 0x100000f"}));
  EXPECT_EQ(testing::read_file(drive_.path() + "/after.txt"), "after exec\n");
}

// The objects of the drive root's table that a process holds, by name ("" for
// an unnamed one), read from the table as it stands.
std::vector<std::string> objects_held_by(pid_t pid) {
  using namespace sync_table;
  std::vector<std::string> names;
  int fd = open(sync_table_name().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  void* p = mmap(nullptr, sizeof(Header), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return names;
  const auto* h = static_cast<const Header*>(p);
  for (uint32_t i = 0; i < h->objects_high && i < kMaxObjects; ++i) {
    const Object& o = h->objects[i];
    if (o.type == kNoObject) continue;
    for (uint32_t r = o.holders; r && r <= kMaxHolders; r = h->holders[r - 1].next)
      if (h->holders[r - 1].pid == pid) names.push_back(h->name_hash[i] ? h->names[i] : "");
  }
  munmap(p, sizeof(Header));
  return names;
}

// A chain of execs: each image's objects (its transfer zone among them,
// once the next image has read it) go with it, so the process holds as many
// objects after 50 execs as after one, and no zone of an earlier image.
TEST_F(ZanExecTest, ExecChainKeepsNoObjectsOfEarlierImages) {
  std::map<std::string, std::vector<std::string>> held;
  for (const char* execs : {"1", "50"}) {
    std::string name = std::string("chain") + execs;
    pid_t pid = programs_.start(name, {testing::test_bin("zt_exec"), "chain", execs});
    ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(drive_.path() + "/" + name + ".out").empty(); },
                                    60000));
    EXPECT_EQ(testing::read_file(drive_.path() + "/" + name + ".out"), "chain " + std::to_string(pid) + "\n");
    held[execs] = objects_held_by(pid);
    kill(pid, SIGKILL);
    programs_.wait_exit(pid, 20000);
    EXPECT_FALSE(held[execs].empty());
    for (const std::string& object : held[execs]) EXPECT_EQ(object.find("ZanTransferZone"), std::string::npos);
  }
  EXPECT_EQ(held["1"].size(), held["50"].size());
}

// vfork: an exec in the child gives the caller its pid, _exit a pid that
// gives the value; a second vfork in the child fails with EAGAIN; the
// caller's alarm is cancelled for the child and restarted with its rest;
// a redirection in the child stays the child's.
TEST_F(ZanExecTest, VforkChildren) {
  Result r = run("vfork", {"vfork", "/redirected.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"second -1 1", "child alarm 0", "exec child 1 0x400 alarm back 1",
                                             "exit child 1 0x900", "missing 0x7f00", "redirect 0"}));
  EXPECT_EQ(testing::read_file(drive_.path() + "/redirected.txt"), "[redirected]\n");
}

// A mini shell (vfork, dup2, execvp, waitpid) runs a script: arguments with
// blanks, tabs, quotes, backslashes and empty words, redirections (also to
// the null device),
// three-stage pipelines of helpers and host tools, exit statuses, a missing
// command and a child ended by SIGTERM; the zancc
// build with zancc helpers prints and writes what the native build with
// native helpers does.
TEST_F(ZanExecTest, MiniShellAgainstItsNativeBuild) {
  ASSERT_EQ(symlink(testing::test_bin("zt_msh").c_str(), (drive_.path() + "/bin/zt_msh").c_str()), 0);
  ASSERT_EQ(mkdir((drive_.path() + "/nbin").c_str(), 0755), 0);
  ASSERT_EQ(symlink(testing::test_bin("zt_msh_native").c_str(), (drive_.path() + "/nbin/zt_msh").c_str()), 0);
  // Host tools in both search lists.
  for (const char* tool : {"sort", "tr", "wc"}) {
    std::string host = std::string("/usr/bin/") + tool;
    ASSERT_EQ(symlink(host.c_str(), (drive_.path() + "/bin/" + tool).c_str()), 0);
    ASSERT_EQ(symlink(host.c_str(), (drive_.path() + "/nbin/" + tool).c_str()), 0);
  }
  write("/script.msh",
        "zt_msh echo \"a b\" '' \"q\\\"x\\\"\" 'back\\' \"t\tab\" \"dir with blank\\\\\" plain\n"
        "zt_msh echo out > out.txt\n"
        "zt_msh echo more >> out.txt\n"
        "zt_msh echo gone > /dev/null\n"
        "zt_msh cat < out.txt\n"
        "zt_msh exit 3\n"
        "zt_msh echo b a c | zt_msh cat | sort\n"
        "zt_msh echo x y | tr xy XY | wc -l\n"
        "sort < out.txt | zt_msh cat | tr a-z A-Z > upper.txt\n"
        "zt_msh cat < upper.txt\n"
        "zt_no_such_command\n"
        "zt_msh term\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(drive_.path().c_str()), 0);
  auto shell = [&](const std::string& name, const std::string& program, const std::string& path) {
    setenv("PATH", path.c_str(), 1);
    pid_t pid = programs_.start(name, {testing::test_bin(program.c_str()), "run", "script.msh"});
    std::optional<int> status = programs_.wait_exit(pid, 60000);
    std::string files = testing::read_file(drive_.path() + "/out.txt");
    unlink((drive_.path() + "/out.txt").c_str());
    return std::make_pair(status ? *status : -1, testing::read_file(drive_.path() + "/" + name + ".out") + files);
  };
  auto zan = shell("msh", "zt_msh", "/bin");
  auto native = shell("nmsh", "zt_msh_native", drive_.path() + "/nbin");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(zan.first, 0);
  EXPECT_EQ(native.first, 0);
  EXPECT_EQ(zan.second, native.second);
  EXPECT_NE(native.second.find("[dir with blank\\]\n"), std::string::npos) << native.second;
  EXPECT_NE(native.second.find("status signal 15\n"), std::string::npos) << native.second;
  EXPECT_NE(native.second.find("[a]\n[b]\n[c]\nstatus exit 0\n2\nstatus exit 0\n"), std::string::npos)
      << native.second;
  EXPECT_NE(native.second.find("[MORE]\n[OUT]\n"), std::string::npos) << native.second;
}

// Groups: the checks of setpgid, setsid unsupported, a leader of its own.
TEST_F(ZanExecTest, ProcessGroups) {
  Result r = run("groups", {"groups"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"esrch -1 1", "einval -1 1", "eperm -1 1", "eacces -1 1", "setsid -1 1",
                                             "leader 0 1", "group kill 0 0x100000f 0x100000f handler 1"}));
}

// Another user's program fills slots for the pids that root's next
// programs may get, with a group of its choice, a mask that lets everyone
// write and root's ids: a child of root's program, and the image an exec
// puts in it, take only the slot their parent prepared and named, and start
// in the parent's group with its mask, also when the parent leads a group
// it made itself.
TEST_F(ZanExecTest, ASpawnedChildTakesOnlyTheSlotItsParentPrepared) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write the table as another user";
  // The other user reaches the service of the drive root.
  ASSERT_EQ(chmod(drive_.path().c_str(), 0755), 0);
  pid_t parent = programs_.start("gated", {testing::test_bin("zt_exec"), "gated", "/gate"});
  ASSERT_GT(parent, 0);
  // The pids given next on the machine, as far as the forged slots reach.
  int last = atoi(testing::read_file("/proc/sys/kernel/ns_last_pid").c_str());
  ASSERT_GT(last, 0);
  pid_t fake = programs_.start("fake", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        testing::test_bin("zantableslot"), std::to_string(last + 1), "3997000",
                                        "1", "0", "0", "400"});
  ASSERT_TRUE(programs_.wait_exit(fake, 30000).has_value());
  std::string forged = testing::read_file(drive_.path() + "/fake.out");
  ASSERT_EQ(forged.rfind("slot ", 0), 0u) << forged << testing::read_file(drive_.path() + "/fake.err");
  { std::ofstream(drive_.path() + "/gate").put('\n'); }
  std::optional<int> status = programs_.wait_exit(parent, 60000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::vector<std::string> out = testing::split_lines(testing::read_file(drive_.path() + "/gated.out"), true);
  ASSERT_EQ(out.size(), 7u) << testing::read_file(drive_.path() + "/gated.out")
                            << testing::read_file(drive_.path() + "/gated.err");
  EXPECT_EQ(out[0], "group " + std::to_string(parent) + " umask 027");
  // A child; a child's new image; a child before it leads a group.
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(out[i], out[0]) << i;
  // The group that child leads, which its own child is in.
  EXPECT_NE(out[5], out[0]);
  EXPECT_EQ(out[6], out[5]);
}

}  // namespace
}  // namespace ostrel::zan
