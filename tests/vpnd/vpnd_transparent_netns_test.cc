// The transparent path end to end: vpnd between the client and server
// hosts, wardhub and streamward under ostrelctl, no address mappings. A
// client dials the server's own address; the driver hands the connection
// to streamward on the firewall, which learns the real destination from
// the device and relays to it.
//
//   client 192.0.2.10 -- lab-c | vpn0 192.0.2.1  [vpnd]  vpn1 198.51.100.1 | lab-s -- 198.51.100.10, .11 server
#include <fcntl.h>
#include <netinet/tcp.h>

#include "tests/netlab/proxy_lab.h"
#include "tests/support/files.h"

namespace ostrel::proxytest {
namespace {

// Interface 0's parameters: no address pairs, one transparency pair
// (198.51.100.0/24), the flags given.
std::string parameters(const char* flags) {
  return "00000000" + std::string(24, '0') + "00000000" + "00000000" + "01000000" + "00000000" + flags + "00000000" +
         "c6336400ffffff00";
}

// The addresses of the server host that connections reached.
struct Reached {
  std::mutex mutex;
  std::vector<std::string> addresses;
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return addresses;
  }
};

// An echo server on the server host at `at`:9080 that records where each
// connection arrived.
std::unique_ptr<TcpServer> addressed_echo(const std::string& ns, const char* at, Reached* reached) {
  return std::make_unique<TcpServer>(ns, 9080, [reached](int s) {
    sockaddr_in local{};
    socklen_t n = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &n);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    {
      std::lock_guard<std::mutex> lock(reached->mutex);
      reached->addresses.push_back(text);
    }
    TcpServer::echo(s);
  }, at);
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + (i >> 11)) & 0xff);
  return s;
}

