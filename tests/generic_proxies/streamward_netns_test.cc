// streamward end to end: a client host reaches a server host through the
// firewall's TCP proxy by an address mapping, under the rules of a
// scripted control daemon.
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <future>

#include "tests/netlab/proxy_lab.h"
#include "tests/support/task_state.h"

namespace ostrel::proxytest {
namespace {

// Port P on the firewall's client side is mapped to the server's port P.
std::string mappings(std::initializer_list<int> ports) {
  std::string text;
  for (int p : ports) text += std::string(FW_CLIENT_ADDR) + "/" + std::to_string(p) + " " + SERVER_ADDR + "\n";
  return text;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + seed + (i >> 13)) & 0xff);
  return s;
}

// Client connections held open, closed however the test ends, so that the
// echo server's workers end.
struct HeldSockets {
  std::vector<int> fds;
  ~HeldSockets() {
    for (int h : fds) close(h);
  }
};

class Streamward : public ProxyLab {
 protected:
  // The event loops a streamward process runs here: one per processor it
  // may use, four at most.
  static int event_loops() {
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(n, 1, 4);
  }

  // Pids of the streamward processes that logged their listening line, in
  // order.
  std::vector<pid_t> listening_pids() const {
    std::vector<pid_t> pids;
    std::regex re("streamward\\[([0-9]+)\\]: 122 Daemon listening");
    for (const std::string& line : lines_with("122 Daemon listening on port(s): ")) {
      std::smatch m;
      if (std::regex_search(line, m, re)) pids.push_back(static_cast<pid_t>(std::stol(m[1])));
    }
    return pids;
  }
};

TEST_F(Streamward, MappedConnectionIsRelayedByteIdenticalBothWays) {
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  TcpServer echo(server(), 7000, TcpServer::echo);
  ASSERT_TRUE(echo.ok());
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  int s = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  ASSERT_GE(s, 0);
  const std::string data = pattern(1 << 20, 3);
  auto got = std::async(std::launch::async, [s] { return read_until_close(s, 20); });
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  shutdown(s, SHUT_WR);
  std::string back = got.get();
  close(s);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "relayed bytes differ";

  ASSERT_TRUE(eventually([&] { return !lines_with("121 Statistics: ").empty(); }, 10)) << log();
  std::vector<std::string> stats = lines_with("121 Statistics: ");
  ASSERT_EQ(stats.size(), 1u) << log();
  EXPECT_NE(stats[0].find("sent=1048576 rcvd=1048576 "), std::string::npos) << stats[0];
  EXPECT_NE(stats[0].find("src=192.0.2.10/"), std::string::npos) << stats[0];
  EXPECT_NE(stats[0].find("dst=198.51.100.10/7000 "), std::string::npos) << stats[0];
  EXPECT_NE(stats[0].find("proto=7000/tcp"), std::string::npos) << stats[0];
  // The rule query named the client and the real destination.
  ASSERT_EQ(wardhub.ids("7000/tcp").size(), 1u);
  EXPECT_EQ(wardhub.lines()[0].rfind("V7000/tcp 192.0.2.10@192.0.2.1 192.0.2.10 198.51.100.10 198.51.100.10 ", 0), 0u)
      << wardhub.lines()[0];
}

struct Refusal {
  const char* id;
  int port;
  const char* answer;  // of the control daemon; null: no mapping
  const char* end;
};

