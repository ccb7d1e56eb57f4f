// Rule queries against a scripted control daemon on 127.0.0.1:419 in a
// private network namespace.
#include "lib/daemon/query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/query_auth.h"
#include "lib/daemon/stats.h"
#include "tests/support/eventually.h"
#include "tests/support/net.h"
#include "tests/support/netinfo_testutil.h"

namespace ostrel {
namespace {

// Answers each request line with the next scripted answer (sent in pieces
// when it holds '|'; "<close>" closes, "<silent>" never answers), and
// records the lines. Stops after its script.
class FakeWardhub {
 public:
  explicit FakeWardhub(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = testing::listen_loopback(QUERY_PORT, 8);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeWardhub() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int connections() const { return connections_; }

 private:
  void run() {
    std::vector<int> clients;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        clients.push_back(accept(listener_, nullptr, nullptr));
        connections_++;
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        int c = fds[i].fd;
        char buffer[4096];
        ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(c);
          clients.erase(std::find(clients.begin(), clients.end(), c));
          break;
        }
        std::string line(buffer, static_cast<size_t>(n));
        std::string answer;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
          answer = next_ < answers_.size() ? answers_[next_++] : "";
        }
        if (answer == "<silent>") continue;  // takes the line, never answers
        if (answer == "<close>") {
          close(c);
          clients.erase(std::find(clients.begin(), clients.end(), c));
          break;
        }
        size_t start = 0;
        while (true) {
          size_t bar = answer.find('|', start);
          std::string piece = answer.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
          send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
          if (bar == std::string::npos) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          start = bar + 1;
        }
      }
    }
    for (int c : clients) close(c);
  }

  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
  std::vector<std::string> lines_;
};

// A small fake authentication scheme behind the hooks.
std::string started_list;
int started_flags = -1;
int fake_start(const char* list, int flags, AUTH_STATE**) {
  started_list = list;
  started_flags = flags;
  return 0;
}
int fake_user(char* buffer, int size, AUTH_STATE**) {
  snprintf(buffer, size, "alice");
  return 0;
}
const char* fake_groups_text = "staff,admin";
int fake_groups(char* buffer, int size, AUTH_STATE**) {
  snprintf(buffer, size, "%s", fake_groups_text);
  return 0;
}
int fake_status(char* buffer, int size, AUTH_STATE**) {
  snprintf(buffer, size, "gwpasswd: ok");
  return 0;
}
int fake_exists(const char* user) { return strcmp(user, "bob") == 0; }
const QUERY_AUTH_HOOKS fake_hooks = {fake_start, fake_user, fake_groups, fake_status, fake_exists};

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    query_reset();
    query_set_auth_hooks(&fake_hooks);
    started_list.clear();
    started_flags = -1;
    memset(&info_, 0, sizeof info_);
    set(&info_.source, "192.0.2.10", 40000, "client.test", "192.0.2.1");
    set(&info_.destination, "198.51.100.20", 23, "server.test", nullptr);
  }
  void TearDown() override {
    free(list_);
    tr_endpoint_free_name(&info_.source);
    tr_endpoint_free_name(&info_.destination);
    query_set_auth_hooks(nullptr);
    query_reset();
  }
  static void set(TR_ENDPOINT* ep, const char* address, int port, const char* name, const char* ifaddr) {
    ep->address.sin_family = AF_INET;
    ep->address.sin_addr.s_addr = inet_addr(address);
    ep->address.sin_port = htons(static_cast<uint16_t>(port));
    ep->hostname = strdup(name);
    ep->ifaddr = ifaddr ? inet_addr(ifaddr) : 0;
  }
  testing_support::TempRoot root_;
  CONN_INFO info_;
  char** list_ = nullptr;
  AUTH_STATE* state_ = nullptr;
};

