// vpnd between a client and a server host: every frame of the firewall's
// two interfaces passes the driver, and the device answers vpnctl.
//
//   client 192.0.2.10 -- lab-c | vpn0 192.0.2.1  [vpnd]  vpn1 198.51.100.1 | lab-s -- 198.51.100.10 server
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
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

struct Answer {
  int exit = -1;
  std::string text;
};

class VpndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("vpnd", false));
    programs_.set_root(root_.path());
    std::string prefix = "ostrel-vpn-" + std::to_string(getpid());
    client_ = prefix + "-c";
    server_ = prefix + "-s";
    ASSERT_TRUE(host(client_, "lab-c", "192.0.2.10/24", "192.0.2.1"));
    ASSERT_TRUE(host(server_, "lab-s", "198.51.100.10/24", "198.51.100.1"));
    // The client side's TAP has several queues (the driver writes each flow
    // through one of them), the server side's has one.
    ASSERT_EQ(run({"ip", "tuntap", "add", "dev", "vpn0", "mode", "tap", "multi_queue"}), 0);
    ASSERT_EQ(run({"ip", "tuntap", "add", "dev", "vpn1", "mode", "tap"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "192.0.2.1/24", "dev", "vpn0"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "198.51.100.1/24", "dev", "vpn1"}), 0);
    vpnd_ = programs_.start("vpnd", {testing::test_bin("vpnd"), "vpn0=lab-c", "vpn1=lab-s"});
    ASSERT_GT(vpnd_, 0);
    ASSERT_TRUE(testing::eventually([&] { return read_file(root_.path() + "/vpnd.out").find("ready") != std::string::npos; }, 20000))
        << read_file(root_.path() + "/vpnd.err");
    // Both interfaces know their addresses once the TAPs have announced them.
    ASSERT_TRUE(testing::eventually([&] {
      return status_of("00000000").substr(32, 2) == "01" && status_of("00000001").substr(32, 2) == "01";
    }, 20000));
  }

  void TearDown() override {
    programs_.stop_all(5000);
    for (const std::string& ns : created_) run({"ip", "netns", "delete", ns});
    run({"ip", "link", "delete", "vpn0"});
    run({"ip", "link", "delete", "vpn1"});
    run({"nft", "delete", "table", "netdev", "ostrel_vpn"});
    run({"nft", "delete", "table", "ip", "ostrel_vpn"});
  }

  bool host(const std::string& ns, const std::string& dev, const char* address, const char* gateway) {
    if (run({"ip", "netns", "add", ns}) != 0) return false;
    created_.push_back(ns);
    std::string peer = dev + "-p";
    return run({"ip", "link", "add", dev, "type", "veth", "peer", "name", peer}) == 0 &&
           run({"ip", "link", "set", peer, "netns", ns}) == 0 && run({"ip", "-n", ns, "link", "set", "lo", "up"}) == 0 &&
           run({"ip", "-n", ns, "addr", "add", address, "dev", peer}) == 0 &&
           run({"ip", "-n", ns, "link", "set", peer, "up"}) == 0 &&
           run({"ip", "-n", ns, "route", "add", "default", "via", gateway}) == 0 &&
           run({"ip", "link", "set", dev, "up"}) == 0;
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Answer vpnctl(std::vector<std::string> args) {
    args.insert(args.begin(), testing::test_bin("vpnctl"));
    std::string out = root_.path() + "/vpnctl.out";
    pid_t pid = testing::spawn_in_root(root_.path(), args, out, root_.path() + "/vpnctl.err");
    int status = 0;
    waitpid(pid, &status, 0);
    Answer a;
    a.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    a.text = read_file(out);
    return a;
  }

  // vpnctl with the answer expected to succeed.
  void vpnctl_ok(std::vector<std::string> args) {
    Answer a = vpnctl(args);
    EXPECT_EQ(a.exit, 0) << args[1] << ": " << a.text;
  }

  // A TCP listener on every address of the firewall's namespace; -1 when
  // the port cannot be had.
  static int listen_tcp(uint16_t port) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    if (bind(l, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(l, 8) != 0) {
      close(l);
      return -1;
    }
    return l;
  }

  // The data of the interface status of a key, as hex ("" on failure).
  std::string status_of(const std::string& key) {
    Answer a = vpnctl({"ioctl", "0xCD142004", key, "144"});
    size_t at = a.text.find("data=");
    if (a.exit != 0 || at == std::string::npos) return std::string(288, '0');
    return a.text.substr(at + 5, 288);
  }

  // 1 MiB each way over TCP between a host and the firewall address,
  // byte for byte.
  void exchange(const std::string& ns, const char* address) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5001);
    inet_pton(AF_INET, address, &sa.sin_addr);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    timeval accept_wait{30, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &accept_wait, sizeof accept_wait);
    std::vector<unsigned char> up(1 << 20), down(1 << 20);
    std::mt19937 rng(7);
    for (auto& b : up) b = static_cast<unsigned char>(rng());
    for (auto& b : down) b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> got_up, got_down;
    std::thread firewall([&] {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{30, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::thread sender([&] { send(c, down.data(), down.size(), MSG_NOSIGNAL); shutdown(c, SHUT_WR); });
      unsigned char buf[65536];
      ssize_t n;
      while ((n = recv(c, buf, sizeof buf, 0)) > 0) got_up.insert(got_up.end(), buf, buf + n);
      sender.join();
      close(c);
    });
    int s = NetLab::socket_in(ns, SOCK_STREAM);
    ASSERT_GE(s, 0);
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool connected = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    EXPECT_TRUE(connected) << strerror(errno);
    if (connected) {
      std::thread sender([&] { send(s, up.data(), up.size(), MSG_NOSIGNAL); shutdown(s, SHUT_WR); });
      unsigned char buf[65536];
      ssize_t n;
      while ((n = recv(s, buf, sizeof buf, 0)) > 0) got_down.insert(got_down.end(), buf, buf + n);
      sender.join();
    } else {
      shutdown(listener, SHUT_RDWR);
    }
    close(s);
    firewall.join();
    close(listener);
    EXPECT_TRUE(got_up == up) << "received " << got_up.size() << " of " << up.size();
    EXPECT_TRUE(got_down == down) << "received " << got_down.size() << " of " << down.size();
  }


  // Runs a Python program with scapy in namespace `ns`; its standard output.
  std::string scapy(const std::string& ns, const std::string& program) {
    std::string out = root_.path() + "/scapy.out", err = root_.path() + "/scapy.err";
    std::string text = "import logging\nlogging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
                       "from scapy.all import *\nconf.verb = 0\n" + program;
    std::vector<std::string> argv = NetLab::in(ns, {"/usr/bin/python3", "-c", text});
    argv[0] = "/usr/sbin/ip";  // spawned by path
    pid_t pid = testing::spawn_in_root(root_.path(), argv, out, err);
    if (pid < 0) return "";
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(err);
    return read_file(out);
  }

  // Sends frames built by the scapy expressions to the firewall's client-side
  // interface, in order.
  void send_frames(const std::vector<std::string>& packets) {
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lab-c", IFNAMSIZ - 1);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(ioctl(fd, SIOCGIFHWADDR, &ifr), 0);
    close(fd);
    char mac[18];
    const auto* hw = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    std::string program;
    for (const std::string& p : packets)
      program += "sendp(Ether(dst='" + std::string(mac) + "')/" + p + ", iface='lab-c-p')\n";
    scapy(client_, program);
  }

  // One packet-log record as hex; false when none waits.
  bool read_record(std::string* data) {
    Answer a = vpnctl({"ioctl", "0xCD142024", "-", "32"});
    size_t at = a.text.find("bytes=32 data=");
    if (a.exit != 0 || at == std::string::npos) return false;
    *data = a.text.substr(at + 14, 64);
    return true;
  }

  // The next packet-log record, waiting up to 10 s for one.
  std::string next_record() {
    std::string data;
    testing::eventually([&] { return read_record(&data); }, 10000);
    return data;
  }

  // Every record queued now.
  std::vector<std::string> queued_records() {
    std::vector<std::string> got;
    std::string data;
    while (read_record(&data)) got.push_back(data);
    return got;
  }

  // A ping from the client answered by the firewall: every frame the
  // client sent before it has passed the driver.
  void barrier() { ASSERT_EQ(run(NetLab::in(client_, {"ping", "-c", "1", "-W", "5", "192.0.2.1"})), 0); }

  // Frames of the interleaved burst below.
  static constexpr int BURST_FRAMES = 160;

  // Sends several UDP flows to port 9001 (open on `passed`) in one burst, in
  // runs of a few frames each, so that they spread over the receive rings
  // and the binding's writers, and a flow that falls idle may change writer:
  // every datagram of each flow must arrive, in the order sent.
  void interleaved_flows_arrive_in_order(const std::string& mac, int passed) {
    constexpr int FLOWS = 4, FRAMES = BURST_FRAMES;
    // Frame i belongs to flow (i / 3) % 4 and carries its number within it.
    scapy(client_, "e = Ether(dst='" + mac + "')/IP(src='192.0.2.10', dst='192.0.2.1')\n"
                   "fs, n = [], [0] * " + std::to_string(FLOWS) + "\n"
                   "for i in range(" + std::to_string(FRAMES) + "):\n"
                   "    f = i // 3 % " + std::to_string(FLOWS) + "\n"
                   "    fs.append(e/UDP(sport=5000 + f, dport=9001)/Raw(b'%03d' % n[f]))\n"
                   "    n[f] += 1\n"
                   "sendp(fs, iface='lab-c-p')\n");
    std::vector<std::vector<int>> flows(FLOWS);
    char buf[64];
    for (int k = 0; k < FRAMES; k++) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(passed, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      buf[n] = 0;
      int flow = ntohs(from.sin_port) - 5000;
      ASSERT_TRUE(flow >= 0 && flow < FLOWS) << ntohs(from.sin_port);
      flows[static_cast<size_t>(flow)].push_back(atoi(buf));
    }
    for (int f = 0; f < FLOWS; f++) {
      std::vector<int> in_order;
      for (int i = 0; i < FRAMES; i++) {
        if (i / 3 % FLOWS == f) in_order.push_back(static_cast<int>(in_order.size()));
      }
      EXPECT_EQ(flows[static_cast<size_t>(f)], in_order) << "flow " << f;
    }
  }

  bool unlimited_log() { return vpnctl({"ioctl", "0xCD142048", "0a00000000000000", "0"}).exit == 0; }

  testing::DriveRoot root_;
  testing::Programs programs_;
  std::vector<std::string> created_;
  std::string client_, server_;
  pid_t vpnd_ = -1;
};

