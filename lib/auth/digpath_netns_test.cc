// The "DigPath" scheme and the agent library against the Digital Pathways
// test server on this namespace's loopback, port 2626: the handshake both
// ways, the dialog, the outcomes, the server entries and the failures of a
// server that cannot prove the key, falls silent or closes mid-dialog.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/auth/digpath_agent.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

using testing::DigpathServer;

constexpr const char* KEY = "0f1e2d3c4b5a6978";

class DigPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::make_root();
    auth_init();
  }
  void TearDown() override { auth_end(&st); }
  std::vector<std::string> options(std::vector<std::string> more = {}) {
    unlink(map_path("/record").c_str());
    std::vector<std::string> o = {"--key", KEY, "--user", "alice", "--password", "open sesame", "--record",
                                  map_path("/record")};
    o.insert(o.end(), more.begin(), more.end());
    return o;
  }
  std::string record() { return testing::read_file("/record"); }
  int respond(const char* answer, std::string* prompt = nullptr) { return testing::respond(&st, answer, prompt); }
  int start(const std::string& args, int flags = 0) { return auth_start("DigPath", args.c_str(), flags, &st); }
  std::string groups() {
    char buffer[256];
    return auth_get_groups(buffer, sizeof buffer, &st) == 0 ? buffer : "(none)";
  }

  AUTH_STATE* st = nullptr;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DigPath, DialogWithHandshakeBothWays) {
  DigpathServer server(options({"--field", "1=d g=staff", "--field", "2=no group", "--field", "3=x g=ops-2 y"}));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(start(std::string("127.0.0.1/") + KEY + "/fw-one"), 0);
  std::string prompt;
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Password: ");
  EXPECT_EQ(respond("open sesame", &prompt), AUTH_OK);
  EXPECT_EQ(prompt, "Welcome");
  char user[64];
  ASSERT_EQ(auth_get_user(user, sizeof user, &st), 0);
  EXPECT_STREQ(user, "alice");
  EXPECT_EQ(groups(), "staff,ops-2");
  std::string r = record();
  EXPECT_TRUE(has(r, "hello step=0 two=2 name=fw-one\n")) << r;
  EXPECT_TRUE(has(r, "agent proof ok\ninfo limit=2 first=1 library=DPI agent library version=v1.00\n")) << r;
  EXPECT_TRUE(has(r, "recv kind=65 sid=-1 aid=")) << r;
  EXPECT_TRUE(has(r, "value=-1\nopen sid=100 user=alice\n")) << r;
  EXPECT_TRUE(has(r, "recv kind=66 sid=100 aid=")) << r;
  EXPECT_TRUE(has(r, "answer sid=100 prompt=1 text=open sesame\nsent kind=7 passed\n")) << r;
}

