// Scheme sequences: allowed lists, authrule.cf rules, the dummy prompt,
// status texts and reloads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/auth/gwpasswd.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

using testing::des_hash;
using testing::write_file;

TEST(SeqAllowed, AllowedListTable) {
  struct Row {
    const char* allowed;
    const char* key;
    bool result;
  } rows[] = {
      {nullptr, "skey", true},                   // unrestricted
      {"radius", "radius", true},
      {"radius", "RADIUS:server1", true},        // the part before ':' is allowed
      {"radius", "skey", false},
      {"radius:server1", "radius:server1", true},
      {"radius:server1", "radius:server2", false},
      {"radius:server1", "radius", false},
      {"skey,radius", "radius", true},
      {"skey,radius", "rad", false},
      {"", "gwpasswd", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(auth_seq_word_allowed(r.allowed, r.key), r.result)
        << (r.allowed ? r.allowed : "(none)") << " / " << r.key;
}

class Seq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::make_root();
    write_file(AUTHRULE_CF_PATH, "# rules\n  loop: loop gwpasswd\nlater nosuch\n");
    write_file(GWPASSWD_PATH, "alice:" + des_hash("right1") + ":0:0:A\n" +
                                  "fenced:" + des_hash("right1") + ":0:0:F::::::skey\n" +
                                  "listed:" + des_hash("right1") + ":0:0:L::::::gwpasswd\n");
    auth_init();
  }
  void TearDown() override { auth_end(&st); }

  std::vector<std::pair<int, std::string>> run(const char* list, std::vector<std::string> answers) {
    std::vector<std::pair<int, std::string>> out;
    auth_end(&st);
    if (auth_start_sequence(list, 0, &st) != 0) return out;
    for (std::string& a : answers) {
      char prompt[300];
      int r = auth_respond(prompt, sizeof prompt, a.data(), &st);
      out.emplace_back(r, prompt);
    }
    return out;
  }
  std::string status() {
    char buffer[300];
    auth_status(buffer, sizeof buffer, &st);
    return buffer;
  }
  AUTH_STATE* st = nullptr;
};

using Step = std::pair<int, std::string>;

// The rule lines: names ended by blanks, tabs or ':', comments and blank
// lines skipped, and a line beyond 511 characters cut there and marked, its
// rest not read as a line of its own.
TEST(SeqRules, ReadsRuleLines) {
  std::string text = "# rules\n\n  default gwpasswd skey\nstaff:\t: radius:h1/x default\nbare\nlong " +
                     std::string(600, 'a') + "\nlast skey\nfull " + std::string(506, 'b') + "\n";
  FILE* file = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(file, nullptr);
  std::vector<AUTH_RULE_LINE> rules = auth_seq_parse_rules(file);
  fclose(file);
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0].line, 3);
  EXPECT_EQ(rules[0].name, "default");
  EXPECT_EQ(rules[0].list, "gwpasswd skey");
  EXPECT_EQ(rules[1].name, "staff");
  EXPECT_EQ(rules[1].list, "radius:h1/x default");
  EXPECT_EQ(rules[2].list, "");
  EXPECT_FALSE(rules[2].cut);
  EXPECT_EQ(rules[3].line, 6);
  EXPECT_TRUE(rules[3].cut);
  EXPECT_EQ(rules[3].list, std::string(511 - 5, 'a'));
  EXPECT_EQ(rules[4].line, 7);
  EXPECT_EQ(rules[4].name, "last");
  EXPECT_FALSE(rules[4].cut);
  // Exactly 511 characters: whole.
  EXPECT_FALSE(rules[5].cut);
  EXPECT_EQ(rules[5].list, std::string(506, 'b'));
}