TEST_F(VpndTest, CarriesArpPingAndTcpOnlyToTheReceivingInterface) {
  EXPECT_EQ(run(NetLab::in(client_, {"ping", "-c", "1", "-W", "3", "192.0.2.1"})), 0);
  EXPECT_EQ(run(NetLab::in(server_, {"ping", "-c", "1", "-W", "3", "198.51.100.1"})), 0);
  // The firewall's other interface is not reachable through this one.
  EXPECT_NE(run(NetLab::in(client_, {"ping", "-c", "2", "-W", "1", "198.51.100.1"})), 0);
  exchange(client_, "192.0.2.1");
  exchange(server_, "198.51.100.1");
}

TEST_F(VpndTest, DeviceAnswersTheCommonCodes) {
  EXPECT_EQ(run(NetLab::in(client_, {"ping", "-c", "1", "-W", "3", "192.0.2.1"})), 0);
  std::string st = status_of("00000000");
  EXPECT_EQ(st.substr(0, 8), "00000000");     // state open
  EXPECT_EQ(st.substr(16, 8), "dc050000");    // frame size 1500
  EXPECT_EQ(st.substr(32, 2), "01");          // address known
  EXPECT_EQ(st.substr(40, 8), "c0000201");    // 192.0.2.1
  EXPECT_EQ(st.substr(48, 8), "00000000");    // medium 802.3
  EXPECT_NE(st.substr(144, 16), std::string(16, '0'));  // packets received
  EXPECT_NE(st.substr(160, 16), std::string(16, '0'));  // packets sent
  // The same interface by its address (host byte order).
  EXPECT_EQ(status_of("010200c0").substr(40, 8), "c0000201");

  Answer a = vpnctl({"ioctl", "0xCD142030", "-", "4"});
  EXPECT_EQ(a.exit, 0);
  EXPECT_NE(a.text.find("status=0x00000000 bytes=4 data="), std::string::npos) << a.text;
  struct Case {
    std::vector<std::string> args;
    const char* status;
  } cases[] = {
      {{"ioctl", "0xCD142000", "-", "0"}, "status=0xC0000022 bytes=0"},
      {{"ioctl", "0xCD142C80", "-", "0"}, "status=0xC0000002 bytes=0"},
      {{"ioctl", "0xCD142004", "000000", "144"}, "status=0xC0000004 bytes=0"},
      {{"ioctl", "0xCD142004", "097100cb", "144"}, "status=0xC000000E bytes=0"},
  };
  for (const Case& c : cases) {
    a = vpnctl(c.args);
    EXPECT_EQ(a.exit, 1) << c.args[1];
    EXPECT_NE(a.text.find(c.status), std::string::npos) << c.args[1] << ": " << a.text;
  }
  // The tunnel daemon's read queue is served, and empty.
  a = vpnctl({"read", "64"});
  EXPECT_EQ(a.exit, 0);
  EXPECT_NE(a.text.find("status=0x00000000 bytes=0"), std::string::npos) << a.text;
}

