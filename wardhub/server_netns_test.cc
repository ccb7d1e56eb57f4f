// The query server over real sockets on 127.0.0.1:419 (in a network
// namespace of its own), with the daemon's loop turned by the test: every
// request letter with its exact answer and log lines, the framing of request
// lines, re-reads, kills and shutdown (and who may ask for them), the bounds
// on query connections, the fault line, thresholds with their traceroute,
// and the Ethernet-address check against the kernel's neighbour table.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "lib/daemon/log.h"
#include "platform/base/error.h"

#include "tests/support/wh_testutil.h"
#include "wardhub/gwfile.h"
#include "wardhub/memstat.h"

namespace ostrel {
namespace {

using namespace whtest;

const std::string kRules =
    "<> allow (telnet noauth)\n"                          // 1
    "<> 10.9.9.9 deny\n"                                  // 2
    "<> allow 192.0.2.30 (ftp user=[alice])\n"            // 3
    "<> allow 192.0.2.31 (ftp group=[staff])\n"           // 4
    "allow 192.0.2.40 (smtp noauth)\n"                    // 5: default thresholds
    "<> allow 192.0.2.41 [Sun-Sat] (pop noauth)\n"        // 6: a time range holding all week
    "<3/1m> allow 192.0.2.60 (finger noauth)\n"           // 7
    "<> 192.0.2.50=02:00:00:00:00:99 allow (http noauth)\n"  // 8: wrong Ethernet address
    "<> 192.0.2.51=02:00:00:00:00:02 allow (http noauth)\n"  // 9: right one
    "<> 192.0.2.52=02:00:00:00:00:03 allow (http noauth)\n"  // 10: no neighbour entry
    "<> 192.0.2.1=02:00:00:00:00:09 allow (nntp noauth)\n"  // 11: this host's own address
    "<0> allow 192.0.2.62 (daytime noauth)\n";              // 12: alarm on every access

class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Root;
    // An interface with neighbours whose Ethernet addresses are known.
    ASSERT_EQ(system("ip link add whv0 type veth peer name whv1 && ip addr add 192.0.2.1/24 dev whv0 && "
                     "ip link set whv0 up && ip link set whv1 up && "
                     "ip neigh add 192.0.2.50 lladdr 02:00:00:00:00:01 dev whv0 nud permanent && "
                     "ip neigh add 192.0.2.51 lladdr 02:00:00:00:00:02 dev whv0 nud permanent"),
              0);
    // The Windows "arp -a" listing of one address, from the neighbour table.
    root_->program("arp.exe",
                   "echo \"Interface: 192.0.2.1 --- 0x2\"\n"
                   "echo \"  Internet Address      Physical Address      Type\"\n"
                   "ip neigh show \"$2\" | while read a dev d ll mac rest; do\n"
                   "  [ \"$ll\" = lladdr ] && printf '  %-22s%-22s%s\\r\\n' \"$a\" "
                   "\"$(echo $mac | tr : -)\" static\n"
                   "done\n"
                   "echo arp \"$@\" >> " + root_->path() + "/calls\n");
    root_->program("ping.exe", "echo ping \"$@\" >> " + root_->path() + "/calls\necho \"Request timed out.\"\n");
    root_->program("traceroute.exe", "echo traceroute \"$@\" >> " + root_->path() + "/calls\n");
    root_->program("vpn.exe", "echo vpn \"$@\" >> " + root_->path() + "/calls\n");
    root_->file("config.cf", "wardhub.traceroute_interval = 900\n");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    reset_daemon();
    unlink((root_->path() + "/calls").c_str());
    root_->file("gwpasswd", "alice:" + des("secret", "ab") + ":100:10:Alice\nbob:" + des("pw", "cd") + ":101:30:\n");
    root_->file("gwgroup", "staff::10:\nops::20:alice\n");
    root_->file("gateway.cf", kRules);
    ASSERT_GE(wh_open_listener(), 0);
    try {
      ASSERT_STREQ(reread_config(true), "OK");
    } catch (const ExitCalled&) {
      FAIL() << "first load failed:\n" << all_lines();
    }
    client_ = connect_query_port();
    ASSERT_GE(client_, 0);
  }
  void TearDown() override {
    // The VPN program started by a shutdown ends before the next test.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    if (client_ >= 0) close(client_);
    wh_server_reset();
    conntable_reset();
    handlers_reset();
    wh_log_set_sink(nullptr);
  }
  std::string calls() { return read_file(root_->path() + "/calls"); }

  static Root* root_;
  int client_ = -1;
};
Root* Server::root_ = nullptr;

struct Row {
  const char* id;
  std::string request;
  std::string answer;
  std::vector<std::string> log;  // exact lines, in order
};

// Sends the bytes and collects answers until count line feeds came.
std::string answers(int client, const std::string& request, int count) {
  std::string got = ask(client, request);
  pump_until([&] {
    char buf[4096];
    ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return std::count(got.begin(), got.end(), '\n') >= count;
  });
  return got;
}

void run_rows(int client, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    lines().clear();
    EXPECT_EQ(ask(client, r.request), r.answer) << r.id;
    EXPECT_EQ(lines(), r.log) << r.id;
  }
}

