// heraldd's network transports against real receivers on a test network:
// SNMP traps to snmptrapd, mail to an SMTP server, and the daemon's start-up
// notice and end on a signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "tests/heraldd/herald_lab.h"
#include "tests/netlab/netlab.h"

namespace ostrel {
namespace {

using testing::HeraldLab;
using testing::read_file;

// argv run inside the named namespace (ip found by its path: the programs
// are started without a search).
std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) {
  argv = netlab::NetLab::in(ns, argv);
  argv[0] = "/bin/ip";
  return argv;
}

class Receivers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { net = new netlab::NetLab; }
  static void TearDownTestSuite() {
    delete net;
    net = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(net->ok()); }

  // snmptrapd in the namespace (empty: this one) on addr:162; its traps,
  // one a line, go to the file.
  pid_t start_snmptrapd(const std::string& ns, const std::string& addr, const std::string& file) {
    std::string conf = lab.host("/snmptrapd.conf");
    lab.write("/snmptrapd.conf", "authCommunity log tarnel\nauthCommunity log sekrit\n");
    std::vector<std::string> argv = {"/usr/sbin/snmptrapd", "-f", "-m", "", "-M", "/dev/null", "-C", "-c", conf,
                                     "-Lf", file, "-On", "-n", "-F", "%a|%N|%w|%q|%P|%v\n", "udp:" + addr + ":162"};
    if (!ns.empty()) argv = in_ns(ns, argv);
    setenv("SNMP_PERSISTENT_DIR", lab.root().c_str(), 1);
    pid_t pid = lab.programs().start("snmptrapd-" + addr, argv);
    EXPECT_TRUE(testing::eventually([&] { return read_file(file).find("NET-SNMP version") != std::string::npos; }))
        << read_file(lab.root() + "/snmptrapd-" + addr + ".err");
    return pid;
  }
  static std::vector<std::string> traps(const std::string& file) {
    return testing::lines_with(read_file(file), "|.1.3.6.1.4.1.7351|");
  }

  static netlab::NetLab* net;
  HeraldLab lab{"heraldd-net"};
};

netlab::NetLab* Receivers::net = nullptr;

TEST_F(Receivers, Snmp1SendsOneTrapPerInterfaceAddress) {
  std::string remote = lab.host("/remote.traps"), local = lab.host("/local.traps");
  start_snmptrapd(net->server(), netlab::SERVER_ADDR, remote);
  start_snmptrapd("", "127.0.0.1", local);
  lab.schedule("Alert::snmp1:198.51.100.10\nAlert::snmp1:198.51.100.10:162:sekrit\nAlert::snmp1:\n"
               "Alert::snmp1:198.51.100.300\n");
  EXPECT_EQ(lab.heraldd({"-msg", "512", "Port", "scan"}), 0);
  const std::string tail = "|.1.3.6.1.4.1.7351.2.1.0 = STRING: \"512 Port scan\"";
  std::vector<std::string> expected = {
      "192.0.2.1|.1.3.6.1.4.1.7351|6|.1|TRAP, SNMP v1, community tarnel" + tail,
      "198.51.100.1|.1.3.6.1.4.1.7351|6|.1|TRAP, SNMP v1, community tarnel" + tail,
      "192.0.2.1|.1.3.6.1.4.1.7351|6|.1|TRAP, SNMP v1, community sekrit" + tail,
      "198.51.100.1|.1.3.6.1.4.1.7351|6|.1|TRAP, SNMP v1, community sekrit" + tail};
  ASSERT_TRUE(testing::eventually([&] { return traps(remote).size() >= 4 && traps(local).size() >= 2; }, 10000))
      << read_file(remote) << read_file(local);
  std::vector<std::string> got = traps(remote);
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(traps(local).size(), 2u);
  // An invalid dotted address fails.
  EXPECT_EQ(lab.count("606 failed to notify: transport=snmp1, priority=Alert, (198.51.100.300,0)"), 1u) << lab.log();
  EXPECT_EQ(lab.count("606"), 1u);
}