TEST_F(VpndTest, RefusalsQueueTheirPacketLogRecords) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "198.51.100.10", &to.sin_addr);
  int u = NetLab::socket_in(client_, SOCK_DGRAM);
  ASSERT_GE(u, 0);
  // Through this interface to a host behind the other one: not for this host.
  ASSERT_EQ(sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  EXPECT_EQ(next_record(), "1400000004000000c000020ac633640a11000000c00002010000000000000000");
  close(u);
  // TCP to port 135 of the firewall: a restricted port.
  int t = NetLab::socket_in(client_, SOCK_STREAM);
  ASSERT_GE(t, 0);
  fcntl(t, F_SETFL, O_NONBLOCK);
  sockaddr_in rpc{};
  rpc.sin_family = AF_INET;
  rpc.sin_port = htons(135);
  inet_pton(AF_INET, "192.0.2.1", &rpc.sin_addr);
  connect(t, reinterpret_cast<sockaddr*>(&rpc), sizeof rpc);
  std::string r = next_record();
  close(t);
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(r.substr(0, 48), "1500000006000000c0000201c000020ac000020106000000");
  EXPECT_EQ(r.substr(56, 8), "00870000");
  // The threshold takes exactly two words.
  Answer a = vpnctl({"ioctl", "0xCD142048", "0a000000780000", "0"});
  EXPECT_NE(a.text.find("status=0xC0000004"), std::string::npos) << a.text;
  a = vpnctl({"ioctl", "0xCD142048", "0a0000007800000000", "0"});
  EXPECT_NE(a.text.find("status=0xC0000004"), std::string::npos) << a.text;
  a = vpnctl({"ioctl", "0xCD142048", "0a00000078000000", "0"});
  EXPECT_EQ(a.exit, 0) << a.text;
  a = vpnctl({"ioctl", "0xCD142024", "-", "31"});
  EXPECT_NE(a.text.find("status=0xC0000004"), std::string::npos) << a.text;
}

TEST_F(VpndTest, RefusesALowerWithAnAddressAndEndsOnSigterm) {
  Answer a;
  pid_t pid = testing::spawn_in_root(root_.path(), {testing::test_bin("vpnd"), "vpn9=lo"}, root_.path() + "/lo.out",
                                     root_.path() + "/lo.err");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_NE(read_file(root_.path() + "/lo.err").find("lo holds an IPv4 address"), std::string::npos);
  kill(vpnd_, SIGTERM);
  EXPECT_EQ(programs_.wait_exit(vpnd_, 10000), std::optional<int>(0));
  // The ingress chains stay: LOWER still answers nothing by itself.
  EXPECT_EQ(run({"nft", "list", "chain", "netdev", "ostrel_vpn", "in_lab-c"}), 0);
}

TEST_F(VpndTest, OnlyRootIsServed) {
  // Even with every directory and the socket open to all.
  std::string dir = root_.path();
  for (std::string d : {dir, dir + "/Velmor", dir + "/Velmor/Ostrel", dir + "/Velmor/Ostrel/devices"})
    chmod(d.c_str(), 0777);
  chmod((dir + "/Velmor/Ostrel/devices/Vpn").c_str(), 0777);
  std::string out = dir + "/nobody.out";
  pid_t pid = testing::spawn_in_root(
      dir, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testing::test_bin("vpnctl"),
            "ioctl", "0xCD142030", "-", "4"},
      out, dir + "/nobody.err");
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << read_file(out) << read_file(dir + "/nobody.err");
  EXPECT_NE(read_file(dir + "/nobody.err").find("error 5"), std::string::npos) << read_file(dir + "/nobody.err");
}

