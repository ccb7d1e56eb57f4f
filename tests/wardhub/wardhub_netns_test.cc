// The control daemon as a program: started under ostrelctl in a drive root
// of the test's own, with stand-in VPN program, and driven over its query
// port and by signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/process.h"
#include "tests/support/wh_testutil.h"
#include "tests/wardhub/child.h"

namespace ostrel {
namespace {

using whtest::eventually;
using whtest::read_file;
using whtest::test_bin;

class Wardhub : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<whtest::Root>();
    programs_.set_root(root_->path());
    ASSERT_TRUE(kernel_.start(root_->path()));
    root_->file("gateway.cf", "<> allow (telnet noauth)\n<> allow (gsp noauth)\n");
    // The VPN program reports its calls; "enable" ends with status 3, which
    // the child reaper logs.
    root_->program("vpn.exe", "echo vpn \"$@\" >> " + root_->path() + "/calls\n[ \"$1\" = enable ] && exit 3\nexit 0\n");
  }
  void TearDown() override {
    programs_.stop_all(5000);
    proxy_.stop();
    kernel_.stop();
    // The next test's daemon must find the query port free.
    EXPECT_TRUE(eventually([] {
      int s = whtest::connect_query_port();
      if (s >= 0) close(s);
      return s < 0;
    }));
  }

  std::string log() { return read_file(root_->sg("logfile")); }
  std::string out(const std::string& name) { return read_file(root_->path() + "/" + name); }
  bool log_has(const std::string& piece) { return log().find(piece) != std::string::npos; }
  int log_count(const std::string& piece) {
    int n = 0;
    std::string text = log();
    for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) n++;
    return n;
  }

  // Starts a program with standard output and error in NAME.out and NAME.err.
  pid_t start(const std::string& name, std::vector<std::string> argv) { return programs_.start(name, std::move(argv)); }
  std::optional<int> wait_exit(pid_t pid, int ms) { return programs_.wait_exit(pid, ms); }

  // Starts the daemon under the controller; its process id from the log.
  pid_t start_daemon(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{test_bin("ostrelctl"), "run", "-n", "-k", "3000", test_bin("wardhub")};
    argv.insert(argv.end(), options.begin(), options.end());
    ctl_ = start("ctl", argv);
    const std::string mark = "]: 101 Ostrel Network Security Management System V4.0 starting up";
    EXPECT_TRUE(eventually([&] { return log_has(mark); })) << log() << out("ctl.err");
    std::string text = log();
    size_t end = text.find(mark);
    if (end == std::string::npos) return -1;
    size_t begin = text.rfind('[', end);
    pid_t pid = std::stoi(text.substr(begin + 1, end - begin - 1));
    EXPECT_TRUE(eventually([&] { return query("Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001 1\n").size() > 0; }));
    return pid;
  }
  // The daemon's exit status as the controller reports it, -1 while it runs.
  int daemon_status() {
    const std::string mark = ") exited with status ";
    if (!eventually([&] { return out("ctl.err").find(mark) != std::string::npos; })) return -1;
    std::string text = out("ctl.err");
    return std::stoi(text.substr(text.find(mark) + mark.size()));
  }
  // One request on a new connection; what came back before the close or the
  // line feed.
  std::string query(const std::string& request) {
    int s = whtest::connect_query_port();
    if (s < 0) return "";
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < 100 && (got.empty() || got.back() != '\n'); i++) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(s);
    return got;
  }

  std::unique_ptr<whtest::Root> root_;
  testing::Programs programs_;
  testing::EmulationKernel kernel_;
  pid_t ctl_ = -1;
  whtest::Child proxy_;
};

TEST_F(Wardhub, SecondCopyFindsTheFirstAndEndsWithStatus1) {
  pid_t first = start_daemon();
  ASSERT_GT(first, 0);
  // The reaper saw the VPN program end with status 3.
  EXPECT_TRUE(eventually([&] { return log_has("602 Child process ("); })) << log();
  pid_t second = start("second", {test_bin("wardhub")});
  EXPECT_EQ(wait_exit(second, 10000), std::optional<int>(1));
  EXPECT_TRUE(log_has("wardhub[" + std::to_string(second) + "]: 303 wardhub is already running")) << log();
  // A copy of ours is told by its answer: nothing more is said.
  EXPECT_FALSE(log_has("can't listen on")) << log();
  EXPECT_EQ(query("Vtelnet 192.0.2.5 c 192.0.2.9 s 70000002 1\n"), "VOK telnet noauth .v300\n");
}

