// dgramward end to end: datagrams from the client host reach the server
// host through the firewall's UDP proxy, with real DNS and TFTP servers,
// under the rules of a scripted control daemon.
#include <filesystem>

#include "tests/netlab/proxy_lab.h"

namespace ostrel::proxytest {
namespace {

class Dgramward : public ProxyLab {
 protected:
  // Short time-outs so that pairs end within the test.
  void config(const std::string& more = "") {
    write("config.cf", "reverse_lookup = false\ndgramward.timeout = 3\ndgramward.53/udp.timeout = 2\n" + more);
  }
};

// Bytes of datagrams waiting in the firewall's UDP sockets on port: 0 once
// the proxy has read everything sent to it.
size_t udp_waiting(int port) {
  char tail[8];
  snprintf(tail, sizeof tail, ":%04X", port);
  std::istringstream in(testing::read_file("/proc/net/udp"));
  size_t waiting = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, tail) == 0 && queues.size() == 17)
      waiting += strtoul(queues.c_str() + 9, nullptr, 16);
  }
  return waiting;
}

// A DNS query for name, type A, class IN.
std::string dns_query(uint16_t id, const std::string& name) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

TEST_F(Dgramward, DnsQueryIsAnsweredByTheServerHost) {
  FakeWardhub wardhub;
  config();
  write("gsp.cf", std::string("domain/udp ") + SERVER_ADDR + "\n");
  Background dns(NetLab::in(server(), {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                       "--conf-file=/dev/null", "--user=root", "--bind-interfaces",
                                       std::string("--listen-address=") + SERVER_ADDR,
                                       "--pid-file=" + root_ + "/dnsmasq.pid",
                                       "--address=/www.example.test/203.0.113.80"}),
                 root_ + "/dnsmasq.out");
  start({"dgramward"});
  int s = udp_client(client());
  ASSERT_GE(s, 0);
  sockaddr_in from{};
  std::string answer;
  // dnsmasq may still be starting: a few tries.
  for (int i = 0; i < 10 && answer.empty(); ++i)
    answer = exchange(s, FW_CLIENT_ADDR, 53, dns_query(static_cast<uint16_t>(0x4242 + i), "www.example.test"), 1000,
                      &from);
  close(s);
  ASSERT_GE(answer.size(), 16u) << log();
  // The answer comes back from the service port, and its last record holds
  // the address.
  EXPECT_EQ(ntohs(from.sin_port), 53);
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xcb\x00\x71\x50", 4));
  ASSERT_TRUE(eventually([&] { return !lines_with("proto=53/udp").empty(); }, 20)) << log();
  EXPECT_NE(lines_with("proto=53/udp")[0].find("dst=198.51.100.10/53 "), std::string::npos) << log();
}

TEST_F(Dgramward, TftpTransferWorksThroughTheReversePair) {
  FakeWardhub wardhub;
  config();
  write("gsp.cf", std::string("tftp/udp ") + SERVER_ADDR + "\n");
  std::string dir = root_ + "/tftp";
  std::filesystem::create_directories(dir);
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + " of the file\n";
  {
    std::ofstream(dir + "/file.txt") << content;
  }
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  Background tftpd(NetLab::in(server(), {"atftpd", "--daemon", "--no-fork", "--user", "root", "--group", "root",
                                         "--port", "69", "--bind-address", SERVER_ADDR, "--logfile", "-", dir}),
                   root_ + "/atftpd.out");
  start({"dgramward"});
  std::string out = root_ + "/got.txt";
  // The transfer starts once the server holds its port.
  ASSERT_TRUE(eventually(
      [&] { return run(NetLab::in(server(), {"sh", "-c", "ss -Hlun 'sport = :69' | grep -q ."})) == 0; }, 20))
      << testing::read_file(root_ + "/atftpd.out");
  int rc = run(NetLab::in(client(), {"atftp", "-g", "-r", "file.txt", "-l", out, FW_CLIENT_ADDR, "69"}));
  ASSERT_EQ(rc, 0) << log();
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_TRUE(got.str() == content) << got.str().size() << " bytes instead of " << content.size();
  // The request and the transfer each made a pair: a plain exchange with
  // the service port and a reverse one with the server's transfer port.
  EXPECT_GE(wardhub.ids("69/udp").size(), 2u);
  ASSERT_TRUE(eventually([&] { return lines_with("proto=69/udp").size() == 2; }, 25)) << log();
  std::vector<std::string> pairs = lines_with("proto=69/udp");
  EXPECT_NE(pairs[0].find("dst=198.51.100.10/"), std::string::npos);
  EXPECT_TRUE(pairs[0].find("dst=198.51.100.10/69 ") == std::string::npos ||
              pairs[1].find("dst=198.51.100.10/69 ") == std::string::npos)
      << pairs[0] << pairs[1];
}