TEST_F(Seq, AsksForTheUserAtMostThreeTimes) {
  auto s = run("gwpasswd", {"", "", "", ""});
  ASSERT_EQ(s.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(s[i], Step(AUTH_PROMPT_ECHO, "Enter Username: "));
  EXPECT_EQ(s[3].first, AUTH_REFUSED);
  EXPECT_EQ(run("gwpasswd", {"bad name"})[0].first, AUTH_REFUSED);
}

TEST_F(Seq, RuleNamingItselfExpandsOnce) {
  std::string before = testing::log_text();
  auto s = run("loop", {"alice", "right1"});
  EXPECT_EQ(s[0], Step(AUTH_PROMPT_NOECHO, "Enter Gateway Password: "));
  EXPECT_EQ(s[1].first, AUTH_OK);
  EXPECT_EQ(status(), "gwpasswd");
  EXPECT_EQ(testing::log_text().substr(before.size()).find("'loop'"), std::string::npos);
}

// A list that leads back to a sequence ("default" naming "sequence", whose
// empty list takes "default" again) nests only so deep: the innermost
// sequence cannot be started, and the dialog ends refused instead of
// overflowing the stack.
TEST_F(Seq, ListLeadingBackToASequenceNestsOnlySoDeep) {
  write_file(AUTHRULE_CF_PATH, "default sequence\n");
  ASSERT_EQ(auth_seq_load_config(), 1);
  std::string before = testing::log_text();
  for (const char* list : {"", "sequence", "default"}) {
    auto s = run(list, {"alice", "right1"});
    ASSERT_EQ(s.size(), 2u) << list;
    EXPECT_EQ(s[0], Step(AUTH_PROMPT_NOECHO, "Enter Gateway Password: ")) << list;
    EXPECT_EQ(s[1].first, AUTH_REFUSED) << list;
    auth_end(&st);
    ASSERT_EQ(auth_start_sequence(list, 0, &st), 0);
    EXPECT_EQ(auth_check("alice", "right1", &st), AUTH_REFUSED) << list;
    auth_end(&st);
  }
  EXPECT_NE(testing::log_text().substr(before.size()).find("The authentication scheme 'sequence' is not found or "
                                                           "cannot be started."),
            std::string::npos);
  write_file(AUTHRULE_CF_PATH, "# rules\n  loop: loop gwpasswd\nlater nosuch\n");
  ASSERT_EQ(auth_seq_load_config(), 1);
}

TEST_F(Seq, UnknownUserGetsTheDummyPrompt) {
  auto s = run("gwpasswd", {"stranger", "guess"});
  EXPECT_EQ(s[0], Step(AUTH_PROMPT_NOECHO, "Enter Gateway Password: "));
  EXPECT_EQ(s[1].first, AUTH_REFUSED);
  EXPECT_EQ(status(), "gwpasswd [dummy]");
  // A wrong password of a known user names the scheme that got answers.
  s = run("gwpasswd", {"alice", "wrong"});
  EXPECT_EQ(s[1].first, AUTH_REFUSED);
  EXPECT_EQ(status(), "gwpasswd");
}

TEST_F(Seq, AllowedSchemesFromThePasswordFile) {
  // An empty rule list takes the user's own list; without one, and without
  // a rule "default", it falls back to "gwpasswd".
  for (const char* user : {"listed", "alice"}) {
    auto s = run("", {user, "right1"});
    EXPECT_EQ(s[0], Step(AUTH_PROMPT_NOECHO, "Enter Gateway Password: ")) << user;
    EXPECT_EQ(s[1].first, AUTH_OK) << user;
  }
  // A user allowed only "skey" may not run "gwpasswd": the dummy prompt
  // through "gwpasswd" never succeeds, even with the right password.
  auto s = run("gwpasswd", {"fenced", "right1"});
  EXPECT_EQ(s[0], Step(AUTH_PROMPT_NOECHO, "Enter Gateway Password: "));
  EXPECT_EQ(s[1].first, AUTH_REFUSED);
  EXPECT_EQ(status(), "gwpasswd [dummy]");
  EXPECT_NE(testing::log_text().find("authenticated successfully when given a dummy password prompt"),
            std::string::npos);
}

TEST_F(Seq, DialogRecordsCarryTheSameSteps) {
  ASSERT_EQ(auth_start_sequence("gwpasswd", 0, &st), 0);
  char buffer[64];
  char empty[] = "", name[] = "alice!!", password[] = "right1";
  AUTH_OUTPUT out = {sizeof buffer, buffer, 0, 0};
  AUTH_INPUT in = {0, empty, 0, 0};
  EXPECT_EQ(auth_dialog(&out, &in, &st), AUTH_PROMPT_ECHO);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(out.length)), "Enter Username: ");
  out.length = sizeof buffer;
  in = {5, name, 0, 0};  // the first five characters only
  EXPECT_EQ(auth_dialog(&out, &in, &st), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(out.length)), "Enter Gateway Password: ");
  out.length = sizeof buffer;
  in = {-1, password, 0, 0};
  EXPECT_EQ(auth_dialog(&out, &in, &st), AUTH_OK);
  char user[32];
  EXPECT_EQ(auth_get_user(user, sizeof user, &st), 0);
  EXPECT_STREQ(user, "alice");
}