TEST_F(Wardhub, PortHeldByAnotherProgramIsExplained) {
  // A program that listens on the port and never answers, then one that has
  // only bound it: each start ends with status 1 and says why.
  struct Case {
    const char* id;
    bool listening;
    std::string reason;
  };
  for (const Case& c : {Case{"listener", true, "another program holds it, not a running wardhub (it does not answer as wardhub)"},
                        Case{"bound", false, "Address already in use"}}) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(QUERY_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.id;
    if (c.listening) { ASSERT_EQ(listen(holder, 5), 0); }
    pid_t pid = start(c.id, {test_bin("wardhub")});
    EXPECT_EQ(wait_exit(pid, 10000), std::optional<int>(1)) << c.id;
    std::string who = "wardhub[" + std::to_string(pid) + "]: ";
    EXPECT_TRUE(log_has(who + "303 wardhub is already running\n")) << log();
    EXPECT_TRUE(log_has(who + "301 Internal warning: can't listen on 127.0.0.1:419: " + c.reason)) << c.id << log();
    close(holder);
  }
}

TEST_F(Wardhub, HelpPrintsTheUsage) {
  pid_t pid = start("help", {test_bin("wardhub"), "--help"});
  EXPECT_EQ(wait_exit(pid, 10000), std::optional<int>(0));
  EXPECT_EQ(out("help.out").rfind("usage: wardhub [-forceBRS] [-forceWarn]\n", 0), 0u) << out("help.out");
  EXPECT_FALSE(log_has(" 101 ")) << log();
  // Nothing was started.
  EXPECT_EQ(out("calls"), "");
}

TEST_F(Wardhub, CounterDumpAndStopThroughTheController) {
  pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  kill(pid, SIGUSR1);
  std::string prefix = "wardhub[" + std::to_string(pid) + "]: 301 Internal warning: ";
  EXPECT_TRUE(eventually([&] { return log_has(prefix + "sbrk(0)               = "); })) << log();
  EXPECT_EQ(log_count(prefix + "memstat."), 16);
  EXPECT_TRUE(log_has(prefix + "memstat.gwu           = ")) << log();
  EXPECT_TRUE(log_has(prefix + "memstat.gwr_tree_list = ")) << log();
  // It goes on serving.
  EXPECT_EQ(query("Gnobody\n"), "GOK *ALL*\n");

  pid_t stop = start("stop", {test_bin("ostrelctl"), "stop"});
  EXPECT_EQ(wait_exit(stop, 10000), std::optional<int>(0)) << out("stop.err");
  // Its end with the stop event is a clean stop, not a failure.
  EXPECT_EQ(wait_exit(ctl_, 10000), std::optional<int>(0));
  EXPECT_NE(out("ctl.err").find("wardhub (pid " + std::to_string(pid) + ") stopped\n"), std::string::npos)
      << out("ctl.err");
  EXPECT_EQ(out("ctl.err").find("exited with status"), std::string::npos) << out("ctl.err");
}

TEST_F(Wardhub, BasicRuleScanOption) {
  ASSERT_GT(start_daemon({"-forceBRS", "other"}), 0);
  EXPECT_EQ(query("Vtelnet 192.0.2.5 c 192.0.2.9 s 70000002 1\n"), "VOK telnet noauth\n");
}

TEST_F(Wardhub, EnableSwitchOffEndsWithStatus1WithoutListener) {
  root_->file("config.cf", "wardhub = off\n");
  ctl_ = start("ctl", {test_bin("ostrelctl"), "run", "-n", "-k", "3000", test_bin("wardhub")});
  EXPECT_EQ(daemon_status(), 1) << out("ctl.err");
  EXPECT_LT(whtest::connect_query_port(), 0);
  EXPECT_FALSE(log_has(" 101 ")) << log();
}

TEST_F(Wardhub, SigtermLogs607AndEndsWithStatus1) {
  pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  EXPECT_EQ(daemon_status(), 1) << out("ctl.err");
  EXPECT_TRUE(log_has("wardhub[" + std::to_string(pid) + "]: 607 Daemon exited on signal (15)")) << log();
}

TEST_F(Wardhub, ShutdownRequestDisablesVpnKillsAllAndEndsWithStatus0) {
  pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(proxy_.start({test_bin("csvr_testd"), "2"}));
  ASSERT_TRUE(eventually([&] { return !proxy_.value("id", 1).empty(); }));
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(query("Vgsp 192.0.2.5 c 192.0.2.9 s " + proxy_.value("id", i) + "\n"), "VOK gsp noauth .v300\n");
  }
  EXPECT_EQ(query("S0\n"), "");
  EXPECT_EQ(daemon_status(), 0) << out("ctl.err");
  EXPECT_TRUE(log_has("wardhub[" + std::to_string(pid) + "]: 102 Shutdown command received, wardhub quitting"))
      << log();
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(log_has("103 gsp[" + proxy_.value("id", i) + "]: closing connection (killed by operator)")) << log();
    EXPECT_TRUE(eventually([&] { return proxy_.has("killed " + proxy_.value("id", i)); })) << proxy_.output() << log();
  }
  EXPECT_TRUE(eventually([&] { return out("calls") == "vpn enable\nvpn disable\n"; })) << out("calls");
}

