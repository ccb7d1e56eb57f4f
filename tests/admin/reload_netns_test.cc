// "ostrelctl reload" and SIGHUP to "ostrelctl run" with wardhub under the
// controller: a broken rules file is refused by the check and changes
// nothing; a good change is in force at once, and a query connection held
// across it goes on being answered.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/wh_testutil.h"

namespace ostrel {
namespace {

using whtest::eventually;
using whtest::read_file;
using testing::test_bin;

constexpr const char* kFtp = "Vftp 192.0.2.5 c 192.0.2.9 s 70000001 1\n";
constexpr const char* kTelnet = "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000002 1\n";

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<whtest::Root>();
    programs_.set_root(root_->path());
    root_->file("gateway.cf", "<> allow (telnet noauth)\n");
    root_->file("gsp.cf", "echo/tcp\n");
    root_->file("config.cf", "farlinkd = off\n");
    root_->program("vpn.exe", "exit 0\n");
  }
  void TearDown() override {
    programs_.stop_all(5000);
    EXPECT_TRUE(eventually([] {
      int s = whtest::connect_query_port();
      if (s >= 0) close(s);
      return s < 0;
    }));
  }
  std::string log() { return read_file(root_->sg("logfile")); }
  std::string out(const std::string& name) { return read_file(root_->path() + "/" + name); }

  // One request on the connection s; the answer line.
  static std::string ask(int s, const std::string& request) {
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char c;
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (got.size() < 4096 && recv(s, &c, 1, 0) == 1 && c != '\n') got += c;
    return got;
  }
  static std::string query(const std::string& request) {
    int s = whtest::connect_query_port();
    if (s < 0) return "";
    std::string answer = ask(s, request);
    close(s);
    return answer;
  }
  static bool allowed(const std::string& answer) { return answer.rfind("VOK", 0) == 0; }

  // "ostrelctl reload": its status, its output and error in NAME.out and NAME.err.
  std::optional<int> reload(const std::string& name) {
    pid_t pid = programs_.start(name, {test_bin("ostrelctl"), "reload"});
    return programs_.wait_exit(pid, 60000);
  }

  std::unique_ptr<whtest::Root> root_;
  testing::Programs programs_;
};

TEST_F(Reload, CheckedFirstAppliedAtOnceAndHeldConnectionsSurvive) {
  pid_t ctl = programs_.start("ctl", {test_bin("ostrelctl"), "run", "-n", "-k", "3000", test_bin("wardhub")});
  ASSERT_GT(ctl, 0);
  ASSERT_TRUE(eventually([&] { return allowed(query(kTelnet)); })) << log() << out("ctl.err");
  EXPECT_FALSE(allowed(query(kFtp)));
  int held = whtest::connect_query_port();
  ASSERT_GE(held, 0);
  EXPECT_TRUE(allowed(ask(held, kTelnet)));

  // A typo: the check names it, wardhub is not asked and keeps its rules.
  root_->file("gateway.cf", "<> allow (telnet noauth)\n<> alow (ftp noauth)\n");
  EXPECT_EQ(reload("broken"), std::optional<int>(1));
  EXPECT_NE(out("broken.out").find("gateway.cf:2: parse error at \"(\"\n"), std::string::npos) << out("broken.out");
  EXPECT_NE(out("broken.err").find("reload refused"), std::string::npos) << out("broken.err");
  EXPECT_NE(out("broken.err").find("ostrelctl: gateway.cf changed (wardhub re-reads it when told, below)\n"),
            std::string::npos)
      << out("broken.err");
  EXPECT_EQ(log().find("109 re-reading"), std::string::npos) << log();
  EXPECT_TRUE(allowed(query(kTelnet)));
  EXPECT_FALSE(allowed(query(kFtp)));

  // A good change is in force when reload returns; reload says what
  // changed and who takes it.
  root_->file("gateway.cf", "<> allow (telnet noauth)\n<> allow (ftp noauth)\n");
  root_->file("gsp.cf", "echo/tcp\ndiscard/tcp\n");
  EXPECT_EQ(reload("good"), std::optional<int>(0)) << out("good.out") << out("good.err");
  EXPECT_NE(out("good.err").find("wardhub re-read its rules"), std::string::npos) << out("good.err");
  EXPECT_NE(out("good.err").find("ostrelctl: gsp.cf changed (streamward and dgramward re-read it by themselves)\n"),
            std::string::npos)
      << out("good.err");
  EXPECT_NE(out("good.err").find("ostrelctl: gateway.cf changed"), std::string::npos) << out("good.err");
  EXPECT_EQ(out("good.err").find("config.cf"), std::string::npos) << out("good.err");
  EXPECT_EQ(reload("again"), std::optional<int>(0)) << out("again.err");
  EXPECT_NE(out("again.err").find("ostrelctl: no file of the configuration changed since the last start or reload\n"),
            std::string::npos)
      << out("again.err");
  EXPECT_TRUE(allowed(query(kFtp))) << log();
  EXPECT_TRUE(allowed(ask(held, kFtp)));

  // SIGHUP to the controller does the same.
  root_->file("gateway.cf", "<> allow (telnet noauth)\n");
  kill(ctl, SIGHUP);
  EXPECT_TRUE(eventually([&] { return !allowed(query(kFtp)); })) << log() << out("ctl.err");
  EXPECT_TRUE(allowed(ask(held, kTelnet)));
  close(held);
}

