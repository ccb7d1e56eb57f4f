#include "wardhub/scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "wardhub/gwfile.h"
#include "wardhub/test_lookups.h"
#include "lib/timespec/timespec.h"
#include "wardhub/whlog.h"

namespace ostrel {
namespace {

std::vector<std::string> g_lines;
void capture(const char* line) { g_lines.push_back(line); }

// Wednesday 2026-12-09 10:00:00 UTC.
time_t g_now = 1796810400;
time_t fixed_clock() { return g_now; }

// What the access recorder was handed: decision, deciding rule number (0
// for none) and tag.
struct NOTE {
  int decision;
  int rule;
  std::string tag;
  size_t candidates;
  bool operator==(const NOTE& o) const {
    return decision == o.decision && rule == o.rule && tag == o.tag && candidates == o.candidates;
  }
};
std::ostream& operator<<(std::ostream& os, const NOTE& n) {
  return os << "{" << n.decision << ", rule " << n.rule << ", \"" << n.tag << "\", " << n.candidates << "}";
}
std::vector<NOTE> g_notes;
void note(void*, int decision, const char*, const char*, const char*, uint32_t, const std::vector<gwr*>& candidates,
          gwr* rule, const char* tag, int, int) {
  g_notes.push_back({decision, rule ? rule->number : 0, tag ? tag : "", candidates.size()});
}
int g_mac_mismatch = 0;
int mac(void*, const gwloc*) { return g_mac_mismatch; }

class Scan : public ::testing::Test {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    timespec_set_clock(fixed_clock);
    wh_log_set_sink(capture);
    wh_set_lookups(&test_lookups::table());
    std::string u = "alice:abJnggxhB/yWI:100:10:\nbob:abJnggxhB/yWI:101:20:\n";
    pwfile_parse(&users, u.data(), u.size());
    users.users_loaded = true;
    std::string g = "staff::10:\nops::20:\n";
    gpfile_parse(&users, g.data(), g.size());
    users.groups_loaded = true;
    link_users_groups(&users);
    g_mac_mismatch = 0;
  }
  void TearDown() override {
    wh_log_set_sink(nullptr);
    wh_set_lookups(nullptr);
    timespec_set_clock(nullptr);
  }
  void load(const std::string& text) {
    rules = std::make_unique<RULESET>();
    RULES_PARSE r = gwfile_parse(rules.get(), &users, text.data(), text.size(), RULES_OPTIONS{});
    ASSERT_FALSE(r.warned) << text;
    g_lines.clear();
    g_notes.clear();
  }
  // Runs the scan of a mode for "service src dst" (addresses may carry
  // "@interface"); names are fixed per address below.
  std::string scan(int mode, bool query, const std::string& service, const std::string& src, const std::string& dst,
                   const std::string& user = "", bool force_warn = false) {
    SCAN_CONTEXT c;
    c.rules = rules.get();
    c.users = &users;
    c.mode = mode;
    c.force_warn = force_warn;
    c.hooks.note_access = note;
    c.hooks.check_macaddr = mac;
    SCAN_REQUEST r;
    r.service = service;
    endpoint(src, &r.source);
    endpoint(dst, &r.destination);
    r.source_text = src;
    r.destination_text = dst;
    r.id = 70000;
    r.user = user;
    if (query) {
      r.deny_decision = -1;
      r.allow_decision = -2;
    }
    return rule_scan(c, r, query);
  }
  static void endpoint(const std::string& text, ENDPOINT* e) {
    std::string address = text.substr(0, text.find('@'));
    auto value = [](const std::string& dotted) {
      unsigned a, b, c, d;
      return sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4 ? (a << 24 | b << 16 | c << 8 | d) : 0u;
    };
    e->address = value(address);
    e->interface = text.find('@') == std::string::npos ? 0 : value(text.substr(text.find('@') + 1));
    e->name = address == "203.0.113.9" ? "www.example.com" : "h" + address;
  }
  USERDB users;
  std::unique_ptr<RULESET> rules;
};

constexpr bool V = false;  // verify form
constexpr bool Q = true;   // query form
constexpr int E = MODE_ENHANCED;
constexpr int B = MODE_BASIC;

struct ScanCase {
  const char* id;
  int mode;
  bool query;
  const char* service;
  const char* src;
  const char* dst;
  const char* user;
  const char* answer;
};

void run(Scan* t, const char* rules_text, std::initializer_list<ScanCase> cases);

// A rule for source host and destination any hides the network and any
// levels when it admits the service (Enhanced) or exists at all (Basic).
TEST_F(Scan, MostSpecificLevelHidesTheOthers) {
  load("<> 10.0.0.0&255.0.0.0 allow (ftp telnet noauth)\n"
       "<> allow (ftp telnet noauth)\n"
       "<> 10.1.1.1 deny (telnet)\n");
  EXPECT_EQ(scan(E, V, "ftp", "10.1.1.1", "198.51.100.7"), "OK ftp telnet noauth .v300");
  EXPECT_EQ(g_notes, (std::vector<NOTE>{{0, 1, " [no auth required]", 1}}));
  EXPECT_EQ(scan(E, V, "telnet", "10.1.1.1", "198.51.100.7"), "NO");
  EXPECT_EQ(g_notes.back(), (NOTE{1, 3, " [explicit deny rule]", 1}));
  EXPECT_EQ(scan(B, V, "ftp", "10.1.1.1", "198.51.100.7"), "NO");
  EXPECT_EQ(scan(E, V, "telnet", "10.2.2.2", "198.51.100.7"), "OK ftp telnet noauth .v300");
  EXPECT_EQ(g_notes.back().rule, 1);
  EXPECT_EQ(scan(E, V, "telnet", "192.0.2.77", "198.51.100.7"), "OK ftp telnet noauth .v300");
  EXPECT_EQ(g_notes.back().rule, 2);
}

// Two candidates at one level: the first holding range decides in the
// verify form, the first rule without a range when no range holds.
TEST_F(Scan, HoldingRangeDecidesTheVerify) {
  // Line 3 and line 12.
  auto text = [](const char* rule3) {
    return "#\n#\n" + std::string(rule3) + "\n#\n#\n#\n#\n#\n#\n#\n#\n<> allow (ftp noauth)\n";
  };
  load(text("deny [Wed]"));
  EXPECT_EQ(scan(E, V, "ftp", "10.1.1.1", "10.9.9.9"), "NO");
  EXPECT_EQ(g_notes.back(), (NOTE{1, 3, " [explicit deny]", 2}));
  EXPECT_EQ(scan(B, V, "ftp", "10.1.1.1", "10.9.9.9"), "NO");
  load(text("deny [Thu]"));
  EXPECT_EQ(scan(E, V, "ftp", "10.1.1.1", "10.9.9.9"), "OK ftp noauth .v300");
  EXPECT_EQ(g_notes.back(), (NOTE{0, 12, " [no auth required]", 2}));
  // Basic: the deny of line 3 is out of its range and goes on to the
  // service check, where ftp is admitted by default.
  EXPECT_EQ(scan(B, V, "ftp", "10.1.1.1", "10.9.9.9"), "OK .auth");
  EXPECT_EQ(g_notes.back(), (NOTE{0, 3, "", 1}));
}

TEST_F(Scan, VerifyAndQueryChooseDifferently) {
  load("#\ndeny\n#\n#\n<> allow [Wed] (ftp noauth)\n");
  EXPECT_EQ(scan(E, V, "ftp", "10.1.1.1", "10.9.9.9"), "OK ftp noauth .nocache .v300");
  EXPECT_EQ(g_notes.back().rule, 5);
  EXPECT_EQ(scan(E, Q, "ftp", "10.1.1.1", "10.9.9.9"), "NO");
  EXPECT_EQ(g_notes.back(), (NOTE{-1, 2, " [explicit deny]", 2}));
  // Basic: the lowest number alone decides.
  EXPECT_EQ(scan(B, V, "ftp", "10.1.1.1", "10.9.9.9"), "NO");
}

TEST_F(Scan, Table) {
  // Interface ties: a tied entry is taken over an untied one, and an entry
  // tied to another interface never.
  run(this,
      "<> 10.1.1.1@192.0.2.10 allow (telnet noauth)\n"
      "<> 10.1.1.1@192.0.2.20 allow (ftp noauth)\n"
      "<> 10.1.1.1 deny\n"
      "<> 0.0.0.0@192.0.2.10 allow 0.0.0.0@192.0.2.99 (smtp noauth)\n",
      {
          {"tied-x", E, V, "telnet", "10.1.1.1@192.0.2.10", "10.9.9.9", "", "OK telnet noauth .v300"},
          {"tied-x-hides-untied", E, V, "ftp", "10.1.1.1@192.0.2.10", "10.9.9.9", "", "NO"},
          {"tied-y", E, V, "ftp", "10.1.1.1@192.0.2.20", "10.9.9.9", "", "OK ftp noauth .v300"},
          {"untied-without-interface", E, V, "ftp", "10.1.1.1", "10.9.9.9", "", "NO"},
          {"untied-from-z", B, V, "telnet", "10.1.1.1@192.0.2.30", "10.9.9.9", "", "NO"},
          {"basic-tied-x", B, V, "telnet", "10.1.1.1@192.0.2.10", "10.9.9.9", "", "OK telnet noauth .auth"},
          {"any-tied-both", E, V, "smtp", "10.5.5.5@192.0.2.10", "10.9.9.9@192.0.2.99", "", "OK smtp noauth .v300"},
          {"any-tied-wrong-source", E, V, "smtp", "10.5.5.5@192.0.2.20", "10.9.9.9@192.0.2.99", "", "NO"},
          {"any-tied-no-destination-if", E, V, "smtp", "10.5.5.5@192.0.2.10", "10.9.9.9", "", "NO"},
      });
  // Service words in both modes.
  run(this,
      "<> 10.1.1.1 allow (noftp ftp noauth)\n"
      "<> 10.1.1.2 allow (ftp noftp noauth)\n"
      "<> 10.1.1.3 allow\n"
      "<> 10.1.1.4 allow (http.proxy noauth)\n",
      {
          {"no-word-first", E, V, "ftp", "10.1.1.1", "10.9.9.9", "", "NO"},
          {"basic-no-word-after-admit", B, V, "ftp", "10.1.1.2", "10.9.9.9", "", "NO"},
          {"enhanced-admit-first-wins", E, V, "ftp", "10.1.1.2", "10.9.9.9", "", "OK ftp noftp noauth .v300"},
          {"ftp-without-words-300", E, V, "ftp", "10.1.1.3", "10.9.9.9", "", "NO"},
          {"ftp-without-words-230", B, V, "ftp", "10.1.1.3", "10.9.9.9", "", "OK .auth"},
          {"smtp-without-words-230", B, V, "smtp", "10.1.1.3", "10.9.9.9", "", "NO"},
          {"service-dot-word", E, V, "http", "10.1.1.4", "10.9.9.9", "", "OK http.proxy noauth .v300"},
          {"basic-prefix-word", B, Q, "http", "10.1.1.4", "10.9.9.9", "", "OK http.proxy noauth .auth"},
      });
  // Telnet to other ports: "telnet.N" service labels and Telnet words.
  run(this,
      "<> 10.1.1.1 allow (telnet noauth)\n"
      "<> 10.1.1.2 allow (telnet.23 noauth)\n"
      "<> 10.1.1.3 allow (TELNET.telnet noauth)\n"
      "<> 10.1.1.4 allow (telnet.no23 noauth)\n"
      "<> 10.1.1.5 allow (telnet.smtp noauth)\n",
      {
          {"plain-word-not-port-23", E, V, "telnet.23", "10.1.1.1", "10.9.9.9", "", "NO"},
          {"plain-word-plain-service", E, V, "telnet", "10.1.1.1", "10.9.9.9", "", "OK telnet noauth .v300"},
          {"port-word", E, V, "telnet.23", "10.1.1.2", "10.9.9.9", "", "OK telnet.23 noauth .v300"},
          {"port-word-plain-service", E, V, "telnet", "10.1.1.2", "10.9.9.9", "", "OK telnet.23 noauth .v300"},
          {"name-word", E, V, "telnet.23", "10.1.1.3", "10.9.9.9", "", "OK TELNET.telnet noauth .v300"},
          {"negative-refuses-23", E, V, "telnet.23", "10.1.1.4", "10.9.9.9", "", "NO"},
          {"negative-admits-25", E, V, "telnet.25", "10.1.1.4", "10.9.9.9", "", "OK telnet.no23 noauth .v300"},
          {"name-service-port-word", E, V, "telnet.smtp", "10.1.1.2", "10.9.9.9", "", "NO"},
          {"port-service-name-word", E, V, "telnet.25", "10.1.1.5", "10.9.9.9", "", "OK telnet.smtp noauth .v300"},
          // Basic takes any "telnet..." label as "telnet", admitted by default.
          {"basic-telnet-label", B, V, "telnet.25", "10.1.1.1", "10.9.9.9", "", "OK telnet noauth .auth"},
      });
  // Networks, domains and the query form's user.
  run(this,
      "<> 10.0.0.0&255.0.0.0 allow .example.com (telnet user=[alice])\n"
      "<> 10.2.0.0&16 deny .example.com\n"
      "<> allow 203.0.113.0&255.255.255.0 (smtp noauth)\n"
      "<> 192.0.2.0 allow (ftp)\n",
      {
          {"domain-pending", E, V, "telnet", "10.1.1.1", "203.0.113.9", "", "OK .auth .v300"},
          // User limits leave the choice to request A, whoever is named.
          {"query-pending-any-user", E, Q, "telnet", "10.1.1.1", "203.0.113.9", "mallory", "OK .auth .v300"},
          {"query-named-user", E, Q, "ftp", "192.0.2.5", "10.9.9.9", "alice", "OK .auth .v300"},
          {"query-unknown-user", E, Q, "ftp", "192.0.2.5", "10.9.9.9", "mallory", "NO"},
          {"query-without-user", E, Q, "ftp", "192.0.2.5", "10.9.9.9", "", "OK .auth .v300"},
          // Both network entries hold 10.2.3.4; their rules merge by number.
          {"two-networks", E, V, "telnet", "10.2.3.4", "203.0.113.9", "", "OK .auth .v300"},
          {"two-networks-smtp", E, V, "smtp", "10.2.3.4", "203.0.113.9", "", "NO"},
          {"basic-two-networks", B, V, "telnet", "10.2.3.4", "203.0.113.9", "", "OK telnet user=[alice] .auth"},
          {"no-name-match", E, V, "telnet", "10.1.1.1", "198.51.100.1", "", "NO"},
          {"any-to-net", E, V, "smtp", "192.0.2.5", "203.0.113.40", "", "OK smtp noauth .v300"},
      });
  // Time ranges in the Basic scan.
  run(this,
      "<> 10.1.1.1 deny [Thu] (ftp)\n"
      "<> 10.1.1.2 deny [bogus]\n"
      "<> 10.1.1.3 allow [Thu]\n"
      "<> 10.1.1.4 allow [Wed]\n",
      {
          {"deny-out-of-range-goes-on", B, V, "ftp", "10.1.1.1", "10.9.9.9", "", "OK ftp .auth"},
          {"deny-unreadable-range-denies", B, V, "ftp", "10.1.1.2", "10.9.9.9", "", "NO"},
          {"allow-out-of-range", B, V, "ftp", "10.1.1.3", "10.9.9.9", "", "NO"},
          {"allow-in-range", B, V, "ftp", "10.1.1.4", "10.9.9.9", "", "OK .auth"},
          {"enhanced-unreadable-deny-admits-nothing", E, V, "ftp", "10.1.1.2", "10.9.9.9", "", "NO"},
      });
}

void run(Scan* t, const char* rules_text, std::initializer_list<ScanCase> cases) {
  t->load(rules_text);
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(t->scan(c.mode, c.query, c.service, c.src, c.dst, c.user), c.answer);
  }
}

