// The connection table against a real control server: a test proxy
// (csvr_testd, the daemon library's control server) registers connections,
// the control daemon runs in this process with a clock the test moves, and
// its LIST cycles, KILLs, deadlines and time-window checks meet the proxy
// over real sockets.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "lib/timespec/timespec.h"
#include "tests/support/wh_testutil.h"
#include "tests/wardhub/child.h"

namespace ostrel {
namespace {

using namespace whtest;

// A Monday, 16:58:30 local time.
time_t monday_afternoon() {
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = 16;
  t.tm_min = 58;
  t.tm_sec = 30;
  t.tm_isdst = -1;
  return mktime(&t);
}

class ConnTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Root;
    root_->program("vpn.exe", "exit 0\n");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    reset_daemon();
    fake_now() = monday_afternoon();
    timespec_set_clock(fake_clock);
    root_->file("gwpasswd", "alice:" + des("secret", "ab") + ":100:10:\n");
    root_->file("gateway.cf",
                "<> allow (gsp noauth)\n"
                "<> allow 192.0.2.70 [9am-5pm] (gsp noauth)\n"
                "<> allow 192.0.2.71 [9am-5pm] (gsp user=[alice])\n"
                "<> allow 192.0.2.71 (gsp user=[alice])\n");
    ASSERT_GE(wh_open_listener(), 0);
    ASSERT_STREQ(reread_config(true), "OK");
    client_ = connect_query_port();
    ASSERT_GE(client_, 0);
    // The first timer step starts the daemon's clock.
    wh_loop_once(0);
  }
  void TearDown() override {
    proxy_.stop();
    if (client_ >= 0) close(client_);
    wh_server_reset();
    conntable_reset();
    handlers_reset();
    timespec_set_clock(nullptr);
    wh_log_set_sink(nullptr);
  }

  // Starts the test proxy with n connections; their ids in ids_.
  void start_proxy(int n) {
    ASSERT_TRUE(proxy_.start({test_bin("csvr_testd"), std::to_string(n)}));
    ASSERT_TRUE(eventually([&] { return !proxy_.value("id", n - 1).empty(); })) << proxy_.output();
    for (int i = 0; i < n; i++) ids_.push_back(static_cast<uint32_t>(std::stoul(proxy_.value("id", i))));
  }
  void register_all() {
    for (uint32_t id : ids_) {
      ASSERT_EQ(ask(client_, "Vgsp 192.0.2.5 c *+ s " + std::to_string(id) + "\n"), "VOK\n");
    }
  }
  // Moves the clock by ten seconds and lets a listing cycle run to its end.
  void tick() {
    fake_now() += 10;
    wh_loop_once(0);
    pump_until([] { return !listing_cycle_running(); }, 10000);
  }
  std::string id(int i) { return std::to_string(ids_[static_cast<size_t>(i)]); }

  static Root* root_;
  int client_ = -1;
  Child proxy_;
  std::vector<uint32_t> ids_;
};
Root* ConnTable::root_ = nullptr;

TEST_F(ConnTable, ListCyclesKeepListedConnectionsAndDropTheRest) {
  start_proxy(3);
  register_all();
  for (int i = 0; i < 4; i++) tick();
  for (uint32_t id : ids_) EXPECT_NE(find_connection(id), nullptr) << id;
  EXPECT_EQ(count_prefix("103 "), 0) << all_lines();

  proxy_.say("unreg " + id(1) + "\n");
  ASSERT_TRUE(eventually([&] { return proxy_.has("unreg " + id(1)); }));
  for (int i = 0; i < 4; i++) tick();
  EXPECT_EQ(find_connection(ids_[1]), nullptr);
  EXPECT_NE(find_connection(ids_[0]), nullptr);
  EXPECT_NE(find_connection(ids_[2]), nullptr);
  EXPECT_EQ(count_prefix("103 "), 1) << all_lines();
  EXPECT_TRUE(logged("103 gsp[" + id(1) + "]: closing connection")) << all_lines();
  // The D answer shows what is left.
  std::string dump = ask(client_, "D\n", true);
  EXPECT_EQ(dump.find(" " + id(1) + " "), std::string::npos) << dump;
  EXPECT_NE(dump.find(" " + id(2) + " "), std::string::npos) << dump;
}

