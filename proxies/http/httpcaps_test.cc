// User-agent capabilities: the line parser, the loader's refusals with
// their line numbers, and the matching of stored User-Agent texts (which
// begin with the blank after the header's colon).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proxies/http/http.h"
#include "tests/support/ctl_testutil.h"

namespace ostrel {
namespace {

class HttpCaps : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>("webwardd");
    ASSERT_EQ(HttpConfigInit(), 0);
  }
  void TearDown() override {
    LoadCaps("", 0);
    root_.reset();
  }
  // The capability of the first matching record, or "-" when none matches.
  std::string caps_of(const char* agent) {
    const CAPS_ATTR* list = MatchAgent(agent);
    if (list == nullptr) return "-";
    return FindCapability(list, "proxyauthenticate") ? "proxy" : "none";
  }
  std::unique_ptr<TempRoot> root_;
};

TEST_F(HttpCaps, ParseCapsLineWords) {
  struct Row {
    const char* id;
    const char* line;
    const char* expected;  // name op value, blank-separated; "" for null
  } rows[] = {
      {"bare-words", "proxyauthenticate frames", "proxyauthenticate:0:- frames:0:-"},
      {"unquoted", "agent=Mozilla x", "agent:2:Mozilla x:0:-"},
      {"single-quoted-blank", "agent='a b'", "agent:2:a b"},
      {"double-quoted", "agent = \"x y\" z", "agent:2:x y z:0:-"},
      {"operators", "a<1 b<=2 c==3 d>=4 e>5 f!=6", "a:0:1 b:1:2 c:2:3 d:3:4 e:4:5 f:5:6"},
      {"spaced-operator", "agent1 >= 2", "agent1:3:2"},
      {"unclosed-quote-runs-to-end", "agent='open end", "agent:2:open end"},
      {"bang-without-equals", "agent! x", ""},
      {"missing-name", "=x", ""},
  };
  for (const Row& r : rows) {
    CAPS_ATTR* list = ParseCapsLine(r.line, 7);
    std::string got;
    for (const CAPS_ATTR* a = list; a; a = a->next) {
      if (!got.empty()) got += " ";
      got += std::string(a->name) + ":" + std::to_string(a->op) + ":" + (a->value ? a->value : "-");
    }
    EXPECT_EQ(got, r.expected) << r.id;
    FreeCapsAttrs(list);
  }
  EXPECT_EQ(root_->lines_with("404 error in config file (line 7: Operator missing or malformed)").size(), 1u);
  EXPECT_EQ(root_->lines_with("404 error in config file (line 7: Attribute name missing or malformed)").size(), 1u);
}

TEST_F(HttpCaps, BadLinesAreLoggedWithTheirNumbersAndDropped) {
  std::string text =
      "# browsers\n"
      "\n"
      "proxyauthenticate\n"               // 3: no agent
      "agent! proxyauthenticate\n"         // 4: operator missing
      "agent='(unclosed' proxyauthenticate\n"  // 5: does not compile
      "   agent=' Good' proxyauthenticate\n"   // 6: kept
      + std::string(3000, 'x') + "\n"      // 7: too long, dropped whole
      + "agent=' Tail'\n"                   // 8: kept
      + "agent='(ab|" + std::string(80, '+') + "cd)'\n"  // 9: too many '+', refused before compiling
      + "agent=' N[+]+[[:alpha:]+]+\\++x+y+z+a+b+'\n";  // 10: eight operators, kept

  ASSERT_EQ(LoadCaps(text.data(), text.size()), 0);
  EXPECT_EQ(root_->lines_with("404 error in config file (line 3: No agent definition found)").size(), 1u)
      << root_->log();
  EXPECT_EQ(root_->lines_with("404 error in config file (line 4: Operator missing or malformed)").size(), 1u);
  EXPECT_EQ(root_->lines_with("404 error in config file (line 5: Cannot compile regular expression - ").size(), 1u);
  EXPECT_EQ(root_->lines_with("404 error in config file (line 7: ").size(), 1u);
  EXPECT_EQ(caps_of("x Good"), "proxy");
  EXPECT_EQ(caps_of("x Tail"), "none");
  EXPECT_EQ(root_->lines_with("404 error in config file (line 9: Cannot compile regular expression - more than 8 "
                              "repetitions with '+')").size(),
            1u);
  EXPECT_TRUE(root_->lines_with("(line 10:").empty()) << root_->log();
}

TEST_F(HttpCaps, MatchingAgents) {
  std::string text =
      "agent=Mozilla/([0-9])\\. agent1>=2 proxyauthenticate\n"
      "agent=Lynx/([0-9]+) agent1<10 proxyauthenticate\n"
      "agent=Lynx other\n"
      "agent='^ ' blankfirst\n"
      "agent=(ab|cd)-\\1 proxyauthenticate\n"
      "agent=Brace{2} proxyauthenticate\n"
      "agent=Two/([0-9])\\.([0-9]) agent1=3 agent2!=0 proxyauthenticate\n";
  ASSERT_EQ(LoadCaps(text.data(), text.size()), 0);
  struct Row {
    const char* id;
    const char* agent;
    const char* expected;
  } rows[] = {
      {"version-3-holds", " Mozilla/3.0 (X11)", "proxy"},
      {"version-1-fails", " Mozilla/1.1 (X11)", "-"},
      // Textual comparison: "9" sorts after "10", so 9 < 10 fails and the
      // next record matches instead.
      {"textual-9-not-below-10", " Lynx/9", "none"},
      {"textual-10-below-10-fails", " Lynx/10", "none"},
      {"textual-1-below-10", " Lynx/1", "proxy"},
      // A match at the first character does not count; the pattern "^ "
      // can match nowhere else.
      {"match-at-position-0", " Opera", "-"},
      {"match-at-position-0-without-blank", "Mozilla/3.0", "-"},
      {"back-reference", " ab-ab", "proxy"},
      {"back-reference-differs", " ab-cd", "-"},
      {"braces-are-plain", " Brace{2}", "proxy"},
      {"braces-not-interval", " Bracee", "-"},
      {"two-conditions", " Two/3.1", "proxy"},
      {"second-condition-fails", " Two/3.0", "-"},
      {"empty-agent", "", "-"},
  };
  for (const Row& r : rows) EXPECT_EQ(caps_of(r.agent), r.expected) << r.id;
  EXPECT_EQ(MatchAgent(nullptr), nullptr);
}

TEST_F(HttpCaps, ChallengeStatusFollowsTheAgentAndTheUrlForm) {
  std::string text = "agent=curl/ proxyauthenticate\n";
  ASSERT_EQ(LoadCaps(text.data(), text.size()), 0);
  auto tc = std::make_unique<TC>();
  snprintf(tc->user_agent, sizeof tc->user_agent, "%s", " curl/8.0");
  EXPECT_EQ(ChallengeStatus(tc.get()), 407);
  tc->relative_url = 1;
  EXPECT_EQ(ChallengeStatus(tc.get()), 401);
  tc->relative_url = 0;
  snprintf(tc->user_agent, sizeof tc->user_agent, "%s", " Wget/1.0");
  EXPECT_EQ(ChallengeStatus(tc.get()), 401);
  tc->user_agent[0] = '\0';
  EXPECT_EQ(ChallengeStatus(tc.get()), 401);
}

}  // namespace
}  // namespace ostrel
