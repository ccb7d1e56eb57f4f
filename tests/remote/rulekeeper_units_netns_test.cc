// rulekeeper end to end: one unit's rules port, and the push from unit-a
// (the managing unit) to unit-b (its managed unit), each unit running
// wardhub, rulekeeper and skerrowd under its own ostrelctl.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "tests/netlab/unitlab.h"
#include "tests/support/keys.h"

namespace ostrel {
namespace {

using netlab::UnitLab;

constexpr const char* PHRASE_B = "unit-b pass phrase";
constexpr const char* SG = "/Velmor/Ostrel/sg/";
constexpr const char* TELNET_QUERY = "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001 1\n";
// One second of the push's sleeps lasts 10 ms.
const std::vector<std::string> FAST{"OSTREL_RK_SECOND_MS=10"};

std::string md5_upper(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  char two[3];
  for (unsigned i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02X", md[i]);
    out += two;
  }
  return out;
}

std::string sg(const char* name) { return std::string(SG) + name; }

constexpr uid_t kNobody = 65534;

// Sends text to a port of the unit as another user and reads what came
// before the server closed (at most 5 s), or "<failed N>" when the
// connection could not be made.
std::string exchange_as(const UnitLab::Unit& u, uid_t uid, int port, const std::string& text) {
  const std::string ns_path = "/run/netns/" + u.ns;
  int p[2];
  if (pipe(p) != 0) return "<failed pipe>";
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    int target = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || setns(target, CLONE_NEWNET) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(2);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    if (!text.empty() && send(s, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) _exit(5);
    shutdown(s, SHUT_WR);
    char buf[4096];
    ssize_t n;
    pollfd ready{s, POLLIN, 0};
    while (poll(&ready, 1, 5000) > 0 && (n = read(s, buf, sizeof buf)) > 0)
      if (write(p[1], buf, static_cast<size_t>(n)) != n) _exit(4);
    _exit(0);
  }
  close(p[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<failed " + std::to_string(status) + ">";
  return got;
}

std::string read_rules_as(const UnitLab::Unit& u, uid_t uid) { return exchange_as(u, uid, 414, ""); }

void age(const UnitLab::Unit& u, const char* name) {
  utimbuf t{time(nullptr) - 1000, time(nullptr) - 1000};
  utime(u.path(sg(name)).c_str(), &t);
}

class Units : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(lab_.ok());
    for (UnitLab::Unit* u : {&lab_.a(), &lab_.b()}) {
      u->file(sg("config.cf"), "# test unit\n");
      u->file("/Velmor/Ostrel/bin/vpn.exe", "#!/bin/sh\nexit 0\n");
      chmod(u->path("/Velmor/Ostrel/bin/vpn.exe").c_str(), 0755);
    }
  }
  // unit-a manages unit-b (key phrase_b) and unit-c (no key).
  void managing_unit(const std::string& rules) {
    UnitLab::Unit& a = lab_.a();
    a.file(sg("gateway.cf"), rules);
    a.file(sg("gwpasswd"), "alice:abcdefghijklm:0:0\n");
    a.file(sg("notify.cf"), "# notify\r\nmail root\n");
    a.file(sg("vpn.tmpl"), "template 1\n");
    a.file(sg("nomad.addr"), "192.0.2.77\n");
    a.file(sg("fledgels"), "# managed units\nunit-b:" + testing::encode_key(PHRASE_B, "unit-a", "192.0.2.1") +
                               "\nunit-c\n");
    for (const char* name : {"gateway.cf", "gwpasswd", "notify.cf", "vpn.tmpl", "nomad.addr"}) age(a, name);
  }
  // unit-b is managed by unit-a; its skerrowkeys holds phrase.
  void managed_unit(const std::string& rules, bool signed_rules, const char* phrase = PHRASE_B) {
    UnitLab::Unit& b = lab_.b();
    b.file(sg("ostrel.brool"), "unit-a\n");
    b.file(sg("skerrowkeys"), std::string("192.0.2.1:") + testing::encode_key(phrase, "unit-b", "192.0.2.2") + ":\n");
    b.file(sg("gateway.cf"), rules);
    if (signed_rules) b.file(sg("gateway.sig"), md5_upper(rules));
  }
  std::string ask_wardhub(UnitLab::Unit& u) { return u.exchange(419, TELNET_QUERY, true, 5000); }
  bool wardhub_allows(UnitLab::Unit& u) {
    return testing::eventually([&] { return ask_wardhub(u).rfind("VOK telnet noauth", 0) == 0; }, 30000, 200);
  }
  bool same(const char* name) {
    return lab_.a().read(sg(name)) == lab_.b().read(sg(name)) && !lab_.a().read(sg(name)).empty();
  }
  bool old_empty(UnitLab::Unit& u) {
    std::error_code ec;
    return std::filesystem::is_empty(u.path(sg("old")), ec) && !ec;
  }

  UnitLab lab_;
  const std::vector<std::string> all_{"wardhub", "--", "rulekeeper", "--", "skerrowd"};
};

TEST_F(Units, RulesPortOfOneUnit) {
  UnitLab::Unit& a = lab_.a();
  managing_unit("");
  // Real sleeps: the failed push to the absent unit-b is not repeated here.
  a.start({"rulekeeper"});
  ASSERT_TRUE(a.wait_log("122 Daemon listening on port(s): 414")) << a.diag();
  const std::string failed = "440 Config load of OstrelLAN unit-b FAILED (connect to remote skerrowd daemon failed)";
  ASSERT_TRUE(a.wait_log(failed)) << a.log();
  EXPECT_TRUE(a.wait_log("440 Config load of OstrelLAN unit-c FAILED (no key for OstrelLAN)")) << a.log();

  // The first request: the empty file as "deny\n", and no push.
  EXPECT_EQ(a.exchange(414, "", false), "deny\n");
  EXPECT_EQ(a.recorder.seen(), "");
  a.file(sg("gateway.cf"), "<> allow (telnet noauth)\r\n<> deny\r\n");
  // Another local user gets no rules, and its connection pushes nothing.
  EXPECT_EQ(read_rules_as(a, kNobody), "");
  EXPECT_TRUE(a.wait_log("301 Internal warning: rules request from uid 65534 refused")) << a.log();
  EXPECT_EQ(a.recorder.seen(), "");
  EXPECT_EQ(a.log_count(failed), 1u) << a.log();
  // The second request of root: CR LF served as LF, port 421 poked, a push
  // started.
  EXPECT_EQ(a.exchange(414, "", false), "<> allow (telnet noauth)\n<> deny\n");
  EXPECT_TRUE(testing::eventually([&] { return a.recorder.seen() == "A \n"; })) << a.recorder.seen();
  EXPECT_TRUE(testing::eventually([&] { return a.log_count(failed) == 2; })) << a.log();
  // A file that cannot be read keeps the previous text.
  std::filesystem::remove(a.path(sg("gateway.cf")));
  std::filesystem::create_directories(a.path(sg("gateway.cf")));
  EXPECT_EQ(a.exchange(414, "", false), "<> allow (telnet noauth)\n<> deny\n");
  EXPECT_TRUE(a.log_has("402 Can't get config file /Velmor/Ostrel/sg/gateway.cf")) << a.log();
  EXPECT_TRUE(a.log_has("405 re-read of /Velmor/Ostrel/sg/gateway.cf failed; using previous config file")) << a.log();
  // A second copy.
  pid_t second = a.programs.start(
      "second", {"/usr/sbin/ip", "netns", "exec", a.ns, "/usr/bin/unshare", "-u", "/bin/sh", "-c",
                 "hostname unit-a && exec \"$0\"", testing::test_bin("rulekeeper")});
  EXPECT_EQ(a.programs.wait_exit(second, 90000), std::optional<int>(1));
  EXPECT_TRUE(a.log_has("303 rulekeeper is already running")) << a.log();
}

TEST_F(Units, PushToAManagedUnit) {
  UnitLab::Unit& a = lab_.a();
  UnitLab::Unit& b = lab_.b();
  const std::string rules = "<> allow (telnet noauth)\r\n";
  managing_unit(rules);
  managed_unit("<> deny\n", true);
  b.file(sg("notify.cf"), "# unit-b's own\n");
  b.start(all_, FAST);
  ASSERT_TRUE(b.wait_log("122 Daemon listening on port(s): 415/tcp")) << b.log();
  ASSERT_TRUE(b.wait_log("122 Daemon listening on port(s): 414")) << b.log();
  EXPECT_NE(ask_wardhub(b).rfind("VOK telnet noauth", 0), 0u);

  // The full set at unit-a's start.
  a.start(all_, FAST);
  ASSERT_TRUE(wardhub_allows(b)) << a.log() << b.log();
  EXPECT_TRUE(same("gateway.cf"));
  EXPECT_TRUE(same("gwpasswd"));
  EXPECT_TRUE(same("notify.cf"));
  EXPECT_TRUE(same("vpn.tmpl"));
  EXPECT_TRUE(same("nomad.addr"));
  EXPECT_EQ(b.read(sg("gateway.sig")), md5_upper("<> allow (telnet noauth)\n"));
  EXPECT_TRUE(testing::eventually([&] { return old_empty(b); })) << b.log();
  // A re-read of the control daemon while the push runs (it sees the
  // gwpasswd the push has just written) keeps the previous rules (405) until
  // the push's own poke; the emulation build's longer push meets that
  // window in most runs, the host build's short one seldom.
  if (!testing::emulation_build()) EXPECT_FALSE(b.log_has("405 ")) << b.log();
  EXPECT_TRUE(a.wait_log("440 Config load of OstrelLAN unit-c FAILED (no key for OstrelLAN)")) << a.log();

  // A unit that no fledgels name resolves to.
  int stray = b.connect_to("192.0.2.1", 414, netlab::UNIT_B_STRAY_ADDR);
  EXPECT_GE(stray, 0);
  EXPECT_TRUE(a.wait_log("504 Unknown entity 192.0.2.3 connected to rulekeeper")) << a.log();
  if (stray >= 0) close(stray);
  a.wait_quiet();
  b.wait_quiet();
  // unit-c was given up, not repeated. The start pushed once: wardhub's own
  // first fetch and its fetch on rulekeeper's poke only read the rules.
  const std::string given_up = "unit-c FAILED (no key for OstrelLAN)";
  EXPECT_EQ(a.log_count(given_up), 1u) << a.log();

  // A change of gwpasswd alone: "R" to unit-a's wardhub pushes gwpasswd and
  // the signature, nothing else.
  b.file(sg("notify.cf"), "sentinel\n");
  std::string sig_before = b.read(sg("gateway.sig"));
  a.file(sg("gwpasswd"), "alice:nopqrstuvwxyz:0:0\n");
  EXPECT_EQ(a.exchange(419, "R\n", true, 5000).substr(0, 1), "R");
  EXPECT_TRUE(testing::eventually([&] { return same("gwpasswd"); })) << a.log() << b.log();
  EXPECT_TRUE(testing::eventually([&] { return old_empty(b); })) << b.log();
  EXPECT_TRUE(testing::eventually([&] { return a.recorder.seen().find("A \n") != std::string::npos; }));
  a.wait_quiet();
  // One push for the one change.
  EXPECT_EQ(a.log_count(given_up), 2u) << a.log();
  EXPECT_EQ(a.recorder.seen(), "A \n");
  EXPECT_EQ(b.read(sg("notify.cf")), "sentinel\n");
  EXPECT_EQ(b.read(sg("gateway.sig")), sig_before);
  EXPECT_TRUE(wardhub_allows(b));

  // A change of nomad.addr on the managing unit: the mobile files only.
  a.file(sg("nomad.addr"), "192.0.2.78\n");
  a.file(sg("gwpasswd"), "alice:changed-again:0:0\n");
  age(a, "gwpasswd");
  // Any connection wakes the main loop.
  stray = b.connect_to("192.0.2.1", 414, netlab::UNIT_B_STRAY_ADDR);
  if (stray >= 0) close(stray);
  EXPECT_TRUE(testing::eventually([&] { return same("nomad.addr"); })) << a.log() << b.log();
  a.wait_quiet();
  EXPECT_NE(b.read(sg("gwpasswd")), a.read(sg("gwpasswd")));
  EXPECT_EQ(b.read(sg("notify.cf")), "sentinel\n");
}

TEST_F(Units, IdleConnectionToTheManagedUnitDoesNotStopAPush) {
  UnitLab::Unit& a = lab_.a();
  UnitLab::Unit& b = lab_.b();
  managing_unit("<> allow (telnet noauth)\n");
  managed_unit("<> deny\n", true);
  b.start(all_, FAST);
  ASSERT_TRUE(b.wait_log("122 Daemon listening on port(s): 415/tcp")) << b.log();
  // From the managing unit's own address, never answering the challenge.
  int idle = a.connect_to(netlab::UNIT_B_ADDR, 415, netlab::UNIT_A_ADDR);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(b.wait_log("115 ostrelslave: remote management connection from host 192.0.2.1")) << b.log();
  a.start(all_, FAST);
  EXPECT_TRUE(wardhub_allows(b)) << a.log() << b.log();
  EXPECT_TRUE(same("gateway.cf"));
  EXPECT_TRUE(b.log_has("401 Internal error: net read timed out")) << b.log();
  EXPECT_FALSE(a.log_has("unit-b FAILED")) << a.log();
  close(idle);
}

TEST_F(Units, PushedRulesThatDoNotLoadAreRefused) {
  UnitLab::Unit& a = lab_.a();
  UnitLab::Unit& b = lab_.b();
  // Signed on the managing unit as it stands, but ending mid-rule.
  managing_unit("<> deny\n<> allow (telnet");
  a.file(sg("gwpasswd"), "alice:pushed:0:0\n");
  managed_unit("<> allow (telnet noauth)\n", true);
  b.file(sg("gwpasswd"), "bob:previous:0:0\n");
  b.start(all_, FAST);
  ASSERT_TRUE(b.wait_log("122 Daemon listening on port(s): 415/tcp")) << b.log();
  ASSERT_TRUE(wardhub_allows(b)) << b.log();
  a.start(all_, FAST);
  EXPECT_TRUE(b.wait_log("405 re-read of /Velmor/Ostrel/sg/gateway.cf failed; using previous config file"))
      << a.log() << b.log();
  EXPECT_TRUE(a.wait_log("440 Config load of OstrelLAN unit-b FAILED (error writing signature file on OstrelLAN)"))
      << a.log();
  // The previous files, signature and all, and an empty backup directory.
  EXPECT_EQ(b.read(sg("gateway.cf")), "<> allow (telnet noauth)\n");
  EXPECT_EQ(b.read(sg("gateway.sig")), md5_upper("<> allow (telnet noauth)\n"));
  EXPECT_EQ(b.read(sg("gwpasswd")), "bob:previous:0:0\n");
  EXPECT_TRUE(old_empty(b)) << b.log();
  // wardhub goes on with the previous rules, also after it reloads them.
  EXPECT_TRUE(wardhub_allows(b)) << b.log();
  EXPECT_EQ(b.exchange(419, "R\n", true, 5000).substr(0, 1), "R");
  EXPECT_TRUE(wardhub_allows(b)) << b.log();
  EXPECT_FALSE(b.log_has("702 Quitting")) << b.log();
}

TEST_F(Units, ChangeMadeWhileTheUnitWasAwayArrivesLater) {
  UnitLab::Unit& a = lab_.a();
  UnitLab::Unit& b = lab_.b();
  managing_unit("<> allow (telnet noauth)\n");
  managed_unit("<> deny\n", true);
  std::vector<std::string> env = FAST;
  env.push_back("OSTREL_RK_WINDOW=1");
  b.start(all_, FAST);
  ASSERT_TRUE(b.wait_log("122 Daemon listening on port(s): 415/tcp")) << b.log();
  a.start(all_, env);
  ASSERT_TRUE(wardhub_allows(b)) << a.log() << b.log();
  a.wait_quiet();
  b.stop();
  a.file(sg("gwpasswd"), "alice:while-away:0:0\n");
  EXPECT_EQ(a.exchange(419, "R\n", true, 5000).substr(0, 1), "R");
  EXPECT_TRUE(a.wait_log("440 Config load of OstrelLAN unit-b FAILED (connect to remote skerrowd daemon failed)"))
      << a.log();
  // Longer than the window before unit-b comes up.
  usleep(2500 * 1000);
  b.start(all_, FAST);
  EXPECT_TRUE(testing::eventually([&] { return same("gwpasswd"); }, 60000, 100)) << a.log() << b.log();
  EXPECT_TRUE(wardhub_allows(b)) << b.log();
}

TEST_F(Units, UnitWithoutValidSignatureFetchesThePushedRules) {
  UnitLab::Unit& a = lab_.a();
  UnitLab::Unit& b = lab_.b();
  const std::string rules = "<> allow (telnet noauth)\n";
  managing_unit("<> allow (telnet noauth)\r\n");
  // Only unit-b's pushes: its fetch is what brings the rules.
  a.file(sg("fledgels"), "unit-b:" + testing::encode_key(PHRASE_B, "unit-a", "192.0.2.1") + "\n");
  managed_unit("<> deny\n", false);
  a.start(all_, FAST);
  ASSERT_TRUE(a.wait_log("122 Daemon listening on port(s): 414")) << a.log();
  std::string lower = md5_upper("<> deny\n");
  for (char& ch : lower) ch = static_cast<char>(tolower(ch));
  struct Case {
    const char* what;
    const char* sig;  // null: none; "": the lowercase digits
  } cases[] = {{"missing", nullptr}, {"trailing line end", "\n"}, {"lowercase", ""}};
  for (const Case& c : cases) {
    b.stop();
    b.file(sg("gateway.cf"), "<> deny\n");
    std::filesystem::remove(b.path(sg("gateway.sig")));
    if (c.sig != nullptr) b.file(sg("gateway.sig"), *c.sig ? md5_upper("<> deny\n") + c.sig : lower);
    b.start(all_, FAST);
    EXPECT_TRUE(wardhub_allows(b)) << c.what << a.log() << b.log();
    EXPECT_EQ(b.exchange(414, "", false), rules) << c.what;
    EXPECT_EQ(b.read(sg("gateway.sig")), md5_upper(rules)) << c.what;
  }
}

TEST_F(Units, InterruptedPushIsRolledBackAtTheNextLoad) {
  UnitLab::Unit& a = lab_.a();
  UnitLab::Unit& b = lab_.b();
  managing_unit("<> allow (telnet noauth)\n");
  // A large file keeps the push between its first backup and the signature
  // long enough to stop unit-b there.
  a.file(sg("httprating.db"), std::string(6 << 20, 'r'));
  managed_unit("<> deny\n", true);
  b.file(sg("gwpasswd"), "bob:previous:0:0\n");
  b.start(all_, FAST);
  ASSERT_TRUE(b.wait_log("122 Daemon listening on port(s): 415/tcp")) << b.log();
  a.start(all_, FAST);
  ASSERT_TRUE(testing::eventually(
      [&] {
        return std::filesystem::exists(b.path(sg("old/gateway.sig"))) &&
               std::filesystem::exists(b.path(sg("old/gateway.cf"))) &&
               std::filesystem::exists(b.path(sg("httprating.db"))) &&
               !std::filesystem::exists(b.path(sg("gateway.sig")));
      },
      30000, 2))
      << a.log() << b.log();
  b.stop();
  a.stop();
  // The half-pushed unit: backups and no signature.
  EXPECT_EQ(b.read(sg("old/gateway.sig")), md5_upper("<> deny\n"));
  EXPECT_FALSE(std::filesystem::exists(b.path(sg("gateway.sig"))));
  b.start(all_, FAST);
  EXPECT_TRUE(testing::eventually([&] { return ask_wardhub(b).rfind("VNO", 0) == 0; }, 30000, 200)) << b.log();
  EXPECT_EQ(b.read(sg("gateway.cf")), "<> deny\n");
  EXPECT_EQ(b.read(sg("gateway.sig")), md5_upper("<> deny\n"));
  EXPECT_EQ(b.read(sg("gwpasswd")), "bob:previous:0:0\n");
  EXPECT_TRUE(old_empty(b)) << b.log();
}

TEST(ThreeUnits, AManagedUnitPassesTheChangeDown) {
  signal(SIGPIPE, SIG_IGN);
  UnitLab lab(true);
  ASSERT_TRUE(lab.ok());
  UnitLab::Unit& a = lab.a();
  UnitLab::Unit& b = lab.b();
  UnitLab::Unit& c = lab.c();
  const char* phrase_c = "unit-c pass phrase";
  for (UnitLab::Unit* u : {&a, &b, &c}) {
    u->file(sg("config.cf"), "# test unit\n");
    u->file("/Velmor/Ostrel/bin/vpn.exe", "#!/bin/sh\nexit 0\n");
    chmod(u->path("/Velmor/Ostrel/bin/vpn.exe").c_str(), 0755);
    u->file(sg("gateway.cf"), "<> deny\n");
  }
  a.file(sg("fledgels"), "unit-b:" + testing::encode_key(PHRASE_B, "unit-a", "192.0.2.1") + "\n");
  b.file(sg("ostrel.brool"), "unit-a\n");
  b.file(sg("skerrowkeys"), "192.0.2.1:" + testing::encode_key(PHRASE_B, "unit-b", "192.0.2.2") + ":\n");
  b.file(sg("gateway.sig"), md5_upper("<> deny\n"));
  b.file(sg("fledgels"), "unit-c:" + testing::encode_key(phrase_c, "unit-b", "192.0.2.2") + "\n");
  c.file(sg("ostrel.brool"), "unit-b\n");
  c.file(sg("skerrowkeys"), "192.0.2.2:" + testing::encode_key(phrase_c, "unit-c", "192.0.2.4") + ":\n");
  c.file(sg("gateway.sig"), md5_upper("<> deny\n"));
  const std::vector<std::string> all{"wardhub", "--", "rulekeeper", "--", "skerrowd"};
  c.start(all, FAST);
  ASSERT_TRUE(c.wait_log("122 Daemon listening on port(s): 415/tcp")) << c.diag();
  b.start(all, FAST);
  ASSERT_TRUE(b.wait_log("122 Daemon listening on port(s): 415/tcp")) << b.diag();
  a.file(sg("gateway.cf"), "<> allow (telnet noauth)\n");
  a.start(all, FAST);
  EXPECT_TRUE(testing::eventually(
      [&] { return c.exchange(419, TELNET_QUERY, true, 5000).rfind("VOK telnet noauth", 0) == 0; }, 60000, 200))
      << a.log() << b.log() << c.log();
  EXPECT_EQ(c.read(sg("gateway.cf")), "<> allow (telnet noauth)\n");
  EXPECT_EQ(c.read(sg("gateway.sig")), md5_upper("<> allow (telnet noauth)\n"));
}

TEST_F(Units, WrongPassPhraseLeavesTheUnitUnchanged) {
  UnitLab::Unit& a = lab_.a();
  UnitLab::Unit& b = lab_.b();
  managing_unit("<> allow (telnet noauth)\n");
  managed_unit("<> deny\n", true, "another pass phrase");
  b.start(all_, FAST);
  ASSERT_TRUE(b.wait_log("122 Daemon listening on port(s): 415/tcp")) << b.log();
  a.start(all_, FAST);
  EXPECT_TRUE(a.wait_log("510 Remote Management - Incorrect Data Checksum")) << a.log();
  EXPECT_TRUE(a.wait_log("440 Config load of OstrelLAN unit-b FAILED (connect to remote skerrowd daemon failed)"))
      << a.log();
  EXPECT_EQ(b.read(sg("gateway.cf")), "<> deny\n");
  EXPECT_EQ(b.read(sg("gateway.sig")), md5_upper("<> deny\n"));
  EXPECT_FALSE(std::filesystem::exists(b.path(sg("gwpasswd"))));
}

// A unit whose key was wrong at the first push gets the push at the next
// reload of the managing unit once its key is mended, long before the
// repeat's own time; another local user cannot bring it about.
TEST_F(Units, FailedPushIsRepeatedAtTheNextReload) {
  UnitLab::Unit& a = lab_.a();
  UnitLab::Unit& b = lab_.b();
  managing_unit("<> allow (telnet noauth)\n");
  managed_unit("<> deny\n", true, "another pass phrase");
  b.start(all_, FAST);
  ASSERT_TRUE(b.wait_log("122 Daemon listening on port(s): 415/tcp")) << b.log();
  // One second is 50 ms: the failed push's own repeat is 45 s away.
  a.start(all_, {"OSTREL_RK_SECOND_MS=50"});
  const std::string failed = "440 Config load of OstrelLAN unit-b FAILED (connect to remote skerrowd daemon failed)";
  ASSERT_TRUE(a.wait_log(failed)) << a.log();
  managed_unit("<> deny\n", true);
  // The push failed at rulekeeper's start, which need not wait for
  // wardhub's: wardhub takes connections first.
  ASSERT_TRUE(testing::eventually(
      [&] {
        int s = a.connect_to("127.0.0.1", 419);
        if (s >= 0) close(s);
        return s >= 0;
      },
      30000, 20))
      << a.log();
  // Another user's reload and rules request are refused and push nothing.
  EXPECT_EQ(exchange_as(a, kNobody, 419, "R\n"), "RNO\n");
  EXPECT_EQ(read_rules_as(a, kNobody), "");
  usleep(1000 * 1000);
  EXPECT_EQ(b.read(sg("gateway.cf")), "<> deny\n");
  EXPECT_EQ(a.log_count(failed), 1u) << a.log();
  // Root's reloads, a second apart, until the push has come.
  EXPECT_TRUE(testing::eventually(
      [&] {
        a.exchange(419, "R\n", true, 5000);
        return same("gateway.cf");
      },
      30000, 1000))
      << a.log() << b.log();
  EXPECT_TRUE(wardhub_allows(b)) << b.log();
}

// Idle connections from a managed unit's address neither stall rulekeeper
// nor, through its rules port, the managing unit's control daemon.
TEST_F(Units, IdleConnectionsFromAManagedUnitDoNotStallTheReload) {
  UnitLab::Unit& a = lab_.a();
  UnitLab::Unit& b = lab_.b();
  managing_unit("<> allow (telnet noauth)\n");
  a.start(all_, FAST);
  ASSERT_TRUE(a.wait_log("122 Daemon listening on port(s): 414")) << a.log();
  ASSERT_TRUE(wardhub_allows(a)) << a.log();
  std::vector<int> idle;
  for (int i = 0; i < 300; i++) {
    int s = b.connect_to(netlab::UNIT_A_ADDR, 414, netlab::UNIT_B_ADDR);
    ASSERT_GE(s, 0) << i;
    idle.push_back(s);
  }
  // A reload and a verify sent while it runs: both answered, well within
  // bounds that only guard against a hang.
  int reload = a.connect_to("127.0.0.1", 419);
  ASSERT_GE(reload, 0);
  ASSERT_EQ(send(reload, "R\n", 2, MSG_NOSIGNAL), 2);
  EXPECT_EQ(a.exchange(419, TELNET_QUERY, true, 10000).rfind("VOK telnet noauth", 0), 0u) << a.log();
  pollfd ready{reload, POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 10000), 1);
  char answer[16] = {};
  EXPECT_EQ(read(reload, answer, sizeof answer - 1), 4);
  EXPECT_STREQ(answer, "ROK\n");
  EXPECT_FALSE(a.log_has("unable to get the rules from rulekeeper")) << a.log();
  close(reload);
  for (int s : idle) close(s);
}

}  // namespace
}  // namespace ostrel