TEST_F(Dgramward, ForwardsLargeDatagramsIntactAndDropsUnknownSources) {
  FakeWardhub wardhub;
  config();
  UdpEcho echo(server(), 7000);
  write("gsp.cf", std::string("7000/udp ") + SERVER_ADDR + "\n");
  start({"dgramward"});
  int s = udp_client(client());
  std::string big(65000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 8));
  EXPECT_TRUE(exchange(s, FW_CLIENT_ADDR, 7000, big) == big) << log();
  EXPECT_TRUE(exchange(s, FW_CLIENT_ADDR, 7000, "small") == "small");
  ASSERT_FALSE(echo.sources().empty());

  // The firewall's outgoing socket of this exchange takes nothing from a
  // host other than the server.
  int outgoing = ntohs(echo.sources()[0].sin_port);
  int stranger = udp_client(client());
  EXPECT_EQ(exchange(stranger, FW_SERVER_ADDR, outgoing, "hello", 500), "");
  std::string dropped = "346 UDP packet from 192.0.2.10/";
  EXPECT_TRUE(eventually(
      [&] {
        for (const std::string& line : lines_with(dropped))
          if (line.find("to port " + std::to_string(outgoing) + ": Dropped as it does not match any connection.") !=
              std::string::npos)
            return true;
        return false;
      },
      5))
      << log();
  close(stranger);
  close(s);
  ASSERT_TRUE(eventually([&] { return !lines_with("proto=7000/udp").empty(); }, 20)) << log();
  std::string line = lines_with("proto=7000/udp")[0];
  EXPECT_NE(line.find("sent=65005 rcvd=65005 "), std::string::npos) << line;
}

TEST_F(Dgramward, RefusedClientGetsNothing) {
  FakeWardhub wardhub(std::map<std::string, std::string>{{"7000/udp", "NO"}});
  config();
  UdpEcho echo(server(), 7000);
  write("gsp.cf", std::string("7000/udp ") + SERVER_ADDR + "\n");
  start({"dgramward"});
  int s = udp_client(client());
  EXPECT_EQ(exchange(s, FW_CLIENT_ADDR, 7000, "knock", 1000), "");
  close(s);
  ASSERT_TRUE(eventually([&] { return !lines_with("(Not authorized)").empty(); }, 10)) << log();
  EXPECT_TRUE(echo.sources().empty());
}