TEST_F(Server, VerifyAndQueryAnswers) {
  run_rows(client_, {
      {"allowed", "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001\n", "VOK telnet noauth .v300\n",
       {"105 telnet[70000001]: connection for c to s [rule line 1] [no auth required]"}},
      {"refused", "Vftp 10.9.9.9 c 192.0.2.9 s 70000002\n", "VNO\n",
       {"201 ftp[70000002]: access denied for c to s [rule line 2] [explicit deny rule]"}},
      {"auth", "Vftp 192.0.2.5 c 192.0.2.30 s 70000003\n", "VOK .auth .v300\n",
       {"105 ftp[70000003]: connection for c to s [default rule] [pending user identification]"}},
      {"nocache-thresholds", "Vsmtp 192.0.2.5 c 192.0.2.40 s 70000004 1\n", "VOK smtp noauth .nocache .v300\n", {}},
      {"nocache-time-range", "Vpop 192.0.2.5 c 192.0.2.41 s 70000005 1\n", "VOK pop noauth .nocache .v300\n", {}},
      {"register", "Vtelnet 192.0.2.5 c * s 70000006\n", "VOK\n", {}},
      {"register-logged", "Vtelnet 192.0.2.5 c *+ s 70000007\n", "VOK\n",
       {"105 telnet[70000007]: connection for c to s [default rule]"}},
      // Fields apart by runs of blanks and tabs, names of any length: each
      // logged exactly as written.
      {"blanks-between-fields", "V telnet\t192.0.2.5  client.example.org \t192.0.2.9   s\t70000014\n",
       "VOK telnet noauth .v300\n",
       {"105 telnet[70000014]: connection for client.example.org to s [rule line 1] [no auth required]"}},
      {"register-logged-tabs", "Vtelnet\t192.0.2.5\tc\t*+\tserver.example.org\t70000015 \n", "VOK\n",
       {"105 telnet[70000015]: connection for c to server.example.org [default rule]"}},
      {"too-few", "Vtelnet 192.0.2.5 c 192.0.2.9 s\n", "VNO\n",
       {"301 Internal warning: bad verify command (telnet 192.0.2.5 c 192.0.2.9 s)"}},
      {"word-after-flags", "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000008 0 x\n", "VNO\n",
       {"301 Internal warning: bad verify command (telnet 192.0.2.5 c 192.0.2.9 s 70000008 0 x)"}},
      {"letters-glued-to-flags", "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000008 1x\n", "VNO\n",
       {"301 Internal warning: bad verify command (telnet 192.0.2.5 c 192.0.2.9 s 70000008 1x)"}},
      {"escaped-in-log", "V\x01\"x\n", "VNO\n", {"301 Internal warning: bad verify command (\\001\\\"x)"}},
      {"bad-pid", "Vtelnet 192.0.2.5 c 192.0.2.9 s 1\n", "VNO\n",
       {"301 Internal warning: bad pid in verify (1): telnet 192.0.2.5 c 192.0.2.9 s 1"}},
      {"query-dry-run", "Qtelnet 192.0.2.5 c 192.0.2.9 s 70000009\n", "QOK telnet noauth .v300\n", {}},
      {"query-dry-refused", "Qftp 10.9.9.9 c 192.0.2.9 s 70000010 0\n", "QNO\n", {}},
      {"query-recording", "Qtelnet 192.0.2.5 c 192.0.2.9 s 70000011 2\n", "QOK telnet noauth .v300\n",
       {"105 telnet[70000011]: connection for c to s [rule line 1] [no auth required]"}},
      {"query-refused-logged", "Qftp 10.9.9.9 c 192.0.2.9 s 70000012 2\n", "QNO\n",
       {"201 ftp[70000012]: access denied for c to s [rule line 2] [explicit deny rule]"}},
      {"query-register", "Qtelnet 192.0.2.5 c * s 70000013 2\n", "QOK\n", {}},
      {"query-too-few", "Qtelnet 192.0.2.5 c 192.0.2.9 s\n", "QNO\n",
       {"301 Internal warning: bad query command (telnet 192.0.2.5 c 192.0.2.9 s)"}},
      {"query-bad-pid", "Qtelnet 192.0.2.5 c 192.0.2.9 s 0\n", "QNO\n",
       {"301 Internal warning: bad pid in query (0): telnet 192.0.2.5 c 192.0.2.9 s 0"}},
      // An id beyond 32 bits names no connection: 4294967298 is not 2.
      {"id-beyond-32-bits", "Vtelnet 192.0.2.5 c 192.0.2.9 s 4294967298\n", "VNO\n",
       {"301 Internal warning: bad pid in verify (4294967298): telnet 192.0.2.5 c 192.0.2.9 s 4294967298"}},
      {"query-id-beyond-32-bits", "Qtelnet 192.0.2.5 c 192.0.2.9 s 4294967298 2\n", "QNO\n",
       {"301 Internal warning: bad pid in query (4294967298): telnet 192.0.2.5 c 192.0.2.9 s 4294967298 2"}},
      {"query-id-far-beyond", "Qtelnet 192.0.2.5 c * s 99999999999999999999999 2\n", "QNO\n",
       {"301 Internal warning: bad pid in query (9223372036854775807): telnet 192.0.2.5 c * s "
        "99999999999999999999999 2"}},
      // A negative id stands for its unsigned 32-bit value.
      {"negative-id", "Vtelnet 192.0.2.5 c * s -2\n", "VOK\n", {}},
  });
  EXPECT_EQ(find_connection(2), nullptr);
  EXPECT_NE(find_connection(4294967294u), nullptr);
  // What was recorded: allows and registrations, not dry runs or refusals.
  for (uint32_t id : {70000001u, 70000003u, 70000004u, 70000005u, 70000006u, 70000007u, 70000011u, 70000013u})
    EXPECT_NE(find_connection(id), nullptr) << id;
  for (uint32_t id : {70000002u, 70000009u, 70000010u, 70000012u}) EXPECT_EQ(find_connection(id), nullptr) << id;
}

TEST_F(Server, BasicRuleScanMode) {
  wh_settings().mode = MODE_BASIC;
  run_rows(client_, {
      // A user table is loaded, so every allow carries " .auth"; no ".v300".
      {"allowed", "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001 1\n", "VOK telnet noauth .auth\n", {}},
      {"refused", "Vftp 10.9.9.9 c 192.0.2.9 s 70000002 1\n", "VNO\n",
       {"201 ftp[70000002]: access denied for c to s [rule line 2]"}},
      {"query", "Qtelnet 192.0.2.5 c 192.0.2.9 s 70000003\n", "QOK telnet noauth .auth\n", {}},
      {"query-refused", "Qftp 10.9.9.9 c 192.0.2.9 s 70000004\n", "QNO\n", {}},
      {"register", "Vtelnet 192.0.2.5 c * s 70000005\n", "VOK\n", {}},
      {"authorize-refused", "Aalice 70000001\n", "ANO\n",
       {"301 Internal warning: received A)uthorize in 2.3 mode (pid=70000001)"}},
  });
}