// Sends `data` and reads back as many bytes; what came back.
std::string echo_through(int s, const std::string& data) {
  std::thread sender([&] { send(s, data.data(), data.size(), MSG_NOSIGNAL); });
  std::string got;
  char buffer[65536];
  while (got.size() < data.size()) {
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  sender.join();
  return got;
}

class Transparent : public ProxyLab {
 protected:
  static void SetUpTestSuite() {
    ProxyLab::SetUpTestSuite();
    if (HasFatalFailure()) return;
    // The firewall's addresses move from its links to the TAPs above vpnd.
    ASSERT_EQ(run({"ip", "addr", "del", "192.0.2.1/24", "dev", "lab-c"}), 0);
    ASSERT_EQ(run({"ip", "addr", "del", "198.51.100.1/24", "dev", "lab-s"}), 0);
    for (auto [tap, addr] : {std::pair{"vpn0", "192.0.2.1/24"}, std::pair{"vpn1", "198.51.100.1/24"}}) {
      ASSERT_EQ(run({"ip", "tuntap", "add", "dev", tap, "mode", "tap"}), 0);
      ASSERT_EQ(run({"ip", "addr", "add", addr, "dev", tap}), 0);
    }
    ASSERT_EQ(run({"ip", "-n", lab_->server(), "addr", "add", "198.51.100.11/24", "dev", "lab-s-p"}), 0);
  }
  static void TearDownTestSuite() {
    run({"ip", "link", "delete", "vpn0"});
    run({"ip", "link", "delete", "vpn1"});
    run({"nft", "delete", "table", "netdev", "ostrel_vpn"});
    run({"nft", "delete", "table", "ip", "ostrel_vpn"});
    ProxyLab::TearDownTestSuite();
  }
  void SetUp() override {
    ProxyLab::SetUp();
    if (HasFatalFailure()) return;
    write("config.cf", "reverse_lookup = false\n");
    write("gateway.cf", "<> 192.0.2.0&8 allow 198.51.100.0&8 (9080/tcp noauth)\n"
                        "<> 192.0.2.0&8 allow 198.51.100.0&8 (9081/tcp noauth)\n");
    write("gsp.cf", "9080/tcp\n9081/tcp\n");
    start_vpnd();
    if (HasFatalFailure()) return;
    start({"wardhub", "streamward"});
  }
  void TearDown() override {
    stop_vpnd();
    run({"ip", "route", "delete", "203.0.113.0/24"});
    ProxyLab::TearDown();
  }

  // vpnd again, with SYN protection on interface 0 (flag 0x10) and room for
  // four half-open connections per port (or the default limits). The
  // firewall's SYN-ACKs to a flood's 203.0.113.0/24 sources leave towards
  // the client host, which ignores them.
  void protect(bool four_per_port = true) {
    stop_vpnd();
    start_vpnd("10000000");
    ASSERT_FALSE(HasFatalFailure());
    // After the restart: the TAP's way down and up dropped the routes through it.
    ASSERT_EQ(run({"ip", "route", "replace", "203.0.113.0/24", "via", "192.0.2.10"}), 0);
    ASSERT_EQ(data({"ioctl", "0xCD142004", "00000000", "144"}).substr(68, 2), "01");  // the SYN flag
    if (four_per_port) {
      ASSERT_EQ(vpnctl({"ioctl", "0xCD142C68", "00000000000000000400000000000000", "0"}).first, 0);
    }
  }

  void start_vpnd(const char* flags = "00000000") {
    vpnd_ = testing::spawn_in_root(root_, {bin("vpnd"), "vpn0=lab-c", "vpn1=lab-s"}, root_ + "/vpnd.out",
                                   root_ + "/vpnd.err");
    ASSERT_GT(vpnd_, 0);
    ASSERT_TRUE(eventually([&] { return testing::read_file(root_ + "/vpnd.out").find("ready") != std::string::npos; },
                           20))
        << testing::read_file(root_ + "/vpnd.err");
    // Both interfaces know their addresses once the TAPs have announced them.
    ASSERT_TRUE(eventually([&] { return known("00000000") && known("00000001"); }, 20));
    ASSERT_EQ(vpnctl({"ioctl", "0xCD142C08", parameters(flags), "0"}).first, 0);
  }
  void stop_vpnd() {
    if (vpnd_ <= 0) return;
    kill(vpnd_, SIGTERM);
    waitpid(vpnd_, nullptr, 0);
    vpnd_ = -1;
  }
  // vpnctl's exit status and output.
  std::pair<int, std::string> vpnctl(std::vector<std::string> args) {
    args.insert(args.begin(), bin("vpnctl"));
    std::string out = root_ + "/vpnctl.out";
    pid_t pid = testing::spawn_in_root(root_, args, out, root_ + "/vpnctl.err");
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(out)};
  }
  // The hex data of an answer ("" on failure).
  std::string data(std::vector<std::string> args) {
    auto [exit, text] = vpnctl(std::move(args));
    size_t at = text.find("data=");
    if (exit != 0 || at == std::string::npos) return "";
    std::string hex = text.substr(at + 5);
    return hex.substr(0, hex.find_first_not_of("0123456789abcdef"));
  }
  bool known(const std::string& key) {
    std::string status = data({"ioctl", "0xCD142004", key, "144"});
    return status.size() >= 34 && status.substr(32, 2) == "01";
  }
  // Every packet-log record queued now, as hex.
  std::vector<std::string> records() {
    std::vector<std::string> got;
    for (std::string r; !(r = data({"ioctl", "0xCD142024", "-", "32"})).empty();) got.push_back(r);
    return got;
  }

  // Runs a Python program with scapy in namespace `ns`; its standard output.
  std::string scapy(const std::string& ns, const std::string& program) {
    std::string out = root_ + "/scapy.out";
    std::string text = "import logging\nlogging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
                       "from scapy.all import *\nconf.verb = 0\n" + program;
    std::vector<std::string> argv = NetLab::in(ns, {"/usr/bin/python3", "-c", text});
    argv[0] = "/usr/sbin/ip";
    pid_t pid = testing::spawn_in_root(root_, argv, out, root_ + "/scapy.err");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::read_file(root_ + "/scapy.err");
    return testing::read_file(out);
  }

  // A connection from the client to `to`:`port` within `seconds`; -1 when
  // none. syn_retries (when not 0) bounds the SYNs sent again.
  int dial(const char* to, int seconds = 10, int port = 9080, int syn_retries = 0) {
    int s = NetLab::socket_in(client(), SOCK_STREAM);
    timeval tv{seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (syn_retries != 0) setsockopt(s, IPPROTO_TCP, TCP_SYNCNT, &syn_retries, sizeof syn_retries);
    sockaddr_in a = address(to, port);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  // 48 SYNs to 198.51.100.10:9080 from the sources of a Python expression of i.
  void flood(const std::string& source) {
    scapy(client(), "send([IP(src=" + source + ", dst='198.51.100.10')/TCP(sport=5000 + i, dport=9080, flags='S', "
                    "seq=1000 + i) for i in range(48)])\n");
  }
  // The client connects within 5 s and its data comes back.
  void client_gets_through() {
    Reached reached;
    auto echo = addressed_echo(server(), "198.51.100.10", &reached);
    auto began = Clock::now();
    int s = dial("198.51.100.10", 5);
    ASSERT_GE(s, 0) << strerror(errno) << log();
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(echo_through(s, "through the flood"), "through the flood");
    close(s);
  }

  pid_t vpnd_ = -1;
};

TEST_F(Transparent, ClientsReachTheAddressTheyDialledThroughStreamward) {
  Reached ten, eleven;
  auto ten_server = addressed_echo(server(), "198.51.100.10", &ten);
  auto eleven_server = addressed_echo(server(), "198.51.100.11", &eleven);
  for (const char* to : {"198.51.100.10", "198.51.100.11"}) {
    SCOPED_TRACE(to);
    int s = dial(to);
    ASSERT_GE(s, 0) << strerror(errno) << log();
    // The client's peer is the address it dialled.
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &n), 0);
    EXPECT_EQ(peer.sin_addr.s_addr, address(to, 0).sin_addr.s_addr);
    std::string data = pattern(65536, to[12]);
    EXPECT_TRUE(echo_through(s, data) == data);
    close(s);
  }
  EXPECT_EQ(ten.get(), std::vector<std::string>{"198.51.100.10"});
  EXPECT_EQ(eleven.get(), std::vector<std::string>{"198.51.100.11"});
  EXPECT_TRUE(eventually([&] { return lines_with("121 Statistics: ").size() >= 2; }, 10)) << log();
  std::vector<std::string> stats = lines_with("121 Statistics: ");
  for (const char* to : {"198.51.100.10", "198.51.100.11"}) {
    EXPECT_EQ(std::count_if(stats.begin(), stats.end(),
                            [&](const std::string& l) { return l.find(to) != std::string::npos; }),
              1)
        << log();
  }
  EXPECT_TRUE(lines_with("Attempt to connect to firewall directly").empty()) << log();
  // The driver holds the records of these connections.
  EXPECT_NE(data({"ioctl", "0xCD142C18", "-", "4"}), "00000000");
}

