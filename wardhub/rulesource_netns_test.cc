// Where the rules come from: the configuration server's port 414 on
// 127.0.0.1, else gateway.cf. Runs in its own network namespace, so the
// fixed port is ours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "wardhub/gwfile.h"
#include "tests/support/drive_root.h"
#include "tests/support/net.h"
#include "wardhub/test_lookups.h"
#include "wardhub/whlog.h"

namespace ostrel {
namespace {

std::vector<std::string> g_lines;
void capture(const char* line) { g_lines.push_back(line); }

// A stand-in for the configuration server's port 414: it accepts one
// connection, writes the text in the given pieces and closes. A silent one
// listens and never answers.
class Rulekeeper {
 public:
  enum MODE { SERVE, SILENT };
  Rulekeeper(MODE mode, std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    fd_ = testing::listen_loopback(RULEKEEPER_PORT, 4);
    ok_ = fd_ >= 0;
    if (ok_ && mode == SERVE) thread_ = std::thread([this] { serve(); });
  }
  ~Rulekeeper() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    for (const std::string& piece : pieces_) {
      if (send(c, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(c);
  }
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> pieces_;
  std::thread thread_;
};

class RuleSource : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("wardhub-rulesource"));
    root_ = drive_.path();
    g_lines.clear();
    wh_log_set_sink(capture);
    wh_set_lookups(&test_lookups::table());
  }
  void TearDown() override {
    open_rules_set_wait(20000);
    wh_log_set_sink(nullptr);
    wh_set_lookups(nullptr);
    drive_.remove();
  }
  void file(const std::string& text) { std::ofstream(root_ / "Velmor/Ostrel/sg/gateway.cf") << text; }
  // The rules text open_rules gives, or "(none)".
  std::string opened(double* seconds = nullptr) {
    auto start = std::chrono::steady_clock::now();
    std::string text;
    bool got = open_rules(&text);
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return got ? text : "(none)";
  }
  testing::DriveRoot drive_;
  std::filesystem::path root_;
};

const char* kFallback =
    "301 Internal warning: wardhub was unable to get the rules from rulekeeper. Using file copy instead.";

TEST_F(RuleSource, TheServersTextComesFirst) {
  file("deny\n");
  Rulekeeper server(Rulekeeper::SERVE, {"allow (telnet)\n", "10.0.0.0&255.0.0.0 ", "deny\n"});
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(opened(), "allow (telnet)\n10.0.0.0&255.0.0.0 deny\n");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(RuleSource, RefusedConnectionReadsTheFileAtOnce) {
  file("allow\n");
  double seconds = 0;
  EXPECT_EQ(opened(&seconds), "allow\n");  // the shipped 20-second wait is in force
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(RuleSource, SilentServerFallsBackAfterTheWait) {
  file("allow\n");
  Rulekeeper server(Rulekeeper::SILENT, {});
  ASSERT_TRUE(server.ok());
  open_rules_set_wait(300);
  double seconds = 0;
  EXPECT_EQ(opened(&seconds), "allow\n");
  EXPECT_GE(seconds, 0.29);
  EXPECT_EQ(g_lines, std::vector<std::string>{kFallback});
}

// A server that keeps sending, slowly, is given the same time as a silent
// one for the whole text.
TEST_F(RuleSource, TricklingServerFallsBackAfterTheWait) {
  file("allow\n");
  Rulekeeper server(Rulekeeper::SERVE, std::vector<std::string>(40, "# slow\n"));
  ASSERT_TRUE(server.ok());
  open_rules_set_wait(300);
  EXPECT_EQ(opened(), "allow\n");
  EXPECT_EQ(g_lines, std::vector<std::string>{kFallback});
}

TEST_F(RuleSource, MissingEmptyOrOddFileGivesNoText) {
  const std::string k403 = "403 Can't read config file gateway.cf";
  EXPECT_EQ(opened(), "(none)");
  file("");
  EXPECT_EQ(opened(), "(none)");
  std::filesystem::remove(root_ / "Velmor/Ostrel/sg/gateway.cf");
  std::filesystem::create_directory(root_ / "Velmor/Ostrel/sg/gateway.cf");
  EXPECT_EQ(opened(), "(none)");
  // An empty file was read: its line says so rather than "can't read".
  EXPECT_EQ(g_lines, (std::vector<std::string>{k403, "403 Config file gateway.cf is empty: no rules loaded", k403}));
  // No text loads no rules and is no failure.
  RULESET rules;
  RULES_PARSE r = load_rules(&rules, nullptr, RULES_OPTIONS{});
  EXPECT_EQ(r.result, 0);
  EXPECT_FALSE(r.warned);
  EXPECT_TRUE(rules.all.empty());
}

TEST_F(RuleSource, EmptyStreamFromTheServerLoadsNoRules) {
  file("allow\n");
  Rulekeeper server(Rulekeeper::SERVE, {});
  ASSERT_TRUE(server.ok());
  RULESET rules;
  RULES_PARSE r = load_rules(&rules, nullptr, RULES_OPTIONS{});
  EXPECT_EQ(r.result, 0);
  EXPECT_FALSE(r.warned);
  EXPECT_TRUE(rules.all.empty());
  EXPECT_EQ(g_lines, std::vector<std::string>{"331 Warning: no rules for testhost in config file"});
}

TEST_F(RuleSource, TenThousandLinesFromTheServerOverflowTheParser) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "allow\n";
  Rulekeeper server(Rulekeeper::SERVE, {text});
  ASSERT_TRUE(server.ok());
  RULESET rules;
  RULES_PARSE r = load_rules(&rules, nullptr, RULES_OPTIONS{});
  EXPECT_EQ(r.result, 2);
  EXPECT_TRUE(r.warned);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.back().rfind("309 Warning in config file (line ", 0), 0u) << g_lines.back();
  EXPECT_NE(g_lines.back().find(": parser stack overflow)"), std::string::npos) << g_lines.back();
}

}  // namespace
}  // namespace ostrel