TEST_F(Dgramward, RepliesReachTheClientThatOwnsTheExchange) {
  FakeWardhub wardhub;
  config();
  ASSERT_EQ(run({"ip", "-n", client(), "addr", "add", "192.0.2.11/24", "dev", "lab-c-p"}), 0);
  // Clients send from the service port itself, so the first one's server
  // side uses the configured socket; the server answers late.
  UdpEcho echo(server(), 7002, 400);
  write("gsp.cf", std::string("7002/udp ") + SERVER_ADDR + "\n");
  start({"dgramward"});
  int a = udp_client(client(), "192.0.2.10", 7002);
  int b = udp_client(client(), "192.0.2.11", 7002);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  sockaddr_in to = address(FW_CLIENT_ADDR, 7002);
  sendto(a, "from a", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // b's datagram goes once a's exchange has reached the server.
  ASSERT_TRUE(eventually([&] { return echo.sources().size() == 1; }, 5)) << log();
  sendto(b, "from b", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(exchange(a, FW_CLIENT_ADDR, 7002, "", 3000), "from a");
  EXPECT_EQ(exchange(b, FW_CLIENT_ADDR, 7002, "", 3000), "from b");
  // The first exchange went out through the service port itself, the
  // second through a socket of its own.
  std::vector<sockaddr_in> sources = echo.sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(ntohs(sources[0].sin_port), 7002);
  EXPECT_NE(ntohs(sources[1].sin_port), 7002);
  close(a);
  close(b);
  run({"ip", "-n", client(), "addr", "del", "192.0.2.11/24", "dev", "lab-c-p"});
}

TEST_F(Dgramward, AFloodOfNewSourcesIsDroppedPastTheCheckQueue) {
  FakeWardhub wardhub;
  wardhub.set_delay_ms(50);
  config();
  UdpEcho echo(server(), 7000);
  write("gsp.cf", std::string("7000/udp ") + SERVER_ADDR + "\n");
  start({"dgramward"});
  // 600 new sources at once; the control daemon answers one per 50 ms.
  std::vector<int> sockets;
  sockaddr_in to = address(FW_CLIENT_ADDR, 7000);
  for (int i = 0; i < 600; ++i) {
    int s = udp_client(client());
    ASSERT_GE(s, 0);
    sockets.push_back(s);
  }
  // In bursts that the firewall's receive buffer can hold: the next once
  // the proxy has read the last.
  for (size_t i = 0; i < sockets.size(); ++i) {
    sendto(sockets[i], "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % 10 == 9) {
      ASSERT_TRUE(testing::eventually([] { return udp_waiting(7000) == 0; }, 10000)) << i;
    }
  }
  EXPECT_TRUE(eventually(
      [&] { return !lines_with("Unable to start connection due to insufficient resources.").empty(); }, 10))
      << log();
  for (int s : sockets) close(s);
  EXPECT_LE(wardhub.lines().size(), 600u);
}

TEST_F(Dgramward, DatagramsBeforeTheCheckEndsMakeOnePairAndAllAreForwarded) {
  FakeWardhub wardhub;
  wardhub.set_delay_ms(300);
  config();
  UdpEcho echo(server(), 7000);
  write("gsp.cf", std::string("7000/udp ") + SERVER_ADDR + "\n");
  start({"dgramward"});
  int s = udp_client(client());
  sockaddr_in to = address(FW_CLIENT_ADDR, 7000);
  sendto(s, "first", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sendto(s, "second", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) got.insert(exchange(s, FW_CLIENT_ADDR, 7000, "", 5000));
  EXPECT_EQ(got, (std::set<std::string>{"first", "second"}));
  close(s);
  // Both reached the server from the same firewall socket: one pair.
  std::vector<sockaddr_in> sources = echo.sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].sin_port, sources[1].sin_port);
  // Once the proxy lists no live pair, every pair has ended with its line.
  std::vector<unsigned> ids = wardhub.ids("7000/udp");
  ASSERT_FALSE(ids.empty());
  ASSERT_TRUE(eventually([&] { return !lines_with("proto=7000/udp").empty() && control(ids[0], "LIST") == "\r"; },
                         20))
      << log();
  EXPECT_EQ(lines_with("proto=7000/udp").size(), 1u) << log();
}

TEST_F(Dgramward, CountdenyServicesAskCountingQueries) {
  FakeWardhub wardhub;
  config();
  UdpEcho echo(server(), 7000);
  TcpServer tcp_echo(server(), 7000, TcpServer::echo);
  write("gsp.cf", std::string("7000/udp ") + SERVER_ADDR + " countdeny\n7000/tcp ANY countdeny\n");
  write("addrmap.cf", std::string(FW_CLIENT_ADDR) + "/7000 " + SERVER_ADDR + "\n");
  start({"dgramward", "streamward"});
  int u = udp_client(client());
  EXPECT_EQ(exchange(u, FW_CLIENT_ADDR, 7000, "counted"), "counted");
  close(u);
  int t = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  ASSERT_GE(t, 0);
  shutdown(t, SHUT_WR);
  EXPECT_TRUE(closed_within(t, 10000));
  close(t);
  std::vector<std::string> lines = wardhub.lines();
  ASSERT_EQ(lines.size(), 2u);
  std::set<std::string> letters = {lines[0].substr(0, 9), lines[1].substr(0, 9)};
  EXPECT_EQ(letters, (std::set<std::string>{"Q7000/udp", "Q7000/tcp"}));
}

TEST_F(Dgramward, OutOfSocketsEarlierExpiryLevelsMakeRoom) {
  FakeWardhub wardhub;
  // Three sockets: the configured port, and two for exchanges (one of
  // them kept as the spare). Pairs idle for 8 seconds.
  config("dgramward.max_sockets = 3\ndgramward.7000/udp.timeout = 8\n");
  UdpEcho echo(server(), 7000);
  write("gsp.cf", std::string("7000/udp ") + SERVER_ADDR + "\n");
  start({"dgramward"});
  int a = udp_client(client()), b = udp_client(client()), c = udp_client(client());
  EXPECT_EQ(exchange(a, FW_CLIENT_ADDR, 7000, "a"), "a");
  EXPECT_EQ(exchange(b, FW_CLIENT_ADDR, 7000, "b"), "b");
  // Nothing has been idle long enough for any level: no socket for c.
  EXPECT_EQ(exchange(c, FW_CLIENT_ADDR, 7000, "c", 1000), "");
  EXPECT_TRUE(eventually([&] { return !lines_with("Unable to start connection - no local sockets available.").empty(); },
                         5))
      << log();
  // After half the time-out, the last level ends the idle pairs and c gets
  // its socket long before they would time out.
  auto waited = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return exchange(c, FW_CLIENT_ADDR, 7000, "c again", 500) == "c again"; }, 7)) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::milliseconds(7500));
  EXPECT_FALSE(lines_with("proto=7000/udp").empty()) << log();
  close(a);
  close(b);
  close(c);
}