TEST_F(Scan, EmptyRulesRefuseEverything) {
  load("");
  EXPECT_EQ(scan(E, V, "telnet", "10.1.1.1", "10.9.9.9"), "NO");
  EXPECT_EQ(g_notes, (std::vector<NOTE>{{1, 0, " [no rules found]", 0}}));
  EXPECT_EQ(scan(B, V, "ftp", "10.1.1.1", "10.9.9.9"), "NO");
}

TEST_F(Scan, PendingUntilTheUserIsKnown) {
  load("<> allow (telnet user=[alice])\n<> allow (telnet noauth)\n");
  EXPECT_EQ(scan(E, V, "telnet", "10.1.1.1", "10.9.9.9"), "OK .auth .v300");
  EXPECT_EQ(g_notes, (std::vector<NOTE>{{0, 0, " [pending user identification]", 2}}));
}

TEST_F(Scan, NoValidAllowRules) {
  load("allow [Thu] (ftp noauth)\ndeny (ftp)\n");
  EXPECT_EQ(scan(E, V, "ftp", "10.1.1.1", "10.9.9.9"), "NO");
  EXPECT_EQ(g_notes, (std::vector<NOTE>{{1, 1, " [no valid allow rules]", 2}}));
}

TEST_F(Scan, EthernetMismatchOnlyInTheVerify) {
  load("<> 10.1.1.1=aa:bb:cc:dd:ee:ff allow (ftp noauth)\n");
  g_mac_mismatch = 1;
  EXPECT_EQ(scan(E, V, "ftp", "10.1.1.1", "10.9.9.9"), "NO");
  EXPECT_EQ(g_notes.back(), (NOTE{1, 1, " [MAC address mismatch (src)]", 1}));
  EXPECT_EQ(scan(E, Q, "ftp", "10.1.1.1", "10.9.9.9"), "OK ftp noauth .v300");
  EXPECT_EQ(scan(B, V, "ftp", "10.1.1.1", "10.9.9.9"), "NO");
  EXPECT_EQ(scan(B, Q, "ftp", "10.1.1.1", "10.9.9.9"), "OK ftp noauth .auth");
}