// Another user may register a connection under a control port of his
// own: the daemon does not take that user's listing for anybody's, and a
// connection of root's proxy that ended is dropped as ever.
TEST_F(ConnTable, AControlPortOfAnotherUserIsNotBelieved) {
  start_proxy(1);
  register_all();
  int ports[2];
  ASSERT_EQ(pipe(ports), 0);
  pid_t other = fork();
  if (other == 0) {
    close(ports[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    int listener = testing::listen_loopback(0, 8);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (listener < 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) _exit(3);
    uint16_t port = ntohs(a.sin_port);
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(4);
    // Every LIST is answered with root's connection, which thus seems to run.
    const std::string listing = id(0) + " \n";
    for (;;) {
      int s = accept(listener, nullptr, nullptr);
      char line[64];
      if (s >= 0 && recv(s, line, sizeof line, 0) > 0 && strncmp(line, "LIST", 4) == 0)
        send(s, listing.data(), listing.size(), MSG_NOSIGNAL);
      close(s);
    }
  }
  close(ports[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(ports[0]);
  int theirs = connect_query_port_as(65534);
  ASSERT_GE(theirs, 0);
  uint32_t their_id = (static_cast<uint32_t>(port) << 16) | 1;
  EXPECT_EQ(ask(theirs, "Vgsp 192.0.2.5 c *+ s " + std::to_string(their_id) + "\n"), "VOK\n");
  close(theirs);

  proxy_.say("unreg " + id(0) + "\n");
  ASSERT_TRUE(eventually([&] { return proxy_.has("unreg " + id(0)); }));
  for (int i = 0; i < 4; i++) tick();
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_EQ(find_connection(ids_[0]), nullptr);
  EXPECT_TRUE(logged("103 gsp[" + id(0) + "]: closing connection")) << all_lines();
  EXPECT_TRUE(logged("301 Internal warning: control port " + std::to_string(port) +
                     " of gsp is held by uid 65534: not used"))
      << all_lines();
}

// A connection id is its registrant's: another user's requests over an id
// that root's proxy holds are refused, whether he took the id first or
// came after, and neither kill nor write over root's connection.
TEST_F(ConnTable, AnotherUsersRequestsOverAnIdAreRefused) {
  start_proxy(2);
  int theirs = connect_query_port_as(65534);
  ASSERT_GE(theirs, 0);
  EXPECT_EQ(ask(theirs, "Vgsp 198.51.100.9 b *+ b " + id(1) + "\n"), "VOK\n");
  register_all();
  const char* requests[] = {
      "Vtelnet 198.51.100.9 b 192.0.2.9 b %s\n",  // denied: the connection would be killed
      "Vgsp 198.51.100.9 b *+ b %s\n",            // the record written over
  };
  for (const char* format : requests) {
    for (int i : {0, 1}) {
      char request[128];
      snprintf(request, sizeof request, format, id(i).c_str());
      EXPECT_EQ(ask(theirs, request), "VNO\n") << request;
      gwconn* record = find_connection(ids_[static_cast<size_t>(i)]);
      ASSERT_NE(record, nullptr) << request;
      EXPECT_EQ(record->source, "c") << request;
    }
  }
  close(theirs);
  for (int i = 0; i < 20; i++) wh_loop_once(10);
  EXPECT_FALSE(proxy_.has("killed")) << proxy_.output();
  EXPECT_TRUE(logged("301 Internal warning: telnet[" + id(0) + "]: connection registered by uid 0, refused to uid 65534"))
      << all_lines();
  EXPECT_TRUE(logged("301 Internal warning: gsp[" + id(1) + "]: connection registered by uid 65534, taken back by uid 0"))
      << all_lines();
}

TEST_F(ConnTable, OperatorKillReachesTheProxyAsOneKill) {
  start_proxy(2);
  register_all();
  EXPECT_EQ(ask(client_, "S" + id(0) + "\n"), "SOK\n");
  EXPECT_TRUE(logged("103 gsp[" + id(0) + "]: closing connection (killed by operator)")) << all_lines();
  EXPECT_TRUE(pump_until([&] { return proxy_.has("killed " + id(0)); }));
  // The KILL connection closes once its queue is empty.
  ASSERT_EQ(proxy_table().size(), 1u);
  EXPECT_TRUE(pump_until([&] { return proxy_table().front()->kill_fd < 0; }));
  for (int i = 0; i < 20; i++) wh_loop_once(10);
  std::string out = proxy_.output();
  EXPECT_EQ(out.find("killed " + id(0)), out.rfind("killed " + id(0))) << out;
  EXPECT_FALSE(proxy_.has("killed " + id(1))) << out;
  EXPECT_NE(find_connection(ids_[1]), nullptr);
}

TEST_F(ConnTable, KillsQueuedBehindEachOtherAreEachSentOnce) {
  start_proxy(3);
  register_all();
  // The first KILL finds no reply until the proxy goes on, so the second
  // waits in the queue; the first stays there until its reply.
  proxy_.pause();
  EXPECT_EQ(ask(client_, "S" + id(0) + "\n"), "SOK\n");
  EXPECT_EQ(ask(client_, "S" + id(2) + "\n"), "SOK\n");
  ASSERT_EQ(proxy_table().front()->kill_queue, (std::vector<uint32_t>{ids_[0], ids_[2]}));
  proxy_.resume();
  EXPECT_TRUE(pump_until([&] { return proxy_.has("killed " + id(0)) && proxy_.has("killed " + id(2)); }))
      << proxy_.output();
  EXPECT_TRUE(pump_until([&] { return proxy_table().front()->kill_fd < 0; }));
  for (int i = 0; i < 20; i++) wh_loop_once(10);
  std::string out = proxy_.output();
  for (int i : {0, 2}) EXPECT_EQ(out.find("killed " + id(i)), out.rfind("killed " + id(i))) << out;
  EXPECT_FALSE(proxy_.has("killed " + id(1))) << out;
}

TEST_F(ConnTable, ConnectionRecordedDuringACycleOutlivesThatCycle) {
  start_proxy(1);
  register_all();
  tick();
  // A cycle starts while the proxy cannot answer.
  proxy_.pause();
  fake_now() += 10;
  for (int i = 0; i < 5; i++) wh_loop_once(10);
  ASSERT_TRUE(listing_cycle_running());
  // A connection of the same proxy that its list will not hold.
  uint32_t late = ids_[0] + 1000;
  EXPECT_EQ(ask(client_, "Vgsp 192.0.2.5 c *+ s " + std::to_string(late) + "\n"), "VOK\n");
  proxy_.resume();
  ASSERT_TRUE(pump_until([] { return !listing_cycle_running(); }));
  // The sweep after that cycle keeps it; the next complete cycle ends it.
  fake_now() += 10;
  wh_loop_once(0);
  EXPECT_NE(find_connection(late), nullptr);
  pump_until([] { return !listing_cycle_running(); });
  tick();
  EXPECT_EQ(find_connection(late), nullptr);
  EXPECT_TRUE(logged("103 gsp[" + std::to_string(late) + "]: closing connection")) << all_lines();
  EXPECT_NE(find_connection(ids_[0]), nullptr);
}

// A control server that takes one connection and answers its line with the
// given reply (or with nothing, holding the connection until the client
// gives up and closes its end).
struct OneShotServer {
  int listener = -1;
  uint16_t port = 0;
  std::string received;
  std::thread thread;
  explicit OneShotServer(std::string reply) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, reply] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      int s = accept(listener, nullptr, nullptr);
      char buf[128];
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n > 0) received.assign(buf, static_cast<size_t>(n));
      if (reply.empty()) {
        pollfd q{s, POLLIN, 0};
        while (poll(&q, 1, 30000) > 0 && recv(s, buf, sizeof buf, 0) > 0) {
        }
      } else {
        send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(s);
    });
  }
  ~OneShotServer() {
    if (thread.joinable()) thread.join();
    close(listener);
  }
};

