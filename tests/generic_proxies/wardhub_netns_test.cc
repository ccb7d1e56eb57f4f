// The generic proxies under the real control daemon: its rules file allows
// and refuses, its "S" request ends a live relay and a live UDP pair
// through the proxies' control servers, and "S0" ends them all.
#include <future>

#include "tests/netlab/proxy_lab.h"

namespace ostrel::proxytest {
namespace {

class WithWardhub : public ProxyLab {
 protected:
  void SetUp() override {
    ProxyLab::SetUp();
    write("config.cf", "reverse_lookup = false\ndgramward.timeout = 600\n");
    write("gateway.cf",
          "<> allow (7000/tcp noauth)\n"
          "<> allow (7003/tcp user=[alice])\n"
          "<> allow (7000/udp noauth)\n");
    write("gwpasswd", "alice:abcdefghijklm:100:10:\n");
    write("gsp.cf", std::string("7000/tcp\n7001/tcp\n7003/tcp\n7000/udp ") + SERVER_ADDR + "\n7001/udp " +
                        SERVER_ADDR + "\n");
    write("addrmap.cf", std::string(FW_CLIENT_ADDR) + "/7000 " + SERVER_ADDR + "\n" + FW_CLIENT_ADDR + "/7001 " +
                            SERVER_ADDR + "\n" + FW_CLIENT_ADDR + "/7003 " + SERVER_ADDR + "\n");
  }
  // Ids of the live connections of a service in the control daemon's table.
  std::vector<unsigned> live(const std::string& service) {
    std::vector<unsigned> ids;
    for (const std::string& line : wardhub_request("D")) {
      std::istringstream in(line.substr(1));
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      if (f.size() >= 4 && f[0] == service) ids.push_back(static_cast<unsigned>(std::stoul(f[3])));
    }
    return ids;
  }
};

TEST_F(WithWardhub, RulesAllowAndRefuseAndSEndsARelayAndAPair) {
  TcpServer echo(server(), 7000, TcpServer::echo);
  TcpServer other(server(), 7001, TcpServer::echo), user(server(), 7003, TcpServer::echo);
  UdpEcho udp(server(), 7000), udp_other(server(), 7001);
  start({"wardhub", "streamward", "dgramward"});

  // Allowed: a TCP echo, then left idle.
  int s = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  ASSERT_GE(s, 0);
  ASSERT_EQ(send(s, "ping\n", 5, MSG_NOSIGNAL), 5);
  char buffer[16] = {};
  pollfd p = {s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(read(s, buffer, sizeof buffer), 5);
  // Refused: no rule for 7001, and 7003 needs a user.
  for (int port : {7001, 7003}) {
    int r = connect_from_client(client(), FW_CLIENT_ADDR, port);
    ASSERT_GE(r, 0);
    EXPECT_TRUE(closed_within(r, 10000));
    close(r);
  }
  EXPECT_TRUE(eventually([&] { return !lines_with("proto=7001/tcp (Not authorized)").empty(); }, 10)) << log();
  EXPECT_TRUE(eventually([&] { return !lines_with("proto=7003/tcp (User authentication not possible)").empty(); },
                         10))
      << log();
  EXPECT_EQ(other.accepted() + user.accepted(), 0);
  // UDP: allowed on 7000, refused on 7001.
  int u = udp_client(client());
  EXPECT_EQ(exchange(u, FW_CLIENT_ADDR, 7000, "datagram"), "datagram");
  EXPECT_EQ(exchange(u, FW_CLIENT_ADDR, 7001, "refused", 1000), "");
  EXPECT_TRUE(eventually([&] { return !lines_with("proto=7001/udp (Not authorized)").empty(); }, 10)) << log();

  // "S <id>" ends the idle relay within a second.
  std::vector<unsigned> tcp = live("7000/tcp");
  ASSERT_EQ(tcp.size(), 1u) << log();
  auto asked = Clock::now();
  EXPECT_EQ(wardhub_ask("S " + std::to_string(tcp[0])), "SOK");
  EXPECT_TRUE(closed_within(s, 1000));
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1500));
  close(s);
  EXPECT_TRUE(eventually([&] { return !lines_with("proto=7000/tcp (Killed by operator)").empty(); }, 5)) << log();

  // And the UDP pair.
  std::vector<unsigned> pair = live("7000/udp");
  ASSERT_EQ(pair.size(), 1u) << log();
  EXPECT_EQ(wardhub_ask("S " + std::to_string(pair[0])), "SOK");
  EXPECT_TRUE(eventually([&] { return !lines_with("proto=7000/udp (Killed by operator)").empty(); }, 10)) << log();
  close(u);
}

TEST_F(WithWardhub, ShutdownEndsEveryConnection) {
  TcpServer echo(server(), 7000, TcpServer::echo);
  start({"wardhub", "streamward"});
  int a = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  int b = connect_from_client(client(), FW_CLIENT_ADDR, 7000);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(eventually([&] { return echo.accepted() == 2; }, 10));
  ASSERT_TRUE(eventually([&] { return live("7000/tcp").size() == 2; }, 10));
  wardhub_request("S0");
  EXPECT_TRUE(closed_within(a, 3000));
  EXPECT_TRUE(closed_within(b, 3000));
  close(a);
  close(b);
  EXPECT_TRUE(eventually([&] { return lines_with("(Killed by operator)").size() == 2; }, 5)) << log();
}

}  // namespace
}  // namespace ostrel::proxytest
