// ostrelctl, run as a binary over a temporary drive root. The test binary
// doubles as the daemon: started with OSTREL_TEST_ROLE=waiter it opens the
// stop event, leaves a marker file and ends with status 1 when the event is
// signalled, as the daemons do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/tools/ostrelctl.h"
#include "platform/sync/sync.h"

namespace ostrel {
namespace {

// Runs before gtest when this binary is started as a waiter.
[[maybe_unused]] const int waiter_mode = [] {
  const char* role = getenv("OSTREL_TEST_ROLE");
  if (role == nullptr || strcmp(role, "waiter") != 0) return 0;
  HANDLE ev = OpenEventA(SYNCHRONIZE, FALSE, kServiceEventName);
  if (ev == nullptr) _exit(3);
  std::string mark = std::string(getenv("OSTREL_TEST_MARKS")) + "/" + std::to_string(getpid());
  int fd = open(mark.c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
  DWORD w = WaitForSingleObject(ev, 20000);
  _exit(w == WAIT_OBJECT_0 ? 1 : 4);
}();

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

class OstrelctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-ctl-XXXXXX";
    root_ = mkdtemp(tmpl);
    marks_ = root_ + "/marks";
    mkdir(marks_.c_str(), 0700);
    const char* bin = getenv("OSTREL_BIN");
    ASSERT_NE(bin, nullptr);
    ctl_ = std::string(bin) + "/ostrelctl";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Starts ostrelctl with the given arguments under this test's root; its
  // standard error goes to a file.
  pid_t start(const std::vector<std::string>& args, const std::string& err_name = "stderr") {
    std::string err = root_ + "/" + err_name;
    pid_t pid = fork();
    if (pid == 0) {
      setenv("OSTREL_ROOT", root_.c_str(), 1);
      setenv("OSTREL_TEST_ROLE", "waiter", 1);
      setenv("OSTREL_TEST_MARKS", marks_.c_str(), 1);
      int fd = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (fd >= 0) dup2(fd, 2);
      if (fd >= 0) dup2(fd, 1);
      std::vector<char*> argv{const_cast<char*>(ctl_.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  // Waits for a process at most ms; returns its exit status, -1 on time-out
  // (the process is then killed) or a signal.
  static int finish(pid_t pid, int ms = 20000) {
    long long end = now_ms() + ms;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (now_ms() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int run(const std::vector<std::string>& args, std::string* err) {
    int status = finish(start(args, "once"));
    *err = slurp("once");
    return status;
  }
  std::string slurp(const std::string& name) {
    std::ifstream f(root_ + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool wait_marks(size_t n) {
    long long end = now_ms() + 20000;
    while (now_ms() < end) {
      size_t count = 0;
      for (auto& e : std::filesystem::directory_iterator(marks_)) (void)e, ++count;
      if (count >= n) return true;
      usleep(10000);
    }
    return false;
  }

  std::string root_, marks_, ctl_;
};

TEST_F(OstrelctlTest, StopEndsEveryProgramPromptly) {
  const std::string self = self_exe();
  pid_t ctl = start({"run", "-n", self, "--", self});
  ASSERT_TRUE(wait_marks(2));

  // A second controller under the same root is refused.
  std::string err;
  EXPECT_EQ(run({"run", "-n", "/bin/true"}, &err), 1);
  EXPECT_NE(err.find("already running"), std::string::npos) << err;

  // Both programs end within a second of the event being signalled, that is
  // of "ostrelctl stop" having returned.
  std::vector<int> pidfds;
  for (auto& e : std::filesystem::directory_iterator(marks_)) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(e.path().filename().string()), 0));
    ASSERT_GE(fd, 0);
    pidfds.push_back(fd);
  }
  ASSERT_EQ(pidfds.size(), 2u);
  EXPECT_EQ(run({"stop"}, &err), 0) << err;
  long long t0 = now_ms();
  for (int fd : pidfds) {
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1);
    close(fd);
  }
  EXPECT_LT(now_ms() - t0, 1000);
  EXPECT_EQ(finish(ctl), 0);
  // Each is reported as started, and its end with the event as a stop.
  std::string log = slurp("stderr");
  size_t first = log.find(") stopped\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(") stopped\n", first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("exited with status"), std::string::npos) << log;
  std::string base = self.substr(self.rfind('/') + 1);
  first = log.find("ostrelctl: started " + base + " (pid ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("ostrelctl: started " + base + " (pid ", first + 1), std::string::npos) << log;

  // The event went with its controller.
  EXPECT_EQ(run({"stop"}, &err), 1);
}

TEST_F(OstrelctlTest, EarlyEndKeepsTheEventAndSignalStops) {
  pid_t ctl = start({"run", "-n", "/bin/true", "--", self_exe()});
  ASSERT_TRUE(wait_marks(1));
  long long end = now_ms() + 20000;
  // "started true (pid N)" comes first; wait for the line of its end.
  const std::string ended = ") exited with status 0 at start\n";
  while (slurp("stderr").find(ended) == std::string::npos && now_ms() < end) usleep(10000);
  EXPECT_NE(slurp("stderr").find(ended), std::string::npos);
  int status;
  EXPECT_EQ(waitpid(ctl, &status, WNOHANG), 0);  // still holding the event
  kill(ctl, SIGTERM);
  // An early end with status 0 is no failure.
  EXPECT_EQ(finish(ctl), 0);
  std::string log = slurp("stderr");
  EXPECT_NE(log.find("true (pid"), std::string::npos) << log;
  EXPECT_NE(log.find(") exited with status 0 at start\n"), std::string::npos) << log;
  EXPECT_NE(log.find(") stopped\n"), std::string::npos) << log;
}

// A program that fails at start is shown with the last numbered line that
// its own pid left in the log, and the controller's status is 1 once the
// others are stopped.
TEST_F(OstrelctlTest, FailureAtStartShowsItsLastLogLineAndFailsTheRun) {
  std::filesystem::create_directories(root_ + "/Velmor/Ostrel/sg");
  const std::string script =
      "log=\"$OSTREL_ROOT/Velmor/Ostrel/sg/logfile\"; "
      "echo \"Dec 13 05:00:00 vm failer[$$]: 117 Daemon starting\" >> \"$log\"; "
      "echo \"Dec 13 05:00:01 vm failer[$$]: 420 failer: can't open config file /x\" >> \"$log\"; "
      "echo \"Dec 13 05:00:02 vm other[1]: 301 Internal warning: not this one\" >> \"$log\"; "
      "echo \"Dec 13 05:00:03 vm failer[$$]: no number here\" >> \"$log\"; exit 3";
  pid_t ctl = start({"run", "-n", "/bin/sh", "-c", script, "--", self_exe()});
  ASSERT_TRUE(wait_marks(1));
  const std::string line = ") exited with status 3 at start: 420 failer: can't open config file /x\n";
  long long end = now_ms() + 20000;
  while (slurp("stderr").find(line) == std::string::npos && now_ms() < end) usleep(10000);
  std::string err;
  EXPECT_EQ(run({"stop"}, &err), 0) << err;
  EXPECT_EQ(finish(ctl), 1);
  std::string log = slurp("stderr");
  EXPECT_NE(log.find("ostrelctl: started sh (pid "), std::string::npos) << log;
  EXPECT_NE(log.find("ostrelctl: sh (pid "), std::string::npos) << log;
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(") stopped\n"), std::string::npos) << log;
}

// The programs of a list file, one a line with its arguments; comments and
// empty lines are skipped.
TEST_F(OstrelctlTest, ProgramsFromAListFile) {
  const std::string self = self_exe();
  const std::string list = root_ + "/programs";
  std::ofstream(list) << "# the daemons\n\n" << self << "\n  " << self << " --an-argument\n";
  pid_t ctl = start({"run", "-n", "-f", list});
  ASSERT_TRUE(wait_marks(2));
  std::string err;
  EXPECT_EQ(run({"stop"}, &err), 0) << err;
  EXPECT_EQ(finish(ctl), 0);
  std::string log = slurp("stderr");
  std::string base = self.substr(self.rfind('/') + 1);
  size_t first = log.find("ostrelctl: started " + base + " (pid ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("ostrelctl: started " + base + " (pid ", first + 1), std::string::npos) << log;
}

// A drive root that does not exist is said on standard error, once.
TEST_F(OstrelctlTest, MissingDriveRootIsSaidOnce) {
  std::string missing = root_ + "/typo";
  std::string err_path = root_ + "/typo.err";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("OSTREL_ROOT", missing.c_str(), 1);
    int fd = open(err_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    execl(ctl_.c_str(), ctl_.c_str(), "stop", static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(finish(pid), 1);
  std::string err = slurp("typo.err");
  const std::string note = "the drive root OSTREL_ROOT=" + missing + " does not exist";
  size_t first = err.find(note);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(note, first + 1), std::string::npos) << err;
}

TEST_F(OstrelctlTest, StragglersAreKilledAfterTheGraceTime) {
  pid_t ctl = start({"run", "-n", "-k", "200", "/bin/sleep", "30"});
  std::string err;
  long long end = now_ms() + 20000;
  while (run({"stop"}, &err) != 0 && now_ms() < end) usleep(20000);
  EXPECT_EQ(finish(ctl), 0);
  EXPECT_NE(slurp("stderr").find("killed by signal 9"), std::string::npos) << slurp("stderr");
}

// The pid in the last "started NAME (pid N)" line, 0 when there is none.
pid_t started_pid(const std::string& log, const std::string& name) {
  const std::string mark = "ostrelctl: started " + name + " (pid ";
  size_t at = log.rfind(mark);
  return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(log.c_str() + at + mark.size()));
}

// A program that dies is reported and started again after a pause; one that
// dies at once five times within a minute stays down; status shows both.
TEST_F(OstrelctlTest, ProgramsThatDieAreRestartedUntilTheyDieTooOften) {
  pid_t ctl = start({"run", "-n", "-k", "200", "/bin/sleep", "30", "--", "/bin/false"});
  auto seen = [&](const std::string& text, int ms) {
    long long end = now_ms() + ms;
    while (slurp("stderr").find(text) == std::string::npos && now_ms() < end) usleep(10000);
    return slurp("stderr").find(text) != std::string::npos;
  };
  ASSERT_TRUE(seen("ostrelctl: false died 5 times within a minute; it stays down\n", 15000)) << slurp("stderr");
  std::string log = slurp("stderr");
  for (const char* pause : {"250", "500", "1000", "2000"})
    EXPECT_NE(log.find(std::string("ostrelctl: restarting false in ") + pause + " ms\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("restarting false in 4000 ms"), std::string::npos) << log;

  pid_t first = started_pid(log, "sleep");
  ASSERT_GT(first, 0) << log;
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(seen("ostrelctl: sleep (pid " + std::to_string(first) + ") killed by signal 9", 5000)) << slurp("stderr");
  ASSERT_TRUE(seen("ostrelctl: restarting sleep in 250 ms\n", 5000)) << slurp("stderr");
  long long end = now_ms() + 5000;
  while (started_pid(slurp("stderr"), "sleep") == first && now_ms() < end) usleep(10000);
  pid_t second = started_pid(slurp("stderr"), "sleep");
  ASSERT_NE(second, first) << slurp("stderr");

  std::string out;
  EXPECT_EQ(run({"status"}, &out), 0) << out;
  std::regex sleep_row("\nsleep +" + std::to_string(second) + " +0h00m0[0-9]s +1  running\n");
  EXPECT_TRUE(std::regex_search(out, sleep_row)) << out;
  std::regex false_row("\nfalse +- +- +4  down \\(died 5 times within a minute\\), last exited with status 1\n");
  EXPECT_TRUE(std::regex_search(out, false_row)) << out;

  EXPECT_EQ(run({"stop"}, &out), 0) << out;
  EXPECT_EQ(finish(ctl), 1);  // false failed at its start
  EXPECT_EQ(run({"status"}, &out), 1);
  EXPECT_NE(out.find("no controller is running"), std::string::npos) << out;
}

TEST_F(OstrelctlTest, BadCommandLines) {
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* text;
  } rows[] = {
      {{"stop"}, 1, "no controller is running"},
      {{}, 2, "usage"},
      {{"run"}, 2, "usage"},
      {{"run", "a", "--"}, 2, "usage"},
      {{"run", "-k", "soon", "/bin/true"}, 2, "bad grace time"},
      {{"run", "-n", "/nonexistent/daemon"}, 1, "cannot start /nonexistent/daemon"},
      {{"run", "-f", "/nonexistent/list"}, 2, "cannot open /nonexistent/list"},
      {{"run", "-f"}, 2, "usage"},
      {{"run", "-f", "/dev/null"}, 2, "names no program"},
  };
  for (const Row& r : rows) {
    std::string err;
    EXPECT_EQ(run(r.args, &err), r.status) << err;
    EXPECT_NE(err.find(r.text), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace ostrel
