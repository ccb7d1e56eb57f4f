// Ending one-connection proxies by signal. The test runs as the first
// process of a pid namespace of its own (with its own /proc), so it can
// steer process ids; the control daemon runs in this process and the proxy
// stand-ins register themselves on its query port under their process ids.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "tests/support/wh_testutil.h"
#include "tests/wardhub/child.h"

namespace ostrel {
namespace {

using namespace whtest;

class OneConn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = new Root; }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    if (getpid() != 1) GTEST_SKIP() << "needs a pid namespace of its own";
    reset_daemon();
    root_->file("gateway.cf", "<> allow (telnet noauth)\n");
    ASSERT_GE(wh_open_listener(), 0);
    ASSERT_STREQ(reread_config(true), "OK");
    client_ = connect_query_port();
    ASSERT_GE(client_, 0);
    wh_loop_once(0);
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    wh_server_reset();
    conntable_reset();
    handlers_reset();
    wh_log_set_sink(nullptr);
  }
  // Starts a proxy stand-in and waits until the daemon has its record.
  void start_proxy(Child* c, const std::vector<std::string>& args) {
    std::vector<std::string> argv{test_bin("oneconn_proxy")};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(c->start(argv));
    ASSERT_TRUE(pump_until([&] { return c->has("ready\n"); })) << c->output();
    EXPECT_EQ(c->output().substr(0, 4), "VOK\n");
  }
  // Turns the loop for a while; the process must still be running then.
  bool still_running(Child* c) {
    for (int i = 0; i < 20; i++) wh_loop_once(10);
    return c->poll_exit() == -1;
  }
  int exit_of(Child* c) {
    int status = -1;
    eventually([&] { return (status = c->poll_exit()) != -1; });
    return status;
  }
  void sweep() {
    fake_now() += 10;
    wh_loop_once(0);
  }

  static Root* root_;
  int client_ = -1;
};
Root* OneConn::root_ = nullptr;

TEST_F(OneConn, OperatorKillSendsSigterm) {
  Child p;
  start_proxy(&p, {"term"});
  gwconn* c = find_connection(static_cast<uint32_t>(p.pid));
  ASSERT_NE(c, nullptr);
  EXPECT_GE(c->pidfd, 0) << "the registering process owns the query connection";
  std::string pid = std::to_string(p.pid);
  EXPECT_EQ(ask(client_, "S" + pid + "\n"), "SOK\n");
  EXPECT_EQ(exit_of(&p), 128 + SIGTERM);
  // The record goes when the process is found dead.
  sweep();
  EXPECT_EQ(find_connection(static_cast<uint32_t>(std::stoul(pid))), nullptr);
  EXPECT_TRUE(logged("103 telnet[" + pid + "]: closing connection (killed by operator)")) << all_lines();
}

TEST_F(OneConn, IgnoredSigtermIsFollowedBySigkill) {
  Child p;
  start_proxy(&p, {"ignore"});
  std::string pid = std::to_string(p.pid);
  lines().clear();
  EXPECT_EQ(ask(client_, "S" + pid + "\n"), "SOK\n");
  ASSERT_TRUE(eventually([&] { return p.has("term\n"); }));
  EXPECT_TRUE(still_running(&p));
  EXPECT_EQ(count_prefix("103 "), 0);
  EXPECT_EQ(ask(client_, "S" + pid + "\n"), "SOK\n");
  EXPECT_EQ(exit_of(&p), 128 + SIGKILL);
  EXPECT_EQ(lines(), std::vector<std::string>{"103 telnet[" + pid + "]: closing connection (killed by operator)"});
}

TEST_F(OneConn, ShutdownEndsProcessesAtOnce) {
  Child p;
  start_proxy(&p, {"ignore"});
  EXPECT_THROW(ask(client_, "S0\n"), ExitCalled);
  EXPECT_EQ(exit_of(&p), 128 + SIGKILL);
  EXPECT_TRUE(connection_table().empty());
}

TEST_F(OneConn, IdOfAnotherProcessIsNeverSignalled) {
  Child victim;
  ASSERT_TRUE(victim.start({"/bin/sleep", "60"}));
  Child claimer;
  std::string pid = std::to_string(victim.pid);
  start_proxy(&claimer, {"term", pid});
  gwconn* c = find_connection(static_cast<uint32_t>(victim.pid));
  ASSERT_NE(c, nullptr);
  EXPECT_LT(c->pidfd, 0);
  EXPECT_EQ(ask(client_, "S" + pid + "\n"), "SOK\n");
  EXPECT_TRUE(still_running(&victim));
  ask(client_, "Vtelnet 192.0.2.5 c *+ s " + pid + "\n");
  sweep();
  EXPECT_EQ(ask(client_, "S" + pid + "\n"), "SOK\n");
  EXPECT_TRUE(still_running(&victim));
  EXPECT_EQ(claimer.poll_exit(), -1);
}

TEST_F(OneConn, ReusedProcessIdIsNeverSignalled) {
  Child first;
  start_proxy(&first, {"ignore"});
  pid_t pid = first.pid;
  ASSERT_NE(find_connection(static_cast<uint32_t>(pid)), nullptr);
  kill(pid, SIGKILL);
  ASSERT_EQ(exit_of(&first), 128 + SIGKILL);
  // The next process gets the same id.
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
  }
  Child second;
  ASSERT_TRUE(second.start({"/bin/sleep", "60"}));
  if (second.pid != pid) GTEST_SKIP() << "process id " << pid << " was not given out again";
  EXPECT_EQ(ask(client_, "S" + std::to_string(pid) + "\n"), "SOK\n");
  EXPECT_TRUE(still_running(&second));
  EXPECT_EQ(find_connection(static_cast<uint32_t>(pid)), nullptr);
}

}  // namespace
}  // namespace ostrel
