#include "wardhub/gwfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wardhub/describe.h"
#include "wardhub/memstat.h"
#include "wardhub/test_lookups.h"
#include "wardhub/whlog.h"

namespace ostrel {
namespace {

std::vector<std::string> g_lines;
void capture(const char* line) { g_lines.push_back(line); }

const char* kDefaults = " <3/300 5/900 10/3600 25/86400 100/604800>";
std::string W(int line, const std::string& text) {
  return "309 Warning in config file (line " + std::to_string(line) + ": " + text + ")";
}

class Gwfile : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    wh_log_set_sink(capture);
    wh_set_lookups(&test_lookups::table());
    std::string u = "alice:abJnggxhB/yWI:100:10:\nbob:abJnggxhB/yWI:101:10:\n";
    pwfile_parse(&users, u.data(), u.size());
    std::string g = "staff::10:\n";
    gpfile_parse(&users, g.data(), g.size());
    link_users_groups(&users);
  }
  void TearDown() override {
    wh_log_set_sink(nullptr);
    wh_set_lookups(nullptr);
    test_lookups::this_host_names() = {"localhost"};
  }
  // Rules made from a text, as one-line descriptions in index order.
  std::vector<std::string> parse(const std::string& text, RULES_PARSE* out = nullptr, bool forward = true) {
    rules = std::make_unique<RULESET>();
    g_lines.clear();
    RULES_OPTIONS options;
    options.forward_lookups = forward;
    RULES_PARSE r = gwfile_parse(rules.get(), &users, text.data(), text.size(), options);
    if (out) *out = r;
    std::vector<std::string> made;
    for (const gwr* rule : rules->all) made.push_back(describe_rule(rule));
    return made;
  }
  USERDB users;
  std::unique_ptr<RULESET> rules;
};

struct Case {
  const char* id;
  std::string text;
  std::vector<std::string> rules;
  std::vector<std::string> warnings;
};