TEST_F(QueryTest, VerifyLinesAndAnswers) {
  struct Case {
    const char* id;
    uint32_t flags;
    uint32_t id_value;
    bool stats_quiet;
    const char* answer;
    const char* line;
    int result;
  } cases[] = {
      {"noauth", 0, 7, false, "VOK noauth .v300\n",
       "Vtelnet 192.0.2.10@192.0.2.1 client.test 198.51.100.20 server.test 7\n", 0},
      {"high-id-quiet", 0, 3000000000u, true, "VOK .auth .v300\n",
       "Vtelnet 192.0.2.10@192.0.2.1 client.test 198.51.100.20 server.test 3000000000 1\n", 1},
      {"default-sequence", 0, 9, false, "VOK .nocache .v300\n",
       "Vtelnet 192.0.2.10@192.0.2.1 client.test 198.51.100.20 server.test 9\n", 2},
      {"refused", 0, 9, false, "VNO\n", "Vtelnet 192.0.2.10@192.0.2.1 client.test 198.51.100.20 server.test 9\n", -1},
      {"registration", CI_ANY_DEST, 4294967295u, false, "VOK\n",
       "Vtelnet 192.0.2.10@192.0.2.1 client.test *+ server.test 4294967295\n", 0},
      {"registration-quiet", CI_ANY_DEST, 2147483648u, true, "VOK\n",
       "Vtelnet 192.0.2.10@192.0.2.1 client.test * server.test 2147483648 1\n", 0},
      {"counting-allowed", CI_COUNTING, 2147483649u, false, "QOK noauth .v300\n",
       "Qtelnet 192.0.2.10@192.0.2.1 client.test 198.51.100.20 server.test 2147483649\n", 0},
      {"split-answer", 0, 5, false, "VOK no|auth .v|300\n",
       "Vtelnet 192.0.2.10@192.0.2.1 client.test 198.51.100.20 server.test 5\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeWardhub hub({c.answer});
    info_.flags = c.flags;
    STATS_INFO stats{};
    stats.flags = STATS_REGISTERED | (c.stats_quiet ? 0 : STATS_LOG_WARDHUB);
    free(list_);
    list_ = nullptr;
    EXPECT_EQ(tr_verify(&list_, "telnet", &info_, c.id_value, nullptr, &stats), c.result);
    ASSERT_EQ(hub.lines().size(), 1u);
    EXPECT_EQ(hub.lines()[0], c.line);
    query_reset();
  }
}

// Endpoints without names go by their addresses, and a destination's
// interface follows it (also after the "any destination" mark); the rule
// cache's key is the line up to the connection id.
TEST_F(QueryTest, VerifyLinesOfEndpointsWithoutNames) {
  tr_endpoint_free_name(&info_.source);
  tr_endpoint_free_name(&info_.destination);
  info_.source.hostname = nullptr;
  info_.destination.hostname = nullptr;
  info_.destination.ifaddr = inet_addr("198.51.100.1");
  struct Case {
    const char* id;
    uint32_t flags;
    uint32_t id_value;
    const char* line;
  } cases[] = {
      {"addresses", 0, 0, "Vtelnet 192.0.2.10@192.0.2.1 192.0.2.10 198.51.100.20@198.51.100.1 198.51.100.20 0\n"},
      {"any-destination", CI_ANY_DEST, 12,
       "Vtelnet 192.0.2.10@192.0.2.1 192.0.2.10 *+@198.51.100.1 198.51.100.20 12\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeWardhub hub({"VOK noauth .v300\n"});
    info_.flags = c.flags;
    STATS_INFO stats{};
    stats.flags = STATS_REGISTERED | STATS_LOG_WARDHUB;
    free(list_);
    list_ = nullptr;
    EXPECT_EQ(tr_verify(&list_, "telnet", &info_, c.id_value, nullptr, &stats), 0);
    ASSERT_EQ(hub.lines().size(), 1u);
    EXPECT_EQ(hub.lines()[0], c.line);
    std::string line = c.line;
    char key[QUERY_LINE_MAX];
    ASSERT_TRUE(tr_verify_key("telnet", &info_, &stats, key, sizeof key));
    EXPECT_EQ(key, line.substr(0, line.rfind(' ')));
    EXPECT_FALSE(tr_verify_key("telnet", &info_, &stats, key, line.rfind(' ')));
    query_reset();
  }
}

// The announcement of a connection whose destination is not known yet: one
// "V" line with "* <connecting>", nothing for a forwarded connection.
TEST_F(QueryTest, AnnouncementLine) {
  FakeWardhub hub({"VOK\n", "VOK\n"});
  STATS_INFO loud{}, quiet{};
  loud.flags = STATS_REGISTERED | STATS_LOG_WARDHUB;
  quiet.flags = STATS_REGISTERED;
  EXPECT_EQ(tr_verify_connecting("ftp", &info_, 3000000002u, &loud), 0);
  EXPECT_EQ(tr_verify_connecting("ftp", &info_, 70000000, &quiet), 0);
  info_.flags = CI_FORWARDED;
  EXPECT_EQ(tr_verify_connecting("ftp", &info_, 70000001, &quiet), 0);
  auto lines = hub.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Vftp 192.0.2.10 client.test * <connecting> 3000000002\n");
  EXPECT_EQ(lines[1], "Vftp 192.0.2.10 client.test * <connecting> 70000000 1\n");
  EXPECT_EQ(hub.connections(), 1);  // keep mode holds the connection
  EXPECT_STREQ(quiet.label, "ftp");
  EXPECT_EQ(quiet.src.sin_addr.s_addr, info_.source.address.sin_addr.s_addr);
}

TEST_F(QueryTest, RefusedCountingQueryIsSentAgainAsVerify) {
  FakeWardhub hub({"QNO\n", "VNO\n"});
  info_.flags = CI_COUNTING;
  EXPECT_EQ(tr_verify(&list_, "ftp", &info_, 12, nullptr, nullptr), -1);
  auto lines = hub.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Qftp 192.0.2.10@192.0.2.1 client.test 198.51.100.20 server.test 12\n");
  EXPECT_EQ(lines[1], "Vftp 192.0.2.10@192.0.2.1 client.test 198.51.100.20 server.test 12\n");
  EXPECT_EQ(hub.connections(), 1);  // kept connection
}

TEST_F(QueryTest, UserQueriesAndDynamicAuthorisation) {
  {
    // A user of the password file: "A" and the answer's schemes.
    FakeWardhub hub({"AOK auth=[skey,gwpasswd]\n"});
    EXPECT_EQ(tr_verify_user(&list_, "telnet", &info_, "bob", 3000000001u, &state_, nullptr), 2);
    EXPECT_EQ(hub.lines().at(0), "Abob 3000000001\n");
    EXPECT_EQ(started_list, "skey,gwpasswd");
    EXPECT_EQ(started_flags, 0);
  }
  free(list_);
  list_ = nullptr;
  {
    // Any other user is dynamic: no request, the dynamic sequence starts.
    FakeWardhub hub({"AOK noauth\n"});
    EXPECT_EQ(tr_verify_user(&list_, "telnet", &info_, "carol", 8, &state_, nullptr), 2);
    EXPECT_TRUE(hub.lines().empty());
    EXPECT_EQ(started_list, "dynamic");
    EXPECT_EQ(started_flags, QUERY_AUTH_DYNAMIC);
    // After the dialog: "A" with the groups qualified by the status prefix.
    STATS_INFO stats{};
    stats.flags = STATS_REGISTERED;
    EXPECT_EQ(tr_verify_auth(&list_, &info_, 8, &state_, &stats), 0);
    EXPECT_EQ(hub.lines().at(0), "Aalice 8 gwpasswd-staff,gwpasswd-admin\n");
    ASSERT_NE(stats.user, nullptr);
    EXPECT_STREQ(stats.user, "alice");
  }
  free(list_);
  list_ = nullptr;
  {
    // A counting query carries the user itself.
    FakeWardhub hub({"QOK noauth .v300\n"});
    info_.flags = CI_COUNTING;
    EXPECT_EQ(tr_verify_user(&list_, "http", &info_, "dave", 4000000000u, &state_, nullptr), 0);
    EXPECT_EQ(hub.lines().at(0),
              "Qhttp 192.0.2.10@192.0.2.1 client.test 198.51.100.20 server.test 4000000000 0 dave\n");
  }
}

TEST_F(QueryTest, DynamicUsersRefusedWhenTheRuleSaysSo) {
  FakeWardhub hub({"AOK auth=gwpasswd\n"});
  EXPECT_EQ(tr_setup_auth("auth=[dynamic] .v300 .dynamic", nullptr, &list_, &state_, nullptr), 2);
  STATS_INFO stats{};
  stats.flags = STATS_REGISTERED;
  EXPECT_EQ(tr_verify_auth(&list_, &info_, 8, &state_, &stats), -1);
  ASSERT_NE(stats.result, nullptr);
  EXPECT_STREQ(stats.result, "Access denied -- dynamic users not permitted for this connection");
}

TEST_F(QueryTest, FieldsThatCouldAddFieldsOrLinesAreRefused) {
  FakeWardhub hub({"AOK noauth\n", "AOK noauth\n"});
  const char* bad_users[] = {"bo b", "bob\nR", "", "a23456789012345678901234567890123"};
  for (const char* user : bad_users) {
    EXPECT_EQ(tr_verify_user(&list_, "telnet", &info_, user, 8, &state_, nullptr), -1) << user;
  }
  tr_endpoint_free_name(&info_.source);
  info_.source.hostname = strdup("evil host");
  EXPECT_EQ(tr_verify(&list_, "telnet", &info_, 8, nullptr, nullptr), -1);
  fake_groups_text = "staff,ad min";
  char** dynamic = nullptr;
  tr_setup_auth("auth=[dynamic] .v300 .dynamic", nullptr, &dynamic, &state_, nullptr);
  EXPECT_EQ(tr_verify_auth(&dynamic, &info_, 8, &state_, nullptr), -1);
  free(dynamic);
  fake_groups_text = "staff,admin";
  EXPECT_TRUE(hub.lines().empty());
}

TEST_F(QueryTest, OlderFormatGroupDecisions) {
  struct Case {
    const char* id;
    const char* tokens;
    const char* groups;
    int result;
  } cases[] = {
      {"all", "noauth", " *ALL*", 0},
      {"nearest-group-decides", "noauth group=[admin] group=![staff]", " staff admin", -1},
      {"plain-group", "noauth group=[admin]", " other admin", 0},
      {"no-listed-group", "noauth group=[admin]", " other", -1},
      {"negated-user", "noauth user=!alice", " staff", -1},
      {"other-user", "noauth user=[bob,carol]", " staff", -1},
      {"no-restriction", "noauth", " staff", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeWardhub hub({std::string("GOK") + c.groups + "\n"});
    free(list_);
    list_ = nullptr;
    ASSERT_EQ(tr_setup_auth(c.tokens, "", &list_, nullptr, nullptr), 0);
    EXPECT_EQ(tr_verify_auth(&list_, &info_, 8, &state_, nullptr), c.result);
    EXPECT_EQ(hub.lines().at(0), "Galice\n");
  }
  EXPECT_NE(root_.log().find("202 access denied for alice from client.test to server.test"), std::string::npos);
}

TEST(QueryTokens, ServiceRestrictionOfTheOlderFormat) {
  struct Case {
    const char* tokens;
    const char* service;
    int result;
  } cases[] = {
      {"telnet.23", "telnet", 0},        {"telnet.23", "telnet.25", -1},   {"telnet.no25", "telnet", 0},
      {"telnet.no25", "telnet.25", -1},  {"gopher", "ftp", -1},           {"gopher", "gopher", 0},
      {"ftp.21", "ftp", 0},              {"noftp", "ftp", -1},            {"telnet.smtp", "telnet.25", 0},
  };
  for (const auto& c : cases) {
    char** list = nullptr;
    ASSERT_EQ(tr_setup_auth((std::string("noauth ") + c.tokens).c_str(), "", &list, nullptr, nullptr), 0);
    EXPECT_EQ(tr_check_service(c.service, list), c.result) << c.tokens << " / " << c.service;
    free(list);
  }
}

TEST(QueryTokens, TokenLists) {
  char** list = nullptr;
  EXPECT_EQ(tr_setup_auth("noauth telnet.23 .nocache", ".v300", &list, nullptr, nullptr), 0);
  std::vector<std::string> tokens;
  for (char** p = list; *p; p++) tokens.push_back(*p);
  EXPECT_EQ(tokens, (std::vector<std::string>{"telnet.23", ".nocache", ".v300"}));
  free(list);
  // Without hooks a start fails closed.
  AUTH_STATE* state = nullptr;
  query_set_auth_hooks(nullptr);
  EXPECT_EQ(tr_setup_auth("auth=gwpasswd", ".v300", &list, &state, nullptr), -1);
  free(list);
  // The last of noauth and auth= decides.
  EXPECT_EQ(tr_setup_auth("noauth auth=skey", "", &list, nullptr, nullptr), 2);
  free(list);
  EXPECT_EQ(tr_parse_aok("auth=[Dynamic,skey]", nullptr, &list), 0);
  free(list);
  EXPECT_EQ(tr_parse_aok("auth=skey", nullptr, &list), -1);
  free(list);
}

TEST_F(QueryTest, TransportLimits) {
  {
    // An answer that fills the whole buffer is an error; the next request
    // opens a new connection.
    FakeWardhub hub({std::string(QUERY_ANSWER_BYTES + 10, 'x'), "VOK noauth .v300\n"});
    querywardhub_keep(1);
    char answer[QUERY_ANSWER_BYTES];
    EXPECT_EQ(querywardhub_ask("Vx\n", answer, sizeof answer), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(querywardhub_ask("Vy\n", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "VOK noauth .v300\n");
    EXPECT_EQ(hub.connections(), 2);
  }
  query_reset();
  {
    // A fresh connection that the daemon closes unanswered fails, without
    // retry.
    FakeWardhub hub({"<close>", "GOK\n"});
    querywardhub_keep(1);
    char answer[64];
    EXPECT_EQ(querywardhub_ask("Ga\n", answer, sizeof answer), -1);
    EXPECT_EQ(querywardhub_ask("Gb\n", answer, sizeof answer), 0);
  }
  query_reset();
  {
    // A kept connection that the daemon ends before answering (it
    // restarted) is asked again once on a fresh connection.
    FakeWardhub hub({"GOK first\n", "<close>", "GOK second\n", "<close>", "<close>"});
    querywardhub_keep(1);
    char answer[64];
    ASSERT_EQ(querywardhub_ask("Ga\n", answer, sizeof answer), 0);
    EXPECT_EQ(querywardhub_ask("Gb\n", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "GOK second\n");
    EXPECT_EQ(hub.connections(), 2);
    // The fresh connection was kept; its own end is asked again too, but
    // only once: a fresh connection closed unanswered fails.
    EXPECT_EQ(querywardhub_ask("Gc\n", answer, sizeof answer), -1);
  }
}

TEST_F(QueryTest, NoDaemonFailsAfterRetries) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tr_verify(&list_, "telnet", &info_, 7, nullptr, nullptr), -1);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 14 waits of 50 ms times the attempt plus a random part below 66 ms.
  EXPECT_GT(seconds, 5.0);
  EXPECT_LT(seconds, 30.0);
  EXPECT_NE(root_.log().find("301 Internal warning: Unable to connect to wardhub: "), std::string::npos);
}

// A daemon that took the query and stopped answering: the wait ends after
// "query.timeout", the connection is refused with a 301 line, and the next
// query opens a new connection.
TEST_F(QueryTest, SilentDaemonIsRefusedAfterTheAnswerWait) {
  root_.write(CONFIG_CF_PATH, "query.timeout = 1\n");
  config_cache_drop();
  {
    FakeWardhub hub({"<silent>", "VOK noauth .v300\n"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tr_verify(&list_, "telnet", &info_, 7, nullptr, nullptr), -1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, 4.0);
    EXPECT_NE(root_.log().find("301 Internal warning: no answer from wardhub within 1 seconds; connection refused"),
              std::string::npos)
        << root_.log();
    char answer[64];
    EXPECT_EQ(querywardhub_ask("Vy\n", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "VOK noauth .v300\n");
    EXPECT_EQ(hub.connections(), 2);
  }
  query_reset();
  {
    // A counting query that got no answer is not sent again as a verify.
    FakeWardhub hub({"<silent>", "VOK noauth .v300\n"});
    info_.flags = CI_COUNTING;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tr_verify(&list_, "ftp", &info_, 12, nullptr, nullptr), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(hub.lines().size(), 1u);
  }
}

// With the daemon gone, simultaneous queries of one process are refused
// side by side, each after its own attempts, not one after another.
TEST_F(QueryTest, SimultaneousQueriesWithoutDaemonAreRefusedTogether) {
  querywardhub_keep(-1);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&refused] {
      char answer[64];
      if (querywardhub_ask("Vx\n", answer, sizeof answer) == -1) ++refused;
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(refused.load(), 12);
  // One query's attempts take about 6 s; in a queue the last took over 60.
  EXPECT_LT(seconds, 15.0);
  EXPECT_EQ(testing::lines_with(root_.log(), "301 Internal warning: Unable to connect to wardhub").size(), 12u);
}


// A control daemon that frames its input into lines as the real one does
// and answers each line through a script: the line, the connection's
// number (from 1) and the line's number on it give the answer ("<close>"
// ends the connection there after the answers before it, in order, and
// reads no more lines from it; "<silent>" takes the line and never
// answers). The answers to the lines of one read go out together.
class LineHub {
 public:
  using Script = std::function<std::string(const std::string& line, int connection, int number)>;
  explicit LineHub(Script script) : script_(std::move(script)) {
    listener_ = testing::listen_loopback(QUERY_PORT, 64);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~LineHub() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int connections() const { return connections_; }
  int lines() const { return lines_; }

 private:
  struct Client {
    int fd;
    int number;
    int lines = 0;
    std::string input;
    bool ended = false;  // its end was sent; what still comes is dropped
  };
  void run() {
    std::vector<Client> clients;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) clients.push_back({accept(listener_, nullptr, nullptr), ++connections_});
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        Client& c = clients[i - 1];
        char buffer[8192];
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        bool end = n <= 0;
        if (n <= 0 || c.ended) {
          if (n <= 0) c.fd = -close(c.fd) - 1;
          continue;
        }
        c.input.append(buffer, static_cast<size_t>(n));
        std::string out;
        size_t lf;
        while (!end && (lf = c.input.find('\n')) != std::string::npos) {
          std::string line = c.input.substr(0, lf + 1);
          c.input.erase(0, lf + 1);
          ++lines_;
          std::string answer = script_(line, c.number, ++c.lines);
          if (answer == "<close>") end = true;
          else if (answer != "<silent>") out += answer;
        }
        if (!out.empty()) send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        // The end goes after the answers; closing with lines unread would
        // reset the connection and lose them.
        if (end) {
          shutdown(c.fd, SHUT_WR);
          c.ended = true;
        }
      }
      clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                    clients.end());
    }
    for (const Client& c : clients) close(c.fd);
  }

  Script script_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> lines_{0};
};

// "V<token>\n" is answered "VOK <token>\n".
std::string echo_answer(const std::string& line) { return "VOK " + line.substr(1); }

// Asks "V<thread>-<round>" from each of threads, rounds times, and counts
// the answers that were each asker's own.
int ask_in_threads(int threads, int rounds, std::atomic<int>* refused) {
  std::atomic<int> right{0};
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t) {
    all.emplace_back([t, rounds, &right, refused] {
      for (int k = 0; k < rounds; ++k) {
        std::string token = std::to_string(t) + "-" + std::to_string(k);
        std::string request = "V" + token + "\n";
        char answer[QUERY_ANSWER_BYTES];
        if (querywardhub_ask(request.c_str(), answer, sizeof answer) != 0) {
          if (refused != nullptr) ++*refused;
          continue;
        }
        if (std::string(answer) == "VOK " + token + "\n") ++right;
      }
    });
  }
  for (std::thread& t : all) t.join();
  return right.load();
}

// The threads of a process share one connection: every asker gets the
// answer to its own line, however the lines of many askers arrive together.
TEST_F(QueryTest, ThreadsShareOnePipelinedConnection) {
  LineHub hub([](const std::string& line, int, int) { return echo_answer(line); });
  querywardhub_keep(-1);
  EXPECT_EQ(ask_in_threads(32, 20, nullptr), 32 * 20);
  EXPECT_EQ(hub.connections(), 1);
  EXPECT_EQ(hub.lines(), 32 * 20);
}

// A control daemon that ends the kept connection while requests wait on it
// (it restarted): the connection is made again and each waiting request is
// sent there once and answered.
TEST_F(QueryTest, LostConnectionIsMadeAgainAndWaitingRequestsAnswered) {
  LineHub hub([](const std::string& line, int connection, int number) {
    // The first connection answers ten lines, then ends at the next.
    if (connection == 1 && number > 10) return std::string("<close>");
    return echo_answer(line);
  });
  querywardhub_keep(-1);
  std::atomic<int> refused{0};
  EXPECT_EQ(ask_in_threads(24, 10, &refused), 24 * 10);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(hub.connections(), 2);
}

// Requests on a connection whose daemon stops answering all fail closed
// within the answer wait (those sent again on a fresh connection too), none
// answered with another's line; the next request is answered on a fresh
// connection.
TEST_F(QueryTest, WaitingRequestsFailClosedWhenTheDaemonStopsAnswering) {
  root_.write(CONFIG_CF_PATH, "query.timeout = 1\n");
  config_cache_drop();
  std::atomic<int> answered{0};
  LineHub hub([&answered](const std::string& line, int, int) {
    if (line != "Vnext\n" && ++answered > 3) return std::string("<silent>");
    return echo_answer(line);
  });
  querywardhub_keep(-1);
  std::atomic<int> refused{0};
  EXPECT_EQ(ask_in_threads(16, 1, &refused), 3);
  EXPECT_EQ(refused.load(), 13);
  EXPECT_GE(testing::lines_with(root_.log(), "301 Internal warning: no answer from wardhub within 1 seconds").size(),
            1u);
  int before = hub.connections();
  char answer[64];
  ASSERT_EQ(querywardhub_ask("Vnext\n", answer, sizeof answer), 0);
  EXPECT_STREQ(answer, "VOK next\n");
  EXPECT_EQ(hub.connections(), before + 1);
}

// What a request sent without waiting got, kept for the test to look at.
struct Outcome {
  std::mutex mutex;
  std::map<std::string, std::string> answers;  // token -> answer, or "failed <errno>" / "again"
  std::atomic<int> count{0};
  static void done(void* argument, QueryResult result, int error, char* answer);
};
struct SentLine {
  Outcome* outcome;
  std::string token;
};
void Outcome::done(void* argument, QueryResult result, int error, char* answer) {
  auto* sent = static_cast<SentLine*>(argument);
  std::string got = result == QueryResult::kAnswered ? std::string(answer)
                    : result == QueryResult::kAskAgain ? std::string("again")
                                                       : "failed " + std::to_string(error);
  {
    std::lock_guard<std::mutex> lock(sent->outcome->mutex);
    sent->outcome->answers[sent->token] = got;
  }
  ++sent->outcome->count;
  delete sent;
}
int send_token(Outcome* outcome, const std::string& token, bool more = false) {
  auto* sent = new SentLine{outcome, token};
  std::string request = "V" + token + "\n";
  int rc = querywardhub_send(request.c_str(), QUERY_ANSWER_BYTES, Outcome::done, sent, more);
  if (rc != 0) delete sent;
  return rc;
}
bool all_done(const Outcome& outcome, int n) {
  return testing::eventually([&] { return outcome.count.load() >= n; });
}

// Requests sent without waiting go out only on a connection kept for good
// and up; their answers reach their own callbacks, between the answers of
// waiting askers on the same connection.
TEST_F(QueryTest, RequestsSentWithoutWaitingShareTheConnection) {
  LineHub hub([](const std::string& line, int, int) { return echo_answer(line); });
  Outcome outcome;
  EXPECT_EQ(send_token(&outcome, "early"), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  querywardhub_keep(-1);
  EXPECT_EQ(send_token(&outcome, "before-connect"), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  char answer[64];
  ASSERT_EQ(querywardhub_ask("Vfirst\n", answer, sizeof answer), 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([t, &outcome] {
      for (int k = 0; k < 50; ++k) {
        EXPECT_EQ(send_token(&outcome, std::to_string(t) + "-" + std::to_string(k)), 0);
        if (k % 10 == 0) {
          char mine[64];
          std::string token = "w" + std::to_string(t) + "-" + std::to_string(k);
          EXPECT_EQ(querywardhub_ask(("V" + token + "\n").c_str(), mine, sizeof mine), 0);
          EXPECT_EQ(std::string(mine), "VOK " + token + "\n");
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(all_done(outcome, 8 * 50));
  std::lock_guard<std::mutex> lock(outcome.mutex);
  for (const auto& [token, got] : outcome.answers) EXPECT_EQ(got, "VOK " + token + "\n");
  EXPECT_EQ(outcome.answers.size(), 8u * 50u);
  EXPECT_EQ(hub.connections(), 1);
}

// Answers to requests sent without waiting arrive whole at every length
// their buffer takes: the short ones every connection gets, those at the
// edge of what a request holds in its own record, and long ones.
TEST_F(QueryTest, RequestsSentWithoutWaitingTakeAnswersOfAnyLength) {
  LineHub hub([](const std::string& line, int, int) { return echo_answer(line); });
  querywardhub_keep(-1);
  char answer[64];
  ASSERT_EQ(querywardhub_ask("Vfirst\n", answer, sizeof answer), 0);
  Outcome outcome;
  const size_t lengths[] = {1, 90, 91, 92, 1500, QUERY_ANSWER_BYTES - 6};
  for (size_t length : lengths) ASSERT_EQ(send_token(&outcome, std::string(length, 'a')), 0) << length;
  ASSERT_TRUE(all_done(outcome, static_cast<int>(std::size(lengths))));
  std::lock_guard<std::mutex> lock(outcome.mutex);
  for (size_t length : lengths) {
    std::string token(length, 'a');
    EXPECT_EQ(outcome.answers[token], "VOK " + token + "\n") << length;
  }
}

// A request sent without waiting fails as a waiting one would: after
// "query.timeout" with the 301 line when the daemon stops answering (the
// next request goes on a fresh connection), and "ask again" when the
// daemon ends the kept connection before answering it.
TEST_F(QueryTest, RequestsSentWithoutWaitingFailAsWaitingOnesDo) {
  root_.write(CONFIG_CF_PATH, "query.timeout = 1\n");
  config_cache_drop();
  querywardhub_keep(-1);
  Outcome outcome;
  char answer[64];
  {
    LineHub hub([](const std::string& line, int connection, int) {
      if (connection == 1 && line == "Vsilent\n") return std::string("<silent>");
      return echo_answer(line);
    });
    ASSERT_EQ(querywardhub_ask("Vfirst\n", answer, sizeof answer), 0);
    ASSERT_EQ(send_token(&outcome, "silent"), 0);
    ASSERT_TRUE(all_done(outcome, 1));
    EXPECT_EQ(outcome.answers["silent"], "failed " + std::to_string(ETIMEDOUT));
    EXPECT_EQ(testing::lines_with(root_.log(), "301 Internal warning: no answer from wardhub within 1 seconds").size(),
              1u)
        << root_.log();
    ASSERT_EQ(querywardhub_ask("Vnext\n", answer, sizeof answer), 0);
    EXPECT_EQ(hub.connections(), 2);
  }
  query_reset();
  querywardhub_keep(-1);
  {
    LineHub hub([](const std::string& line, int connection, int number) {
      if (connection == 1 && number > 1) return std::string("<close>");
      return echo_answer(line);
    });
    ASSERT_EQ(querywardhub_ask("Vfirst\n", answer, sizeof answer), 0);
    ASSERT_EQ(send_token(&outcome, "lost"), 0);
    ASSERT_TRUE(all_done(outcome, 2));
    EXPECT_EQ(outcome.answers["lost"], "again");
  }
}

// Requests held back go out together at the flush, or ahead of the next
// line any thread sends, so every answer still pairs with its own request;
// held requests on a connection given up before they went out are asked
// anew ("ask again"), not refused.
TEST_F(QueryTest, HeldRequestsGoOutInTheQueuesOrder) {
  LineHub hub([](const std::string& line, int, int) { return echo_answer(line); });
  querywardhub_keep(-1);
  Outcome outcome;
  char answer[64];
  ASSERT_EQ(querywardhub_ask("Vfirst\n", answer, sizeof answer), 0);
  for (const char* token : {"a", "b", "c"}) ASSERT_EQ(send_token(&outcome, token, true), 0);
  EXPECT_EQ(outcome.count.load(), 0);
  ASSERT_EQ(querywardhub_ask("Vbetween\n", answer, sizeof answer), 0);
  EXPECT_STREQ(answer, "VOK between\n");
  for (const char* token : {"d", "e"}) ASSERT_EQ(send_token(&outcome, token, true), 0);
  ASSERT_EQ(send_token(&outcome, "f"), 0);
  ASSERT_EQ(send_token(&outcome, "g", true), 0);
  querywardhub_flush();
  querywardhub_flush();  // nothing held: nothing sent
  ASSERT_TRUE(all_done(outcome, 7));
  {
    std::lock_guard<std::mutex> lock(outcome.mutex);
    for (const auto& [token, got] : outcome.answers) EXPECT_EQ(got, "VOK " + token + "\n");
  }
  EXPECT_EQ(hub.lines(), 9);
  ASSERT_EQ(send_token(&outcome, "never-sent", true), 0);
  query_reset();
  ASSERT_TRUE(all_done(outcome, 8));
  std::lock_guard<std::mutex> lock(outcome.mutex);
  EXPECT_EQ(outcome.answers["never-sent"], "again");
  EXPECT_EQ(hub.connections(), 1);
}

// tr_verify's result through the callback: the verdict and token list it
// returns itself; a counting query is left to tr_verify.
TEST_F(QueryTest, VerifySentWithoutWaiting) {
  LineHub hub([](const std::string& line, int, int) {
    return std::string(line.find(" 8\n") != std::string::npos ? "VNO\n" : "VOK noauth .v300\n");
  });
  querywardhub_keep(-1);
  char answer[64];
  ASSERT_EQ(querywardhub_ask("Vfirst\n", answer, sizeof answer), 0);
  struct Got {
    std::atomic<int> verdict{1000};
    std::string tokens;
  } allowed, refused;
  auto done = [](void* argument, int verdict, char** list) {
    auto* got = static_cast<Got*>(argument);
    for (char** p = list; p && *p; ++p) got->tokens += std::string(*p) + " ";
    free(list);
    got->verdict = verdict;
  };
  ASSERT_EQ(tr_verify_send("telnet", &info_, 7, nullptr, done, &allowed), 0);
  ASSERT_EQ(tr_verify_send("telnet", &info_, 8, nullptr, done, &refused), 0);
  ASSERT_TRUE(testing::eventually([&] { return allowed.verdict != 1000 && refused.verdict != 1000; }));
  EXPECT_EQ(allowed.verdict.load(), 0);
  EXPECT_EQ(allowed.tokens, ".v300 ");
  EXPECT_EQ(refused.verdict.load(), -1);
  info_.flags = CI_COUNTING;
  EXPECT_EQ(tr_verify_send("telnet", &info_, 9, nullptr, done, &allowed), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
}

// Where the caller's loop reads the connection (one thread that accepts,
// reads the answers and relays): the answers of requests sent without
// waiting reach their callbacks on the loop's thread, a waiting asker is
// answered through the loop too, the deadlines pass in the loop's pumps,
// and a connection given up and made anew moves the loop's watch to the
// new socket.
int loop_wake = -1;
std::atomic<int> links_up{0};
void link_up() {
  ++links_up;
  uint64_t one = 1;
  EXPECT_EQ(write(loop_wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}
std::mutex watch_mutex;
std::vector<std::pair<int, int>> watch_changes;  // (had, fd) in order
int watched_fd = -1;
void watch(int had, int fd) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  EXPECT_EQ(had, watched_fd);
  watch_changes.emplace_back(had, fd);
  watched_fd = fd;
}

TEST_F(QueryTest, TheCallersLoopReadsTheAnswers) {
  root_.write(CONFIG_CF_PATH, "query.timeout = 1\n");
  config_cache_drop();
  LineHub hub([](const std::string& line, int, int) {
    return line == "Vsilent\n" ? std::string("<silent>") : echo_answer(line);
  });
  loop_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(loop_wake, 0);
  links_up = 0;
  watch_changes.clear();
  watched_fd = -1;
  querywardhub_read_here(link_up);
  querywardhub_keep(-1);
  std::atomic<bool> stop{false};
  std::thread::id loop_id;
  std::thread loop([&stop] {
    while (!stop) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(watch_mutex);
        fd = watched_fd;
      }
      pollfd p[2] = {{loop_wake, POLLIN, 0}, {fd, POLLIN, 0}};
      poll(p, fd >= 0 ? 2 : 1, 100);
      uint64_t count;
      if (p[0].revents & POLLIN) EXPECT_EQ(read(loop_wake, &count, sizeof count), static_cast<ssize_t>(sizeof count));
      querywardhub_pump(fd >= 0 && (p[1].revents & (POLLIN | POLLHUP)), watch);
    }
  });
  loop_id = loop.get_id();

  char answer[64];
  ASSERT_EQ(querywardhub_ask("Vfirst\n", answer, sizeof answer), 0);
  EXPECT_STREQ(answer, "VOK first\n");
  EXPECT_EQ(links_up.load(), 1);
  struct Got {
    std::mutex mutex;
    std::map<std::string, std::string> answers;
    std::atomic<int> count{0};
    std::atomic<int> off_loop{0};
    std::thread::id loop;
  } got;
  got.loop = loop_id;
  auto done = [](void* argument, QueryResult result, int error, char* text) {
    auto* sent = static_cast<std::pair<Got*, std::string>*>(argument);
    Got* g = sent->first;
    if (std::this_thread::get_id() != g->loop) ++g->off_loop;
    {
      std::lock_guard<std::mutex> lock(g->mutex);
      g->answers[sent->second] = result == QueryResult::kAnswered ? std::string(text) : "failed " + std::to_string(error);
    }
    ++g->count;
    delete sent;
  };
  auto send = [&](const std::string& token, bool more) {
    auto* sent = new std::pair<Got*, std::string>(&got, token);
    int rc = querywardhub_send(("V" + token + "\n").c_str(), QUERY_ANSWER_BYTES, done, sent, more);
    if (rc != 0) delete sent;
    return rc;
  };
  for (const char* token : {"a", "b", "c"}) ASSERT_EQ(send(token, true), 0);
  querywardhub_flush();
  ASSERT_EQ(send("silent", false), 0);
  ASSERT_TRUE(testing::eventually([&] { return got.count.load() >= 4; }));
  {
    std::lock_guard<std::mutex> lock(got.mutex);
    for (const char* token : {"a", "b", "c"}) EXPECT_EQ(got.answers[token], std::string("VOK ") + token + "\n");
    EXPECT_EQ(got.answers["silent"], "failed " + std::to_string(ETIMEDOUT));
  }
  EXPECT_EQ(got.off_loop.load(), 0);
  // The silent request gave the connection up: the next is made anew, and
  // the loop watches it.
  ASSERT_EQ(querywardhub_ask("Vnext\n", answer, sizeof answer), 0);
  EXPECT_STREQ(answer, "VOK next\n");
  EXPECT_EQ(hub.connections(), 2);
  EXPECT_EQ(links_up.load(), 2);
  stop = true;
  loop.join();
  querywardhub_read_here(nullptr);
  close(loop_wake);
  std::lock_guard<std::mutex> lock(watch_mutex);
  ASSERT_EQ(watch_changes.size(), 3u);
  EXPECT_EQ(watch_changes[0].first, -1);
  EXPECT_EQ(watch_changes[1].second, -1);
  EXPECT_GE(watch_changes[2].second, 0);
}

// Loops with connections of their own: each loop's requests go out on its
// own connection and are answered on its own thread; a connection the
// daemon ended is made anew, without the loop waiting, once a request
// finds none; a waiting asker on such a thread asks on the process's
// connection, which its own loop could not read while it waits.
thread_local int own_watched = -1;
void own_watch(int, int fd) { own_watched = fd; }
void own_up(void* context) {
  uint64_t one = 1;
  EXPECT_EQ(write(*static_cast<int*>(context), &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

TEST_F(QueryTest, EachLoopAsksOnAConnectionOfItsOwn) {
  LineHub hub([](const std::string& line, int, int) {
    return line == "Vbye\n" ? std::string("<close>") : echo_answer(line);
  });
  querywardhub_keep(-1);
  struct Outcome {
    std::vector<std::string> answers;  // in the order they came
    int off_loop = 0;
    std::string asked;
  };
  auto run_loop = [](const std::string& name, Outcome* out) {
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    ASSERT_EQ(querywardhub_own_link(own_up, &wake), 0);
    std::thread::id self = std::this_thread::get_id();
    struct Sent {
      Outcome* out;
      std::thread::id loop;
      bool done = false;
    };
    auto done = [](void* argument, QueryResult result, int, char* text) {
      auto* sent = static_cast<Sent*>(argument);
      if (std::this_thread::get_id() != sent->loop) sent->out->off_loop++;
      sent->out->answers.push_back(result == QueryResult::kAnswered ? std::string(text)
                                   : result == QueryResult::kAskAgain ? "ask again"
                                                                      : "failed");
      sent->done = true;
    };
    auto pump = [&](int ms) {
      pollfd p[2] = {{wake, POLLIN, 0}, {own_watched, POLLIN, 0}};
      poll(p, own_watched >= 0 ? 2 : 1, ms);
      uint64_t count;
      if (p[0].revents & POLLIN) EXPECT_EQ(read(wake, &count, sizeof count), static_cast<ssize_t>(sizeof count));
      querywardhub_pump(own_watched >= 0 && (p[1].revents & (POLLIN | POLLHUP)), own_watch);
    };
    // Sends a line once the loop's connection is up and pumps until it is
    // answered; false when that takes too long.
    auto ask_here = [&](const std::string& token) {
      Sent sent{out, self};
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (querywardhub_send(("V" + token + "\n").c_str(), QUERY_ANSWER_BYTES, done, &sent) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) return false;
        pump(20);
      }
      while (!sent.done && std::chrono::steady_clock::now() < deadline) pump(20);
      return sent.done;
    };
    EXPECT_TRUE(ask_here(name + "1"));
    EXPECT_TRUE(ask_here("bye"));
    EXPECT_TRUE(ask_here(name + "2"));
    char answer[64];
    EXPECT_EQ(querywardhub_ask(("V" + name + "3\n").c_str(), answer, sizeof answer), 0);
    out->asked = answer;
    close(wake);
  };
  Outcome a, b;
  std::thread first(run_loop, "a", &a), second(run_loop, "b", &b);
  first.join();
  second.join();
  for (auto& [name, out] : {std::pair<std::string, Outcome*>{"a", &a}, {"b", &b}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(out->answers, (std::vector<std::string>{"VOK " + name + "1\n", "ask again", "VOK " + name + "2\n"}));
    EXPECT_EQ(out->off_loop, 0);
    EXPECT_EQ(out->asked, "VOK " + name + "3\n");
  }
  // Two each for the loops, one shared.
  EXPECT_EQ(hub.connections(), 5);
}

// A loop makes its query connection before its first accept, so that the
// first requests go out without waiting: with no daemon it gives up within
// its wait and logs nothing (the askers that find none do); with one, the
// process's connection is up and a request is sent at once, and a loop's
// own connection, whose thread querywardhub_own_link started, is waited
// for rather than made a second time.
TEST_F(QueryTest, ConnectBeforeTheFirstRequest) {
  querywardhub_keep(-1);
  Outcome outcome;
  EXPECT_FALSE(querywardhub_connect(100));
  EXPECT_EQ(send_token(&outcome, "nobody"), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(root_.log(), "");
  LineHub hub([](const std::string& line, int, int) { return echo_answer(line); });
  ASSERT_TRUE(querywardhub_connect(5000));
  ASSERT_EQ(send_token(&outcome, "first"), 0);
  ASSERT_TRUE(all_done(outcome, 1));
  EXPECT_EQ(outcome.answers["first"], "VOK first\n");
  EXPECT_TRUE(querywardhub_connect(5000));  // up already: nothing made
  EXPECT_EQ(hub.connections(), 1);
  std::thread loop([] {
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    ASSERT_EQ(querywardhub_own_link(own_up, &wake), 0);
    ASSERT_TRUE(querywardhub_connect(5000));
    std::atomic<bool> answered{false};
    auto done = [](void* argument, QueryResult result, int, char*) {
      if (result == QueryResult::kAnswered) static_cast<std::atomic<bool>*>(argument)->store(true);
    };
    ASSERT_EQ(querywardhub_send("Vown\n", QUERY_ANSWER_BYTES, done, &answered), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{wake, POLLIN, 0}, {own_watched, POLLIN, 0}};
      poll(p, own_watched >= 0 ? 2 : 1, 20);
      uint64_t count;
      if (p[0].revents & POLLIN) EXPECT_EQ(read(wake, &count, sizeof count), static_cast<ssize_t>(sizeof count));
      querywardhub_pump(own_watched >= 0 && (p[1].revents & (POLLIN | POLLHUP)), own_watch);
    }
    EXPECT_TRUE(answered);
    close(wake);
  });
  loop.join();
  EXPECT_EQ(hub.connections(), 2);
}

// What would pair answers with the wrong requests is refused before it is
// sent: a request that is not exactly one line.
TEST_F(QueryTest, RequestsOtherThanOneLineAreRefused) {
  LineHub hub([](const std::string& line, int, int) { return echo_answer(line); });
  char answer[64];
  for (const char* request : {"", "Vx", "Va\nVb\n", "V\n\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(querywardhub_ask(request, answer, sizeof answer), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(hub.lines(), 0);
}

// A child forked after its parent asked has a connection of its own.
TEST_F(QueryTest, ForkedChildAsksOnItsOwnConnection) {
  LineHub hub([](const std::string& line, int, int) { return echo_answer(line); });
  querywardhub_keep(-1);
  char answer[64];
  ASSERT_EQ(querywardhub_ask("Vparent\n", answer, sizeof answer), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char mine[64];
    int rc = querywardhub_ask("Vchild\n", mine, sizeof mine);
    _exit(rc == 0 && strcmp(mine, "VOK child\n") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(querywardhub_ask("Vparent2\n", answer, sizeof answer), 0);
  EXPECT_STREQ(answer, "VOK parent2\n");
  EXPECT_EQ(hub.connections(), 2);
}

}  // namespace
}  // namespace ostrel