// Both scans run and a difference names the address fields as the request
// wrote them; requests where they agree warn of nothing.
TEST_F(Server, ForceWarnNamesTheFieldsAsWritten) {
  wh_settings().force_warn = true;
  run_rows(client_, {
      {"differ", "Vftp 192.0.2.5@192.0.2.1 c 192.0.2.40 s 70000001\n", "VNO\n",
       {"201 ftp[70000001]: access denied for c to s [default rule] [no rules found]",
        "324 Warning: Basic and Enhanced Rule Scan give different results (ftp, 192.0.2.5@192.0.2.1, c, "
        "192.0.2.40, s) -- using Enhanced Rule Scan result (NO)"}},
      {"agree", "Vtelnet 192.0.2.6 c 192.0.2.9 s 70000002\n", "VOK telnet noauth .v300\n",
       {"105 telnet[70000002]: connection for c to s [rule line 1] [no auth required]"}},
      {"differ-again", "Vftp 192.0.2.7 c2 192.0.2.40@192.0.2.1 s2 70000003\n", "VNO\n",
       {"201 ftp[70000003]: access denied for c2 to s2 [default rule] [no rules found]",
        "324 Warning: Basic and Enhanced Rule Scan give different results (ftp, 192.0.2.7, c2, "
        "192.0.2.40@192.0.2.1, s2) -- using Enhanced Rule Scan result (NO)"}},
  });
  wh_settings().force_warn = false;
}

TEST_F(Server, AuthorizeUsersAndGroups) {
  ask(client_, "Vftp 192.0.2.5 c 192.0.2.30 s 70000001 1\n");
  ask(client_, "Vftp 192.0.2.5 c 192.0.2.31 s 70000002 1\n");
  ask(client_, "Vftp 192.0.2.5 c 192.0.2.30 s 70000003 1\n");
  ask(client_, "Vtelnet 192.0.2.5 c * s 70000004\n");
  ask(client_, "Vftp 192.0.2.5 c 192.0.2.30 s 2 1\n");
  run_rows(client_, {
      // An id beyond 32 bits must not wrap round onto process 2's record.
      {"id-beyond-32-bits", "Aalice 4294967298\n", "ANO\n",
       {"301 Internal warning: bad pid in authorize (4294967298): alice 4294967298"}},
      {"user-rule", "Aalice 70000001\n", "AOK ftp user=[alice] .auth\n", {}},
      {"group-rule-dynamic-user", "Adave 70000002 staff,nosuch\n", "AOK ftp group=[staff] .auth\n", {}},
      {"no-rule-for-user", "Abob 70000003\n", "ANO\n",
       {"201 ftp[70000003]: access denied for c to s [default rule] [no valid rules for bob]"}},
      {"no-gateway-group", "Aeve 70000002 nosuch\n", "ANO\n",
       {"201 ftp[70000002]: access denied for c to s [rule line 4] [no valid gateway groups in nosuch]"}},
      {"unknown-user", "Amallory 70000001\n", "ANO\n",
       {"201 ftp[70000001]: access denied for c to s [rule line 3] [invalid user mallory]"}},
      {"never-verified", "Aalice 70000099\n", "ANO\n",
       {"301 Internal warning: can't find connection in authorize (70000099)"}},
      {"registered-only", "Aalice 70000004\n", "ANO\n", {"301 Internal warning: out of memory in authorize"}},
      {"bad-count", "Aalice\n", "ANO\n", {"301 Internal warning: bad authorize command (alice)"}},
      {"bad-pid", "Aalice 1\n", "ANO\n", {"301 Internal warning: bad pid in authorize (1): alice 1"}},
  });
  // A refusal drops the connection's record silently.
  EXPECT_EQ(find_connection(70000003), nullptr);
  ASSERT_NE(find_connection(2), nullptr);
  EXPECT_EQ(find_connection(2)->uid, -1);
}

TEST_F(Server, UserAndGroupAnswers) {
  // Every check that fails is logged (never with its password).
  auto failed = [](const char* user) {
    return std::string("301 Internal warning: U request for user ") + user + " from uid 0 failed";
  };
  // Hashes of other crypt methods, whose first 13 characters are only the
  // method and the salt.
  root_->file("gwpasswd", "alice:" + des("secret", "ab") + ":100:10:Alice\nbob:" + des("pw", "cd") +
                              ":101:30:\ncarol:" + des("pw5", "$5$saltsaltsa$") + ":102:30:\ndave:" +
                              des("pw6", "$6$longersaltvalue$") + ":103:30:\n");
  ASSERT_STREQ(reread_config(false), "OK");
  lines().clear();
  run_rows(client_, {
      {"sha256-right", "Ucarol pw5\n", "UOK\n", {}},
      {"sha256-wrong", "Ucarol wrong\n", "UNO\n", {failed("carol")}},
      {"sha256-empty", "Ucarol \n", "UNO\n", {failed("carol")}},
      {"sha512-right", "Udave pw6\n", "UOK\n", {}},
      {"sha512-wrong", "Udave pw5\n", "UNO\n", {failed("dave")}},
      {"right-password", "Ualice secret\n", "UOK staff ops\n", {}},
      {"blanks-around", "U  alice   secret extra\n", "UOK staff ops\n", {}},
      {"wrong-password", "Ualice secrets\n", "UNO\n", {failed("alice")}},
      {"no-password-field", "Ualice\n", "UNO\n", {failed("alice")}},
      {"unknown-user", "Umallory secret\n", "UNO\n", {failed("mallory")}},
      {"other-user", "Ubob pw\n", "UOK\n", {}},
      {"groups", "Galice\n", "GOK staff ops\n", {}},
      {"groups-trailing-blank", "G alice \n", "GOK staff ops\n", {}},
      {"groups-unknown", "Gmallory\n", "GNO\n", {}},
  });
}