TEST_F(Receivers, MailReachesTheSmtpServer) {
  lab.schedule("Critical Alert::mail:root@198.51.100.10\n");
  // No server yet: the connection is refused.
  EXPECT_EQ(lab.heraldd({"-msg", "512", "first"}), 0);
  EXPECT_EQ(lab.count("401 Internal error: Can't connect to 198.51.100.10"), 1u) << lab.log();
  EXPECT_EQ(lab.count("606 failed to notify: transport=mail, priority=Alert, (root@198.51.100.10,0)"), 1u);

  std::string box = lab.host("/mailbox");
  lab.programs().start("smtpd", in_ns(net->server(), {"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l",
                                                                    "198.51.100.10:25", "-c",
                                                                    "aiosmtpd.handlers.Mailbox", box}));
  ASSERT_TRUE(testing::eventually([&] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(25);
    inet_pton(AF_INET, netlab::SERVER_ADDR, &to.sin_addr);
    bool up = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(s);
    return up;
  }));
  EXPECT_EQ(lab.heraldd({"-msg", "612 a\r\n.\r\nRCPT TO: evil@x", "ok"}), 0);
  std::string mail;
  ASSERT_TRUE(testing::eventually([&] {
    if (!std::filesystem::exists(box + "/new")) return false;
    for (const auto& e : std::filesystem::directory_iterator(box + "/new")) mail = read_file(e.path());
    return !mail.empty();
  }, 10000));
  char host[64];
  DWORD n = sizeof host;
  ASSERT_TRUE(GetComputerNameA(host, &n));
  EXPECT_NE(mail.find("To: root@198.51.100.10\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: Critical\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find(std::string("From: Ostrel@") + host + "\n"), std::string::npos) << mail;
  // The message is the body, on one line: its line ends cannot end the
  // DATA section or start a command.
  EXPECT_NE(mail.find("\n612 a  .  RCPT TO: evil@x ok\n"), std::string::npos) << mail;
  EXPECT_EQ(lab.count("606"), 1u) << lab.log();
}

TEST_F(Receivers, StartupNoticeBySnmpOnlyAndTheEndOnASignal) {
  std::string remote = lab.host("/remote.traps");
  start_snmptrapd(net->server(), netlab::SERVER_ADDR, remote);
  // The built-in community is a setting.
  lab.config("heraldd.startup_traps=on\nheraldd.snmp_community=sekrit\n");
  lab.schedule("Critical::snmp1:198.51.100.10\nCritical::fax:\n");
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "OstrelServiceEvent");
  ASSERT_NE(stop, nullptr);
  pid_t daemon = lab.programs().start("heraldd", {testing::test_bin("heraldd")});
  ASSERT_TRUE(testing::eventually([&] { return traps(remote).size() >= 2; }, 10000)) << lab.log();
  for (const std::string& t : traps(remote)) {
    EXPECT_NE(t.find(" heraldd: 117 Daemon starting\""), std::string::npos) << t;
    EXPECT_NE(t.find("community sekrit|"), std::string::npos) << t;
  }
  ASSERT_TRUE(testing::eventually([&] { return lab.count("117 Daemon starting") == 1; }));
  EXPECT_EQ(lab.count("606"), 0u) << lab.log();
  // Let the daemon reach its main loop before the signal.
  ASSERT_TRUE(testing::eventually([&] { return OpenEventA(SYNCHRONIZE, FALSE, "OstrelLogDoneEvent") != nullptr; }));
  usleep(300000);
  kill(daemon, SIGTERM);
  EXPECT_EQ(lab.programs().wait_exit(daemon, 10000), std::optional<int>(0));
  EXPECT_EQ(lab.count("heraldd: 607 Daemon exited on signal (15)"), 1u) << lab.log();
  ASSERT_TRUE(testing::eventually([&] { return traps(remote).size() >= 4; }, 10000));
  EXPECT_EQ(testing::lines_with(read_file(remote), "heraldd: 607 Daemon exited on signal (15)").size(), 2u);
  EXPECT_EQ(lab.count("606 failed to notify: transport=fax, priority=Critical, (0,0)"), 1u);
  CloseHandle(stop);
}

}  // namespace
}  // namespace ostrel
