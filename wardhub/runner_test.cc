// The command runner and the child reaper: started programs' output read
// line by line, and the ends of children logged with their numbers.
#include "wardhub/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/wh_testutil.h"

namespace ostrel {
namespace {

using namespace whtest;

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    wh_log_set_sink(capture);
  }
  void TearDown() override { wh_log_set_sink(nullptr); }
  std::vector<std::string> read_all(const std::string& script, int size = 64) {
    root_.program("out.exe", script);
    char arg0[] = "out.exe";
    char* argv[] = {arg0, nullptr};
    RUNNER r;
    std::vector<std::string> got;
    if (!runner_open(&r, "/Velmor/Ostrel/bin/out.exe", argv, "R")) return {"<no handle>"};
    char line[64];
    for (int i = 0; i < 100 && runner_gets(&r, line, size); i++) got.push_back(line);
    runner_close(&r);
    return got;
  }
  Root root_;
};

TEST_F(Runner, LinesEndAtCarriageReturnOrLineFeed) {
  EXPECT_EQ(read_all("printf 'a\\r\\nb\\nc\\rd'\n"), (std::vector<std::string>{"a\n", "b\n", "c\n", "d"}));
  // A line longer than the buffer comes in pieces.
  EXPECT_EQ(read_all("printf 'abcdefgh\\n'\n", 4), (std::vector<std::string>{"abc", "def", "gh\n"}));
  // Standard error is read as well.
  EXPECT_EQ(read_all("echo err >&2\n"), std::vector<std::string>{"err\n"});
  EXPECT_TRUE(read_all("exit 0\n").empty());
}

TEST_F(Runner, OnlyReadModeAndExistingPrograms) {
  root_.program("out.exe", "echo x\n");
  char arg0[] = "out.exe";
  char* argv[] = {arg0, nullptr};
  RUNNER r;
  EXPECT_FALSE(runner_open(&r, "/Velmor/Ostrel/bin/out.exe", argv, "w"));
  EXPECT_FALSE(runner_open(&r, "/Velmor/Ostrel/bin/missing.exe", argv, "r"));
  // Arguments reach the program as they are, without a shell.
  root_.program("args.exe", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  char a0[] = "args.exe", a1[] = "a b", a2[] = "$(id)", a3[] = ";x";
  char* args[] = {a0, a1, a2, a3, nullptr};
  ASSERT_TRUE(runner_open(&r, "/Velmor/Ostrel/bin/args.exe", args, "r"));
  std::vector<std::string> got;
  char line[64];
  while (runner_gets(&r, line, sizeof line)) got.push_back(line);
  runner_close(&r);
  EXPECT_EQ(got, (std::vector<std::string>{"[a b]\n", "[$(id)]\n", "[;x]\n"}));
}

TEST_F(Runner, ReaperLogsHowChildrenEnded) {
  struct Case {
    int how;  // signal number, or -exit status
    std::string line;
  };
  const Case cases[] = {
      {SIGKILL, "341 Child process (%d) killed, signal 9"},
      {SIGTERM, "341 Child process (%d) killed, signal 15"},
      {SIGUSR2, "601 Child process (%d) killed, signal 12"},
      {-3, "602 Child process (%d) exited (3)"},
      {0, ""},
  };
  for (const Case& c : cases) {
    lines().clear();
    pid_t pid = fork();
    if (pid == 0) {
      if (c.how > 0) {
        signal(c.how, SIG_DFL);
        raise(c.how);
      }
      _exit(-c.how);
    }
    // Wait until it has ended without collecting it.
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    wh_reap_children();
    std::vector<std::string> want;
    if (!c.line.empty()) {
      char text[128];
      snprintf(text, sizeof text, c.line.c_str(), pid);
      want.push_back(text);
    }
    EXPECT_EQ(lines(), want) << c.line;
  }
}

// A detached program's end that the reaper collects first is not logged as
// a child's; its wait gets the status all the same.
TEST_F(Runner, ReaperHandsDetachedEndsToTheirWait) {
  root_.program("six.exe", "exit 6\n");
  char arg0[] = "six.exe";
  char* argv[] = {arg0, nullptr};
  pid_t pid = spawn_detached("/Velmor/Ostrel/bin/six.exe", argv, -1);
  ASSERT_GT(pid, 0);
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  wh_reap_children();
  EXPECT_TRUE(lines().empty()) << lines()[0];
  int status = wait_detached(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 6);
  // Waited for once: it is no detached process any more.
  EXPECT_EQ(wait_detached(pid), -1);
}

}  // namespace
}  // namespace ostrel