// A control server that answers one line per connection and closes, as
// the HTTP proxy's does: every KILL it received, one per line.
struct OneCommandServer {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<std::string> received;
  std::thread thread;
  OneCommandServer() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 16);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int s = accept(listener, nullptr, nullptr);
        std::string line;
        char c;
        pollfd q{s, POLLIN, 0};
        while (poll(&q, 1, 2000) > 0 && recv(s, &c, 1, 0) == 1 && c != '\n') line += c;
        {
          std::lock_guard<std::mutex> hold(lock);
          received.push_back(line);
        }
        send(s, "OK\n", 4, MSG_NOSIGNAL);  // with its NUL
        shutdown(s, SHUT_WR);
        close(s);
      }
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(lock);
    return received;
  }
  ~OneCommandServer() {
    stop = true;
    thread.join();
    close(listener);
  }
};

TEST_F(ConnTable, QueuedKillsReachAServerThatClosesAfterEveryReply) {
  OneCommandServer server;
  std::vector<std::string> ids;
  for (uint32_t counter : {7u, 8u, 9u}) {
    ids.push_back(std::to_string((static_cast<uint32_t>(server.port) << 16) + counter));
    EXPECT_EQ(ask(client_, "Vgsp 192.0.2.5 c *+ s " + ids.back() + "\n"), "VOK\n");
  }
  // All three queue while the first KILL awaits its reply.
  for (const std::string& id : ids) EXPECT_EQ(ask(client_, "S" + id + "\n"), "SOK\n");
  EXPECT_TRUE(pump_until([&] { return server.lines().size() >= 3 && proxy_table().front()->kill_fd < 0; }))
      << server.lines().size();
  for (int i = 0; i < 20; i++) wh_loop_once(10);
  std::vector<std::string> got = server.lines();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const std::string& id : ids) want.push_back("KILL " + id);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(proxy_table().front()->kill_queue.empty());
}