// A packet-log record as hex: little-endian words, six arguments.
std::string record(std::vector<std::string> words) {
  std::string r;
  for (const std::string& w : words) r += w;
  return r + std::string(64 - r.size(), '0');
}

TEST_F(VpndTest, CraftedRefusalsQueueExactlyTheirRecords) {
  ASSERT_TRUE(unlimited_log());
  const std::string c = "c000020a", fw = "c0000201";
  struct Case {
    const char* what;
    std::string packet;
    std::string record;
  } cases[] = {
      {"bad header checksum", "IP(src='192.0.2.10', dst='192.0.2.1', chksum=0x1234)/UDP(dport=9)",
       record({"13000000", "03000000", c, fw, fw})},
      {"loose source route", "IP(src='192.0.2.10', dst='192.0.2.1', options=[IPOption_LSRR(routers=['192.0.2.1'])])/UDP(dport=9)",
       record({"0e000000", "03000000", c, fw, fw})},
      {"ICMP redirect",
       "IP(src='192.0.2.10', dst='192.0.2.1')/ICMP(type=5, code=1, gw='192.0.2.99')/IP(src='192.0.2.1', dst='203.0.113.1')/UDP()",
       record({"0f000000", "03000000", c, fw, fw})},
      {"reserved fragment bit", "IP(src='192.0.2.10', dst='192.0.2.1', flags='evil')/UDP(dport=9)",
       record({"11000000", "04000000", c, fw, "80000000", fw})},
      {"fragment offset 1", "IP(src='192.0.2.10', dst='192.0.2.1', proto=17, frag=1)/Raw(b'x' * 16)",
       record({"11000000", "04000000", c, fw, "00010000", fw})},
      {"source 127.0.0.1", "IP(src='127.0.0.1', dst='192.0.2.1')/UDP(dport=9)",
       record({"12000000", "03000000", "7f000001", fw, fw})},
      {"the other interface's source", "IP(src='198.51.100.1', dst='192.0.2.1')/UDP(dport=9)",
       record({"03000000", "04000000", "c6336401", fw, "11000000", fw})},
      {"UDP for the server", "IP(src='192.0.2.10', dst='198.51.100.10')/UDP(sport=1025, dport=9)",
       record({"14000000", "04000000", c, "c633640a", "11000000", fw})},
      {"TCP to 135", "IP(src='192.0.2.10', dst='192.0.2.1')/TCP(sport=1025, dport=135, flags='S')",
       record({"15000000", "06000000", fw, c, fw, "06000000", "04010000", "00870000"})},
  };
  std::vector<std::string> packets;
  for (const Case& k : cases) packets.push_back(k.packet);
  send_frames(packets);
  for (const Case& k : cases) EXPECT_EQ(next_record(), k.record) << k.what;
  barrier();
  EXPECT_TRUE(queued_records().empty());
}

TEST_F(VpndTest, RestrictedPortsDrawIcmpThroughARouteTokenWithTheFlag) {
  ASSERT_TRUE(unlimited_log());
  // Interface 0 answers with ICMP errors: flag 0x8, no pairs, no sets.
  Answer a = vpnctl({"ioctl", "0xCD142C08", std::string(64, '0') + "08000000" + "00000000", "0"});
  ASSERT_EQ(a.exit, 0) << a.text;
  EXPECT_EQ(status_of("00000000").substr(56, 8), "01000000");  // ICMP reply mode 1
  std::string replies = scapy(client_,
      "for port in (135, 420):\n"
      "    r = sr1(IP(dst='192.0.2.1')/TCP(sport=41000, dport=port, flags='S'), timeout=10)\n"
      "    if r is None or not r.haslayer(ICMP): print(port, 'none')\n"
      "    else: print(port, r[IP].src, r[ICMP].type, r[ICMP].code, r[IP].len)\n");
  EXPECT_EQ(replies, "135 192.0.2.1 3 3 56\n420 192.0.2.1 3 3 56\n");
  barrier();
  // Only 135 is logged.
  std::vector<std::string> got = queued_records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 16), "1500000006000000");
  EXPECT_EQ(got[0].substr(56, 8), "00870000");
}