TEST_F(Streamward, RefusedConnectionsEndWithTheirReason) {
  const Refusal cases[] = {
      {"direct", 7001, nullptr, "(Attempt to connect to firewall directly)"},
      {"rule-refuses", 7002, "NO", "(Not authorized)"},
      {"rule-needs-user", 7003, "OK .auth .v300", "(User authentication not possible)"},
      {"rule-needs-scheme", 7004, "OK auth=gwpasswd .v300", "(Not authorized)"},
      {"server-refuses", 7007, "OK noauth .v300", "(Cannot connect to server)"},
  };
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  TcpServer echo1(server(), 7002, TcpServer::echo), echo2(server(), 7003, TcpServer::echo),
      echo3(server(), 7004, TcpServer::echo);
  for (const Refusal& c : cases)
    if (c.answer) wardhub.set_answer(std::to_string(c.port) + "/tcp", c.answer);
  write("gsp.cf", "7001/tcp\n7002/tcp\n7003/tcp\n7004/tcp\n7007/tcp\n");
  write("addrmap.cf", mappings({7002, 7003, 7004, 7007}));
  start({"streamward"});

  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.id);
    int s = connect_from_client(client(), FW_CLIENT_ADDR, c.port);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(closed_within(s, 10000));
    close(s);
    std::string proto = "proto=" + std::to_string(c.port) + "/tcp ";
    ASSERT_TRUE(eventually([&] { return !lines_with(proto).empty(); }, 10)) << log();
    std::string line = lines_with(proto)[0];
    EXPECT_EQ(line.substr(line.size() - strlen(c.end)), c.end) << line;
  }
  EXPECT_EQ(lines_with("344 7001/tcp: Non-transparent call from 192.0.2.10").size(), 1u) << log();
  EXPECT_EQ(lines_with("228 7007/tcp: can't connect to 198.51.100.10 port 7007 (Connection refused.)").size(), 1u)
      << log();
  EXPECT_EQ(echo1.accepted() + echo2.accepted() + echo3.accepted(), 0);
}

TEST_F(Streamward, ReservedPortsNeedTheSwitch) {
  write("gsp.cf", "23/tcp\nftp\n7000/tcp\n");
  start({"streamward"});
  EXPECT_EQ(lines_with("424 streamward: Line 1: can't use TCP port 23").size(), 1u) << log();
  EXPECT_EQ(lines_with("424 streamward: Line 2: can't use TCP port 21").size(), 1u) << log();
  EXPECT_EQ(connect_from_client(client(), FW_CLIENT_ADDR, 23), -1);
  std::vector<std::string> listening = lines_with("122 Daemon listening on port(s): ");
  ASSERT_FALSE(listening.empty());
  EXPECT_EQ(listening[0].substr(listening[0].find("port(s): ")), "port(s): 7000/tcp");
  stop();

  write("config.cf", "reverse_lookup = false\nstreamward.allow_reserved_services = on\n");
  write("logfile", "");
  start({"streamward"});
  EXPECT_TRUE(lines_with("424 ").empty()) << log();
  int s = connect_from_client(client(), FW_CLIENT_ADDR, 23);
  EXPECT_GE(s, 0);
  if (s >= 0) close(s);
}

TEST_F(Streamward, PlusLineReachesTheServerFirst) {
  FakeWardhub wardhub;
  std::promise<std::string> first;
  TcpServer server_side(server(), 7005, [&](int s) {
    first.set_value(read_until_close(s, 10));
    close(s);
  });
  write("gsp.cf", "7005/tcp ANY +\n");
  write("addrmap.cf", mappings({7005}));
  start({"streamward"});
  int s = connect_from_client(client(), FW_CLIENT_ADDR, 7005);
  ASSERT_GE(s, 0);
  sockaddr_in me{};
  socklen_t length = sizeof me;
  getsockname(s, reinterpret_cast<sockaddr*>(&me), &length);
  ASSERT_EQ(send(s, "hello\n", 6, MSG_NOSIGNAL), 6);
  shutdown(s, SHUT_WR);
  auto got = first.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(got.get(), "192.0.2.10 " + std::to_string(ntohs(me.sin_port)) + "\nhello\n");
  close(s);
  ASSERT_TRUE(eventually([&] { return !lines_with("121 Statistics: ").empty(); }, 10));
  // The "+" line counts as sent to the server.
  std::string sent = "sent=" + std::to_string(6 + 11 + std::to_string(ntohs(me.sin_port)).size() + 1) + " ";
  EXPECT_NE(lines_with("121 Statistics: ")[0].find(sent), std::string::npos) << log();
}

