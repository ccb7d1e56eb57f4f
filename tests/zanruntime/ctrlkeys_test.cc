// The console's signal keys for programs over the runtime on a real
// terminal (a tmux pane of the test's own tmux server, 80x24, under a
// private drive root with the kernel service): Ctrl-C typed at the pane and
// Ctrl-Break raised with ostrelctl reach a program and its fork child, as
// SIGINT and SIGQUIT, through their console server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/tmux.h"
#include "tests/support/zan_runtime_fixture.h"
#include "tests/support/zantty_servers.h"

namespace ostrel::zan {
namespace {

// The zantty process serving console id, or -1.
pid_t server_of(pid_t id) {
  std::vector<pid_t> found = testing::zantty_servers_of(id);
  return found.empty() ? -1 : found.back();
}

class ZanCtrlKeysTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    if (!testing::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    make_root("zankeys");
    start_keeper();
  }
  // The pid the pane shows after word ("parent 123").
  pid_t shown_pid(const std::string& word) {
    pid_t pid = -1;
    testing::eventually(
        [&] {
          for (const std::string& l : testing::split_lines(tmux_.capture("keys"), true))
            if (l.rfind(word + " ", 0) == 0) pid = atoi(l.c_str() + word.size() + 1);
          return pid > 0;
        },
        30000);
    return pid;
  }
  // The lines the handlers wrote, sorted (the two processes race).
  std::vector<std::string> noted(size_t n) {
    std::vector<std::string> lines;
    testing::eventually(
        [&] {
          lines = testing::split_lines(testing::read_file(drive_.path() + "/keys.txt"), true);
          return lines.size() >= n;
        },
        30000);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  void TearDown() override {
    // The programs wait for ever: they end here, and their server with them.
    for (pid_t pid : {parent_, child_})
      if (pid > 0) kill(pid, SIGKILL);
    ZanRuntimeFixture::TearDown();
  }

  testing::TmuxServer tmux_;
  pid_t parent_ = -1;
  pid_t child_ = -1;
};

TEST_F(ZanCtrlKeysTest, CtrlCAndBreakReachTheProgramAndItsForkChild) {
  ASSERT_TRUE(tmux_.start_session("keys", {testing::test_bin("zt_ctrlkeys"), "/keys.txt"}));
  pid_t parent = parent_ = shown_pid("parent");
  ASSERT_GT(parent, 0) << tmux_.capture("keys");
  ASSERT_GT(child_ = shown_pid("child"), 0) << tmux_.capture("keys");
  pid_t server = -1;
  ASSERT_TRUE(testing::eventually([&] { return (server = server_of(parent)) > 0; }, 30000));
  tmux_.tmux({"send-keys", "-t", "keys", "C-c"});
  EXPECT_EQ(noted(2), (std::vector<std::string>{"child SIGINT", "parent SIGINT"})) << tmux_.capture("keys");
  std::string ctl = testing::test_bin("ostrelctl");
  EXPECT_EQ(testing::run({ctl.c_str(), "console-event", "break", std::to_string(server).c_str()}), 0);
  EXPECT_EQ(noted(4),
            (std::vector<std::string>{"child SIGINT", "child SIGQUIT", "parent SIGINT", "parent SIGQUIT"}));
  // The terminal's own interrupt key is off: nothing else reached them.
  EXPECT_EQ(tmux_.capture("keys").find("^C"), std::string::npos) << tmux_.capture("keys");
}

// A program that forks before its first console output, while its console
// is still being set up, on a new console each time: the parent and the
// child both come up on it.
TEST_F(ZanCtrlKeysTest, ForkBeforeTheFirstOutput) {
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    std::string name = "first" + std::to_string(i);
    ASSERT_TRUE(tmux_.start_session(name, {testing::test_bin("zt_ctrlkeys"), "first"}));
    pid_t pid = -1;
    std::string shown;
    testing::eventually(
        [&] {
          shown = tmux_.capture(name);
          for (const std::string& l : testing::split_lines(shown, true))
            if (l.rfind("first ", 0) == 0) pid = atoi(l.c_str() + 6);
          return pid > 0;
        },
        30000);
    ASSERT_GT(pid, 0) << shown;
    EXPECT_NE(shown.find("child "), std::string::npos) << shown;
    kill(pid, SIGKILL);
    tmux_.tmux({"kill-session", "-t", name});
  }
}

}  // namespace
}  // namespace ostrel::zan
