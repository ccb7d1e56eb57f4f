// End to end: the test daemon started without a controller, stopped through
// ostrelctl, and switched off in config.cf.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ostrel::testing::eventually;
using ostrel::testing::read_file;

std::string bin(const char* name) { return ostrel::testing::test_bin(name); }

// A drive root of its own with the configuration directory, and the
// processes started in it.
class DaemonStart : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/daemon_start.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    programs_.set_root(root_);
    fs::create_directories(root_ + "/Velmor/Ostrel/sg");
  }
  void TearDown() override {
    // A controller stops its programs on SIGTERM; SIGKILL only for what
    // did not end, so no test daemon outlives its test.
    programs_.stop_all(5000);
    fs::remove_all(root_);
  }

  void write_config(const std::string& text) { std::ofstream(root_ + "/Velmor/Ostrel/sg/config.cf") << text; }
  std::string log() { return read_file(root_ + "/Velmor/Ostrel/sg/logfile"); }
  std::string out(const std::string& name) { return read_file(root_ + "/" + name); }

  // Starts argv with OSTREL_ROOT set to the test's root; standard output and
  // error go to files NAME.out and NAME.err in the root.
  pid_t start(const std::string& name, std::vector<std::string> argv) { return programs_.start(name, std::move(argv)); }
  // The exit status, or none when the process is still running after ms.
  std::optional<int> wait_exit(pid_t pid, int ms) { return programs_.wait_exit(pid, ms); }

  std::string root_;
  ostrel::testing::Programs programs_;
};

TEST_F(DaemonStart, WithoutStopEventLogs610AndExits1) {
  pid_t pid = start("testd", {bin("daemon_start_testd")});
  EXPECT_EQ(wait_exit(pid, 20000), std::optional<int>(1));
  std::string text = log();
  EXPECT_NE(text.find("testd[" + std::to_string(pid) +
                      "]: 610 Internal error: Unable to open event OstrelServiceEvent. Maybe the Ostrel is not "
                      "installed?"),
            std::string::npos)
      << text;
}

TEST_F(DaemonStart, StopThroughControllerEndsItWithStatus1WithinASecond) {
  pid_t ctl = start("ctl", {bin("ostrelctl"), "run", "-n", "-k", "3000", bin("daemon_start_testd")});
  ASSERT_TRUE(eventually([&] { return out("ctl.out").find("testd listening on port ") != std::string::npos; }))
      << out("ctl.out") << out("ctl.err");
  // It really listens.
  int port = std::stoi(out("ctl.out").substr(out("ctl.out").find("port ") + 5));
  int s = ostrel::testing::connect_loopback(port);
  EXPECT_GE(s, 0);
  if (s >= 0) close(s);

  // The daemon ends within a second of the event being signalled, that is of
  // "ostrelctl stop" having returned; a daemon that ignored the event would
  // be killed only after the 3-second grace time.
  int daemon_pid = std::stoi(out("ctl.out").substr(out("ctl.out").find(" pid ") + 5));
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, daemon_pid, 0));
  ASSERT_GE(pidfd, 0);
  pid_t stop = start("stop", {bin("ostrelctl"), "stop"});
  EXPECT_EQ(wait_exit(stop, 20000), std::optional<int>(0)) << out("stop.err");
  auto stopped_at = Clock::now();
  struct pollfd p = {pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 20000), 1);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped_at);
  EXPECT_LT(elapsed.count(), 1000);
  close(pidfd);
  EXPECT_EQ(wait_exit(ctl, 20000), std::optional<int>(0));
  std::string report = out("ctl.err");
  EXPECT_NE(report.find("daemon_start_testd (pid "), std::string::npos) << report;
  EXPECT_NE(report.find(") stopped\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("exited with status"), std::string::npos) << report;
  EXPECT_EQ(log().find("610 "), std::string::npos);
}

TEST_F(DaemonStart, EnableSwitchOffEndsAtOnceWithoutSocketOrMessage) {
  write_config("testd = off\n");
  pid_t ctl = start("ctl", {bin("ostrelctl"), "run", "-n", "-k", "3000", bin("daemon_start_testd")});
  EXPECT_TRUE(eventually([&] { return out("ctl.err").find(") exited with status 1") != std::string::npos; }))
      << out("ctl.err");
  EXPECT_EQ(out("ctl.out").find("listening"), std::string::npos) << "no socket may be opened";
  EXPECT_EQ(log().find("testd["), std::string::npos) << "no message: " << log();
  pid_t stop = start("stop", {bin("ostrelctl"), "stop"});
  EXPECT_EQ(wait_exit(stop, 20000), std::optional<int>(0));
  // The controller's status says that a program did not come up.
  EXPECT_EQ(wait_exit(ctl, 20000), std::optional<int>(1));
}

}  // namespace