TEST_F(ConnTable, KillAllAtShutdownChecksTheReply) {
  struct Case {
    const char* reply;
    const char* line;  // the 401 line, or none
  };
  const Case cases[] = {
      {"OK\r\n", nullptr},
      {"OK\n", nullptr},
      {"FAIL\r\n", "401 Internal error: csvrkillall() : invalid response from daemon gsp"},
      {"", "401 Internal error: csvrkillall() select on read from daemon gsp failed (Connection timed out)"},
  };
  for (const Case& c : cases) {
    // A shutdown ends the daemon mid-request: every round has a client of
    // its own.
    wh_server_reset();
    conntable_reset();
    ASSERT_GE(wh_open_listener(), 0);
    close(client_);
    client_ = connect_query_port();
    OneShotServer server(c.reply);
    std::string id = std::to_string((static_cast<uint32_t>(server.port) << 16) + 7);
    EXPECT_EQ(ask(client_, "Vgsp 192.0.2.5 c *+ s " + id + "\n"), "VOK\n");
    lines().clear();
    EXPECT_THROW(ask(client_, "S0\n"), ExitCalled);
    server.thread.join();
    EXPECT_EQ(server.received, "KILLALL\n") << c.reply;
    std::vector<std::string> want{"102 Shutdown command received, wardhub quitting",
                                  "103 gsp[" + id + "]: closing connection (killed by operator)"};
    if (c.line) want.push_back(c.line);
    EXPECT_EQ(lines(), want) << c.reply;
  }
}

TEST_F(ConnTable, KillAllReachesAProxyWhoseListIsPending) {
  start_proxy(1);
  register_all();
  tick();
  // The next cycle has connected its LIST, not yet sent it: the proxy's
  // control server waits on that connection.
  fake_now() += 10;
  wh_loop_once(0);
  ASSERT_TRUE(listing_cycle_running());
  lines().clear();
  EXPECT_THROW(ask(client_, "S0\n"), ExitCalled);
  EXPECT_TRUE(eventually([&] { return proxy_.has("killed " + id(0)); })) << proxy_.output() << all_lines();
  EXPECT_EQ(count_prefix("401 "), 0) << all_lines();
}

TEST_F(ConnTable, SilentProxyIsGivenUpAfterTwentySeconds) {
  start_proxy(1);
  register_all();
  tick();  // one complete cycle while the proxy answers
  ASSERT_EQ(count_prefix("401 "), 0) << all_lines();
  proxy_.pause();
  // The next cycle's LIST goes out and finds no reply.
  fake_now() += 10;
  for (int i = 0; i < 10; i++) wh_loop_once(10);
  ASSERT_TRUE(listing_cycle_running());
  // Ten seconds later the cycle still waits.
  fake_now() += 10;
  for (int i = 0; i < 10; i++) wh_loop_once(10);
  EXPECT_TRUE(listing_cycle_running());
  EXPECT_EQ(count_prefix("401 "), 0) << "only ten seconds passed\n" << all_lines();
  tick();
  EXPECT_EQ(count_prefix("401 Internal error: GWCFD_CLIENT(subtype 1) socket "), 1) << all_lines();
  EXPECT_NE(all_lines().find("(port " + std::to_string(ids_[0] >> 16) + ") to service gsp timed out"),
            std::string::npos)
      << all_lines();
  EXPECT_FALSE(listing_cycle_running());
  // Not listed by the cycle that gave up: the connection counts as dead.
  proxy_.resume();
  tick();
  EXPECT_EQ(find_connection(ids_[0]), nullptr);
}