TEST_F(Streamward, KillEndsAnIdleRelayAndKillallEndsAll) {
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  int one = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  ASSERT_GE(one, 0);
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 1; }, 10));
  std::vector<unsigned> ids = wardhub.ids("7000/tcp");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_GE(ids[0], 67108864u);
  EXPECT_EQ(control(ids[0], "LIST"), std::to_string(ids[0]) + " \r");
  auto killed = Clock::now();
  EXPECT_EQ(control(ids[0], "KILL " + std::to_string(ids[0])), "OK\r");
  EXPECT_TRUE(closed_within(one, 1000));
  EXPECT_LT(Clock::now() - killed, std::chrono::milliseconds(1500));
  close(one);
  ASSERT_TRUE(eventually([&] { return !lines_with("(Killed by operator)").empty(); }, 5)) << log();

  int a = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  int b = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 3; }, 10));
  EXPECT_EQ(control(ids[0], "KILLALL"), "OK\r");
  EXPECT_TRUE(closed_within(a, 2000));
  EXPECT_TRUE(closed_within(b, 2000));
  close(a);
  close(b);
  EXPECT_TRUE(eventually([&] { return lines_with("(Killed by operator)").size() == 3; }, 5)) << log();
}

// Only root and the proxy's own user may list or end its connections; the
// control port is not open on the proxy's other addresses.
TEST_F(Streamward, OtherLocalUsersCannotListOrKill) {
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});
  int s = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 1; }, 10));
  std::vector<unsigned> ids = wardhub.ids("7000/tcp");
  ASSERT_EQ(ids.size(), 1u);
  const uid_t nobody = 65534;
  EXPECT_EQ(control_as(nobody, ids[0], "LIST"), "");
  EXPECT_EQ(control_as(nobody, ids[0], "KILLALL"), "");
  EXPECT_EQ(lines_with("301 Internal warning: control connection from uid 65534 refused").size(), 2u) << log();
  EXPECT_FALSE(closed_within(s, 300));
  EXPECT_TRUE(lines_with("(Killed by operator)").empty()) << log();
  int remote = connect_from_client(client(), FW_CLIENT_ADDR, static_cast<int>(ids[0] >> 16));
  EXPECT_EQ(remote, -1);
  if (remote >= 0) close(remote);
  // Root's commands still work.
  EXPECT_EQ(control(ids[0], "LIST"), std::to_string(ids[0]) + " \r");
  EXPECT_EQ(control(ids[0], "KILLALL"), "OK\r");
  EXPECT_TRUE(closed_within(s, 2000));
  close(s);
}

// At its connection limit, with no successor to start, the proxy leaves a
// burst in the listen queue; what would overflow the queue is reset at once
// and counted in the log, and what stays queued is served once room frees.
TEST_F(Streamward, OverflowAtTheLimitIsResetAtOnceAndCounted) {
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  write("config.cf",
        "reverse_lookup = false\nstreamward.csvr.limit_level = 2\nstreamward.csvr.fork_level = 100\n"
        "listen_queue.7000 = 5\n");
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  int held[2];
  for (int& h : held) {
    h = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
    ASSERT_GE(h, 0);
  }
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 2; }, 10)) << log();
  constexpr int kExtra = 8;
  std::vector<std::future<int>> connects;
  for (int i = 0; i < kExtra; ++i)
    connects.push_back(std::async(std::launch::async, [&] { return connect_from_client(client(), FW_CLIENT_ADDR, 7000); }));
  std::vector<int> extra;
  for (auto& c : connects) {
    int s = c.get();
    ASSERT_GE(s, 0);
    extra.push_back(s);
  }
  ASSERT_TRUE(eventually([&] { return !lines_with("301 Internal warning: streamward refused ").empty(); }, 30))
      << log();
  int reset = 0, queued = 0;
  for (int s : extra) {
    char byte;
    ssize_t n = recv(s, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && errno == ECONNRESET) ++reset;
    if (n < 0 && errno == EAGAIN) ++queued;
  }
  EXPECT_GE(reset, 2);
  EXPECT_EQ(reset + queued, kExtra);
  int logged = 0;
  for (const std::string& line : lines_with("301 Internal warning: streamward refused ")) {
    logged += atoi(line.c_str() + line.find(" refused ") + 9);
  }
  EXPECT_EQ(logged, reset) << log();
  EXPECT_EQ(echo.accepted(), 2);

  // Room again: every queued connection is served in turn.
  close(held[0]);
  close(held[1]);
  std::vector<int> waiting;
  for (int s : extra) {
    char byte;
    if (recv(s, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) waiting.push_back(s);
  }
  ASSERT_EQ(static_cast<int>(waiting.size()), queued);
  for (int s : waiting) {
    ASSERT_EQ(send(s, "hi", 2, MSG_NOSIGNAL), 2);
    shutdown(s, SHUT_WR);
  }
  for (int s : waiting) EXPECT_EQ(read_until_close(s, 20), "hi");
  for (int s : extra) close(s);
}