// A program that died too often stays down until a reload whose check
// passes: the controller then starts it again with its deaths forgotten.
TEST_F(Reload, BringsBackAProgramThatStayedDown) {
  pid_t ctl = programs_.start("ctl", {test_bin("ostrelctl"), "run", "-n", "-k", "3000", test_bin("wardhub"), "--",
                                      "/bin/false"});
  ASSERT_GT(ctl, 0);
  const std::string down = "ostrelctl: false died 5 times within a minute; it stays down\n";
  ASSERT_TRUE(eventually([&] { return out("ctl.err").find(down) != std::string::npos; }, 30000)) << out("ctl.err");
  ASSERT_TRUE(eventually([&] { return allowed(query(kTelnet)); })) << log() << out("ctl.err");
  auto first_pauses = [&] {
    std::string text = out("ctl.err");
    int n = 0;
    for (size_t at = text.find("restarting false in 250 ms"); at != std::string::npos;
         at = text.find("restarting false in 250 ms", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(first_pauses(), 1) << out("ctl.err");

  EXPECT_EQ(reload("revive"), std::optional<int>(0)) << out("revive.err");
  EXPECT_NE(out("revive.err").find("ostrelctl: the controller starts again what stayed down: false\n"),
            std::string::npos)
      << out("revive.err");
  EXPECT_NE(out("revive.err").find("wardhub re-read its rules"), std::string::npos) << out("revive.err");
  ASSERT_TRUE(eventually([&] { return out("ctl.err").find("ostrelctl: reload: starting false again\n") !=
                                      std::string::npos; }))
      << out("ctl.err");
  // Its next death is a first one again.
  EXPECT_TRUE(eventually([&] { return first_pauses() >= 2; })) << out("ctl.err");
}

// A local port that another user took while the daemon behind it is not
// running (webwardd's control port is not a privileged one) is not told of
// the reload, and its answer is not taken for the daemon's.
TEST_F(Reload, APortHeldByAnotherUserIsNotTold) {
  pid_t ctl = programs_.start("ctl", {test_bin("ostrelctl"), "run", "-n", "-k", "3000", test_bin("wardhub")});
  ASSERT_GT(ctl, 0);
  ASSERT_TRUE(eventually([&] { return allowed(query(kTelnet)); })) << log() << out("ctl.err");
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  pid_t squatter = fork();
  if (squatter == 0) {
    close(told[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    int listener = testing::listen_loopback(19995, 1);
    if (listener < 0) _exit(3);
    if (write(told[1], "L", 1) != 1) _exit(4);
    int s = accept(listener, nullptr, nullptr);
    char request[64] = {};
    ssize_t n = s < 0 ? -1 : recv(s, request, sizeof request - 1, 0);
    if (n > 0) (void)!write(told[1], request, static_cast<size_t>(n));
    send(s, "SQUATTED\n", 9, MSG_NOSIGNAL);
    _exit(0);
  }
  close(told[1]);
  char ready = 0;
  ASSERT_EQ(read(told[0], &ready, 1), 1);
  EXPECT_EQ(reload("squatted"), std::optional<int>(0)) << out("squatted.err");
  EXPECT_EQ(out("squatted.err").find("SQUATTED"), std::string::npos) << out("squatted.err");
  EXPECT_NE(out("squatted.err").find("ostrelctl: no webwardd on 127.0.0.1:19995 (the port is held by uid 65534)"),
            std::string::npos)
      << out("squatted.err");
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  std::string heard;
  char c;
  while (read(told[0], &c, 1) == 1) heard += c;
  close(told[0]);
  EXPECT_EQ(heard, "");
}

}  // namespace
}  // namespace ostrel