TEST_F(Seq, CheckUsesOnlySchemesWithACheck) {
  ASSERT_EQ(auth_start_sequence("skey", 0, &st), 0);
  EXPECT_EQ(auth_check("alice", "right1", &st), AUTH_REFUSED);
  auth_end(&st);
  ASSERT_EQ(auth_start_sequence("skey,gwpasswd", 0, &st), 0);
  EXPECT_EQ(auth_check("alice", "right1", &st), AUTH_OK);
  EXPECT_EQ(status(), "gwpasswd");
}

TEST_F(Seq, ChecksFromManyThreadsAtOnce) {
  // As the HTTP proxy's workers do: independent states, one scheme lock.
  std::vector<std::thread> workers;
  std::vector<int> good(4, 0), bad(4, 0);
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([w, &good, &bad] {
      for (int i = 0; i < 40; i++) {
        AUTH_STATE* state = nullptr;
        if (auth_start_sequence("gwpasswd", 0, &state) != 0) continue;
        bool right = (i % 2) == 0;
        int r = auth_check("alice", right ? "right1" : "wrong", &state);
        char text[64];
        auth_status(text, sizeof text, &state);
        if (r == (right ? AUTH_OK : AUTH_REFUSED) && std::string(text) == "gwpasswd") (right ? good : bad)[w]++;
        auth_end(&state);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (int w = 0; w < 4; w++) {
    EXPECT_EQ(good[w], 20) << w;
    EXPECT_EQ(bad[w], 20) << w;
  }
  // Every state was counted off: a reload is not held back.
  write_file(AUTHRULE_CF_PATH, "# rules\n  loop: loop gwpasswd\nlater nosuch\n");
  EXPECT_EQ(auth_seq_load_config(), 1);
}

TEST_F(Seq, ReloadWaitsForLiveStates) {
  auto s = run("later", {"alice"});
  EXPECT_EQ(s[0].first, AUTH_PROMPT_NOECHO);  // "nosuch" fails, then the dummy prompt
  write_file(AUTHRULE_CF_PATH, "later gwpasswd\n");
  struct timeval times[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
  utimes(map_path(AUTHRULE_CF_PATH).c_str(), times);
  auth_reload(1);  // a state is live: not loaded yet
  s = run("later", {"alice", "right1"});  // ends the old state first
  EXPECT_EQ(s[1].first, AUTH_REFUSED);
  auth_end(&st);
  auth_reload(1);
  s = run("later", {"alice", "right1"});
  EXPECT_EQ(s[1].first, AUTH_OK);
  EXPECT_EQ(status(), "gwpasswd");
  auth_end(&st);

  // Unforced, a reload within 60 seconds of the last pass does nothing.
  write_file(AUTHRULE_CF_PATH, "later nosuch\n");
  struct timeval newer[2] = {{time(nullptr) + 200, 0}, {time(nullptr) + 200, 0}};
  utimes(map_path(AUTHRULE_CF_PATH).c_str(), newer);
  auth_reload(0);
  EXPECT_EQ(run("later", {"alice", "right1"})[1].first, AUTH_OK);
  auth_end(&st);
  auth_reload(1);
  EXPECT_EQ(run("later", {"alice", "right1"})[1].first, AUTH_REFUSED);
}

// An authrule.cf that group or others may write is not taken: its sequences
// are not made, and the log names the file and its mode.
TEST_F(Seq, RulesOthersCanChangeAreRefused) {
  write_file(AUTHRULE_CF_PATH, "later gwpasswd\n");
  ASSERT_EQ(chmod(map_path(AUTHRULE_CF_PATH).c_str(), 0666), 0);
  std::string before = testing::log_text();
  EXPECT_EQ(auth_seq_load_config(), 1);
  std::string logged = testing::log_text().substr(before.size());
  EXPECT_NE(logged.find("401 Internal error: authrule.cf is writable by group or others or owned by another user "
                        "(mode 0666,"),
            std::string::npos)
      << logged;
  EXPECT_NE(run("later", {"alice", "right1"})[1].first, AUTH_OK);
  auth_end(&st);

  ASSERT_EQ(chmod(map_path(AUTHRULE_CF_PATH).c_str(), 0644), 0);
  EXPECT_EQ(auth_seq_load_config(), 1);
  EXPECT_EQ(run("later", {"alice", "right1"})[1].first, AUTH_OK);
  auth_end(&st);
  write_file(AUTHRULE_CF_PATH, "# rules\n  loop: loop gwpasswd\nlater nosuch\n");
  EXPECT_EQ(auth_seq_load_config(), 1);
}

}  // namespace
}  // namespace ostrel