// Every event loop of a streamward started while this lives accepts from
// its start, whatever the load.
struct AllLoopsAccepting {
  AllLoopsAccepting() { setenv("OSTREL_STREAMWARD_TEST_LOOPS", "4", 1); }
  ~AllLoopsAccepting() { unsetenv("OSTREL_STREAMWARD_TEST_LOOPS"); }
};

// A burst that reaches the process's event loops at once (all of them
// accepting from the start here, whatever the load) is taken only up to
// the process's limit, whichever loop accepts each connection; the rest
// waits in the listen queue and is served as room frees, every connection
// with its statistics line.
TEST_F(Streamward, ABurstIsTakenOnlyUpToTheLimitWhicheverLoopAcceptsIt) {
  AllLoopsAccepting all_loops;
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  constexpr int kLimit = 20;
  constexpr int kBurst = 120;
  write("config.cf", "reverse_lookup = false\nstreamward.csvr.limit_level = " + std::to_string(kLimit) +
                         "\nstreamward.csvr.fork_level = 100\nlisten_queue.7000 = 128\n");
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  std::vector<std::future<int>> connects;
  for (int i = 0; i < kBurst; ++i)
    connects.push_back(std::async(std::launch::async, [&] { return connect_from_client(client(), FW_CLIENT_ADDR, 7000); }));
  HeldSockets burst;
  for (auto& c : connects) {
    int s = c.get();
    ASSERT_GE(s, 0);
    burst.fds.push_back(s);
  }
  ASSERT_TRUE(eventually([&] { return echo.accepted() >= kLimit; }, 10)) << log();
  // Each connection taken past the limit would reach the server within
  // its rule query's round trip.
  usleep(300 * 1000);
  EXPECT_EQ(echo.accepted(), kLimit) << log();

  for (size_t i = 0; i < burst.fds.size(); ++i) {
    std::string text = "burst " + std::to_string(i) + "\n";
    ASSERT_EQ(send(burst.fds[i], text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    shutdown(burst.fds[i], SHUT_WR);
  }
  for (size_t i = 0; i < burst.fds.size(); ++i)
    EXPECT_EQ(read_until_close(burst.fds[i], 20), "burst " + std::to_string(i) + "\n") << i;
  EXPECT_EQ(echo.accepted(), kBurst);
  ASSERT_TRUE(eventually([&] { return static_cast<int>(lines_with("121 Statistics: ").size()) == kBurst; }, 20))
      << log();
  EXPECT_TRUE(lines_with(" refused ").empty()) << log();
}

// Connections that end on every loop at once, with the control daemon's
// stop right behind the last: each one that ended before the stop has its
// statistics line, held by its loop or not.
TEST_F(Streamward, StopRightAfterConnectionsEndKeepsEveryStatisticsLine) {
  AllLoopsAccepting all_loops;
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  constexpr int kConnections = 64;
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  HeldSockets held;
  for (int i = 0; i < kConnections; ++i) {
    int s = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
    ASSERT_GE(s, 0);
    held.fds.push_back(s);
  }
  ASSERT_TRUE(eventually([&] { return echo.accepted() == kConnections; }, 20)) << log();
  for (int s : held.fds) {
    ASSERT_EQ(send(s, "end\n", 4, MSG_NOSIGNAL), 4);
    shutdown(s, SHUT_WR);
  }
  // The proxy closes a client's socket after its connection's line is made.
  for (int s : held.fds) ASSERT_EQ(read_until_close(s, 20), "end\n");
  stop();
  EXPECT_EQ(lines_with("121 Statistics: ").size(), static_cast<size_t>(kConnections)) << log();
}

bool echoed(const std::string& ns, const std::string& text) {
  int s = connect_from_client(ns, FW_CLIENT_ADDR, 7000);
  bool ok = s >= 0 && send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  if (ok) {
    shutdown(s, SHUT_WR);
    ok = read_until_close(s, 10) == text;
  }
  if (s >= 0) close(s);
  return ok;
}

// A successor started for load ends once it has drained and stayed idle
// while its predecessor accepts; the predecessor keeps the listeners past
// the time it would have handed them to that successor, and starts no
// other while load stays low.
TEST_F(Streamward, IdleLoadSuccessorEndsAndThePredecessorStays) {
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  write("config.cf", "reverse_lookup = false\nstreamward.csvr.fork_level = 1\nstreamward.csvr.max_wait_time = 28\n");
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  int held[2];
  for (int& h : held) {
    h = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
    ASSERT_GE(h, 0);
  }
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 2; }, 10)) << log();
  // A third call makes the predecessor look at its load again.
  EXPECT_TRUE(echoed(client(), "load\n"));
  ASSERT_TRUE(eventually([&] { return listening_pids().size() == 2; }, 20)) << log();
  auto spawned = Clock::now();
  std::vector<pid_t> pids = listening_pids();
  for (int h : held) close(h);

  // The successor ends (and its predecessor has reaped it) within the time.
  ASSERT_TRUE(eventually([&] { return kill(pids[1], 0) != 0; }, 25)) << log();
  EXPECT_LT(Clock::now() - spawned, std::chrono::seconds(26));
  // Calls are served throughout and after the predecessor's time with the
  // successor (28 seconds) is up; bounded by 40 seconds.
  int calls = 0, failures = 0;
  while (Clock::now() - spawned < std::chrono::seconds(40)) {
    if (!echoed(client(), "call " + std::to_string(calls) + "\n")) ++failures;
    ++calls;
    if (Clock::now() - spawned > std::chrono::seconds(32) && calls > 5) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(failures, 0) << calls << " calls\n" << log();
  EXPECT_EQ(kill(pids[0], 0), 0) << "the predecessor runs on";
  EXPECT_EQ(listening_pids().size(), 2u) << log();
  EXPECT_TRUE(lines_with("401 Internal error").empty()) << log();
}