TEST_F(Dgramward, KillEndsAPair) {
  FakeWardhub wardhub;
  config("dgramward.timeout = 600\n");
  UdpEcho echo(server(), 7000);
  write("gsp.cf", std::string("7000/udp ") + SERVER_ADDR + "\n");
  start({"dgramward"});
  int s = udp_client(client());
  EXPECT_EQ(exchange(s, FW_CLIENT_ADDR, 7000, "one"), "one");
  std::vector<unsigned> ids = wardhub.ids("7000/udp");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(control(ids[0], "LIST"), std::to_string(ids[0]) + " \r");
  EXPECT_EQ(control(ids[0], "KILL " + std::to_string(ids[0])), "OK\r");
  // The kill wakes the main loop, which ends the pair with its line.
  ASSERT_TRUE(eventually([&] { return !lines_with("(Killed by operator)").empty(); }, 5)) << log();
  EXPECT_NE(lines_with("(Killed by operator)")[0].find("proto=7000/udp"), std::string::npos);
  EXPECT_EQ(control(ids[0], "LIST"), "\r");
  // The client's next datagram is a new exchange, checked again.
  EXPECT_EQ(exchange(s, FW_CLIENT_ADDR, 7000, "two"), "two");
  EXPECT_EQ(wardhub.ids("7000/udp").size(), 2u);
  close(s);
}

TEST_F(Dgramward, PortRemovedFromGspStopsBeingServed) {
  FakeWardhub wardhub;
  config();
  UdpEcho echo1(server(), 7000), echo2(server(), 7001);
  // The ports of the system's own daemons are never served.
  write("gsp.cf", std::string("7000/udp ") + SERVER_ADDR + "\n419/udp " + SERVER_ADDR + "\n414/udp " + SERVER_ADDR +
                      "\n7001/udp " + SERVER_ADDR + "\n");
  start({"dgramward"});
  EXPECT_EQ(lines_with("122 Daemon listening on port(s): 7000/udp, 7001/udp").size(), 1u) << log();
  EXPECT_EQ(lines_with("424 dgramward: Line 2: can't use UDP port 419").size(), 1u) << log();
  EXPECT_EQ(lines_with("424 dgramward: Line 3: can't use UDP port 414").size(), 1u) << log();
  int s = udp_client(client());
  EXPECT_EQ(exchange(s, FW_CLIENT_ADDR, 7001, "before"), "before");
  close(s);

  write("gsp.cf", std::string("7000/udp ") + SERVER_ADDR + "\n");
  ASSERT_TRUE(eventually([&] { return listening("dgramward") == 2; }, 40)) << log();
  EXPECT_EQ(lines_with("122 Daemon listening on port(s): 7000/udp").size(), 2u) << log();
  int fresh = udp_client(client());
  EXPECT_EQ(exchange(fresh, FW_CLIENT_ADDR, 7001, "after", 1000), "");
  EXPECT_EQ(exchange(fresh, FW_CLIENT_ADDR, 7000, "still"), "still");
  close(fresh);
  EXPECT_TRUE(eventually([&] { return !lines_with("to port 7001: Dropped as it does not match any connection.").empty(); },
                         5))
      << log();
}

}  // namespace
}  // namespace ostrel::proxytest