TEST_F(DigPath, OutcomesAndEchoModes) {
  struct Case {
    const char* id;
    std::vector<std::string> options;
    const char* password;
    int prompt_result;
    int result;
    const char* message;
  } cases[] = {
      {"refused-kind-8", {}, "wrong", AUTH_PROMPT_NOECHO, AUTH_REFUSED, "Access denied"},
      {"refused-kind-7", {"--failure", "7"}, "wrong", AUTH_PROMPT_NOECHO, AUTH_REFUSED, "Access denied"},
      {"refused-kind-80", {"--failure", "80"}, "wrong", AUTH_PROMPT_NOECHO, AUTH_REFUSED, "Access denied"},
      {"passed-kind-80", {"--success", "80"}, "open sesame", AUTH_PROMPT_NOECHO, AUTH_OK, "Welcome"},
      {"negative-echo", {"--echo", "-1"}, "open sesame", AUTH_PROMPT_TOKEN, AUTH_OK, "Welcome"},
      {"zero-echo", {"--echo", "0"}, "open sesame", AUTH_PROMPT_ECHO, AUTH_OK, "Welcome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    DigpathServer server(options(c.options));
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(start(std::string("127.0.0.1/") + KEY), 0);
    std::string prompt;
    EXPECT_EQ(respond("alice"), c.prompt_result);
    EXPECT_EQ(respond(c.password, &prompt), c.result);
    EXPECT_EQ(prompt, c.message);
    EXPECT_EQ(respond("again"), AUTH_REFUSED);  // the dialog is over
    auth_end(&st);
  }
}

TEST_F(DigPath, ServerEntries) {
  DigpathServer server(options());
  ASSERT_TRUE(server.ready());
  // Nothing listens on 127.0.0.2: the second entry serves, without the first-entry mark.
  ASSERT_EQ(start(std::string("127.0.0.2/") + KEY + "," + "127.0.0.1/" + KEY), 0);
  EXPECT_EQ(respond("alice"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond("open sesame"), AUTH_OK);
  auth_end(&st);
  EXPECT_TRUE(has(record(), "info limit=2 first=0 ")) << record();
  char host[64] = "";
  gethostname(host, sizeof host);
  EXPECT_TRUE(has(record(), std::string("hello step=0 two=2 name=") + std::string(host).substr(0, 15) + "\n"))
      << record();

  // A key of 15 digits: the warning names the host and the length, never the key.
  EXPECT_EQ(start("127.0.0.1/0f1e2d3c4b5a697,127.0.0.1/" + std::string(KEY)), 1);
  std::string log = testing::log_text();
  EXPECT_TRUE(has(log, "343 digpath Warning: The shared key specified was not 16 hex digits: 127.0.0.1 (key of 15 "
                       "characters)"))
      << log;
  EXPECT_FALSE(has(log, "0f1e2d3c4b5a697")) << log;
  // Entries without a key or with a host that does not resolve are passed over.
  EXPECT_EQ(start("127.0.0.1,no-such-host.invalid/" + std::string(KEY)), 1);
  EXPECT_EQ(start(""), 1);
}

TEST_F(DigPath, AServerThatCannotProveTheKeyHearsNothingOfTheUser) {
  {
    DigpathServer server(options({"--mode", "badproof"}));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(start(std::string("127.0.0.1/") + KEY), 1);
  }
  std::string r = record();
  EXPECT_TRUE(has(r, "recv kind=68 ")) << r;
  EXPECT_FALSE(has(r, "kind=64")) << r;
  EXPECT_FALSE(has(r, "kind=65")) << r;
  EXPECT_FALSE(has(r, "kind=69")) << r;
  // A server with another key fails the same way.
  {
    DigpathServer server(options({"--key", "1111111111111111"}));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(start(std::string("127.0.0.1/") + KEY), 1);
  }
  EXPECT_FALSE(has(record(), "kind=65")) << record();
}

TEST_F(DigPath, UserNamePrompts) {
  DigpathServer server(options({"--ask-user"}));
  ASSERT_TRUE(server.ready());
  // The name is known: the server's user-name prompt is not shown.
  ASSERT_EQ(start(std::string("127.0.0.1/") + KEY), 0);
  std::string prompt;
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Password: ");
  EXPECT_EQ(respond("open sesame"), AUTH_OK);
  auth_end(&st);
  EXPECT_FALSE(has(record(), "prompt=3")) << record();
  // No name at first: the session opens with kind 64 and the user-name prompt is shown.
  ASSERT_EQ(start(std::string("127.0.0.1/") + KEY), 0);
  EXPECT_EQ(respond("", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "Username: ");
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Password: ");
  EXPECT_EQ(respond("open sesame"), AUTH_OK);
  char user[64];
  ASSERT_EQ(auth_get_user(user, sizeof user, &st), 0);
  EXPECT_STREQ(user, "alice");
  EXPECT_TRUE(has(record(), "recv kind=64 ")) << record();
  EXPECT_TRUE(has(record(), "answer sid=100 prompt=3 text=alice\n")) << record();
}

TEST_F(DigPath, SilenceCloseAndAnotherName) {
  {
    DigpathServer server(options({"--mode", "silent"}));
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(start(std::string("127.0.0.1/") + KEY), 0);
    time_t before = time(nullptr);
    EXPECT_EQ(respond("alice"), AUTH_REFUSED);
    EXPECT_GE(time(nullptr) - before, 4);
    EXPECT_EQ(dp_last_error(), DP_E_TIMEOUT);
    auth_end(&st);
  }
  {
    DigpathServer server(options({"--mode", "closemid"}));
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(start(std::string("127.0.0.1/") + KEY), 0);
    EXPECT_EQ(respond("alice"), AUTH_PROMPT_NOECHO);
    EXPECT_EQ(respond("open sesame"), AUTH_REFUSED);
    EXPECT_EQ(dp_last_error(), DP_E_READ);
    auth_end(&st);
  }
  {
    DigpathServer server(options({"--auth-name", "mallory"}));
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(start(std::string("127.0.0.1/") + KEY), 0);
    EXPECT_EQ(respond("alice"), AUTH_PROMPT_NOECHO);
    EXPECT_EQ(respond("open sesame"), AUTH_REFUSED);
    EXPECT_TRUE(has(testing::log_text(),
                    "301 Internal warning: Digital Pathways: User started out as 'alice', authenticated as 'mallory'"))
        << testing::log_text();
  }
}

TEST_F(DigPath, ARecordForNoOpenSessionIsDropped) {
  DigpathServer server(options({"--mode", "stray"}));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(start(std::string("127.0.0.1/") + KEY), 0);
  std::string prompt;
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Password: ");
  EXPECT_EQ(respond("open sesame"), AUTH_OK);
}

TEST_F(DigPath, SwaptokeHintComesFirst) {
  DigpathServer server(options());
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(start(std::string("127.0.0.1/") + KEY, AUTH_F_CHANGE), 0);
  std::string prompt;
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "[Use 'swaptoke' as a password to change your password]\r\nPassword: ");
}

TEST_F(DigPath, AgentLimitsAndErrors) {
  DigpathServer server(options());
  ASSERT_TRUE(server.ready());
  DP_CALLBACKS none = {};
  int id = 0;
  EXPECT_EQ(dp_open_session("x", none, &id), DP_E_NOT_CONNECTED);
  DP_PARAMS params = {true, 2, 5, "agent", {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78}};
  ASSERT_EQ(dp_connect(htonl(INADDR_LOOPBACK), DP_PORT, params), 0);
  char info[69] = {0};
  memcpy(info, dp_server_info(), 68);
  EXPECT_STREQ(info, "ostrel digpath test server");
  int first = 0, second = 0;
  ASSERT_EQ(dp_open_session("alice", none, &first), 0);
  ASSERT_EQ(dp_open_session("bob", none, &second), 0);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(dp_open_session("carol", none, &id), DP_E_SESSIONS);
  EXPECT_EQ(dp_send_answer(first, 3), DP_E_ANSWER_BUFFER);  // no prompt waits
  dp_close_session(first);
  EXPECT_EQ(dp_open_session("carol", none, &id), 0);
  dp_close();
  EXPECT_EQ(dp_wait(), DP_E_NOT_CONNECTED);
}

}  // namespace
}  // namespace ostrel