TEST_F(ConnTable, SilentKillConnectionIsEndedByItsDeadline) {
  start_proxy(1);
  register_all();
  proxy_.pause();
  EXPECT_EQ(ask(client_, "S" + id(0) + "\n"), "SOK\n");
  ASSERT_GE(proxy_table().front()->kill_fd, 0);
  fake_now() += 10;
  for (int i = 0; i < 5; i++) wh_loop_once(10);
  EXPECT_EQ(count_prefix("401 Internal error: GWCFD_CLIENT(subtype 2)"), 0) << all_lines();
  fake_now() += 10;
  for (int i = 0; i < 5; i++) wh_loop_once(10);
  EXPECT_EQ(count_prefix("401 Internal error: GWCFD_CLIENT(subtype 2) socket "), 1) << all_lines();
  EXPECT_LT(proxy_table().front()->kill_fd, 0);
  proxy_.resume();
}

TEST_F(ConnTable, UnreachableProxyFailsAndItsConnectionsEnd) {
  start_proxy(2);
  register_all();
  tick();
  proxy_.stop();  // the control server is gone
  tick();
  ASSERT_EQ(proxy_table().size(), 1u);
  EXPECT_TRUE(proxy_table().front()->flags & CSVR_FAILED);
  for (int i : {0, 1}) {
    EXPECT_EQ(find_connection(ids_[static_cast<size_t>(i)]), nullptr);
    EXPECT_TRUE(logged("103 gsp[" + id(i) + "]: closing connection")) << all_lines();
  }
  // A failed proxy without connections is forgotten at the next cycle.
  tick();
  EXPECT_TRUE(proxy_table().empty());
}

TEST_F(ConnTable, ClosedTimeWindowEndsTheConnectionAtTheSixtySecondCheck) {
  start_proxy(2);
  EXPECT_EQ(ask(client_, "Vgsp 192.0.2.5 c 192.0.2.70 s " + id(0) + "\n"), "VOK gsp noauth .nocache .v300\n");
  EXPECT_EQ(ask(client_, "Vgsp 192.0.2.5 c 192.0.2.9 s " + id(1) + "\n"), "VOK gsp noauth .v300\n");
  // 16:58:30 to 16:59:30: the window holds at the first check.
  for (int i = 0; i < 6; i++) tick();
  EXPECT_EQ(count_prefix("112 "), 0) << all_lines();
  EXPECT_NE(find_connection(ids_[0]), nullptr);
  // 17:00:30: closed.
  for (int i = 0; i < 6; i++) tick();
  EXPECT_TRUE(logged("112 gsp[" + id(0) + "]: rule expired, re-scanning rules")) << all_lines();
  EXPECT_TRUE(logged("103 gsp[" + id(0) + "]: closing connection")) << all_lines();
  EXPECT_EQ(find_connection(ids_[0]), nullptr);
  EXPECT_TRUE(pump_until([&] { return proxy_.has("killed " + id(0)); })) << proxy_.output();
  // The connection without a time range stays.
  EXPECT_NE(find_connection(ids_[1]), nullptr);
  EXPECT_FALSE(proxy_.has("killed " + id(1)));
}

TEST_F(ConnTable, AuthenticatedConnectionIsReauthorizedWhenItsWindowCloses) {
  start_proxy(1);
  EXPECT_EQ(ask(client_, "Vgsp 192.0.2.5 c 192.0.2.71 s " + id(0) + "\n"), "VOK .auth .v300\n");
  EXPECT_EQ(ask(client_, "Aalice " + id(0) + "\n"), "AOK gsp user=[alice] .auth\n");
  ASSERT_NE(find_connection(ids_[0]), nullptr);
  EXPECT_EQ(find_connection(ids_[0])->rule->number, 3);
  for (int i = 0; i < 12; i++) tick();
  // Re-checked at 17:00:30: the rule without a time range lets alice on.
  EXPECT_TRUE(logged("112 gsp[" + id(0) + "]: rule expired, re-scanning rules")) << all_lines();
  ASSERT_NE(find_connection(ids_[0]), nullptr) << all_lines();
  EXPECT_EQ(find_connection(ids_[0])->rule->number, 4);
  EXPECT_EQ(count_prefix("103 "), 0) << all_lines();
  for (int i = 0; i < 6; i++) tick();
  EXPECT_EQ(count_prefix("112 "), 1) << all_lines();
  EXPECT_FALSE(proxy_.has("killed"));
}

}  // namespace
}  // namespace ostrel
