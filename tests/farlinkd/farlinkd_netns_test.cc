// farlinkd under ostrelctl in a network namespace of its own: a connection
// to the telnet port reaches a stub proxy process on its descriptors 0 to 2;
// a stub that ends before taking the socket gives the 301 line; the stop
// event ends the launcher and the proxies it started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

int connect_telnet() { return ostrel::testing::connect_loopback(23); }

// Reads until `lines` line feeds or the end of the stream (or 20 seconds).
std::string read_lines(int s, int lines) {
  std::string text;
  auto end = Clock::now() + std::chrono::seconds(20);
  while (std::count(text.begin(), text.end(), '\n') < lines && Clock::now() < end) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    char buf[256];
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// True when the peer closes within 20 seconds (nothing more to read).
bool closed_by_peer(int s) {
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    char buf[256];
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

class Farlinkd : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/farlinkd_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    programs_.set_root(root_);
    fs::create_directories(root_ + "/Velmor/Ostrel/sg");
    fs::create_directories(root_ + "/Velmor/Ostrel/bin");
    fs::create_symlink(bin("ttywardd_stub"), root_ + "/Velmor/Ostrel/bin/ttywardd.exe");
    set_mode("answer");
  }
  void TearDown() override {
    programs_.stop_all(10000);
    fs::remove_all(root_);
  }

  void set_mode(const std::string& mode) { std::ofstream(root_ + "/stub_mode") << mode << "\n"; }
  std::string log() { return read_file(root_ + "/Velmor/Ostrel/sg/logfile"); }
  std::string out(const std::string& name) { return read_file(root_ + "/" + name); }

  // Starts argv with OSTREL_ROOT set to the test's root; standard output and
  // error go to NAME.out and NAME.err in the root.
  pid_t start(const std::string& name, std::vector<std::string> argv) { return programs_.start(name, std::move(argv)); }
  std::optional<int> wait_exit(pid_t pid, int ms) { return programs_.wait_exit(pid, ms); }

  // farlinkd under a controller; returns the controller once port 23 takes
  // connections (the probe connection is served and dropped).
  pid_t start_launcher() {
    pid_t ctl = start("ctl", {bin("ostrelctl"), "run", "-n", "-k", "5000", bin("farlinkd")});
    int probe = -1;
    EXPECT_TRUE(eventually([&] { return (probe = connect_telnet()) >= 0; })) << out("ctl.err") << log();
    if (probe >= 0) {
      shutdown(probe, SHUT_WR);
      read_lines(probe, 2);
      close(probe);
    }
    return ctl;
  }

  // One session with the answering stub; returns what the client read.
  std::string session(const std::string& line) {
    int s = connect_telnet();
    if (s < 0) return "<no connection>";
    std::string text = read_lines(s, 1);
    std::string sent = line + "\n";
    EXPECT_EQ(write(s, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    text += read_lines(s, 2);
    close(s);
    return text;
  }

  std::string root_;
  ostrel::testing::Programs programs_;
};

// "ready 0 pid N\nout LINE\nerr LINE\n" from one stub process.
void expect_answer(const std::string& text, const std::string& line, std::string* pid) {
  ASSERT_EQ(text.rfind("ready 0 pid ", 0), 0u) << text;
  size_t eol = text.find('\n');
  *pid = text.substr(12, eol - 12);
  EXPECT_EQ(text.substr(eol + 1), "out " + line + "\nerr " + line + "\n");
}

TEST_F(Farlinkd, EachConnectionReachesAFreshProxyOnDescriptorsZeroToTwo) {
  std::ofstream(root_ + "/Velmor/Ostrel/sg/config.cf") << "farlinkd.debug = on\n";
  start_launcher();
  std::string first_pid, second_pid;
  expect_answer(session("hello"), "hello", &first_pid);
  expect_answer(session("again"), "again", &second_pid);
  EXPECT_NE(first_pid, second_pid) << "one process per connection";

  std::string trace = out("ctl.err");
  EXPECT_NE(trace.find("someone wants telnet\naccept, ctrl "), std::string::npos) << trace;
  EXPECT_NE(trace.find("about to create process for /Velmor/Ostrel/bin/ttywardd.exe\n"), std::string::npos)
      << trace;
  // No warning or error: the launcher's only line says that no packet
  // driver is installed (informational).
  std::string text = log();
  for (size_t at = text.find("farlinkd["); at != std::string::npos; at = text.find("farlinkd[", at + 1)) {
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("]: 110 No packet driver installed"), std::string::npos) << line;
  }
}

TEST_F(Farlinkd, ProxyEndingBeforeHandOverGives301AndTheLauncherGoesOn) {
  start_launcher();
  set_mode("crash");
  int s = connect_telnet();
  ASSERT_GE(s, 0);
  EXPECT_TRUE(closed_by_peer(s)) << "the launcher drops the connection nobody took";
  close(s);
  ASSERT_TRUE(eventually([&] { return log().find("301 Internal warning") != std::string::npos; })) << log();
  EXPECT_NE(log().find("farlinkd[" ), std::string::npos) << log();
  EXPECT_NE(log().find(": 301 Internal warning: process exit before synchronization\n"), std::string::npos)
      << log();

  set_mode("answer");
  std::string pid;
  expect_answer(session("next"), "next", &pid);
  // Without farlinkd.debug the connections leave no trace on the terminal.
  EXPECT_EQ(out("ctl.err").find("someone wants"), std::string::npos) << out("ctl.err");
}

TEST_F(Farlinkd, ProxyHangingBeforeHandOverIsEndedAfterTheBound) {
  setenv("OSTREL_FARLINKD_TEST_SYNC_SECONDS", "2", 1);
  start_launcher();
  unsetenv("OSTREL_FARLINKD_TEST_SYNC_SECONDS");
  set_mode("hang");
  int s = connect_telnet();
  ASSERT_GE(s, 0);
  EXPECT_TRUE(closed_by_peer(s)) << "the launcher drops the connection nobody took";
  close(s);
  EXPECT_NE(log().find(": 301 Internal warning: no synchronization from /Velmor/Ostrel/bin/ttywardd.exe within 2 "
                       "seconds\n"),
            std::string::npos)
      << log();

  set_mode("answer");
  std::string pid;
  expect_answer(session("next"), "next", &pid);
}

TEST_F(Farlinkd, MissingProxyProgramGives401AndTheLauncherGoesOn) {
  start_launcher();
  fs::remove(root_ + "/Velmor/Ostrel/bin/ttywardd.exe");
  int s = connect_telnet();
  ASSERT_GE(s, 0);
  EXPECT_TRUE(closed_by_peer(s));
  close(s);
  EXPECT_TRUE(eventually([&] { return log().find(": 401 Internal error: CreateProcess failed (2)\n") != std::string::npos; }))
      << log();

  fs::create_symlink(bin("ttywardd_stub"), root_ + "/Velmor/Ostrel/bin/ttywardd.exe");
  std::string pid;
  expect_answer(session("back"), "back", &pid);
}

TEST_F(Farlinkd, StopEventEndsTheLauncherAndItsRunningProxies) {
  pid_t ctl = start_launcher();
  int s = connect_telnet();
  ASSERT_GE(s, 0);
  ASSERT_EQ(read_lines(s, 1).rfind("ready 0 pid ", 0), 0u);  // the stub now waits for a line
  pid_t stop = start("stop", {bin("ostrelctl"), "stop"});
  EXPECT_EQ(wait_exit(stop, 10000), std::optional<int>(0)) << out("stop.err");
  EXPECT_TRUE(closed_by_peer(s)) << "the proxy process ended with the stop event";
  close(s);
  EXPECT_EQ(wait_exit(ctl, 20000), std::optional<int>(0));
  std::string report = out("ctl.err");
  EXPECT_NE(report.find("farlinkd (pid "), std::string::npos) << report;
  EXPECT_NE(report.find(") stopped\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("exited with status"), std::string::npos) << report;
}

TEST_F(Farlinkd, ProxyStartedWithoutTheHandOverVariablesEndsWith401) {
  pid_t ctl = start("ctl", {bin("ostrelctl"), "run", "-n", "-k", "5000", bin("ttywardd_stub")});
  EXPECT_TRUE(eventually([&] { return out("ctl.err").find(") exited with status 1") != std::string::npos; }))
      << out("ctl.err");
  EXPECT_NE(log().find("401 Internal error: daemonize GetEnvironmentVariable failed.\n"), std::string::npos)
      << log();
  start("stop", {bin("ostrelctl"), "stop"});
  // The controller's status says that a program did not come up.
  EXPECT_EQ(wait_exit(ctl, 20000), std::optional<int>(1));
}

}  // namespace