TEST_F(Scan, ForceWarnRunsBothAndLogsTheDifference) {
  // Basic stops at the deny of line 1; Enhanced passes it over for smtp
  // (in mode 230 it would admit ftp by default).
  load("<> deny (telnet)\n<> allow (smtp noauth)\n");
  EXPECT_EQ(scan(E, V, "smtp", "10.1.1.1@192.0.2.1", "10.9.9.9", "", true), "OK smtp noauth .v300");
  EXPECT_EQ(g_lines, std::vector<std::string>{
                         "324 Warning: Basic and Enhanced Rule Scan give different results (smtp, 10.1.1.1@192.0.2.1, "
                         "h10.1.1.1, 10.9.9.9, h10.9.9.9) -- using Enhanced Rule Scan result (OK)"});
  EXPECT_EQ(g_notes.size(), 1u);  // the dry run records nothing
  g_lines.clear();
  EXPECT_EQ(scan(B, V, "smtp", "10.1.1.1", "10.9.9.9", "", true), "NO");
  EXPECT_EQ(g_lines, std::vector<std::string>{
                         "324 Warning: Basic and Enhanced Rule Scan give different results (smtp, 10.1.1.1, "
                         "h10.1.1.1, 10.9.9.9, h10.9.9.9) -- using Basic Rule Scan result (NO)"});
  EXPECT_EQ(g_notes.size(), 2u);
  g_lines.clear();
  EXPECT_EQ(scan(B, Q, "telnet", "10.1.1.1", "10.9.9.9", "", true), "NO");  // both refuse
  EXPECT_TRUE(g_lines.empty());
}