// Load shared by a predecessor and the successor it started for load breeds
// no chain: the successor, busy past the fork level itself but below its
// limit, starts no copy while its predecessor accepts, and it receives
// every listening socket without a warning.
TEST_F(Streamward, LoadSuccessorStartsNoSuccessorWhilePredecessorAccepts) {
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  write("config.cf", "reverse_lookup = false\nstreamward.csvr.fork_level = 1\n");
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  HeldSockets held;
  auto hold = [&](int n) {
    for (int i = 0; i < n; ++i) {
      int h = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
      ASSERT_GE(h, 0);
      held.fds.push_back(h);
    }
  };
  hold(3);
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 3; }, 10)) << log();
  EXPECT_TRUE(echoed(client(), "load\n"));
  ASSERT_TRUE(eventually([&] { return listening_pids().size() == 2; }, 20)) << log();
  // Both now accept; 24 more held connections leave each well past the
  // fork level, and short calls make both look at their load again.
  hold(24);
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 28; }, 20)) << log();
  int failures = 0;
  for (int i = 0; i < 20; ++i)
    if (!echoed(client(), "call " + std::to_string(i) + "\n")) ++failures;
  EXPECT_EQ(failures, 0) << log();
  // A third process would have logged its listening line by now.
  EXPECT_FALSE(eventually([&] { return listening_pids().size() > 2; }, 4)) << log();
  EXPECT_TRUE(lines_with("unable to duplicate handle").empty()) << log();
  EXPECT_TRUE(lines_with("401 Internal error").empty()) << log();
}