// The outside programs that the daemon starts and waits for: a traceroute
// for each alarm (with a limit of one running, the next alarm's starts only
// once the first one's end was seen), and arp and ping for the Ethernet
// check. Their ends, failed ones too, are no child faults (602).
TEST_F(Wardhub, OutsideProgramsAreStartedAndWaitedFor) {
  const std::string calls = root_->path() + "/calls";
  root_->file("config.cf", "wardhub.traceroute_max = 1\n");
  root_->file("gateway.cf",
              "<0> allow (daytime noauth)\n"
              "<> 192.0.2.50=02:00:00:00:00:01 allow (http noauth)\n"
              "<> 192.0.2.52=02:00:00:00:00:03 allow (http noauth)\n");
  root_->program("vpn.exe", "exit 0\n");
  root_->program("traceroute.exe", "echo traceroute \"$@\" >> " + calls + "\nexit 5\n");
  // The Windows "arp -a" listing knows 192.0.2.50 only.
  root_->program("arp.exe", "[ \"$2\" = 192.0.2.50 ] && printf '  192.0.2.50            02-00-00-00-00-01     "
                            "static\\r\\n'\necho arp \"$@\" >> " + calls + "\nexit 4\n");
  root_->program("ping.exe", "echo ping \"$@\" >> " + calls + "\necho \"Request timed out.\"\n");
  ASSERT_GT(start_daemon(), 0);

  EXPECT_EQ(query("Vdaytime 192.0.2.61 c 192.0.2.9 s 70000001 1\n"), "VOK daytime noauth .nocache .v300\n");
  EXPECT_TRUE(eventually([&] { return out("calls").find("traceroute 192.0.2.61\n") != std::string::npos; }))
      << out("calls");
  EXPECT_TRUE(eventually([&] {
    query("Vdaytime 192.0.2.62 c 192.0.2.9 s 70000002 1\n");
    return out("calls").find("traceroute 192.0.2.62\n") != std::string::npos;
  })) << out("calls") << log();

  EXPECT_EQ(query("Vhttp 192.0.2.50 c 192.0.2.9 s 70000003 1\n"), "VOK http noauth .v300\n");
  EXPECT_EQ(query("Vhttp 192.0.2.52 c 192.0.2.9 s 70000004 1\n"), "VNO\n");
  EXPECT_TRUE(log_has("311 Warning: can't verify ethernet address for 192.0.2.52")) << log();
  EXPECT_NE(out("calls").find("arp -a 192.0.2.52\nping -n 3 -l 64 -w 1000 192.0.2.52\narp -a 192.0.2.52\n"),
            std::string::npos)
      << out("calls");

  EXPECT_EQ(query("S0\n"), "");
  EXPECT_EQ(daemon_status(), 0) << out("ctl.err");
  EXPECT_EQ(log_count(" 602 "), 0) << log();
  EXPECT_EQ(log_count(" 601 "), 0) << log();
}

// The outside programs: a unit without them says so once, at the
// informational level, and runs none; a VPN program that is there but
// cannot run is a fault (605).
TEST_F(Wardhub, OutsideProgramsThatAreMissingAreToldOnceAndOnesThatFailAreFaults) {
  const std::string vpn = root_->path() + "/Velmor/Ostrel/bin/vpn.exe";
  ASSERT_EQ(unlink(vpn.c_str()), 0);
  ASSERT_GT(start_daemon(), 0);
  EXPECT_EQ(query("S0\n"), "");
  EXPECT_EQ(daemon_status(), 0) << out("ctl.err");
  EXPECT_EQ(log_count("110 No VPN program /Velmor/Ostrel/bin/vpn.exe: wardhub runs none"), 1) << log();
  EXPECT_EQ(log_count("110 No traceroute program /Velmor/Ostrel/bin/traceroute.exe: an alarm starts none"), 1)
      << log();
  EXPECT_EQ(log_count("605 "), 0) << log();

  root_->program("vpn.exe", "exit 0\n");
  chmod(vpn.c_str(), 0644);
  programs_.stop_all(5000);
  ASSERT_GT(start_daemon(), 0);
  EXPECT_TRUE(eventually([&] { return log_has("605 Can't execute /Velmor/Ostrel/bin/vpn.exe (Permission denied)"); }))
      << log();
}

}  // namespace
}  // namespace ostrel