// The rule order of candidates merged from several entries: by number,
// explicit ids (negative) first.
TEST_F(Scan, MergedCandidatesBySignedNumber) {
  load("<> 10.2.0.0&16 allow (telnet user=[alice])\n"
       "<> 10.0.0.0&255.0.0.0 allow (telnet noauth) #5\n"
       "<> 10.2.0.0&16 allow (telnet noauth) #9\n");
  ENDPOINT src{0x0A020304u, 0, "h"}, dst{0x0A090909u, 0, "d"};
  std::vector<gwr*> c = find_rules(rules.get(), src, dst, "telnet", E);
  std::vector<int> numbers;
  for (gwr* r : c) numbers.push_back(r->number);
  // The first entry merged (10.0.0.0) keeps its order; the rules of the
  // second go before the first greater number.
  EXPECT_EQ(numbers, (std::vector<int>{-9, -5, 1}));
}

// Which rules a request finds, in order, for awkward rule sets: several
// rules at one level, entries by address and by name, domains at every
// point of a name, interface ties, wildcards, a rule for a user beside one
// for anybody, service words, and the most specific level hiding the rest.
TEST_F(Scan, CandidatesOfAwkwardRequests) {
  load("<> 10.1.1.1 allow 10.9.9.9 (ftp noauth)\n"                  // 1
       "<> 10.1.1.1 allow 10.9.9.9 (telnet user=[alice])\n"         // 2
       "<> 10.1.1.1 allow 10.9.9.9 (telnet noauth) #3\n"            // -3
       "<> 10.1.1.1 allow .example.com (smtp noauth)\n"             // 4
       "<> 10.1.1.1 allow 10.9.0.0&255.255.0.0 (ftp noauth)\n"      // 5
       "<> 10.1.1.1@192.0.2.10 allow 10.9.9.9 (gopher noauth)\n"    // 6
       "<> 10.0.0.0&255.0.0.0 allow (http noauth)\n"                 // 7
       "<> 10.1.0.0&255.255.0.0 deny .Example.COM\n"                // 8
       "<> 10.1.0.0&255.255.0.0@192.0.2.10 allow (gopher noauth) #1\n"  // -1
       "<> .example.com allow 10.9.9.9 (http noauth)\n"             // 10
       "<> .b.example.com allow (http noauth)\n"                    // 11
       "<> gw1 allow (nntp noauth)\n"                               // 12
       "<> allow web.example (ftp noauth)\n"                        // 13
       "<> allow (telnet group=[staff])\n"                          // 14
       "<> allow (telnet noauth)\n"                                 // 15
       "<> deny 0.0.0.0@192.0.2.99\n"                               // 16
       "<> allow (telnet.25 telnet.nosmtp noauth)\n");              // 17
  struct {
    const char* id;
    ENDPOINT source, destination;
    const char* service;  // null: every rule (the Basic scan's search)
    std::vector<int> numbers;
  } cases[] = {
      // One entry keeps the order of the file.
      {"host-pair-file-order", {0x0A010101u, 0, "h"}, {0x0A090909u, 0, "d"}, "telnet", {2, -3}},
      {"host-pair-all-services", {0x0A010101u, 0, "h"}, {0x0A090909u, 0, "d"}, nullptr, {1, 2, -3}},
      {"host-pair-first-service", {0x0A010101u, 0, "h"}, {0x0A090909u, 0, "d"}, "ftp", {1}},
      {"destination-domain", {0x0A010101u, 0, "h"}, {0x0A050505u, 0, "mail.example.com"}, "smtp", {4}},
      {"destination-domain-case", {0x0A010101u, 0, "h"}, {0x0A050505u, 0, "MAIL.EXAMPLE.COM"}, "smtp", {4}},
      {"domain-shorter-by-a-letter", {0x0A010101u, 0, "h"}, {0x0A050505u, 0, "x.example.co"}, "smtp", {}},
      {"domain-longer-by-a-letter", {0x0A010101u, 0, "h"}, {0x0A050505u, 0, "x.example.comm"}, "smtp", {}},
      {"destination-domain-is-not-a-host", {0x0A010101u, 0, "h"}, {0x0A050505u, 0, "example.com"}, "smtp", {}},
      {"destination-net-under-host", {0x0A010101u, 0, "h"}, {0x0A090101u, 0, "d"}, "ftp", {5}},
      {"tied-source-entry-taken", {0x0A010101u, 0xC000020Au, "h"}, {0x0A090909u, 0, "d"}, nullptr, {6}},
      {"other-interface-untied", {0x0A010101u, 0xC0000214u, "h"}, {0x0A090909u, 0, "d"}, nullptr, {1, 2, -3}},
      {"source-nets-merge", {0x0A010202u, 0, "h"}, {0x0A050505u, 0, "x.example.com"}, nullptr, {8}},
      // A deny without service words admits every service and hides the any
      // level.
      {"deny-without-words-hides", {0x0A010202u, 0, "h"}, {0x0A050505u, 0, "x.example.com"}, "http", {8}},
      {"nets-and-domains-merge", {0x0A010202u, 0, "a.b.example.com"}, {0x0A050505u, 0, "d"}, "http", {7, 11}},
      {"tied-source-net", {0x0A010202u, 0xC000020Au, "h"}, {0x0A050505u, 0, "x"}, nullptr, {-1, 7}},
      {"source-domain-deepest-too", {0xC6336401u, 0, "a.b.example.com"}, {0x0A090909u, 0, "d"}, "http", {10}},
      {"source-domain-any", {0xC6336401u, 0, "a.b.example.com"}, {0x0A050505u, 0, "d"}, "http", {11}},
      {"source-domain-trailing-dot", {0xC6336401u, 0, "a.example.com."}, {0x0A090909u, 0, "d"}, "http", {}},
      {"source-host-by-name", {0xC6336402u, 0, "GW1"}, {0x0A050505u, 0, "d"}, "nntp", {12}},
      {"source-host-by-address", {0xC0000201u, 0, "other"}, {0x0A050505u, 0, "d"}, "nntp", {12}},
      {"any-to-resolved-host", {0xC6336402u, 0, "n"}, {0xCB007102u, 0, "x"}, "ftp", {13}},
      // The name entry holds the rule of each of its addresses.
      {"any-to-host-by-name", {0xC6336402u, 0, "n"}, {0x01020304u, 0, "web.example"}, "ftp", {13, 13}},
      // telnet.nosmtp admits port 23.
      {"user-and-anybody", {0xC6336402u, 0, "n"}, {0x01020304u, 0, "x"}, "telnet", {14, 15, 17}},
      {"wildcard-tied-destination", {0xC6336402u, 0, "n"}, {0x01020304u, 0xC0000263u, "x"}, "ftp", {16}},
      {"telnet-port-word", {0xC6336402u, 0, "n"}, {0x01020304u, 0, "x"}, "telnet.25", {17}},
      {"telnet-negative-word", {0xC6336402u, 0, "n"}, {0x01020304u, 0, "x"}, "telnet.smtp", {17}},
      {"nothing-for-the-service", {0xC6336402u, 0, "n"}, {0x01020304u, 0, "x"}, "gopher", {}},
      {"empty-names", {0xC6336402u, 0, ""}, {0x01020304u, 0, ""}, "telnet", {14, 15, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<int> numbers;
    for (gwr* r : find_rules(rules.get(), c.source, c.destination, c.service, c.service ? E : B))
      numbers.push_back(r->number);
    EXPECT_EQ(numbers, c.numbers);
  }
  // A user of the group named takes that rule, anybody else the rule for
  // anybody.
  std::vector<gwr*> telnet =
      find_rules(rules.get(), {0xC6336402u, 0, "n"}, {0x01020304u, 0, "x"}, "telnet", E);
  EXPECT_EQ(choose_rule_for_user(telnet, user_by_name(&users, "alice"))->number, 14);
  EXPECT_EQ(choose_rule_for_user(telnet, user_by_name(&users, "bob"))->number, 15);
}

TEST_F(Scan, UserClasses) {
  load("<> allow (telnet user=![alice])\n"
       "<> allow (telnet user=[alice])\n"
       "<> allow (telnet user=[bob] group=![ops])\n"
       "<> allow (telnet group=![ops])\n");
  ENDPOINT src{0x0A010101u, 0, "h"}, dst{0x0A090909u, 0, "d"};
  std::vector<gwr*> c = find_rules(rules.get(), src, dst, "telnet", E);
  ASSERT_EQ(c.size(), 4u);
  // Excluded on the first, named on the second: the second.
  EXPECT_EQ(choose_rule_for_user(c, user_by_name(&users, "alice"))->number, 2);
  // bob (group ops) is named by line 3 (class 1) before any exclusion.
  EXPECT_EQ(choose_rule_for_user(c, user_by_name(&users, "bob"))->number, 3);
  // Without line 2, alice gets the exclusions-only rule of line 4, never
  // the rule that names bob alone.
  std::vector<gwr*> without{c[0], c[2], c[3]};
  EXPECT_EQ(choose_rule_for_user(without, user_by_name(&users, "alice"))->number, 4);
  std::vector<gwr*> bob_only{c[2]};
  EXPECT_EQ(choose_rule_for_user(bob_only, user_by_name(&users, "alice")), nullptr);
}

// A rule's service words against a request's service: a word in any case,
// a word that goes on after a point, a "no" word that refuses, and words of
// other lengths that share a start with the service.
TEST_F(Scan, ServiceWords) {
  load("10.2.0.1 allow 0 (HTTP noauth)\n"
       "10.2.0.2 allow 0 (http.proxy noauth)\n"
       "10.2.0.3 allow 0 (NOhttp ftp noauth)\n"
       "10.2.0.4 allow 0 (httpx nohttps noauth)\n"
       "10.2.0.5 allow 0 (nossh ssh noauth)\n"
       "10.2.0.6 allow 0 (ssh nossh noauth)\n");
  ASSERT_EQ(rules->all.size(), 6u);
  struct {
    size_t rule;
    const char* service;
    int admitted;
  } cases[] = {
      {0, "http", 1},        {0, "HTTP", 1},       {0, "htt", 0},    {0, "https", 0},
      {1, "http", 1},        {1, "http.proxy", 1}, {1, "http.prox", 0}, {1, "htt", 0},
      {1, "http.proxy.x", 0}, {2, "http", 0},      {2, "hTTp", 0},   {2, "ftp", 1},
      {2, "nohttp", 1},      {2, "ohttp", 0},      {3, "https", 0},  {3, "httpx", 1},
      {3, "http", 0},        {3, "ttps", 0},       {4, "ssh", 0},    {5, "ssh", 1},
      {5, "sh", 0},          {5, "ssh.x", 0},
  };
  for (const auto& c : cases) {
    gwr* rule = rules->all[c.rule];
    EXPECT_EQ(service_matches(rule, c.service, MODE_ENHANCED), c.admitted) << "rule " << c.rule << " " << c.service;
  }
}

TEST_F(Scan, UnknownTelnetServiceWarnsOnce) {
  load("<> allow (telnet.25 noauth)\n");
  EXPECT_EQ(scan(E, V, "telnet.bogus", "10.1.1.1", "10.9.9.9"), "NO");
  EXPECT_EQ(scan(E, V, "telnet.bogus", "10.1.1.1", "10.9.9.9"), "NO");
  EXPECT_EQ(g_lines, std::vector<std::string>{"301 Internal warning: Couldn't lookup service bogus/tcp"});
  EXPECT_EQ(scan(E, V, "telnet.smtp", "10.1.1.1", "10.9.9.9"), "OK telnet.25 noauth .v300");
}

class Netmask : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("wardhub-netmask-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "etc");
    setenv("OSTREL_ROOT", root.c_str(), 1);
    drive_root_reset();
    netmask_reset();
  }
  void TearDown() override {
    netmask_reset();
    std::filesystem::remove_all(root);
    unsetenv("OSTREL_ROOT");
    drive_root_reset();
  }
  std::filesystem::path root;
};

TEST_F(Netmask, ByClassAndByFile) {
  struct {
    const char* address;
    uint32_t mask;
  } natural[] = {
      {"10.0.0.0", 0xFF000000u},     {"172.16.0.0", 0xFFFF0000u}, {"192.168.1.0", 0xFFFFFF00u},
      {"10.1.0.0", 0xFFFF0000u},     {"10.1.2.0", 0xFFFFFF00u},   {"10.1.2.3", 0xFFFFFFFFu},
      {"224.0.0.0", 0xFFFFFFFFu},    {"172.16.5.0", 0xFFFFFF00u},
  };
  auto value = [](const char* dotted) {
    unsigned a, b, c, d;
    sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
  };
  for (auto& n : natural) EXPECT_EQ(netmask_for(value(n.address)), n.mask) << n.address;

  netmask_reset();
  std::ofstream(root / "etc" / "netmasks") << "# site masks\n"
                                           << "10 255.255.0.0\n"
                                           << "1.2.3.4.5 255.255.255.0\n"
                                           << "172.16.5 255.255.255.128\n";
  EXPECT_EQ(netmask_for(value("10.0.0.0")), 0xFFFF0000u);  // "10" is completed to 10.0.0.0
  EXPECT_EQ(netmask_for(value("10.1.2.0")), 0xFFFFFF00u);  // no line for 10.1.2.0
  EXPECT_EQ(netmask_for(value("172.16.5.0")), 0xFFFFFF80u);
}

// Network names come from the networks file under the system root; its
// numbers may be written unshifted.
TEST_F(Netmask, NetworkNamesFromTheNetworksFile) {
  std::filesystem::create_directories(root / "WINNT/system32/drivers/etc");
  std::ofstream(root / "WINNT/system32/drivers/etc/networks") << "# name number\n"
                                                               << "office 198.51.100.0\n"
                                                               << "loopnet 127 loop\n";
  setenv("SystemRoot", "\\WINNT", 1);
  wh_set_lookups(nullptr);
  std::vector<gwloc*> office = lookup_location("office", false);
  std::vector<gwloc*> loopnet = lookup_location("loopnet", false);
  ASSERT_EQ(office.size(), 1u);
  ASSERT_EQ(loopnet.size(), 1u);
  EXPECT_EQ(office[0]->type, AD_NET);
  EXPECT_EQ(office[0]->address, 0xC6336400u);
  EXPECT_EQ(office[0]->netmask, 0xFFFFFF00u);
  EXPECT_EQ(loopnet[0]->address, 0x7F000000u);
  EXPECT_EQ(loopnet[0]->netmask, 0xFF000000u);
  for (gwloc* l : office) delete l;
  for (gwloc* l : loopnet) delete l;
  unsetenv("SystemRoot");
}

}  // namespace
}  // namespace ostrel