// True while the process runs (an ended one not yet reaped counts as ended).
// A process that ends while its stat file is read reads as ended.
bool running(pid_t pid) {
  char state = testing::process_state(pid);
  return state != '\0' && state != 'Z';
}

// Threads of a process.
int threads_of(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Sends text on a held connection and reads it back from the echo server.
bool relayed(int s, const std::string& text) {
  if (send(s, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string back;
  char buffer[256];
  while (back.size() < text.size()) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return false;
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) return false;
    back.append(buffer, static_cast<size_t>(n));
  }
  return back == text;
}

// Answers that come in one read go on each to its own end: the allowed
// connections are relayed (with what their clients sent while they waited),
// one that the rule refuses and one whose server refuses end with their
// reasons, and neither holds up the others.
TEST_F(Streamward, AnswersReadTogetherEachGoOnAlone) {
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  TcpServer echo(server(), 7000, TcpServer::echo);
  ASSERT_TRUE(echo.ok());
  wardhub.set_answer("7002/tcp", "NO");
  const int kAllowed = 3;
  wardhub.set_batch(kAllowed + 2);
  write("gsp.cf", "7000/tcp\n7002/tcp\n7007/tcp\n");
  write("addrmap.cf", mappings({7000, 7002, 7007}));
  start({"streamward"});

  HeldSockets held;
  for (int i = 0; i < kAllowed; ++i) {
    int s = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
    ASSERT_GE(s, 0);
    held.fds.push_back(s);
  }
  int refused = connect_from_client(client(), FW_CLIENT_ADDR, 7002);
  int unreachable = connect_from_client(client(), FW_CLIENT_ADDR, 7007);
  ASSERT_GE(refused, 0);
  ASSERT_GE(unreachable, 0);
  held.fds.push_back(refused);
  held.fds.push_back(unreachable);
  for (int i = 0; i < kAllowed; ++i) EXPECT_TRUE(relayed(held.fds[static_cast<size_t>(i)], "early\n")) << i;
  EXPECT_TRUE(closed_within(refused, 10000));
  EXPECT_TRUE(closed_within(unreachable, 10000));
  EXPECT_EQ(echo.accepted(), kAllowed);
  for (int h : held.fds) close(h);
  held.fds.clear();
  ASSERT_TRUE(eventually([&] { return lines_with("121 Statistics: ").size() == static_cast<size_t>(kAllowed + 2); }, 20)) << log();
  EXPECT_EQ(lines_with("proto=7000/tcp ").size(), static_cast<size_t>(kAllowed)) << log();
  ASSERT_EQ(lines_with("proto=7002/tcp ").size(), 1u) << log();
  EXPECT_NE(lines_with("proto=7002/tcp ")[0].find("(Not authorized)"), std::string::npos) << log();
  ASSERT_EQ(lines_with("proto=7007/tcp ").size(), 1u) << log();
  EXPECT_NE(lines_with("proto=7007/tcp ")[0].find("(Cannot connect to server)"), std::string::npos) << log();
  EXPECT_EQ(lines_with("228 7007/tcp: can't connect to 198.51.100.10 port 7007").size(), 1u) << log();
}

// Many connections held at once, opened a batch at a time as clients
// arrive (so their rule queries overlap); each is relayed when it opens and
// again while all are held, and each logs its statistics once closed.
struct HeldCase {
  const char* id;
  int fork_level;
  int limit_level;
  const char* more_config;
  int held;
  int batch;
  // All held by one process: a few relay threads carry them, not a thread
  // each, and every rule query goes over the kept connections to the
  // control daemon, one for each event loop of the process. Otherwise each process at its limit starts the next, none is
  // refused, no process is started that holds nothing, and once they close
  // every successor ends and the first process serves on alone.
  bool one_process;
  int statistics_seconds;
};

const HeldCase kHeldCases[] = {
    {"one-process-shares-relay-threads", 100, 100, "streamward.max_idle_threads = 1\n", 40, 8, true, 20},
    {"chain-grows-and-ends-when-closed", 2, 4, "", 24, 4, false, 30},
};

class StreamwardHeld : public Streamward, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(StreamwardHeld, HeldConnectionsAreRelayed) {
  const HeldCase& c = GetParam();
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  write("config.cf", "reverse_lookup = false\nstreamward.csvr.fork_level = " + std::to_string(c.fork_level) +
                         "\nstreamward.csvr.limit_level = " + std::to_string(c.limit_level) + "\n" +
                         c.more_config);
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  HeldSockets held;
  for (int round = 0; round < c.held / c.batch; ++round) {
    std::vector<std::future<int>> opening;
    for (int i = 0; i < c.batch; ++i) {
      opening.push_back(std::async(std::launch::async, [&, i] {
        int s = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
        if (s >= 0 && !relayed(s, "held " + std::to_string(round * c.batch + i) + "\n")) {
          close(s);
          return -2;
        }
        return s;
      }));
    }
    for (auto& o : opening) {
      int s = o.get();
      EXPECT_GE(s, 0) << "round " << round;
      if (s >= 0) held.fds.push_back(s);
    }
  }
  ASSERT_EQ(static_cast<int>(held.fds.size()), c.held) << log();
  if (!c.one_process) {
    EXPECT_EQ(echo.accepted(), c.held);
  }
  for (size_t i = 0; i < held.fds.size(); ++i) EXPECT_TRUE(relayed(held.fds[i], "again\n")) << i;

  std::vector<pid_t> pids = listening_pids();
  if (c.one_process) {
    ASSERT_EQ(pids.size(), 1u) << log();
    EXPECT_LT(threads_of(pids[0]), c.held);
    EXPECT_EQ(wardhub.ids("7000/tcp").size(), static_cast<size_t>(c.held));
    EXPECT_GE(wardhub.connections(), 1);
    EXPECT_LE(wardhub.connections(), event_loops());
  } else {
    int alive = 0;
    for (pid_t p : pids) alive += running(p);
    // Each process but the last was past its fork level before it started
    // the next and holds its connections still; so no more processes than
    // that.
    EXPECT_GE(alive, c.held / c.limit_level);
    EXPECT_LE(static_cast<int>(pids.size()), c.held / (c.fork_level + 1) + 1) << log();
    EXPECT_TRUE(lines_with(" refused ").empty()) << log();
    EXPECT_TRUE(lines_with("401 Internal error").empty()) << log();
  }

  for (int h : held.fds) close(h);
  held.fds.clear();
  ASSERT_TRUE(eventually([&] { return static_cast<int>(lines_with("121 Statistics: ").size()) == c.held; },
                         c.statistics_seconds))
      << log();
  if (c.one_process) return;
  // The successors end once idle; the first process stays and serves.
  ASSERT_TRUE(eventually(
      [&] {
        for (size_t i = 1; i < pids.size(); ++i)
          if (running(pids[i])) return false;
        return true;
      },
      90))
      << log();
  EXPECT_TRUE(running(pids[0]));
  EXPECT_TRUE(echoed(client(), "after\n")) << log();
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamwardHeld, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) {
                           std::string name = info.param.id;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// A process that holds more than the fork level and whose successor ended
// idle starts no other until connections wait for room: no idle copy is
// started again and again while the held connections last.
TEST_F(Streamward, IdleSuccessorIsNotStartedAgainWhileNothingWaits) {
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  write("config.cf", "reverse_lookup = false\nstreamward.csvr.fork_level = 1\n");
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  HeldSockets held;
  for (int i = 0; i < 2; ++i) {
    int h = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
    ASSERT_GE(h, 0);
    held.fds.push_back(h);
  }
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 2; }, 10)) << log();
  EXPECT_TRUE(echoed(client(), "load\n"));
  ASSERT_TRUE(eventually([&] { return listening_pids().size() == 2; }, 20)) << log();
  std::vector<pid_t> pids = listening_pids();
  ASSERT_TRUE(eventually([&] { return !running(pids[1]); }, 60)) << log();
  // The predecessor looks at its load at least every 10 seconds.
  EXPECT_FALSE(eventually([&] { return listening_pids().size() > 2; }, 15)) << log();
  EXPECT_TRUE(echoed(client(), "after\n")) << log();
  EXPECT_TRUE(running(pids[0]));
}