TEST_F(Transparent, OutsideThePairIsRefusedAndAFragmentedSynIsReassembledAndAnswered) {
  ASSERT_TRUE(vpnctl({"ioctl", "0xCD142048", "0a00000000000000", "0"}).first == 0);
  records();
  int s = NetLab::socket_in(client(), SOCK_STREAM);
  fcntl(s, F_SETFL, O_NONBLOCK);
  sockaddr_in outside = address("203.0.113.5", 9080);
  connect(s, reinterpret_cast<sockaddr*>(&outside), sizeof outside);
  // Event 20: the client, 203.0.113.5, TCP, interface 0's address.
  std::string want = "1400000004000000c000020acb00710506000000c0000201";
  bool found = false;
  EXPECT_TRUE(eventually([&] {
    for (const std::string& r : records()) found = found || r.substr(0, 48) == want;
    return found;
  }, 10));
  close(s);

  std::string before = data({"ioctl", "0xCD142028", "-", "36"});
  ASSERT_EQ(before.size(), 72u);
  std::string reply = scapy(client(),
      "syn = IP(src='192.0.2.10', dst='198.51.100.10', id=777)/TCP(sport=41000, dport=9080, flags='S', seq=1000)\n"
      "parts = fragment(syn, fragsize=16)\n"
      "assert len(parts) == 2\n"
      "got = []\n"
      "ready = threading.Event()\n"
      "sniffer = AsyncSniffer(iface='lab-c-p', count=1, timeout=15, started_callback=ready.set,\n"
      "    lfilter=lambda p: p.haslayer(TCP) and p[TCP].dport == 41000)\n"
      "sniffer.start()\n"
      "ready.wait(10)\n"
      "send(parts)\n"
      "sniffer.join()\n"
      "for p in sniffer.results: print(p[IP].src, p[TCP].sport, p[TCP].flags, p[TCP].ack)\n");
  EXPECT_EQ(reply, "198.51.100.10 9080 SA 1001\n");
  std::string after = data({"ioctl", "0xCD142028", "-", "36"});
  ASSERT_EQ(after.size(), 72u);
  // Datagrams reassembled: the sixth word.
  auto word = [](const std::string& hex, int i) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v * 256 + static_cast<uint32_t>(std::stoul(hex.substr(i * 8 + b * 2, 2), nullptr, 16));
    return v;
  };
  EXPECT_GT(word(after, 5), word(before, 5));
}

