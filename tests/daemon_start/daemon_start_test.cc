// End to end: the test daemon started without a controller, stopped through
// ostrelctl, and switched off in config.cf.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string bin(const char* name) {
  const char* dir = getenv("OSTREL_BIN");
  return std::string(dir ? dir : ".") + "/" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& cond, int ms = 20000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A drive root of its own with the configuration directory, and the
// processes started in it.
class DaemonStart : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/daemon_start.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/Velmor/Ostrel/sg");
  }
  void TearDown() override {
    // A controller stops its programs on SIGTERM; SIGKILL only for what
    // did not end, so no test daemon outlives its test.
    for (pid_t pid : std::vector<pid_t>(pids_)) {
      kill(pid, SIGTERM);
      if (!wait_exit(pid, 5000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    fs::remove_all(root_);
  }

  void write_config(const std::string& text) { std::ofstream(root_ + "/Velmor/Ostrel/sg/config.cf") << text; }
  std::string log() { return read_file(root_ + "/Velmor/Ostrel/sg/logfile"); }
  std::string out(const std::string& name) { return read_file(root_ + "/" + name); }

  // Starts argv with OSTREL_ROOT set to the test's root; standard output and
  // error go to files NAME.out and NAME.err in the root.
  pid_t start(const std::string& name, std::vector<std::string> argv) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "OSTREL_ROOT=", 12) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("OSTREL_ROOT=" + root_);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out_path = root_ + "/" + name + ".out", err_path = root_ + "/" + name + ".err";
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << argv[0];
    if (rc == 0) pids_.push_back(pid);
    return pid;
  }

  // The exit status, or none when the process is still running after ms.
  std::optional<int> wait_exit(pid_t pid, int ms) {
    std::optional<int> result;
    eventually(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) != pid) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          std::erase(pids_, pid);
          return true;
        },
        ms);
    return result;
  }

  std::string root_;
  std::vector<pid_t> pids_;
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
  pid_t ctl = start("ctl", {bin("ostrelctl"), "run", "-k", "3000", bin("daemon_start_testd")});
  ASSERT_TRUE(eventually([&] { return out("ctl.out").find("testd listening on port ") != std::string::npos; }))
      << out("ctl.out") << out("ctl.err");
  // It really listens.
  int port = std::stoi(out("ctl.out").substr(out("ctl.out").find("port ") + 5));
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);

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
  EXPECT_NE(report.find(") exited with status 1"), std::string::npos) << report;
  EXPECT_EQ(log().find("610 "), std::string::npos);
}

TEST_F(DaemonStart, EnableSwitchOffEndsAtOnceWithoutSocketOrMessage) {
  write_config("testd = off\n");
  pid_t ctl = start("ctl", {bin("ostrelctl"), "run", "-k", "3000", bin("daemon_start_testd")});
  EXPECT_TRUE(eventually([&] { return out("ctl.err").find(") exited with status 1") != std::string::npos; }))
      << out("ctl.err");
  EXPECT_EQ(out("ctl.out").find("listening"), std::string::npos) << "no socket may be opened";
  EXPECT_EQ(log().find("testd["), std::string::npos) << "no message: " << log();
  pid_t stop = start("stop", {bin("ostrelctl"), "stop"});
  EXPECT_EQ(wait_exit(stop, 20000), std::optional<int>(0));
  EXPECT_EQ(wait_exit(ctl, 20000), std::optional<int>(0));
}

}  // namespace