// A change of the user files is in force at the next request without a
// re-read, written in place or replaced by a rename; turns without a
// change re-read nothing. The same where no watch over the files can be
// had and every turn looks at them.
TEST_F(Server, ChangedUserFilesAreInForceAtTheNextRequest) {
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "looked at every turn");
    // Every re-read opens the watch anew: without one, each fails.
    auto changing = [watched] {
      if (!watched) platform_fail_next("file_change_watch_open", ERROR_ACCESS_DENIED);
    };
    handlers_reset();
    changing();
    ASSERT_STREQ(reread_config(true), "OK");
    changing();
    root_->file("gwpasswd", "alice:" + des("secret", "ab") + ":100:10:Alice\n");
    EXPECT_EQ(ask(client_, "Ualice secret\n"), "UOK staff ops\n");
    lines().clear();
    for (int i = 0; i < 3; i++) EXPECT_EQ(ask(client_, "Galice\n"), "GOK staff ops\n");
    EXPECT_EQ(lines(), std::vector<std::string>{});
    // Written in place, at another length: two writes within one tick of
    // the file system's clock leave the same modification time.
    changing();
    std::ofstream(root_->sg("gwpasswd"), std::ios::trunc) << "alice:" + des("changed", "ab") + ":100:10:Alice A\n";
    EXPECT_EQ(ask(client_, "Ualice changed\n"), "UOK staff ops\n");
    EXPECT_TRUE(logged("104 re-read of new config file successful")) << all_lines();
    changing();
    std::string fresh = root_->sg("gwgroup.new");
    write_file(fresh, "staff::10:\n");
    ASSERT_EQ(rename(fresh.c_str(), root_->sg("gwgroup").c_str()), 0);
    EXPECT_EQ(ask(client_, "Galice\n"), "GOK staff\n");
    EXPECT_EQ(users_watch_fd() >= 0, watched);
    root_->file("gwgroup", "staff::10:\nops::20:alice\n");
  }
}

TEST_F(Server, WithoutUserTableEveryUserIsInEveryGroup) {
  unlink(root_->sg("gwpasswd").c_str());
  root_->file("gateway.cf", "<> allow (telnet noauth)\n");
  ASSERT_STREQ(reread_config(false), "OK");
  run_rows(client_, {
      {"user", "Uanyone x\n", "UOK *ALL*\n", {}},
      {"group", "Ganyone\n", "GOK *ALL*\n", {}},
  });
}

TEST_F(Server, ManyGroupsStopBeforeTheLineLimit) {
  std::string groups = "staff::10:\n";
  for (int i = 0; i < 200; i++) groups += "group" + std::to_string(1000 + i) + "::" + std::to_string(1000 + i) + ":alice\n";
  root_->file("gwgroup", groups);
  ASSERT_STREQ(reread_config(false), "OK");
  lines().clear();
  std::string answer = ask(client_, "Galice\n");
  ASSERT_GT(answer.size(), 1900u);
  EXPECT_LE(answer.size(), 2048u);
  EXPECT_EQ(answer.back(), '\n');
  ASSERT_EQ(count_prefix("301 Internal warning: Too many groups for user 'alice'. "), 1) << all_lines();
  // Every group is either in the answer or counted as ignored.
  int shown = 0;
  for (char c : answer) shown += c == ' ';
  int ignored = std::stoi(lines().back().substr(lines().back().find("'. ") + 3));
  EXPECT_EQ(shown + ignored, 201);
}

TEST_F(Server, DumpStreamsLiveConnectionsNewestFirst) {
  for (int i = 0; i < 45; i++) ask(client_, "Vtelnet 192.0.2.5 c" + std::to_string(i) + " 192.0.2.9 s " +
                                              std::to_string(70000100 + i) + " 1\n");
  std::string expected;
  for (int i = 44; i >= 0; i--) {
    uint32_t id = 70000100 + i;
    expected += "Dtelnet c" + std::to_string(i) + " s " + std::to_string(id) + " " +
                std::to_string(find_connection(id)->start) + "\n";
  }
  expected += "DEOF\n";
  EXPECT_EQ(ask(client_, "D\n", true), expected);
  // The connection is back to reading requests.
  EXPECT_EQ(ask(client_, "Galice\n"), "GOK staff ops\n");
  conntable_reset();
  EXPECT_EQ(ask(client_, "D\n", true), "DEOF\n");
}