TEST_F(Gwfile, SampleLines) {
  const std::string D = kDefaults;
  const Case cases[] = {
      {"deny-with-id", "10.1.2.3 deny 0 #7\n", {"#-7 deny host 10.1.2.3 -> any" + D}, {}},
      {"limits-text", "0.0.0.0 allow gw1 [Mon-Fri 9am-5pm] (telnet ftp user=[alice,bob] noauth)\n",
       {"#1 allow any -> host 192.0.2.1 gw1 [Mon-Fri 9am-5pm] (telnet ftp user=[alice,bob] noauth) flags=0x11" + D},
       {}},
      {"auth-then-noauth", "allow (auth=[skey] noauth)\n",
       {"#1 allow any -> any (auth=[skey]) flags=0x00" + D}, {W(1, "noauth combined with auth=[] (using auth)")}},
      {"noauth-then-auth", "allow (noauth auth=[skey])\n",
       {"#1 allow any -> any (auth=[skey]) flags=0x00" + D}, {W(1, "noauth combined with auth=[] (using auth)")}},
      {"service-then-noauth-then-auth", "allow (telnet noauth auth=[skey,otp])\n",
       {"#1 allow any -> any (telnet auth=[skey,otp]) flags=0x00" + D},
       {W(1, "noauth combined with auth=[] (using auth)")}},
      {"thresholds-periods", "<5/10m, 20/h> 10.0.0.0&255.0.0.0 allow\n",
       {"#1 allow net 10.0.0.0/255.0.0.0 -> any <5/600 20/3600>"}, {}},
      {"thresholds-defaults", "<,,7> allow\n", {"#1 allow any -> any <3/300 5/900 7/3600>"}, {}},
      {"thresholds-past-five", "<1,2,3,4,5,6> allow\n", {"#1 allow any -> any <1/300 2/900 3/3600 4/86400 5/604800>"},
       {W(1, "attempting to use default after threshold 5")}},
      {"thresholds-zero", "<0> allow\n", {"#1 allow any -> any <0/0>"}, {}},
      {"thresholds-none", "<> allow\n", {"#1 allow any -> any <>"}, {}},
      {"bad-period", "<5/10x> allow\n", {"#1 allow any -> any <5/0>"}, {W(1, "bad period specification in thresholds")}},
      {"mask-32", "10.0.0.0&32 allow\n", {"#1 allow any -> any" + D}, {W(1, "bad value in netmask specification")}},
      {"number-out-of-range", "300.1.2.3 allow\n", {"#1 allow any -> any" + D},
       {W(1, "number out of range in IP spec")}},
      {"zero-with-mask", "0.0.0.0&8 allow\n", {"#1 allow any -> any" + D},
       {W(1, "netmask specification with zero IP address")}},
      {"eight-digits", "12345678 allow\n", {}, {W(1, "parse error")}},
      {"hex-mask", "10.1.0.0&ffff0000 allow\n", {"#1 allow net 10.1.0.0/255.255.0.0 -> any" + D}, {}},
      {"hash-comment-mid-line", "10.0.0.0&8 allow 0 # office\n", {}, {W(1, "parse error")}},
      {"rule-id", "10.0.0.0&8 allow 0 #12\n", {"#-12 allow net 10.0.0.0/255.255.255.0 -> any" + D}, {}},
      // "Allow" is a WORD: read as a second source (and looked up as a host)
      // before the line feed shows that no permission came.
      {"capital-allow", "10.0.0.0 Allow\n", {}, {"308 Warning: can't lookup host Allow", W(1, "parse error")}},
      {"ether-is-no-name", "ab-cd-ef-1-2-3 allow\n", {}, {W(1, "parse error")}},
      // Tie-breaks of the scanner: the longest match, then the earlier row.
      {"longer-word-than-allow", "allowed allow\n", {"#1 allow host allowed -> any" + D},
       {"308 Warning: can't lookup host allowed"}},
      {"hexmask-before-word", "deadbeef allow\n", {}, {W(1, "parse error")}},
      {"digits-then-dot-word", "10.x allow\n", {}, {W(1, "parse error")}},
      {"digits-then-letters", "3com allow\n", {"#1 allow host 3com -> any" + D},
       {"308 Warning: can't lookup host 3com"}},
      {"longer-word-than-ether", "a-b-c-d-e-f.example allow\n", {"#1 allow host a-b-c-d-e-f.example -> any" + D},
       {"308 Warning: can't lookup host a-b-c-d-e-f.example"}},
      {"system-prefix-with-blanks", "  fw1 : allow\nallow\n", {"#2 allow any -> any" + D}, {}},
      {"ether-with-interface", "10.1.2.3@192.0.2.1=@aa:bb:cc:dd:ee:ff allow\n",
       {"#1 allow host 10.1.2.3@192.0.2.1 ether@=aa:bb:cc:dd:ee:ff -> any" + D}, {}},
      {"at-equals-with-interface", "10.1.2.3@192.0.2.1@=aa:bb:cc:dd:ee:ff allow\n",
       {"#1 allow host 10.1.2.3@192.0.2.1 ether@=aa:bb:cc:dd:ee:ff -> any" + D}, {}},
      {"deny-drops-users", "10.0.0.0 deny (telnet user=[alice])\n",
       {"#1 deny net 10.0.0.0/255.0.0.0 -> any (telnet user=[alice]) flags=0x00" + D},
       {W(1, "user limits ignored in deny rule")}},
      {"deny-drops-all", "deny (group=[staff] auth=[skey] noauth smtp)\n",
       {"#1 deny any -> any (group=[staff] auth=[skey] smtp) flags=0x00" + D},
       {W(1, "noauth combined with auth=[] (using auth)"), W(1, "group limits ignored in deny rule"),
        W(1, "auth limits ignored in deny rule")}},
      {"failed-limits-leave-nothing", "allow (user=[alice] =)\nallow (ftp)\n",
       {"#2 allow any -> any (ftp) flags=0x00" + D}, {W(1, "parse error")}},
      {"comment-only", "# one\n   # two\n\n", {}, {}},
      {"empty-text", "", {}, {"331 Warning: no rules for testhost in config file"}},
      {"comment-without-line-feed", "# one", {}, {"331 Warning: no rules for testhost in config file"}},
      {"last-line-without-line-feed", "allow (telnet)\nallow (ftp)", {"#1 allow any -> any (telnet) flags=0x00" + D},
       {W(2, "parse error")}},
      {"line-numbers", "# c\n\nallow\n  # d\ndeny 10.1.2.3\n",
       {"#3 allow any -> any" + D, "#5 deny any -> host 10.1.2.3" + D}, {}},
      // A further error is reported only after three tokens were taken since
      // the last one (the dropped line's line feed counts).
      {"quiet-after-error", "allow allow\n!\n!\nallow\n", {"#4 allow any -> any" + D}, {W(1, "parse error")}},
      {"reported-after-three-tokens", "allow allow\nallow\n!\n",
       {"#2 allow any -> any" + D}, {W(1, "parse error"), W(3, "parse error")}},
      {"two-tokens-are-not-enough", "deny deny\ndeny !\nallow\n", {"#3 allow any -> any" + D},
       {W(1, "parse error")}},
      {"words-before-the-error-are-looked-up", "x y\nz w\n", {},
       {"308 Warning: can't lookup host x", "308 Warning: can't lookup host y", W(1, "parse error"),
        "308 Warning: can't lookup host z", "308 Warning: can't lookup host w", W(2, "parse error")}},
      {"unknown-user", "allow (user=[alice,carol,ALICE])\n",
       {"#1 allow any -> any (user=[alice]) flags=0x01" + D},
       {W(1, "unknown username carol (ignored)"), W(1, "duplicate user id; entry ignored")}},
      {"excluded", "allow (user=![bob] group=![staff])\n",
       {"#1 allow any -> any (user=![bob] group=![staff]) flags=0x0a" + D}, {}},
      {"multiple-user-clauses", "allow (user=[alice] user=[bob])\n",
       {"#1 allow any -> any (user=[alice]) flags=0x01" + D}, {W(1, "multiple 'user' clauses (first used)")}},
      {"bad-limit", "allow (auth=![x] color=[red] telnet)\n", {"#1 allow any -> any (telnet) flags=0x00" + D},
       {W(1, "bad limit specification (ignored)"), W(1, "bad limit specification (ignored)")}},
      {"unknown-group", "allow (group=[nobody])\n", {"#1 allow any -> any () flags=0x00" + D},
       {W(1, "unknown group nobody (ignored)")}},
      {"ether", "10.1.2.3=aa:BB:cc:1:2:3 allow\n", {"#1 allow host 10.1.2.3 ether=aa:bb:cc:01:02:03 -> any" + D}, {}},
      {"ether-at-before", "10.1.2.3@=aa-bb-cc-dd-ee-ff allow\n",
       {"#1 allow host 10.1.2.3 ether@=aa:bb:cc:dd:ee:ff -> any" + D}, {}},
      {"ether-at-after", "10.1.2.3=@aa:bb:cc:dd:ee:ff allow\n",
       {"#1 allow host 10.1.2.3 ether@=aa:bb:cc:dd:ee:ff -> any" + D}, {}},
      {"interface", "10.0.0.0&8@192.0.2.254 allow 0.0.0.0@192.0.2.253\n",
       {"#1 allow net 10.0.0.0/255.255.255.0@192.0.2.254 -> any@192.0.2.253" + D}, {}},
      {"domain-and-network-name", "allow .example.com, office\n",
       {"#1 allow any -> net 198.51.100.0/255.255.255.0" + D, "#1 allow any -> net .example.com" + D}, {}},
      {"unresolved-name", "allow nowhere\n", {"#1 allow any -> host nowhere" + D},
       {"308 Warning: can't lookup host nowhere"}},
      {"short-forms", "10 allow 172.16, 192.168.1\n",
       {"#1 allow net 10.0.0.0/255.0.0.0 -> net 192.168.1.0/255.255.255.0" + D,
        "#1 allow net 10.0.0.0/255.0.0.0 -> net 172.16.0.0/255.255.0.0" + D},
       {}},
      // Sources from the last written; destinations from the last written,
      // the addresses of one name in reverse order.
      {"order", "10.1.1.1, 10.2.2.2 allow 10.3.3.3 web.example\n",
       {"#1 allow host 10.2.2.2 -> host 203.0.113.2 web.example" + D,
        "#1 allow host 10.2.2.2 -> host 203.0.113.1 web.example" + D, "#1 allow host 10.2.2.2 -> host 10.3.3.3" + D,
        "#1 allow host 10.1.1.1 -> host 203.0.113.2 web.example" + D,
        "#1 allow host 10.1.1.1 -> host 203.0.113.1 web.example" + D, "#1 allow host 10.1.1.1 -> host 10.3.3.3" + D},
       {}},
      {"time-and-limits-per-destination", "allow 10.3.3.3 (smtp) [Sat], [Sun]\n",
       {"#1 allow any -> any [Sun]" + D, "#1 allow any -> host 10.3.3.3 [Sat] (smtp) flags=0x00" + D}, {}},
      {"crlf", "allow (telnet)\r\n", {"#1 allow any -> any (telnet) flags=0x00" + D}, {}},
      {"nul-byte", std::string("allow \0\nallow\n", 14), {"#2 allow any -> any" + D}, {W(1, "parse error")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse(c.text), c.rules);
    EXPECT_EQ(g_lines, c.warnings);
  }
}

TEST_F(Gwfile, SystemPrefix) {
  const std::string D = kDefaults;
  EXPECT_TRUE(parse("fw1: 10.0.0.0&8 allow\nallow\n").size() == 1);
  EXPECT_EQ(rules->all.front()->number, 2);  // the dropped line still counts
  test_lookups::this_host_names().insert("fw1");
  EXPECT_EQ(parse("fw1: 10.0.0.0&8 allow\n"),
            std::vector<std::string>{"#1 allow net 10.0.0.0/255.255.255.0 -> any" + D});
  EXPECT_TRUE(g_lines.empty());
  // A failing test drops the line with a message of its own, no warning.
  RULES_PARSE r;
  EXPECT_EQ(parse("broken: allow\nallow\n", &r), std::vector<std::string>{"#2 allow any -> any" + D});
  EXPECT_EQ(g_lines, std::vector<std::string>{"wardhub: thissystem() returned error " +
                                              std::to_string(EHOSTUNREACH) + ".\n"});
  EXPECT_FALSE(r.warned);
}

TEST_F(Gwfile, WarningsFailTheLoad) {
  RULES_PARSE r;
  parse("allow\n", &r);
  EXPECT_EQ(r.result, 0);
  EXPECT_FALSE(r.warned);
  parse("300.1.2.3 allow\n", &r);
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(r.warned);
  parse("", &r);  // 331 sets no flag
  EXPECT_FALSE(r.warned);
  parse("allow", &r);
  EXPECT_EQ(r.result, 1);
  EXPECT_TRUE(r.warned);
}

TEST_F(Gwfile, TenThousandLinesOverflowTheStack) {
  RULES_PARSE r;
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "allow\n";
  std::vector<std::string> made = parse(text, &r);
  EXPECT_EQ(r.result, 2);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_NE(g_lines.back().find(": parser stack overflow)"), std::string::npos) << g_lines.back();
  EXPECT_LT(made.size(), 10000u);
  parse(std::string(5000, '\n'), &r);
  EXPECT_EQ(r.result, 0);
}

TEST_F(Gwfile, OverlongLimitsDropTheLine) {
  std::string words;
  for (int i = 0; i < 300; ++i) words += " service" + std::to_string(i);
  EXPECT_TRUE(parse("allow (" + words + ")\n").empty());
  EXPECT_EQ(g_lines, std::vector<std::string>{W(1, "The limits expression is too long or complex")});

  std::string names = "alice";
  for (int i = 0; i < 500; ++i) names += ",alice";
  std::string long_auth = "allow (" + words.substr(0, 1990) + " auth=[" + names + "])\n";
  EXPECT_TRUE(parse(long_auth).empty());
  EXPECT_EQ(g_lines.back(), W(1, "Too many authentication types are present in a limits expression"));
}

TEST_F(Gwfile, RecordsAreFreedWithTheRuleset) {
  parse("<5/10m> 10.1.1.1, web.example allow 10.3.3.3 (telnet user=[alice]) [Mon], gw1\nbad line\n"
        "fw9: allow (smtp)\ndeny (user=[alice] =)\n<5/10m 7 x> allow\n<3> allow\n");
  rules.reset();
  for (int kind : {MS_GWTHR_LIST, MS_GWLOC, MS_GWDST, MS_GWLIM, MS_GWR, MS_GWR_LIST, MS_GWR_TREE,
                   MS_GWR_TREE_LIST, MS_WORD_LIST})
    EXPECT_EQ(memstat[kind], 0) << memstat_names[kind];
}

}  // namespace
}  // namespace ostrel
