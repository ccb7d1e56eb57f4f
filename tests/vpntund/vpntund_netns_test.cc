// Two firewall units, each running vpnd and vpntund on its own drive root,
// join their protected networks through a tunnel:
//
//   192.0.2.10 -- unit 1 (192.0.2.1 | 198.51.100.1) -- unit 2 (198.51.100.2 | 203.0.113.1) -- 203.0.113.10
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/netlab/netlab.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace ostrel {
namespace {

using netlab::NetLab;
using netlab::run;

// argv run in a namespace, spawned by path.
std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) {
  argv = NetLab::in(ns, std::move(argv));
  argv[0] = "/usr/sbin/ip";
  return argv;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint32_t addr(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

struct End {
  const char *peer, *own, *network, *mask;
  uint16_t mode, esp_transform;
  uint32_t esp_spi;
  uint16_t identifier;
};

// A tunnel record as hex.
std::string record_hex(uint32_t id, const End& e0, const End& e1) {
  std::vector<uint8_t> b(116, 0);
  memcpy(b.data() + 8, &id, 4);
  for (int i = 0; i < 2; i++) {
    const End& e = i == 0 ? e0 : e1;
    uint8_t* p = b.data() + 28 + 44 * i;
    uint32_t a[4] = {addr(e.peer), addr(e.own), addr(e.network), addr(e.mask)};
    memcpy(p, a, 16);
    memcpy(p + 16, &e.mode, 2);
    memcpy(p + 20, &e.esp_transform, 2);
    memcpy(p + 36, &e.esp_spi, 4);
    memcpy(p + 40, &e.identifier, 2);
  }
  std::string hex;
  char two[3];
  for (uint8_t v : b) {
    snprintf(two, sizeof two, "%02x", v);
    hex += two;
  }
  return hex;
}

struct Unit {
  testing::DriveRoot root;
  std::unique_ptr<testing::Programs> programs;
  std::string ns;
  pid_t vpntund = -1;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prefix = "ostrel-tun-" + std::to_string(getpid());
    h1_ = prefix + "-h1";
    h2_ = prefix + "-h2";
    u_[0].ns = prefix + "-u1";
    u_[1].ns = prefix + "-u2";
    for (const std::string& ns : {h1_, h2_, u_[0].ns, u_[1].ns}) {
      ASSERT_EQ(run({"ip", "netns", "add", ns}), 0);
      created_.push_back(ns);
      ASSERT_EQ(run({"ip", "-n", ns, "link", "set", "lo", "up"}), 0);
    }
    ASSERT_TRUE(veth(u_[0].ns, "a1", h1_, "a1p"));
    ASSERT_TRUE(veth(u_[0].ns, "l1", u_[1].ns, "l2"));
    ASSERT_TRUE(veth(u_[1].ns, "a2", h2_, "a2p"));
    ASSERT_EQ(run({"ip", "-n", h1_, "addr", "add", "192.0.2.10/24", "dev", "a1p"}), 0);
    ASSERT_EQ(run({"ip", "-n", h1_, "route", "add", "default", "via", "192.0.2.1"}), 0);
    ASSERT_EQ(run({"ip", "-n", h2_, "addr", "add", "203.0.113.10/24", "dev", "a2p"}), 0);
    ASSERT_EQ(run({"ip", "-n", h2_, "route", "add", "default", "via", "203.0.113.1"}), 0);
    const char* inside[2] = {"192.0.2.1/24", "203.0.113.1/24"};
    const char* outside[2] = {"198.51.100.1/24", "198.51.100.2/24"};
    const char* lower[2][2] = {{"vpn0=a1", "vpn1=l1"}, {"vpn0=a2", "vpn1=l2"}};
    for (int i = 0; i < 2; i++) {
      Unit& u = u_[i];
      ASSERT_TRUE(u.root.make("vpntun" + std::to_string(i + 1), false));
      u.programs = std::make_unique<testing::Programs>(u.root.path());
      for (auto [tap, address] : {std::pair{"vpn0", inside[i]}, std::pair{"vpn1", outside[i]}}) {
        ASSERT_EQ(run({"ip", "-n", u.ns, "tuntap", "add", "dev", tap, "mode", "tap"}), 0);
        ASSERT_EQ(run({"ip", "-n", u.ns, "addr", "add", address, "dev", tap}), 0);
      }
      ASSERT_GT(u.programs->start("vpnd", in_ns(u.ns, {testing::test_bin("vpnd"), lower[i][0], lower[i][1]})), 0);
    }
    for (Unit& u : u_) {
      ASSERT_TRUE(testing::eventually([&] { return read_file(u.root.path() + "/vpnd.out").find("ready") != std::string::npos; },
                                      20000))
          << read_file(u.root.path() + "/vpnd.err");
      ASSERT_TRUE(testing::eventually(
          [&] { return status_of(u, "00000000").substr(32, 2) == "01" && status_of(u, "00000001").substr(32, 2) == "01"; },
          20000));
    }
  }

  void TearDown() override {
    for (Unit& u : u_) {
      if (u.programs) u.programs->stop_all(5000);
    }
    for (const std::string& ns : created_) run({"ip", "netns", "delete", ns});
  }

  bool veth(const std::string& ns_a, const char* a, const std::string& ns_b, const char* b) {
    return run({"ip", "link", "add", a, "type", "veth", "peer", "name", b}) == 0 &&
           run({"ip", "link", "set", a, "netns", ns_a}) == 0 && run({"ip", "link", "set", b, "netns", ns_b}) == 0 &&
           run({"ip", "-n", ns_a, "link", "set", a, "up"}) == 0 && run({"ip", "-n", ns_b, "link", "set", b, "up"}) == 0;
  }

  std::string vpnctl(Unit& u, std::vector<std::string> args) {
    args.insert(args.begin(), testing::test_bin("vpnctl"));
    std::string out = u.root.path() + "/vpnctl.out";
    pid_t pid = testing::spawn_in_root(u.root.path(), args, out, u.root.path() + "/vpnctl.err");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? read_file(out) : "";
  }

  // The interface status of a key as hex (zeros on failure).
  std::string status_of(Unit& u, const std::string& key) {
    std::string text = vpnctl(u, {"ioctl", "0xCD142004", key, "144"});
    size_t at = text.find("data=");
    if (at == std::string::npos) return std::string(288, '0');
    return text.substr(at + 5, 288);
  }

  // Starts vpntund on both units with the tunnel record (stopping one that runs).
  void tunnel(const std::string& hex) {
    for (Unit& u : u_) {
      if (u.vpntund > 0) {
        kill(u.vpntund, SIGTERM);
        ASSERT_TRUE(u.programs->wait_exit(u.vpntund, 10000));
        unlink((u.root.path() + "/vpntund.out").c_str());
      }
      u.vpntund = u.programs->start("vpntund", {testing::test_bin("vpntund"), hex});
      ASSERT_GT(u.vpntund, 0);
      ASSERT_TRUE(testing::eventually(
          [&] { return read_file(u.root.path() + "/vpntund.out").find("vpntund: ready") != std::string::npos; }, 20000))
          << read_file(u.root.path() + "/vpntund.err");
    }
  }

  // 64 KiB from 192.0.2.10 to an echo service on 203.0.113.10, back byte for byte.
  void echo() {
    int listener = NetLab::socket_in(h2_, SOCK_STREAM);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7007);
    sa.sin_addr.s_addr = addr("203.0.113.10");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread server([&] {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{30, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[8192];
      ssize_t n;
      while ((n = recv(c, buf, sizeof buf, 0)) > 0) send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      close(c);
    });
    int s = NetLab::socket_in(h1_, SOCK_STREAM);
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<unsigned char> data(65536), back;
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    bool connected = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    EXPECT_TRUE(connected) << strerror(errno);
    if (connected) {
      std::thread sender([&] { send(s, data.data(), data.size(), MSG_NOSIGNAL); shutdown(s, SHUT_WR); });
      unsigned char buf[8192];
      ssize_t n;
      while ((n = recv(s, buf, sizeof buf, 0)) > 0) back.insert(back.end(), buf, buf + n);
      sender.join();
    } else {
      shutdown(listener, SHUT_RDWR);
    }
    close(s);
    server.join();
    close(listener);
    EXPECT_TRUE(back == data) << "echoed " << back.size() << " of " << data.size();
  }

  // Starts capturing the units' link on unit 1.
  pid_t capture() {
    pcap_ = u_[0].root.path() + "/link.pcap";
    unlink(pcap_.c_str());
    unlink((u_[0].root.path() + "/tcpdump.err").c_str());
    pid_t dump = u_[0].programs->start("tcpdump",
                                       in_ns(u_[0].ns, {"/usr/bin/tcpdump", "-i", "l1", "-n", "-U", "--immediate-mode", "-w", pcap_}));
    EXPECT_TRUE(testing::eventually(
        [&] { return read_file(u_[0].root.path() + "/tcpdump.err").find("listening") != std::string::npos; }, 10000));
    return dump;
  }
  void stop_capture(pid_t dump) {
    // Written once per packet: wait for the file to hold more than its header.
    EXPECT_TRUE(testing::eventually([&] { return read_file(pcap_).size() > 24; }, 10000));
    kill(dump, SIGTERM);
    u_[0].programs->wait_exit(dump, 10000);
  }
  // The captured packets that match a filter, one line each.
  std::string captured(const std::string& filter) {
    std::string out = u_[0].root.path() + "/read.out";
    pid_t r = testing::spawn_in_root(u_[0].root.path(), {"/usr/bin/tcpdump", "-r", pcap_, "-n", filter}, out,
                                     u_[0].root.path() + "/read.err");
    waitpid(r, nullptr, 0);
    return read_file(out);
  }

  // Ping and the echo between the end hosts while the units' link is
  // captured; returns the capture's IP packets other than `protocol`, and
  // checks that there were packets of `protocol`.
  std::string carry(int protocol) {
    pid_t dump = capture();
    EXPECT_EQ(run(NetLab::in(h1_, {"ping", "-c", "3", "-W", "5", "203.0.113.10"})), 0);
    echo();
    stop_capture(dump);
    std::string p = std::to_string(protocol);
    EXPECT_NE(captured("ip proto " + p), "") << "no packets of protocol " << p;
    return captured("ip and not ip proto " + p);
  }

  // The output of a program run in namespace `ns`.
  std::string output_in(const std::string& ns, std::vector<std::string> argv) {
    std::string out = u_[0].root.path() + "/cmd.out";
    pid_t pid = testing::spawn_in_root(u_[0].root.path(), in_ns(ns, std::move(argv)), out,
                                       u_[0].root.path() + "/cmd.err");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(u_[0].root.path() + "/cmd.err");
    return read_file(out);
  }

  // Sends scapy frames (expressions of the IP layer) from unit 1's side of
  // the link to unit 2.
  void send_to_unit2(const std::vector<std::string>& packets) {
    std::string mac = output_in(u_[1].ns, {"/usr/bin/cat", "/sys/class/net/l2/address"});
    while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
    std::string program = "import logging\nlogging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
                          "from scapy.all import *\nconf.verb = 0\n";
    for (const std::string& p : packets) program += "sendp(Ether(dst='" + mac + "')/" + p + ", iface='l1')\n";
    output_in(u_[0].ns, {"/usr/bin/python3", "-c", program});
  }

  // The packet-log records queued on a unit, as hex.
  std::vector<std::string> records(Unit& u) {
    std::vector<std::string> got;
    for (int i = 0; i < 100; i++) {
      std::string text = vpnctl(u, {"ioctl", "0xCD142024", "-", "32"});
      size_t at = text.find("bytes=32 data=");
      if (at == std::string::npos) break;
      got.push_back(text.substr(at + 14, 64));
    }
    return got;
  }

  std::string pcap_;
  std::vector<std::string> created_;
  std::string h1_, h2_;
  Unit u_[2];
};

TEST_F(TunnelTest, EndHostsTalkThroughIpInIpThenEspNull) {
  End near{"198.51.100.2", "198.51.100.1", "192.0.2.0", "255.255.255.0", 0, 0, 0, 0x1111};
  End far{"198.51.100.1", "198.51.100.2", "203.0.113.0", "255.255.255.0", 0, 0, 0, 0x2222};
  tunnel(record_hex(1, near, far));
  EXPECT_EQ(carry(94), "");
  // Tunnel packets are counted on both units' outside interfaces.
  for (Unit& u : u_) {
    std::string st = status_of(u, "00000001");
    EXPECT_NE(st.substr(208, 16), std::string(16, '0')) << "tunnel packets received";
    EXPECT_NE(st.substr(224, 16), std::string(16, '0')) << "tunnel packets sent";
  }
  // The same id with ESP and a null transform replaces the tunnel.
  near.mode = far.mode = 32;
  near.esp_transform = far.esp_transform = 1;
  near.esp_spi = 0x1111;
  far.esp_spi = 0x2222;
  near.identifier = far.identifier = 0;
  tunnel(record_hex(1, near, far));
  EXPECT_EQ(status_of(u_[0], "00000001").substr(272, 8), "01000000");  // one tunnel
  EXPECT_EQ(carry(50), "");
}

TEST_F(TunnelTest, GatewaysTalkOnPort420OnlyInsideImplicitTunnels) {
  End near{"198.51.100.2", "198.51.100.1", "192.0.2.0", "255.255.255.0", 0, 0, 0, 0x1111};
  End far{"198.51.100.1", "198.51.100.2", "203.0.113.0", "255.255.255.0", 0, 0, 0, 0x2222};
  tunnel(record_hex(1, near, far));
  for (Unit& u : u_) {
    ASSERT_NE(vpnctl(u, {"ioctl", "0xCD142C00", "-", "0"}), "");
    ASSERT_NE(vpnctl(u, {"ioctl", "0xCD142048", "0a00000000000000", "0"}), "");  // no rate limit
    records(u);
  }
  // A connection between the gateways' port 420.
  pid_t dump = capture();
  int listener = NetLab::socket_in(u_[1].ns, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  sockaddr_in server{}, client{};
  server.sin_family = client.sin_family = AF_INET;
  server.sin_port = client.sin_port = htons(420);
  server.sin_addr.s_addr = addr("198.51.100.2");
  client.sin_addr.s_addr = addr("198.51.100.1");
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  int s = NetLab::socket_in(u_[0].ns, SOCK_STREAM);
  ASSERT_GE(s, 0);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&client), sizeof client), 0);
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server), 0) << strerror(errno);
  int c = accept(listener, nullptr, nullptr);
  ASSERT_GE(c, 0);
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(send(c, "over 420", 8, MSG_NOSIGNAL), 8);
  char buf[16] = {};
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "over 420");
  close(c);
  close(s);
  close(listener);
  stop_capture(dump);
  EXPECT_NE(captured("ip proto 94"), "");
  EXPECT_EQ(captured("tcp port 420"), "");
  records(u_[1]);

  // Implicit-tunnel SYNs from a host that is no peer gateway, or with an
  // inner source other than the outer one, open nothing.
  const std::string encap = "Raw(load=bytes([0, 2, 0, 0, 0, 0, 0, 0]))";
  send_to_unit2({"IP(src='198.51.100.66', dst='198.51.100.2', proto=94)/" + encap +
                     "/IP(src='198.51.100.66', dst='198.51.100.2')/TCP(sport=4000, dport=420, flags='S')",
                 "IP(src='198.51.100.1', dst='198.51.100.2', proto=94)/" + encap +
                     "/IP(src='198.51.100.99', dst='198.51.100.2')/TCP(sport=4001, dport=420, flags='S')"});
  std::vector<std::string> got;
  ASSERT_TRUE(testing::eventually([&] {
    for (const std::string& r : records(u_[1])) got.push_back(r);
    return got.size() >= 2;
  }, 10000));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 24), "0000000002000000c6336442");  // event 0 from 198.51.100.66
  EXPECT_EQ(got[1].substr(0, 24), "0000000002000000c6336401");  // event 0 from 198.51.100.1
  EXPECT_EQ(output_in(u_[1].ns, {"/usr/bin/ss", "-Htn", "state", "syn-recv"}), "");

  // A plain segment from the far protected network to unit 1 should have
  // come wrapped: dropped without the event 20 it would get otherwise.
  std::string mac = output_in(u_[0].ns, {"/usr/bin/cat", "/sys/class/net/l1/address"});
  while (!mac.empty() && mac.back() == '\n') mac.pop_back();
  records(u_[0]);
  output_in(u_[1].ns, {"/usr/bin/python3", "-c",
                       "import logging\nlogging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
                       "from scapy.all import *\nconf.verb = 0\n"
                       "sendp(Ether(dst='" + mac + "')/IP(src='203.0.113.10', dst='192.0.2.1')/TCP(dport=80, flags='S'), iface='l2')\n"
                       "sendp(Ether(dst='" + mac + "')/IP(src='203.0.113.10', dst='192.0.2.99')/TCP(dport=80, flags='S'), iface='l2')\n"});
  got.clear();
  ASSERT_TRUE(testing::eventually([&] {
    for (const std::string& r : records(u_[0])) got.push_back(r);
    return !got.empty();
  }, 10000));
  // Only the second, which no tunnel covers, is refused with event 20.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 8), "14000000");
  EXPECT_EQ(got[0].substr(24, 8), "c0000263");

  // With tunnels off, ESP to unit 2 gets event 10 and ICMP protocol unreachable.
  ASSERT_NE(vpnctl(u_[1], {"ioctl", "0xCD142C28", "-", "0"}), "");
  std::vector<uint8_t> parms(40, 0);
  parms[3] = 1;     // interface key: slot 1
  parms[32] = 0x8;  // ICMP errors
  std::string hex;
  char two[3];
  for (uint8_t v : parms) {
    snprintf(two, sizeof two, "%02x", v);
    hex += two;
  }
  ASSERT_NE(vpnctl(u_[1], {"ioctl", "0xCD142C08", hex, "0"}), "");
  records(u_[1]);
  dump = capture();
  send_to_unit2({"IP(src='198.51.100.1', dst='198.51.100.2', proto=50)/Raw(load=bytes(24))"});
  got.clear();
  ASSERT_TRUE(testing::eventually([&] {
    for (const std::string& r : records(u_[1])) got.push_back(r);
    return !got.empty();
  }, 10000));
  EXPECT_EQ(got[0].substr(0, 32), "0a00000002000000c6336401c6336402");
  EXPECT_TRUE(testing::eventually([&] { return captured("icmp").find("protocol 50 unreachable") != std::string::npos; },
                                  10000))
      << captured("ip");
  stop_capture(dump);
}

}  // namespace
}  // namespace ostrel
