// The control port of webwardd: a small client on the firewall host lists,
// counts and kills the proxy's connections, held open from the client host.
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "tests/http_proxy/web_lab.h"
#include "tests/support/net.h"

namespace ostrel::proxytest {
namespace {

const std::string OK("OK\n\0", 4);
const std::string kIdleCaches =
    "http Rule Cache accesses: 0, Hits: 0 Updates: 0\n"
    "http-https Rule Cache accesses: 0, Hits: 0 Updates: 0\n"
    "http-ftp Rule Cache accesses: 0, Hits: 0 Updates: 0\n";
const std::string ERR("ERR\n\0", 5);

std::vector<uint32_t> parse_ids(const std::string& text) {
  std::vector<uint32_t> ids;
  std::istringstream in(text);
  for (unsigned long v; in >> v;) ids.push_back(static_cast<uint32_t>(v));
  return ids;
}

class ControlPort : public ProxyLab {
 protected:
  void SetUp() override {
    ProxyLab::SetUp();
    if (HasFatalFailure()) return;
    write("httpserv", "");
  }
  void TearDown() override {
    for (int s : held_) close(s);
    ProxyLab::TearDown();
  }
  void start_proxy() {
    start_commands({{"webwardd", "-n", "-t", "2"}});
    ASSERT_TRUE(eventually([] { return webward_command("CONCOUNT\n") != "<no connection>"; }, 20));
  }
  // n idle connections from the client host, each seen by the proxy.
  void hold(int n) {
    int before = static_cast<int>(held_.size());
    for (int i = 0; i < n; ++i) {
      int s = connect_from_client(client(), FW_CLIENT_ADDR, 80);
      ASSERT_GE(s, 0);
      held_.push_back(s);
    }
    std::string want = std::to_string(before + n) + "l\n";
    ASSERT_TRUE(eventually([&] { return webward_command("CONCOUNT\n") == want; }, 30)) << webward_command("CONCOUNT\n");
  }
  std::vector<int> held_;
};

TEST_F(ControlPort, CountsListsAndKillsHeldConnections) {
  TcpServer echo(server(), 443, TcpServer::echo);
  ASSERT_TRUE(echo.ok());
  start_proxy();
  EXPECT_EQ(webward_command("LIST\n"), "\n");
  hold(2);
  // The third is a tunnel, idle once established.
  int tunnel = connect_from_client(client(), FW_CLIENT_ADDR, 80);
  ASSERT_GE(tunnel, 0);
  std::string request = "CONNECT 198.51.100.10:443 HTTP/1.0\r\n\r\n";
  send(tunnel, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && read(tunnel, &c, 1) == 1) got += c;
  ASSERT_NE(got.find(" 200 "), std::string::npos) << got;

  EXPECT_EQ(webward_command("CONCOUNT\n"), "3l\n");
  std::string list = webward_command("LIST\n");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back(), '\n');
  std::vector<uint32_t> ids = parse_ids(list);
  ASSERT_EQ(ids.size(), 3u) << list;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i] >> 16, static_cast<uint32_t>(CONTROL_PORT));
    EXPECT_NE(list.find(std::to_string(ids[i]) + " "), std::string::npos);
    if (i) {
      EXPECT_GT(ids[i - 1] & 0xFFFF, ids[i] & 0xFFFF) << "newest first";
    }
  }

  // The tunnel was accepted last.
  uint32_t id = ids[0];
  auto start = Clock::now();
  EXPECT_EQ(webward_command("KILL " + std::to_string(id) + "\n"), OK);
  EXPECT_TRUE(closed_within(tunnel, 1000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  close(tunnel);
  ASSERT_TRUE(eventually([&] { return webward_command("CONCOUNT\n") == "2l\n"; }, 10));

  uint32_t other_port = ((CONTROL_PORT + 1u) << 16) | (ids[1] & 0xFFFF);
  struct Case {
    std::string line, reply, logged;
  } cases[] = {
      {"KILL " + std::to_string(id) + "\n", ERR, ""},
      {"KILL " + std::to_string(other_port) + "\n", ERR, "401 Internal error: command port mismatch"},
      {"KILL x\n", ERR, "401 Internal error: unrecognized command received (KILL x)"},
      {"list\n", ERR, "401 Internal error: unrecognized command received (list)"},
      {"RECONFIG\n", OK, ""},
      // Open access asks nothing, so the caches see no access.
      {"RULEC\n", kIdleCaches, ""},
      {"RULECACHEX\n", kIdleCaches, ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(webward_command(k.line), k.reply) << k.line;
    if (!k.logged.empty()) {
      EXPECT_FALSE(lines_with(k.logged).empty()) << k.line << log();
    }
  }
  EXPECT_EQ(webward_command("CONCOUNT\n"), "2l\n");

  // KILLALLX is KILLALL: both held clients see their end.
  EXPECT_EQ(webward_command("KILLALLX\n"), OK);
  for (int s : held_) EXPECT_TRUE(closed_within(s, 2000));
  EXPECT_TRUE(eventually([&] { return webward_command("CONCOUNT\n") == "0l\n"; }, 10));
}

TEST_F(ControlPort, TwoThousandIdsArriveInPiecesNewestFirst) {
  start_proxy();
  hold(2000);
  std::string list = webward_command("LIST\n");
  ASSERT_GT(list.size(), 4076u);
  EXPECT_EQ(list.back(), '\n');
  EXPECT_EQ(list.find('\n'), list.size() - 1);
  std::vector<uint32_t> ids = parse_ids(list);
  ASSERT_EQ(ids.size(), 2000u);
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_GT(ids[i - 1], ids[i]) << i;
  EXPECT_EQ(webward_command("KILLALL\n"), OK);
  EXPECT_TRUE(eventually([&] { return webward_command("CONCOUNT\n") == "0l\n"; }, 30));
}

TEST_F(ControlPort, StrangersAndSilentClientsAreTurnedAway) {
  start_proxy();
  // Another loopback address.
  EXPECT_EQ(webward_command("CONCOUNT\n", "127.0.0.2"), "");
  EXPECT_FALSE(lines_with("515 User attempted to connect to 127.0.0.2 port 19995").empty()) << log();

  // Another user on 127.0.0.1: one who waits for the answer, and one whose
  // socket is shut and closed while the proxy is held, so that the proxy
  // meets only what the kernel keeps of it, which names no user.
  const std::string named = lines_with(" webwardd[").front();
  const pid_t proxy = atoi(named.c_str() + named.find(" webwardd[") + 10);
  ASSERT_GT(proxy, 0) << named;
  for (bool closed_first : {false, true}) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    if (closed_first) ASSERT_EQ(kill(proxy, SIGSTOP), 0);
    pid_t child = fork();
    if (child == 0) {
      close(pipe_ends[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = address("127.0.0.1", CONTROL_PORT);
      if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(3);
      if (closed_first) {
        testing::send_shut_and_close(s, "SHUTDOWN\n");
        (void)!::write(pipe_ends[1], "closed", 6);
        _exit(0);
      }
      (void)!::write(s, "SHUTDOWN\n", 9);
      char buffer[64];
      pollfd p = {s, POLLIN, 0};
      // Closed unanswered: the end of the stream, or a reset for the unread
      // line.
      ssize_t n = poll(&p, 1, 10000) > 0 ? read(s, buffer, sizeof buffer) : 1;
      (void)!::write(pipe_ends[1], n <= 0 ? "closed" : "answered", n <= 0 ? 6 : 8);
      _exit(0);
    }
    close(pipe_ends[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (closed_first) kill(proxy, SIGCONT);
    char said[16] = "";
    (void)!read(pipe_ends[0], said, sizeof said - 1);
    close(pipe_ends[0]);
    EXPECT_EQ(WEXITSTATUS(status), 0) << closed_first;
    EXPECT_STREQ(said, "closed") << closed_first;
    EXPECT_TRUE(eventually([&] {
      return lines_with("515 User attempted to connect to 127.0.0.1 port 19995").size() == (closed_first ? 2u : 1u);
    }, 10))
        << closed_first << log();
  }

  // Nothing for five seconds.
  auto start = Clock::now();
  EXPECT_EQ(webward_command("", "127.0.0.1", 10), ERR);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(7000));
  // A line that fills the buffer without its line feed.
  EXPECT_EQ(webward_command(std::string(1023, 'A')), ERR);
  // The proxy still serves.
  EXPECT_EQ(webward_command("CONCOUNT\n"), "0l\n");
}

TEST_F(ControlPort, ShutdownAnswersAndEndsTheProxyWithStatus0) {
  start_proxy();
  EXPECT_EQ(webward_command("SHUTDOWN\n"), OK);
  EXPECT_TRUE(eventually(
      [&] { return testing::read_file(root_ + "/ctl.out").find("exited with status 0") != std::string::npos; }, 10))
      << testing::read_file(root_ + "/ctl.out");
}

}  // namespace
}  // namespace ostrel::proxytest