TEST_F(VpndTest, BroadcastsPassUnlessForARestrictedPortAndFragmentsArrive) {
  ASSERT_TRUE(unlimited_log());
  int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(9999);
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  timeval tv{10, 0};
  setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int u = NetLab::socket_in(client_, SOCK_DGRAM);
  ASSERT_GE(u, 0);
  int on = 1;
  setsockopt(u, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.255", &to.sin_addr);
  to.sin_port = htons(111);
  ASSERT_EQ(sendto(u, "rpc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  to.sin_port = htons(9999);
  ASSERT_EQ(sendto(u, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  char buf[8192];
  EXPECT_EQ(recv(sink, buf, sizeof buf, 0), 5);
  std::string r = next_record();
  EXPECT_EQ(r.substr(0, 48), "1500000006000000c0000201c000020ac00002ff11000000");
  EXPECT_EQ(r.substr(56, 8), "006f0000");
  // 4000 bytes, fragmented by the client for its 1500-byte link.
  std::string big(4000, 'x');
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  ASSERT_EQ(sendto(u, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4000);
  EXPECT_EQ(recv(sink, buf, sizeof buf, 0), 4000);
  EXPECT_EQ(std::string(buf, 4000), big);
  close(u);
  close(sink);
  barrier();
  EXPECT_TRUE(queued_records().empty());
}

TEST_F(VpndTest, VerboseAndTheRateLimitThinOutBursts) {
  ASSERT_TRUE(unlimited_log());
  auto burst = [&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "198.51.100.10", &to.sin_addr);
    int u = NetLab::socket_in(client_, SOCK_DGRAM);
    ASSERT_GE(u, 0);
    for (int i = 0; i < 5; i++) ASSERT_EQ(sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    close(u);
    barrier();
  };
  ASSERT_EQ(vpnctl({"ioctl", "0xCD142C20", "-", "0"}).exit, 0);  // verbose off
  EXPECT_EQ(status_of("00000000").substr(74, 2), "00");
  burst();
  EXPECT_EQ(queued_records().size(), 1u);
  ASSERT_EQ(vpnctl({"ioctl", "0xCD142C1C", "-", "0"}).exit, 0);  // verbose on
  ASSERT_EQ(vpnctl({"ioctl", "0xCD142048", "030000003c000000", "0"}).exit, 0);
  burst();
  EXPECT_EQ(queued_records().size(), 3u);
}

TEST_F(VpndTest, AFullTraceOfInterfaceZeroHoldsACraftedFrame) {
  ASSERT_EQ(vpnctl({"ioctl", "0xCD142038", "00000000", "0"}).exit, 0);
  EXPECT_EQ(status_of("00000000").substr(88, 8), "01000000");
  send_frames({"IP(src='192.0.2.10', dst='192.0.2.1', id=0x4242)/UDP(sport=4242, dport=4243)/Raw(b'ostrel-trace')"});
  const std::string marker = "6f737472656c2d7472616365";  // "ostrel-trace"
  bool found = false;
  ASSERT_TRUE(testing::eventually([&] {
    for (;;) {
      Answer a = vpnctl({"ioctl", "0xCD142044", "00000000", "2048"});
      size_t at = a.text.find("data=");
      if (a.exit != 0 || at == std::string::npos) return found;
      std::string data = a.text.substr(at + 5);
      data = data.substr(0, data.find_first_not_of("0123456789abcdef"));
      if (data.empty()) return found;
      if (data.find(marker) == std::string::npos) continue;
      EXPECT_EQ(data.substr(16, 8), "00000000");  // slot 0
      EXPECT_EQ(data.substr(24, 8), "00000000");  // medium 802.3
      EXPECT_EQ(data.substr(32 + 24, 4), "0800");  // the frame: IP
      found = true;
    }
  }, 10000));
}

// A filter rule for the device as hex: set, protocol, port ranges (host
// order), ICMP type or established flag, source group (0: none), verdict.
std::string rule_hex(uint16_t set, uint8_t protocol, uint16_t dport_low, uint16_t dport_high, uint16_t icmp,
                     uint16_t source_group, uint8_t verdict) {
  uint8_t b[40] = {};
  memcpy(b, &set, 2);
  uint16_t is_group = source_group != 0;
  memcpy(b + 2, &is_group, 2);
  memcpy(b + 4, &source_group, 2);
  memcpy(b + 32, &dport_low, 2);
  memcpy(b + 34, &dport_high, 2);
  memcpy(b + 36, &icmp, 2);
  b[38] = protocol;
  b[39] = verdict;
  std::string hex;
  char two[3];
  for (uint8_t c : b) {
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

TEST_F(VpndTest, FilterSetsSpoofingAndPortScansOnTheClientInterface) {
  ASSERT_TRUE(unlimited_log());
  // Set 5: TCP 1-1024, TCP 9000-9010, echo requests, UDP 1-1024, UDP 5353
  // from group 1 (192.0.2.10/32). Set 6: no echo replies, then anything.
  for (const std::string& r : {rule_hex(5, 6, 1, 1024, 0, 0, 1), rule_hex(5, 6, 9000, 9010, 0, 0, 1),
                               rule_hex(5, 1, 0, 0, 8, 0, 1), rule_hex(5, 17, 1, 1024, 0, 0, 1),
                               rule_hex(5, 17, 5353, 5353, 0, 1, 1), rule_hex(6, 1, 0, 0, 0, 0, 0),
                               rule_hex(6, 0, 0, 0, 0, 0, 1)})
    vpnctl_ok({"ioctl", "0xCD142C40", r, "0"});
  vpnctl_ok({"ioctl", "0xCD142C58", std::string(16, '0') + "0a0200c0" + "ffffffff" + "01000000", "0"});
  vpnctl_ok({"ioctl", "0xCD142C60", "c6336401c6336400ffffff00", "0"});
  vpnctl_ok({"ioctl", "0xCD142C78", "16000600", "0"});  // 22/tcp is served
  vpnctl_ok({"ioctl", "0xCD142C70", "-", "0"});
  const std::string parms = "00000000" + std::string(56, '0') + "20000000";
  vpnctl_ok({"ioctl", "0xCD142C08", parms + "05000000", "0"});
  EXPECT_EQ(status_of("00000000").substr(80, 8), "05000000");
  EXPECT_EQ(status_of("00000000").substr(66, 2), "01");  // port-scan flag

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(9001);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  int ssh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(ssh, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  any.sin_port = htons(22);
  ASSERT_EQ(bind(ssh, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(ssh, 8), 0);
  int mdns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  any.sin_port = htons(5353);
  ASSERT_EQ(bind(mdns, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  timeval tv{10, 0};
  setsockopt(mdns, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // TCP to 9001 connects and ping works.
  int t = NetLab::socket_in(client_, SOCK_STREAM);
  sockaddr_in fw{};
  fw.sin_family = AF_INET;
  fw.sin_port = htons(9001);
  inet_pton(AF_INET, "192.0.2.1", &fw.sin_addr);
  setsockopt(t, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  EXPECT_EQ(connect(t, reinterpret_cast<sockaddr*>(&fw), sizeof fw), 0) << strerror(errno);
  close(t);
  barrier();
  // UDP 5353 from the group's address arrives.
  int u = NetLab::socket_in(client_, SOCK_DGRAM);
  fw.sin_port = htons(5353);
  ASSERT_EQ(sendto(u, "mdns", 4, 0, reinterpret_cast<sockaddr*>(&fw), sizeof fw), 4);
  char buf[64];
  EXPECT_EQ(recv(mdns, buf, sizeof buf, 0), 4);
  close(u);
  EXPECT_TRUE(queued_records().empty());

  const std::string c = "c000020a", h = "c0000201", eleven = record({"0b000000", "01000000", h});
  send_frames({"IP(src='192.0.2.99', dst='192.0.2.1')/UDP(sport=1025, dport=5353)",
               "IP(src='192.0.2.10', dst='192.0.2.1')/UDP(sport=1025, dport=5354)",
               "IP(src='192.0.2.10', dst='192.0.2.1')/TCP(sport=1025, dport=8080, flags='S')",
               "IP(src='198.51.100.77', dst='192.0.2.1')/TCP(sport=1025, dport=22, flags='S')"});
  EXPECT_EQ(next_record(), record({"06000000", "05000000", "c0000263", h, "11000000", "04010000", "14e90000"}));
  EXPECT_EQ(next_record(), eleven);
  EXPECT_EQ(next_record(), record({"06000000", "05000000", c, h, "11000000", "04010000", "14ea0000"}));
  EXPECT_EQ(next_record(), eleven);
  EXPECT_EQ(next_record(), record({"05000000", "06000000", c, h, "06000000", "02000000", "04010000", "1f900000"}));
  EXPECT_EQ(next_record(), eleven);
  EXPECT_EQ(next_record(), record({"03000000", "04000000", "c633644d", h, "06000000", h}));
  barrier();
  EXPECT_TRUE(queued_records().empty());
  // The same source on the interface its network belongs to is answered.
  ASSERT_EQ(run({"ip", "-n", server_, "addr", "add", "198.51.100.77/24", "dev", "lab-s-p"}), 0);
  int from77 = NetLab::socket_in(server_, SOCK_STREAM);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.77", &src.sin_addr);
  ASSERT_EQ(bind(from77, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in fw1{};
  fw1.sin_family = AF_INET;
  fw1.sin_port = htons(22);
  inet_pton(AF_INET, "198.51.100.1", &fw1.sin_addr);
  setsockopt(from77, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  EXPECT_EQ(connect(from77, reinterpret_cast<sockaddr*>(&fw1), sizeof fw1), 0) << strerror(errno);
  close(from77);

  // A SYN scan of 20-25: every port but the served 22 is reported.
  ASSERT_EQ(run(NetLab::in(client_, {"nmap", "-sS", "-Pn", "-n", "-p", "20-25", "192.0.2.1"})), 0);
  barrier();
  std::vector<std::string> scan = queued_records();
  std::vector<std::string> ports;
  for (const std::string& r : scan) {
    EXPECT_EQ(r.substr(0, 48), "0d00000006000000" + h + c + h + "06000000") << r;
    ports.push_back(r.substr(56, 8));
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"00140000", "00150000", "00170000", "00180000", "00190000"}));
  // UDP to 53 is reported until 53/udp is marked.
  auto hping = [&] {
    run(NetLab::in(client_, {"hping3", "--udp", "-p", "53", "-c", "1", "-q", "192.0.2.1"}));
    barrier();
    return queued_records();
  };
  std::vector<std::string> udp = hping();
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].substr(0, 48), "0d00000006000000" + h + c + h + "11000000");
  EXPECT_EQ(udp[0].substr(56, 8), "00350000");
  vpnctl_ok({"ioctl", "0xCD142C78", "35001100", "0"});
  EXPECT_TRUE(hping().empty());

  // An output set refusing echo replies silences ping: 7, then 12.
  vpnctl_ok({"ioctl", "0xCD142C08", parms + "05000600", "0"});
  EXPECT_NE(run(NetLab::in(client_, {"ping", "-c", "1", "-W", "2", "192.0.2.1"})), 0);
  EXPECT_EQ(next_record(), record({"07000000", "04000000", h, c, "01000000", "00000000"}));
  EXPECT_EQ(next_record(), record({"0c000000", "01000000", h}));
  close(listener);
  close(ssh);
  close(mdns);
}

// Whether a TCP connect from the client to the firewall's port succeeds
// within a few seconds (a refused SYN is dropped, so failure is a time-out).
bool connects(const std::string& ns, uint16_t port) {
  int t = NetLab::socket_in(ns, SOCK_STREAM);
  if (t < 0) return false;
  timeval tv{3, 0};
  setsockopt(t, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in fw{};
  fw.sin_family = AF_INET;
  fw.sin_port = htons(port);
  inet_pton(AF_INET, "192.0.2.1", &fw.sin_addr);
  bool ok = connect(t, reinterpret_cast<sockaddr*>(&fw), sizeof fw) == 0;
  close(t);
  return ok;
}

TEST_F(VpndTest, AKilledDriverComesBackWithItsFilterSetsAndNoLeftovers) {
  // Set 5 lets TCP 9000-9010 in from group 1 (the client) and nothing else;
  // it is interface 0's input set.
  vpnctl_ok({"ioctl", "0xCD142C58", std::string(16, '0') + "0a0200c0" + "ffffffff" + "01000000", "0"});
  vpnctl_ok({"ioctl", "0xCD142C40", rule_hex(5, 6, 9000, 9010, 0, 1, 1), "0"});
  vpnctl_ok({"ioctl", "0xCD142C40", rule_hex(5, 1, 0, 0, 8, 0, 1), "0"});
  vpnctl_ok({"ioctl", "0xCD142C08", "00000000" + std::string(56, '0') + "00000000" + "05000000", "0"});
  std::vector<int> listeners;
  for (uint16_t port : {9001, 8080}) {
    listeners.push_back(listen_tcp(port));
    ASSERT_GE(listeners.back(), 0);
  }
  EXPECT_TRUE(connects(client_, 9001));
  EXPECT_FALSE(connects(client_, 8080));

  // Something an earlier run might have left in its table.
  ASSERT_EQ(run({"nft", "add chain ip ostrel_vpn leftover { type filter hook input priority 5; policy accept; }"}), 0);
  kill(vpnd_, SIGKILL);
  ASSERT_TRUE(programs_.wait_exit(vpnd_, 10000));
  vpnd_ = programs_.start("vpnd", {testing::test_bin("vpnd"), "vpn0=lab-c", "vpn1=lab-s"});
  ASSERT_GT(vpnd_, 0);
  ASSERT_TRUE(testing::eventually([&] { return read_file(root_.path() + "/vpnd.out").find("ready") != std::string::npos; }, 20000))
      << read_file(root_.path() + "/vpnd.err");
  // The set is in place as the interface is bound, before its address is
  // learned (until then every IP frame is dropped).
  std::string st = status_of("00000000");
  EXPECT_EQ(st.substr(80, 8), "05000000") << st;
  EXPECT_NE(run({"nft", "list", "chain", "ip", "ostrel_vpn", "leftover"}), 0);
  EXPECT_EQ(run({"nft", "list", "chain", "netdev", "ostrel_vpn", "in_lab-c"}), 0);
  ASSERT_TRUE(testing::eventually([&] { return status_of("00000000").substr(32, 2) == "01"; }, 20000));
  // The first connections after the restart meet the same set.
  EXPECT_FALSE(connects(client_, 8080));
  EXPECT_TRUE(connects(client_, 9001));
  EXPECT_FALSE(connects(client_, 8080));
  // A set emptied before the kill stays empty after it.
  vpnctl_ok({"ioctl", "0xCD142C44", "-", "0"});
  vpnctl_ok({"ioctl", "0xCD142C08", "00000000" + std::string(56, '0') + "00000000" + "00000000", "0"});
  kill(vpnd_, SIGKILL);
  ASSERT_TRUE(programs_.wait_exit(vpnd_, 10000));
  vpnd_ = programs_.start("vpnd", {testing::test_bin("vpnd"), "vpn0=lab-c", "vpn1=lab-s"});
  ASSERT_GT(vpnd_, 0);
  ASSERT_TRUE(testing::eventually([&] { return read_file(root_.path() + "/vpnd.out").find("ready") != std::string::npos; }, 20000));
  EXPECT_EQ(status_of("00000000").substr(80, 8), "00000000");
  ASSERT_TRUE(testing::eventually([&] { return status_of("00000000").substr(32, 2) == "01"; }, 20000));
  EXPECT_TRUE(connects(client_, 8080));
  for (int l : listeners) close(l);
}

// One line appended to the registry store that keeps the filter sets: a
// driver started on it would have no filter at all. vpnd names the file and
// line and ends without "ready", and the shut port stays shut.
TEST_F(VpndTest, ADamagedStoreKeepsVpndFromStartingAndTheShutPortShut) {
  // Set 5 refuses TCP port 7 and passes the rest; it is interface 0's input set.
  vpnctl_ok({"ioctl", "0xCD142C40", rule_hex(5, 6, 7, 7, 0, 0, 0), "0"});
  vpnctl_ok({"ioctl", "0xCD142C40", rule_hex(5, 0, 0, 0, 0, 0, 1), "0"});
  vpnctl_ok({"ioctl", "0xCD142C08", "00000000" + std::string(56, '0') + "00000000" + "05000000", "0"});
  std::vector<int> listeners;
  for (uint16_t port : {7, 8080}) {
    listeners.push_back(listen_tcp(port));
    ASSERT_GE(listeners.back(), 0);
  }
  EXPECT_TRUE(connects(client_, 8080));
  // The connection ends while the driver still carries its reset: a client
  // socket left waiting would keep the client's namespace alive.
  close(listeners[1]);
  listeners.pop_back();
  barrier();

  kill(vpnd_, SIGKILL);
  ASSERT_TRUE(programs_.wait_exit(vpnd_, 10000));
  std::string store = root_.path() + "/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE";
  std::string text = read_file(store);
  ASSERT_NE(text.find("Filters"), std::string::npos);
  std::string line = std::to_string(std::count(text.begin(), text.end(), '\n') + 1);
  std::ofstream(store, std::ios::app) << "not a record\n";
  vpnd_ = programs_.start("vpnd", {testing::test_bin("vpnd"), "vpn0=lab-c", "vpn1=lab-s"});
  ASSERT_GT(vpnd_, 0);
  std::optional<int> status = programs_.wait_exit(vpnd_, 10000);
  EXPECT_TRUE(status.has_value() && *status == 1) << "vpnd runs on a damaged store";
  EXPECT_EQ(read_file(root_.path() + "/vpnd.out").find("ready"), std::string::npos);
  std::string said = read_file(root_.path() + "/vpnd.err");
  EXPECT_NE(said.find(store + ", line " + line), std::string::npos) << said;
  EXPECT_FALSE(connects(client_, 7));
  for (int l : listeners) close(l);
}

// The hardware address of the firewall's client-side interface (the TAP
// takes it from lab-c), as text; empty when it cannot be read.
std::string lab_c_mac() {
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lab-c", IFNAMSIZ - 1);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
  close(fd);
  if (!ok) return "";
  char mac[18];
  const auto* hw = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
  snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
  return mac;
}

// A UDP socket on the firewall's side bound to `port`, reads ending after
// ten seconds.
int udp_on(uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

// The packet sockets bound to interface `name` in this namespace.
int packet_sockets_on(const std::string& name) {
  int index = static_cast<int>(if_nametoindex(name.c_str()));
  std::ifstream in("/proc/net/packet");
  std::string line;
  std::getline(in, line);  // the heading
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sk, refs, type, proto;
    int iface = -1;
    if (fields >> sk >> refs >> type >> proto >> iface && iface == index) count++;
  }
  return count;
}

// Frames arrive from the client interface in batches: a burst where every
// other datagram is refused must hand the host exactly the passed ones, in
// the order sent, and a burst of several interleaved flows each flow's own.
TEST_F(VpndTest, ABurstKeepsThePassedInOrderAndEachFlowItsOwn) {
  ASSERT_TRUE(unlimited_log());
  for (const std::string& r : {rule_hex(5, 1, 0, 0, 8, 0, 1), rule_hex(5, 17, 9001, 9001, 0, 0, 1)})
    ASSERT_EQ(vpnctl({"ioctl", "0xCD142C40", r, "0"}).exit, 0);
  ASSERT_EQ(vpnctl({"ioctl", "0xCD142C08", "00000000" + std::string(56, '0') + "20000000" + "05000000", "0"}).exit, 0);
  int passed = udp_on(9001), refused = udp_on(9020);
  barrier();

  std::string mac = lab_c_mac();
  ASSERT_FALSE(mac.empty());
  // One call sends the whole list back to back.
  constexpr int PAIRS = 48;
  scapy(client_, "e = Ether(dst='" + mac + "')/IP(src='192.0.2.10', dst='192.0.2.1')\n"
                 "sendp([e/UDP(sport=4000, dport=9001 if i % 2 == 0 else 9020)/Raw(b'%03d' % i) for i in range(" +
                     std::to_string(2 * PAIRS) + ")], iface='lab-c-p')\n");
  std::vector<std::string> got;
  char buf[64];
  ssize_t n;
  while (got.size() < PAIRS && (n = recv(passed, buf, sizeof buf, 0)) > 0) got.emplace_back(buf, static_cast<size_t>(n));
  std::vector<std::string> want;
  for (int i = 0; i < 2 * PAIRS; i += 2) {
    char w[8];
    snprintf(w, sizeof w, "%03d", i);
    want.push_back(w);
  }
  EXPECT_EQ(got, want);
  barrier();
  EXPECT_LT(recv(refused, buf, sizeof buf, MSG_DONTWAIT), 0) << "a refused datagram reached the host";
  close(refused);

  // Several flows in one burst: each flow's datagrams arrive, in order.
  interleaved_flows_arrive_in_order(mac, passed);
  close(passed);

  // At close vpnd says what came to its receive ring and what was lost on
  // the way: the frames of both bursts came to lab-c's ring.
  kill(vpnd_, SIGTERM);
  ASSERT_EQ(programs_.wait_exit(vpnd_, 10000), std::optional<int>(0));
  std::string said = read_file(root_.path() + "/vpnd.err");
  unsigned long long came = 0, full = 0, refused_frames = 0;
  size_t at = said.find("vpnd: lab-c: ");
  ASSERT_NE(at, std::string::npos) << said;
  ASSERT_EQ(sscanf(said.c_str() + at, "vpnd: lab-c: %llu frames came to the receive ring, %llu of them found it full",
                   &came, &full),
            2)
      << said;
  EXPECT_GE(came, static_cast<unsigned long long>(2 * PAIRS + BURST_FRAMES)) << said;
  EXPECT_LE(full, came) << said;
  at = said.find("vpnd: the driver refused ");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_EQ(sscanf(said.c_str() + at, "vpnd: the driver refused %llu received frames", &refused_frames), 1) << said;
}

// Where the kernel refuses the fanout group, LOWER is read through one ring
// as before: with the refusal armed, lab-c has a single packet socket, and
// an interleaved burst still arrives whole, each flow in order. Without it,
// a machine of several processors reads lab-c through several rings.
TEST_F(VpndTest, ARefusedFanoutFallsBackToOneRingAndKeepsEachFlowInOrder) {
  if (sysconf(_SC_NPROCESSORS_ONLN) >= 4) EXPECT_GT(packet_sockets_on("lab-c"), 1);
  kill(vpnd_, SIGTERM);
  ASSERT_EQ(programs_.wait_exit(vpnd_, 10000), std::optional<int>(0));
  // One refusal for the group of each LOWER, lab-c's and lab-s's.
  setenv("OSTREL_TEST_FAIL_NEXT", "packet_fanout:50,packet_fanout:50", 1);
  vpnd_ = programs_.start("vpnd", {testing::test_bin("vpnd"), "vpn0=lab-c", "vpn1=lab-s"});
  unsetenv("OSTREL_TEST_FAIL_NEXT");
  ASSERT_GT(vpnd_, 0);
  ASSERT_TRUE(testing::eventually([&] { return read_file(root_.path() + "/vpnd.out").find("ready") != std::string::npos; }, 20000))
      << read_file(root_.path() + "/vpnd.err");
  ASSERT_TRUE(testing::eventually([&] { return status_of("00000000").substr(32, 2) == "01"; }, 20000));
  EXPECT_EQ(packet_sockets_on("lab-c"), 1);
  EXPECT_EQ(packet_sockets_on("lab-s"), 1);

  for (const std::string& r : {rule_hex(5, 1, 0, 0, 8, 0, 1), rule_hex(5, 17, 9001, 9001, 0, 0, 1)})
    ASSERT_EQ(vpnctl({"ioctl", "0xCD142C40", r, "0"}).exit, 0);
  ASSERT_EQ(vpnctl({"ioctl", "0xCD142C08", "00000000" + std::string(56, '0') + "20000000" + "05000000", "0"}).exit, 0);
  int passed = udp_on(9001);
  barrier();
  std::string mac = lab_c_mac();
  ASSERT_FALSE(mac.empty());
  interleaved_flows_arrive_in_order(mac, passed);
  close(passed);
}

}  // namespace
}  // namespace ostrel
