// The control daemon's rules from the port-414 stand-in, run as its own
// process in this test's network namespace.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "wardhub/describe.h"
#include "tests/support/drive_root.h"
#include "wardhub/gwfile.h"
#include "wardhub/test_lookups.h"
#include "wardhub/whlog.h"

extern char** environ;

namespace ostrel {
namespace {

std::vector<std::string> g_lines;
void capture(const char* line) { g_lines.push_back(line); }

class Rulekeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("rulekeeper"));
    root_ = drive_.path();
    std::filesystem::create_directories(root_ / "server");
    std::ofstream(root_ / "Velmor/Ostrel/sg/gateway.cf") << "deny\n";  // the control daemon's file copy
    wh_log_set_sink(capture);
    wh_set_lookups(&test_lookups::table());
  }
  void TearDown() override {
    stop();
    open_rules_set_wait(20000);
    wh_log_set_sink(nullptr);
    wh_set_lookups(nullptr);
    drive_.remove();
  }
  // Starts the stand-in on the server's copy; true once it listens.
  bool start(bool silent) {
    std::string program = std::string(getenv("OSTREL_BIN")) + "/ostrel_rulekeeper_stub";
    std::string copy = (root_ / "server/gateway.cf").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    if (silent) argv.push_back(const_cast<char*>("-silent"));
    argv.push_back(const_cast<char*>(copy.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char word[16] = {};
    bool listening = rc == 0 && read(out[0], word, sizeof word - 1) > 0 && std::string(word) == "listening\n";
    close(out[0]);
    return listening;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  void server_copy(const std::string& text) { std::ofstream(root_ / "server/gateway.cf") << text; }
  std::string opened() {
    std::string text;
    return open_rules(&text) ? text : "(none)";
  }
  testing::DriveRoot drive_;
  std::filesystem::path root_;
  pid_t pid_ = 0;
};

TEST_F(Rulekeeper, RulesComeFromTheServerEachTimeAfresh) {
  server_copy("allow (telnet noauth)\n");
  ASSERT_TRUE(start(false));
  RULESET rules;
  RULES_PARSE r = load_rules(&rules, nullptr, RULES_OPTIONS{});
  EXPECT_EQ(r.result, 0);
  ASSERT_EQ(rules.all.size(), 1u);
  EXPECT_EQ(describe_rule(rules.all[0]).substr(0, 46), "#1 allow any -> any (telnet noauth) flags=0x10");
  // The server re-reads its copy for every connection ...
  server_copy("10.0.0.0&255.0.0.0 allow (ftp noauth)\n");
  EXPECT_EQ(opened(), "10.0.0.0&255.0.0.0 allow (ftp noauth)\n");
  // ... and keeps the one it had when the re-read fails.
  std::filesystem::remove(root_ / "server/gateway.cf");
  EXPECT_EQ(opened(), "10.0.0.0&255.0.0.0 allow (ftp noauth)\n");
  EXPECT_TRUE(g_lines.empty());
  // Once it is gone the control daemon reads its own file at once.
  stop();
  EXPECT_EQ(opened(), "deny\n");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(Rulekeeper, HangingServerFallsBackToTheFile) {
  server_copy("allow\n");
  ASSERT_TRUE(start(true));
  open_rules_set_wait(500);
  EXPECT_EQ(opened(), "deny\n");
  EXPECT_EQ(g_lines, std::vector<std::string>{"301 Internal warning: wardhub was unable to get the rules from "
                                              "rulekeeper. Using file copy instead."});
}

}  // namespace
}  // namespace ostrel