// Each service has its own idle time-out: the silent connection of the
// service with one ends, that of the other service (opened first) lives on.
TEST_F(Streamward, IdleTimeoutOfAServiceEndsItsSilentConnections) {
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  TcpServer other(server(), 7001, TcpServer::echo);
  write("config.cf", "reverse_lookup = false\nstreamward.7000/tcp.timeout = 1\n");
  write("gsp.cf", "7001/tcp\n7000/tcp\n");
  write("addrmap.cf", mappings({7000, 7001}));
  start({"streamward"});
  int kept = connect_from_client(client(), FW_CLIENT_ADDR, 7001);
  ASSERT_GE(kept, 0);
  int s = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(closed_within(s, 10000));
  close(s);
  ASSERT_TRUE(eventually([&] { return !lines_with("(Idle timeout)").empty(); }, 5)) << log();
  const std::string text = "still here\n";
  ASSERT_EQ(send(kept, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  shutdown(kept, SHUT_WR);
  EXPECT_EQ(read_until_close(kept, 10), text) << log();
  close(kept);
  EXPECT_EQ(lines_with("(Idle timeout)").size(), 1u) << log();
}

TEST_F(Streamward, TouchingGspHandsTheListenersToASuccessorUnderLoad) {
  FakeWardhub wardhub;
  TcpServer echo(server(), 7000, TcpServer::echo);
  write("gsp.cf", "7000/tcp\n");
  write("addrmap.cf", mappings({7000}));
  start({"streamward"});

  int failures = 0, calls = 0;
  bool touched = false;
  auto begin = Clock::now();
  // Bounded: at most 90 seconds or 3000 calls; ends a few seconds after
  // the successor is listening.
  Clock::time_point successor_seen{};
  while (calls < 3000 && Clock::now() - begin < std::chrono::seconds(90)) {
    int s = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
    std::string msg = "call " + std::to_string(calls) + "\n";
    bool ok = s >= 0 && send(s, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
    if (ok) {
      shutdown(s, SHUT_WR);
      ok = read_until_close(s, 10) == msg;
    }
    if (s >= 0) close(s);
    if (!ok) ++failures;
    ++calls;
    if (!touched && calls == 20) {
      time_t later = time(nullptr) + 5;
      utimbuf times = {later, later};
      ASSERT_EQ(utime((root_ + "/Velmor/Ostrel/sg/gsp.cf").c_str(), &times), 0);
      touched = true;
    }
    if (successor_seen == Clock::time_point{} && listening("streamward") >= 2) successor_seen = Clock::now();
    if (successor_seen != Clock::time_point{} && Clock::now() - successor_seen > std::chrono::seconds(15)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(failures, 0) << calls << " calls";
  EXPECT_GE(listening("streamward"), 2) << log();
  std::set<std::string> pids;
  std::regex re("streamward\\[([0-9]+)\\]: 121 Statistics: ");
  for (const std::string& line : lines_with("121 Statistics: ")) {
    std::smatch m;
    if (std::regex_search(line, m, re)) pids.insert(m[1]);
  }
  EXPECT_EQ(pids.size(), 2u) << "connections served by both processes";
  EXPECT_TRUE(lines_with("401 Internal error").empty()) << log();
}

}  // namespace
}  // namespace ostrel::proxytest