TEST_F(Server, DumpOfALargeTableTakesLinearTime) {
  // A dump used to scan the table from its start for every line: with this
  // many records that took minutes; walked in order it takes well under a
  // second.
  constexpr uint32_t kRecords = 200000;
  for (uint32_t i = 0; i < kRecords; i++)
    ASSERT_NE(add_connection("telnet", "c", "s", 70000000 + i, false, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  fddesc client;
  auto start = std::chrono::steady_clock::now();
  uint32_t sent = 0, expected = 70000000 + kRecords;
  bool in_order = true;
  for (const char* line = dump_command(&client); strcmp(line, "EOF") != 0; line = dump_command(&client)) {
    in_order = in_order && std::string(line).find(" " + std::to_string(--expected) + " ") != std::string::npos;
    if (++sent > kRecords) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(sent, kRecords);
  EXPECT_TRUE(in_order);
}

TEST_F(Server, ThreeRequestsInOneSegmentAreAnsweredInOrder) {
  EXPECT_EQ(answers(client_, "Galice\nGbob\nUalice secret\n", 3), "GOK staff ops\nGOK\nUOK staff ops\n");
  // Lines after a D wait for its "DEOF"; a partial line waits for its end.
  ask(client_, "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001 1\n");
  EXPECT_EQ(answers(client_, "D\nGbob\nGal", 3),
            "Dtelnet c s 70000001 " + std::to_string(fake_now()) + "\nDEOF\nGOK\n");
  EXPECT_EQ(ask(client_, "ice\n"), "GOK staff ops\n");
}

TEST_F(Server, PipelinedRequestsAreAllAnsweredInOrder) {
  // More request bytes than one read takes and more answers than one batch
  // holds: every one answered, in order.
  std::string request, expected;
  for (int i = 0; i < 1500; i++) {
    request += i % 2 ? "Gbob\n" : "Galice\n";
    expected += i % 2 ? "GOK\n" : "GOK staff ops\n";
  }
  EXPECT_EQ(answers(client_, request, 1500), expected);
  // Answers before a request that closes the connection still arrive.
  EXPECT_EQ(answers(client_, "Galice\nGbob\nXyz\nGbob\n", 2), "GOK staff ops\nGOK\n");
  char byte;
  pump_until([&] { return recv(client_, &byte, 1, MSG_DONTWAIT) != -1 || errno != EAGAIN; });
  EXPECT_LE(recv(client_, &byte, 1, MSG_DONTWAIT), 0);
}

// Requests cut anywhere between two reads: every line is answered once,
// whole and in order. Then the longest line right behind a read's worth of
// handled lines: it is measured from its own start and still served.
TEST_F(Server, RequestsSplitAnywhereAreAnsweredInOrder) {
  const std::string script = "Galice\nGbob\r\nUalice secret\nGbob\nUbob pw\nGalice\n";
  const std::string expected = "GOK staff ops\nGOK\nUOK staff ops\nGOK\nUOK\nGOK staff ops\n";
  for (size_t cut = 1; cut < script.size(); cut++) {
    ASSERT_EQ(send(client_, script.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    for (int i = 0; i < 3; i++) wh_loop_once(10);
    EXPECT_EQ(answers(client_, script.substr(cut), 6), expected) << "cut at " << cut;
  }

  std::string request, answered;
  while (request.size() < FDDESC_INPUT - 1000) {
    request += "Gbob\n";
    answered += "GOK\n";
  }
  request += "G" + std::string(FDDESC_BUFFER - 2, 'x') + "\nGalice\n";
  answered += "GNO\nGOK staff ops\n";
  EXPECT_EQ(answers(client_, request, static_cast<int>(std::count(answered.begin(), answered.end(), '\n'))),
            answered);
}

TEST_F(Server, Framing) {
  // 2047 bytes and the line feed: served.
  std::string longest = "G" + std::string(2046, 'x') + "\n";
  EXPECT_EQ(ask(client_, longest), "GNO\n");
  // A carriage return before the line feed is dropped.
  EXPECT_EQ(ask(client_, "Galice\r\n"), "GOK staff ops\n");
  // Two requests in one segment: both answered, in order.
  EXPECT_EQ(answers(client_, "Galice\nGbob\n", 2), "GOK staff ops\nGOK\n");
  EXPECT_EQ(ask(client_, "Gbob\n"), "GOK\n");
  // One byte more: closed without an answer or a log line.
  lines().clear();
  EXPECT_EQ(ask(client_, "G" + std::string(2047, 'x') + "\n"), "<closed>");
  EXPECT_TRUE(lines().empty()) << all_lines();
  close(client_);

  // An unknown letter is logged and the connection closed.
  client_ = connect_query_port();
  EXPECT_EQ(ask(client_, "Xyz\n"), "<closed>");
  EXPECT_EQ(lines(), std::vector<std::string>{"301 Internal warning: unknown command received (X) (58)"});
  close(client_);
  // Its byte is escaped in the log line.
  lines().clear();
  client_ = connect_query_port();
  EXPECT_EQ(ask(client_, "\xDCyz\n"), "<closed>");
  EXPECT_EQ(lines(), std::vector<std::string>{"301 Internal warning: unknown command received (\\334) (DC)"});
  close(client_);

  // A line that arrives in pieces is answered once it is complete.
  client_ = connect_query_port();
  ASSERT_EQ(send(client_, "Gal", 3, 0), 3);
  for (int i = 0; i < 5; i++) wh_loop_once(20);
  EXPECT_EQ(ask(client_, "ice\n"), "GOK staff ops\n");
}

TEST_F(Server, AcceptFailureIsLoggedAndTheListenerRestsOneTurn) {
  // A client whose accept finds no descriptor left.
  int second = connect_query_port();
  ASSERT_GE(second, 0);
  // Every descriptor below the lowest free one is taken, and the limit
  // stops there.
  std::vector<int> fillers;
  int lowest;
  while ((lowest = dup(second)) >= 0 && lowest < second) fillers.push_back(lowest);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  wh_loop_once(100);
  setrlimit(RLIMIT_NOFILE, &saved);
  for (int f : fillers) close(f);
  EXPECT_EQ(lines(), std::vector<std::string>{"301 Internal warning: accept failed (Too many open files)"});
  // The next turn leaves the listener out (the client stays queued) and
  // waits at most a second.
  auto records = [] {
    int n = 0;
    fd_each([&](fddesc*) { n++; });
    return n;
  };
  int before_records = records();
  auto before = std::chrono::steady_clock::now();
  wh_loop_once(10000);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(records(), before_records);
  // Then the client is served.
  EXPECT_EQ(ask(second, "Gbob\n"), "GOK\n");
  close(second);
}

TEST_F(Server, RereadSwapsOrRestores) {
  ask(client_, "Vftp 192.0.2.5 c 192.0.2.30 s 70000001 1\n");
  run_rows(client_, {
      {"good", "R\n", "ROK\n",
       {"109 re-reading gwpasswd configuration file", "104 re-read of new config file successful"}},
      // Pending connections lost their candidates with the old rules.
      {"pending-after-reread", "Aalice 70000001\n", "ANO\n", {"301 Internal warning: out of memory in authorize"}},
  });
  root_->file("gateway.cf", "300.1.2.3 allow\n<> allow (gopher noauth)\n");
  wh_settings().ignore_parse_errors = true;
  run_rows(client_, {
      {"broken-kept", "R\n", "RNO\n",
       {"109 re-reading gwpasswd configuration file", "309 Warning in config file (line 1: number out of range in IP spec)",
        "301 Internal warning: the warnings in gateway.cf fail its load as errors do",
        "405 re-read of gateway.cf failed; using previous config file"}},
      // The old rules still answer.
      {"old-rules", "Qtelnet 192.0.2.5 c 192.0.2.9 s 70000002\n", "QOK telnet noauth .v300\n", {}},
  });
  wh_settings().ignore_parse_errors = false;
  lines().clear();
  try {
    ask(client_, "R\n");
    ADD_FAILURE() << "the daemon should have ended";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_TRUE(logged("702 Quitting because of config errors (gateway.cf)")) << all_lines();
}

TEST_F(Server, KillAndShutdown) {
  ask(client_, "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001\n");
  run_rows(client_, {
      {"kill", "S70000001\n", "SOK\n", {"103 telnet[70000001]: closing connection (killed by operator)"}},
      {"kill-unknown", "S 70000001\n", "SOK\n", {}},
      {"kill-negative", "S-5\n", "SOK\n", {}},
      // Beyond 32 bits: no connection, and no wrap-round to a shutdown.
      {"kill-too-large", "S4294967296\n", "SOK\n", {}},
      {"kill-far-too-large", "S99999999999999999999999\n", "SOK\n", {}},
  });
  try {
    ask(client_, "S0\n");
    ADD_FAILURE() << "the daemon should have ended";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_TRUE(logged("102 Shutdown command received, wardhub quitting")) << all_lines();
  EXPECT_TRUE(eventually([&] { return calls().find("vpn disable\n") != std::string::npos; })) << calls();
}

TEST_F(Server, OnlyAWellFormedNumberKillsAndOnlyS0ShutsDown) {
  ask(client_, "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001\n");
  lines().clear();
  run_rows(client_, {
      {"bare", "S\n", "SNO\n", {"301 Internal warning: bad shutdown command ()"}},
      {"letters", "Sabc\n", "SNO\n", {"301 Internal warning: bad shutdown command (abc)"}},
      {"number-then-letters", "S70000001x\n", "SNO\n", {"301 Internal warning: bad shutdown command (70000001x)"}},
      {"blank-after", "S70000001 \n", "SNO\n", {"301 Internal warning: bad shutdown command (70000001 )"}},
      {"zero-with-blank", "S 0\n", "SNO\n", {"301 Internal warning: bad shutdown command ( 0)"}},
      {"zero-twice", "S00\n", "SNO\n", {"301 Internal warning: bad shutdown command (00)"}},
      {"sign-alone", "S-\n", "SNO\n", {"301 Internal warning: bad shutdown command (-)"}},
      {"ssh-banner", "SSH-2.0-OpenSSH_9.6\r\n", "SNO\n",
       {"301 Internal warning: bad shutdown command (SH-2.0-OpenSSH_9.6)"}},
  });
  // Nothing was killed.
  EXPECT_NE(find_connection(70000001), nullptr);
  lines().clear();
  EXPECT_THROW(ask(client_, "S0\n"), ExitCalled);
  EXPECT_EQ(lines(), (std::vector<std::string>{"102 Shutdown command received, wardhub quitting",
                                               "103 telnet[70000001]: closing connection (killed by operator)",
                                               // The made-up proxy has no control server to take its KILLALL.
                                               "401 Internal error: csvrkillall() select on write to daemon telnet "
                                               "failed (Connection refused)"}));
  EXPECT_TRUE(connection_table().empty());
}

constexpr uid_t kNobody = 65534;
// A request that any local user may make.
const std::string kProbe = "Qtelnet 192.0.2.5 c 192.0.2.9 s 70000002\n";
const std::string kProbeAnswer = "QOK telnet noauth .v300\n";

TEST_F(Server, OtherUsersCannotRereadKillOrShutDown) {
  ask(client_, "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001\n");
  int other = connect_query_port_as(kNobody);
  ASSERT_GE(other, 0);
  lines().clear();
  run_rows(other, {
      {"shutdown", "S0\n", "SNO\n", {"301 Internal warning: S request from uid 65534 refused"}},
      {"kill", "S70000001\n", "SNO\n", {"301 Internal warning: S request from uid 65534 refused"}},
      {"reread", "R\n", "RNO\n", {"301 Internal warning: R request from uid 65534 refused"}},
      // Queries are answered as for anybody.
      {"query", "Qtelnet 192.0.2.5 c 192.0.2.9 s 70000002\n", "QOK telnet noauth .v300\n", {}},
  });
  close(other);
  // Password checks and the lists of users and connections get no answer:
  // the connection is closed.
  for (const Row& r : std::vector<Row>{
           {"user-check", "Ualice secret\n", "<closed>", {"301 Internal warning: U request from uid 65534 refused"}},
           {"groups", "Galice\n", "<closed>", {"301 Internal warning: G request from uid 65534 refused"}},
           {"dump", "D\n", "<closed>", {"301 Internal warning: D request from uid 65534 refused"}},
           // The choice of a user's rule tells that user's groups, and an
           // unknown name logs a denial against the verified connection.
           {"authorize", "Anobody 70000001\n", "<closed>", {"301 Internal warning: A request from uid 65534 refused"}},
       }) {
    int s = connect_query_port_as(kNobody);
    ASSERT_GE(s, 0);
    run_rows(s, {r});
    close(s);
  }
  EXPECT_NE(find_connection(70000001), nullptr);
  // A peer whose owner cannot be found is nobody's: refused as well.
  platform_fail_next("loopback_peer_owner", ERROR_ACCESS_DENIED);
  int unknown = connect_query_port();
  run_rows(unknown, {{"owner-unknown", "S70000001\n", "SNO\n", {"301 Internal warning: S request from uid -1 refused"}}});
  close(unknown);
  // Root's own connection still may.
  run_rows(client_, {{"kill-by-root", "S70000001\n", "SOK\n",
                      {"103 telnet[70000001]: closing connection (killed by operator)"}}});
}

// Another user's request whose socket was shut and closed before the
// daemon took the connection: what is left of that socket names no user,
// and must not pass for root's.
TEST_F(Server, ARequestFromAClosedSocketIsNobodys) {
  ask(client_, "Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001\n");
  for (const std::string request : {"S70000001\n", "R\n"}) {
    pid_t child = fork();
    if (child == 0) {
      if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(2);
      int s = connect_query_port();
      _exit(s >= 0 && testing::send_shut_and_close(s, request) ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    lines().clear();
    std::string refused = std::string("301 Internal warning: ") + request[0] + " request from uid -1 refused";
    EXPECT_TRUE(pump_until([&] { return !lines().empty(); }, 100)) << request;
    EXPECT_EQ(lines(), std::vector<std::string>{refused}) << request;
  }
  EXPECT_NE(find_connection(70000001), nullptr);
}

TEST_F(Server, OtherUsersHoldABoundedNumberOfConnections) {
  std::vector<int> held;
  for (int i = 0; i < QUERY_CLIENTS_PER_UID; i++) {
    held.push_back(connect_query_port_as(kNobody));
    ASSERT_GE(held.back(), 0);
  }
  // Each is taken and served.
  EXPECT_EQ(ask(held.back(), kProbe), kProbeAnswer);
  int records = 0;
  fd_each([&](fddesc*) { records++; });
  EXPECT_EQ(records, QUERY_CLIENTS_PER_UID + 1);
  EXPECT_TRUE(lines().empty()) << all_lines();
  // Beyond the bound each new one is closed; the refusals are logged once
  // an interval, with their count.
  std::vector<int> refused;
  for (int i = 0; i < 5; i++) {
    refused.push_back(connect_query_port_as(kNobody));
    ASSERT_GE(refused.back(), 0);
    EXPECT_EQ(ask(refused.back(), kProbe), "<closed>") << i;
  }
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "301 Internal warning: too many query connections from uid 65534 (32), query connections "
                         "refused: 1"});
  fake_now() += REFUSAL_LOG_SECONDS;
  wh_loop_once(0);
  EXPECT_EQ(lines().back(),
            "301 Internal warning: too many query connections from uid 65534 (32), query connections refused: 4");
  // Root is not bound, and a closed connection frees its place.
  int mine = connect_query_port();
  EXPECT_EQ(ask(mine, "Gbob\n"), "GOK\n");
  close(mine);
  close(held.front());
  ASSERT_TRUE(pump_until([&] {
    int n = 0;
    fd_each([&](fddesc*) { n++; });
    return n == QUERY_CLIENTS_PER_UID;
  }));
  int again = connect_query_port_as(kNobody);
  EXPECT_EQ(ask(again, kProbe), kProbeAnswer);
  close(again);
  for (size_t i = 1; i < held.size(); i++) close(held[i]);
  for (int s : refused) close(s);
}

TEST_F(Server, APartialLineIsGivenUpAfterItsTime) {
  int idle = connect_query_port();
  ASSERT_EQ(send(client_, "Gal", 3, 0), 3);
  for (int i = 0; i < 5; i++) wh_loop_once(20);
  fake_now() += PARTIAL_LINE_SECONDS - 1;
  wh_loop_once(20);
  EXPECT_TRUE(lines().empty()) << all_lines();
  fake_now() += 1;
  EXPECT_EQ(ask(client_, ""), "<closed>");
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "301 Internal warning: query connections closed after 10 seconds with a partial request "
                         "line: 1"});
  // A connection without a partial line stays, however long it is idle.
  fake_now() += 3600;
  EXPECT_EQ(ask(idle, "Gbob\n"), "GOK\n");
  // The time is a setting of the tests; a whole line resets it.
  wh_set_partial_line_seconds(2);
  ASSERT_EQ(send(idle, "Gb", 2, 0), 2);
  for (int i = 0; i < 5; i++) wh_loop_once(20);
  fake_now() += 1;
  EXPECT_EQ(ask(idle, "ob\n"), "GOK\n");
  fake_now() += 5;
  EXPECT_EQ(ask(idle, "Gbob\n"), "GOK\n");
  close(idle);
  client_ = -1;
}

// A configuration server that never sends the rules holds no other answer;
// the re-read and the requests after it on its connection are answered
// once its time is up, from gateway.cf.
TEST_F(Server, SilentRulesServerHoldsNoAnswers) {
  int silent = testing::listen_loopback(RULEKEEPER_PORT, 4);
  ASSERT_GE(silent, 0);
  int other = connect_query_port();
  ASSERT_EQ(send(client_, "R\nGbob\n", 7, MSG_NOSIGNAL), 7);
  for (int i = 0; i < 5; i++) wh_loop_once(20);
  EXPECT_EQ(lines(), std::vector<std::string>{"109 re-reading gwpasswd configuration file"});
  EXPECT_EQ(ask(other, kProbe), kProbeAnswer);
  char c;
  EXPECT_EQ(recv(client_, &c, 1, MSG_DONTWAIT), -1);
  lines().clear();
  fake_now() += 20;
  EXPECT_EQ(answers(client_, "", 2), "ROK\nGOK\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "301 Internal warning: wardhub was unable to get the rules from rulekeeper. Using file copy "
                         "instead.",
                         "104 re-read of new config file successful"}));
  // A server that sends the text: the re-read takes it.
  ASSERT_EQ(send(client_, "R\n", 2, MSG_NOSIGNAL), 2);
  for (int i = 0; i < 5; i++) wh_loop_once(20);
  int given_up = accept(silent, nullptr, nullptr);
  int server = accept(silent, nullptr, nullptr);
  ASSERT_GE(server, 0);
  const std::string text = "<> allow (gopher noauth)\n";
  ASSERT_EQ(send(server, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  close(server);
  EXPECT_EQ(answers(client_, "", 1), "ROK\n");
  EXPECT_EQ(ask(other, "Qgopher 192.0.2.5 c 192.0.2.9 s 70000003\n"), "QOK gopher noauth .v300\n");
  close(given_up);
  close(other);
  close(silent);
}

TEST_F(Server, OversizedUserOrGroupFileFailsTheLoad) {
  for (const char* name : {"gwpasswd", "gwgroup"}) {
    std::string big = read_file(root_->sg(name)) + std::string(WH_FILE_MAX, '\n');
    root_->file(name, big);
    wh_settings().ignore_parse_errors = true;
    lines().clear();
    EXPECT_EQ(ask(client_, "R\n"), "RNO\n") << name;
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "109 re-reading gwpasswd configuration file",
                           std::string("301 Internal warning: ") + name + " is larger than 16777216 bytes; not read",
                           std::string("405 re-read of ") + name + " failed; using previous config file"}));
    // The tables in force still answer.
    EXPECT_EQ(ask(client_, "Ualice secret\n"), "UOK staff ops\n");
    wh_settings().ignore_parse_errors = false;
    lines().clear();
    EXPECT_THROW(ask(client_, "R\n"), ExitCalled);
    EXPECT_TRUE(logged(std::string("702 Quitting because of config errors (") + name + ")")) << all_lines();
    close(client_);
    client_ = connect_query_port();
    root_->file("gwpasswd", "alice:" + des("secret", "ab") + ":100:10:Alice\n");
    root_->file("gwgroup", "staff::10:\nops::20:alice\n");
  }
}

TEST_F(Server, GroupMissingSaysTheWarningFailsTheLoad) {
  unlink(root_->sg("gwgroup").c_str());
  lines().clear();
  EXPECT_THROW(ask(client_, "R\n"), ExitCalled);
  EXPECT_EQ(lines(), (std::vector<std::string>{"109 re-reading gwpasswd configuration file",
                                               "309 Warning in config file (line 4: unknown group staff (ignored))",
                                               "301 Internal warning: the warnings in gateway.cf fail its load as "
                                               "errors do",
                                               "702 Quitting because of config errors (gateway.cf)"}));
}

TEST_F(Server, FaultLineIsWrittenWithoutTheLogRoutine) {
  std::string log = root_->sg("logfile");
  unlink(log.c_str());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    wh_log_set_sink(nullptr);
    openlog("wardhub", 1, LOG_LOCAL0);
    wh_log("101 before the fault");
    wh_fatal_prepare();
    struct sigaction sa {};
    sa.sa_handler = wh_fatal_signal;
    sigaction(SIGUSR2, &sa, nullptr);
    raise(SIGUSR2);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  std::string text = read_file(log);
  size_t lf = text.find('\n');
  ASSERT_NE(lf, std::string::npos) << text;
  std::string first = text.substr(0, lf), second = text.substr(lf + 1);
  ASSERT_GT(first.size(), 16u);
  ASSERT_GT(second.size(), 16u);
  // The same stamp form, host and ident as a line of the log routine.
  std::string who = first.substr(16, first.find(": 101 ") - 16);
  EXPECT_EQ(second.substr(16), who + ": 607 Daemon exited on signal (" + std::to_string(SIGUSR2) + ")\n") << text;
  EXPECT_NE(who.find("wardhub[" + std::to_string(pid) + "]"), std::string::npos) << text;
  struct tm a {}, b {};
  ASSERT_NE(strptime(first.substr(0, 15).c_str(), "%b %d %H:%M:%S", &a), nullptr) << first;
  ASSERT_NE(strptime(second.substr(0, 15).c_str(), "%b %d %H:%M:%S", &b), nullptr) << second;
  int seconds_a = ((a.tm_mon * 31 + a.tm_mday) * 24 + a.tm_hour) * 3600 + a.tm_min * 60 + a.tm_sec;
  int seconds_b = ((b.tm_mon * 31 + b.tm_mday) * 24 + b.tm_hour) * 3600 + b.tm_min * 60 + b.tm_sec;
  EXPECT_LE(std::abs(seconds_b - seconds_a), 2) << text;
  EXPECT_EQ(first.substr(0, 3), second.substr(0, 3));
}

TEST_F(Server, ThresholdAlarmAndOneTracerouteAnInterval) {
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(ask(client_, "Vfinger 192.0.2.61 c 192.0.2.60 s " + std::to_string(70000000 + i) + " 1\n"),
              "VOK finger noauth .nocache .v300\n");
    fake_now() += 5;
  }
  EXPECT_EQ(count_prefix("501 "), 0);
  ask(client_, "Vfinger 192.0.2.61 c 192.0.2.60 s 70000004 1\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"501 access from c to s [rule line 7]: over 3 tries in 1 minute"});
  ask(client_, "Vfinger 192.0.2.61 c 192.0.2.60 s 70000005 1\n");
  EXPECT_EQ(count_prefix("501 access from c to s [rule line 7]: over 3 tries in 1 minute"), 2);
  EXPECT_TRUE(eventually([&] { return calls() == "traceroute 192.0.2.61\n" && traceroutes_running() == 0; }))
      << calls();
  // After the window has passed the rate is fine again.
  fake_now() += 120;
  lines().clear();
  ask(client_, "Vfinger 192.0.2.61 c 192.0.2.60 s 70000006 1\n");
  EXPECT_EQ(count_prefix("501 "), 0);
  EXPECT_EQ(calls(), "traceroute 192.0.2.61\n");
}

TEST_F(Server, ZeroPeriodThresholdAlarmsOnEveryAccessWithoutEvents) {
  int events = memstat[MS_GWEVENT];
  for (int i = 1; i <= 3; i++) {
    lines().clear();
    EXPECT_EQ(ask(client_, "Vdaytime 192.0.2.63 c 192.0.2.62 s " + std::to_string(70000000 + i) + " 1\n"),
              "VOK daytime noauth .nocache .v300\n");
    EXPECT_EQ(lines(), std::vector<std::string>{"501 access from c to s [rule line 12]: over 0 tries in 0 seconds"});
  }
  EXPECT_EQ(memstat[MS_GWEVENT], events);
  EXPECT_TRUE(eventually([&] { return calls() == "traceroute 192.0.2.63\n" && traceroutes_running() == 0; }))
      << calls();
}

TEST_F(Server, PeriodTexts) {
  char out[128];
  EXPECT_STREQ(period_text(60, out, sizeof out), "1 minute");
  EXPECT_STREQ(period_text(90, out, sizeof out), "1 minute, 30 seconds");
  EXPECT_STREQ(period_text(86400, out, sizeof out), "1 day");
  EXPECT_STREQ(period_text(2 * 86400 + 7200 + 1, out, sizeof out), "2 days, 2 hours, 1 second");
}

TEST_F(Server, EthernetAddressCheck) {
  run_rows(client_, {
      {"mismatch", "Vhttp 192.0.2.50 c 192.0.2.9 s 70000001 1\n", "VNO\n",
       {"502 ethernet address mismatch for 192.0.2.50: ARP returns 02:00:00:00:00:01",
        "201 http[70000001]: access denied for c to s [rule line 8] [MAC address mismatch (src)]"}},
      {"match", "Vhttp 192.0.2.51 c 192.0.2.9 s 70000002 1\n", "VOK http noauth .v300\n", {}},
      // No neighbour entry even after the ping: the check cannot be made and
      // the connection is refused.
      {"unknown", "Vhttp 192.0.2.52 c 192.0.2.9 s 70000003 1\n", "VNO\n",
       {"311 Warning: can't verify ethernet address for 192.0.2.52",
        "201 http[70000003]: access denied for c to s [rule line 10] [MAC address mismatch (src)]"}},
  });
  EXPECT_NE(calls().find("ping -n 3 -l 64 -w 1000 192.0.2.52\n"), std::string::npos) << calls();
  // An address of this host is never checked.
  lines().clear();
  EXPECT_EQ(ask(client_, "Vnntp 192.0.2.1 c 192.0.2.9 s 70000004 1\n"), "VOK nntp noauth .v300\n");
  EXPECT_TRUE(lines().empty()) << all_lines();
  EXPECT_EQ(calls().find("192.0.2.1\n"), std::string::npos) << calls();
  EXPECT_NE(calls().find("arp -a 192.0.2.50\n"), std::string::npos) << calls();
}

TEST_F(Server, ArpLines) {
  uint8_t mac[6];
  EXPECT_TRUE(parse_arp_line("  192.0.2.50            02-00-0a-bC-00-01     static\n", mac));
  EXPECT_EQ(mac[3], 0xbc);
  EXPECT_FALSE(parse_arp_line("Interface: 192.0.2.1 --- 0x2\n", mac));
  EXPECT_FALSE(parse_arp_line("  192.0.2.50            2-00-0a-bc-00-01      static\n", mac));
  EXPECT_FALSE(parse_arp_line("no dash here\n", mac));
}

}  // namespace
}  // namespace ostrel