TEST_F(Transparent, AnOpenConnectionDiesWithItsRecordWhenVpndRestarts) {
  Reached ten;
  auto ten_server = addressed_echo(server(), "198.51.100.10", &ten);
  int s = dial("198.51.100.10");
  ASSERT_GE(s, 0) << log();
  EXPECT_EQ(echo_through(s, "before"), "before");
  stop_vpnd();
  start_vpnd();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(data({"ioctl", "0xCD142C18", "-", "4"}), "00000000");
  // The client's data meets no record: nothing comes back.
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send(s, "after", 5, MSG_NOSIGNAL);
  char buffer[16];
  EXPECT_LE(read(s, buffer, sizeof buffer), 0);
  close(s);
  // A new connection is redirected again.
  int again = dial("198.51.100.10");
  ASSERT_GE(again, 0) << log();
  EXPECT_EQ(echo_through(again, "again"), "again");
  close(again);
  // The relay of the dead connection ends with streamward, which lets the
  // server's side of it close.
  stop();
}

TEST_F(Transparent, UnderSynProtectionARealClientConnectsAfterAFloodFromUnansweredSources) {
  protect();
  ASSERT_FALSE(HasFatalFailure());
  flood("'203.0.113.%d' % (i + 1)");
  client_gets_through();
}

TEST_F(Transparent, UnderSynProtectionAnAckEndingIn0001DoesNotMakeAFlooderTrusted) {
  protect();
  ASSERT_FALSE(HasFatalFailure());
  scapy(client(), "send(IP(src='192.0.2.150', dst='198.51.100.10')/TCP(sport=6000, dport=9080, flags='A', "
                  "seq=1, ack=0x00010001))\n");
  flood("'192.0.2.150'");
  client_gets_through();
}

// 100,000 SYNs a second from random 203.0.113.0/24 sources to 9080, with
// protection at its default limits: a client that completed a handshake
// before (trusted) gets at least 9 of 10 connects through while it lasts,
// and once it stops a port it did not touch answers the first SYN or its
// one repeat.
TEST_F(Transparent, UnderSynProtectionATrustedClientConnectsThroughAHundredThousandSynsASecond) {
  protect(false);
  ASSERT_FALSE(HasFatalFailure());
  Reached flooded;
  auto flooded_server = addressed_echo(server(), "198.51.100.10", &flooded);
  auto other_server = std::make_unique<TcpServer>(server(), 9081, TcpServer::echo, "198.51.100.10");
  int first = dial("198.51.100.10");
  ASSERT_GE(first, 0) << log();
  EXPECT_EQ(echo_through(first, "trusted"), "trusted");
  close(first);

  std::vector<std::string> argv =
      NetLab::in(client(), {bin("benchtool"), "synflood", "198.51.100.10", "9080", "100000", "20", "203.0.113.0"});
  argv[0] = "/usr/sbin/ip";
  pid_t flooder = testing::spawn_in_root(root_, argv, root_ + "/flood.out", root_ + "/flood.err");
  ASSERT_GT(flooder, 0);
  // A second of flood before the first connect.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int through = 0;
  for (int i = 0; i < 10; ++i) {
    int s = dial("198.51.100.10", 5);
    if (s < 0) continue;
    if (echo_through(s, "during the flood") == "during the flood") through++;
    close(s);
  }
  bool flooding = waitpid(flooder, nullptr, WNOHANG) == 0;
  kill(flooder, SIGTERM);
  waitpid(flooder, nullptr, 0);
  EXPECT_TRUE(flooding) << "the flood ended before the connects did";
  // On failure: interface 0's status and error counters.
  auto state = [&] {
    return data({"ioctl", "0xCD142004", "00000000", "144"}) + " " + data({"ioctl", "0xCD142008", "00000000", "96"});
  };
  EXPECT_GE(through, 9) << state();

  int after = dial("198.51.100.10", 10, 9081, 1);
  ASSERT_GE(after, 0) << strerror(errno) << state();
  EXPECT_EQ(echo_through(after, "after the flood"), "after the flood");
  close(after);
}

}  // namespace
}  // namespace ostrel::proxytest
