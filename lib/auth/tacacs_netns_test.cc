// The TACACS+ scheme against the independent test server on 127.0.0.1:49.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/auth/auth.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

using testing::TacacsServer;

class Tacacs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = testing::make_root();
    testing::write_file("/Velmor/Ostrel/sg/config.cf", "auth.tacacs.timeout = 2\n");
    auth_init();
  }
  void TearDown() override { auth_end(&st); }

  std::string record() const { return testing::read_file("/record"); }
  std::vector<std::string> server_options(const std::string& key, std::vector<std::string> more = {}) {
    unlink(map_path("/record").c_str());
    std::vector<std::string> o = {"--key", key, "--user", "alice", "--password", "pw-1",
                                  "--record", map_path("/record")};
    o.insert(o.end(), more.begin(), more.end());
    return o;
  }
  int respond(const char* answer, std::string* prompt_out = nullptr) { return testing::respond(&st, answer, prompt_out); }

  static std::string root_;
  AUTH_STATE* st = nullptr;
};
std::string Tacacs::root_;

TEST_F(Tacacs, LoginWithPasswordAndGroups) {
  TacacsServer server(server_options("k1", {"--arg", "service=firewall", "--arg", "OstrelGroup=a",
                                            "--arg", "ostrelgroup*b c", "--arg", "other=z",
                                            "--arg", "ostrelgroupx=y"}));
  ASSERT_TRUE(server.ready());
  // Written in capitals, the name finds the scheme "Tacacs+" of the table.
  ASSERT_EQ(auth_start("TACACS+", "127.0.0.1/k1/gwpasswd", 0, &st), 0);
  EXPECT_STREQ(st->scheme->name, "Tacacs+");
  std::string prompt;
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Password: ");
  EXPECT_EQ(respond("pw-1", &prompt), AUTH_OK);
  EXPECT_EQ(prompt, "Welcome");
  char buffer[256];
  auth_status(buffer, sizeof buffer, &st);
  EXPECT_STREQ(buffer, "Tacacs+");
  EXPECT_EQ(auth_get_user(buffer, sizeof buffer, &st), 0);
  EXPECT_STREQ(buffer, "alice");
  // The server closed the finished session; authorization reconnects.
  ASSERT_EQ(auth_get_groups(buffer, sizeof buffer, &st), 0);
  EXPECT_STREQ(buffer, "a,bc");
  std::string r = record();
  EXPECT_NE(r.find("start action=1 user=alice port=gwpasswd flags=0 seq=1"), std::string::npos) << r;
  EXPECT_NE(r.find("continue length=4 flags=0 seq=3"), std::string::npos) << r;
  EXPECT_NE(r.find("author method=6 user=alice port=gwpasswd args= service=firewall flags=0 seq=1"),
            std::string::npos)
      << r;
}

// The scheme's own prompt reader refuses a buffer size of 0 or less (the
// length of the copy underflowed) and sends nothing for it.
TEST_F(Tacacs, PromptSizeOfZeroOrLessIsRefused) {
  TacacsServer server(server_options("k1"));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(auth_start("tacacsp", "127.0.0.1/k1", 0, &st), 0);
  for (int size : {0, -1, -1000}) {
    char prompt[4] = "abc";
    char user[] = "alice";
    EXPECT_EQ(st->scheme->ops.respond(prompt, size, user, st), AUTH_REFUSED) << size;
    EXPECT_STREQ(prompt, "abc") << size;
    EXPECT_EQ(st->scheme->ops.get_user(prompt, size, st), 1) << size;
    EXPECT_STREQ(prompt, "abc") << size;
  }
  EXPECT_EQ(record().find("start"), std::string::npos) << record();
  // The session is still usable with a real buffer.
  std::string prompt;
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Password: ");
}

TEST_F(Tacacs, AskingForTheUserAgainAndWrongPasswords) {
  TacacsServer server(server_options("k1", {"--mode", "getuser"}));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(auth_start("tacacsp", "127.0.0.1/k1", 0, &st), 0);
  EXPECT_EQ(respond("alice"), AUTH_REFUSED);  // the START named the user already
  auth_end(&st);
  ASSERT_EQ(auth_start("tacacsp", "127.0.0.1/k1", AUTH_F_CHANGE, &st), 0);
  std::string prompt;
  EXPECT_EQ(respond("", &prompt), AUTH_PROMPT_ECHO);  // no user yet: asked for, with echo
  EXPECT_EQ(prompt, "Username: ");
  EXPECT_EQ(respond("bob"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond("nope"), AUTH_REFUSED);
  EXPECT_NE(record().find("start action=2 user= port="), std::string::npos);
  // A key that differs from the server's gives replies that do not parse.
  auth_end(&st);
  ASSERT_EQ(auth_start("tacacsp", "127.0.0.1/k2", 0, &st), 0);
  EXPECT_EQ(respond("alice"), AUTH_REFUSED);
}

TEST_F(Tacacs, EmptyKeySendsClearPackets) {
  {
    TacacsServer server(server_options(""));
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(auth_start("Tacacs+", "127.0.0.1//", 0, &st), 0);
    EXPECT_EQ(respond("alice"), AUTH_PROMPT_NOECHO);
    EXPECT_EQ(respond("pw-1"), AUTH_OK);
    EXPECT_NE(record().find("user=alice port= flags=1 seq=1"), std::string::npos) << record();
    auth_end(&st);
  }
  // A reply without the unencrypted flag is refused.
  TacacsServer server(server_options("", {"--mode", "noflag"}));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(auth_start("Tacacs+", "127.0.0.1", 0, &st), 0);
  EXPECT_EQ(respond("alice"), AUTH_REFUSED);
}

TEST_F(Tacacs, SilentServerTimesOut) {
  TacacsServer server(server_options("k1", {"--mode", "silent"}));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(auth_start("Tacacs+", "127.0.0.1/k1/", 0, &st), 0);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(respond("alice"), AUTH_REFUSED);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 15.0);  // generous: the machine may be loaded
  std::string log = testing::log_text();
  EXPECT_NE(log.find("343 tacacs+ Warning: timed out waiting for response from tacacs+ daemon at 127.0.0.1."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("k1"), std::string::npos);
}

TEST_F(Tacacs, InASequence) {
  testing::write_file("/Velmor/Ostrel/sg/gwpasswd", "alice:" + testing::des_hash("local-1") + ":0:0:A\n");
  {
    // The daemon refuses at once; the first prompt is that of the next scheme,
    // and the status names only the scheme that got answers.
    TacacsServer server(server_options("k1", {"--mode", "getuser"}));
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(auth_start_sequence("Tacacs+:127.0.0.1/k1/ gwpasswd", 0, &st), 0);
    std::string prompt;
    EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
    EXPECT_EQ(prompt, "Enter Gateway Password: ");
    EXPECT_EQ(respond("wrong"), AUTH_REFUSED);
    char status[300];
    auth_status(status, sizeof status, &st);
    EXPECT_STREQ(status, "gwpasswd");
    auth_end(&st);
  }
  TacacsServer server(server_options("k1", {"--arg", "ostrelgroup=staff"}));
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(auth_start_sequence("Tacacs+:127.0.0.1/k1/", 0, &st), 0);
  EXPECT_EQ(respond("alice"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond("pw-1"), AUTH_OK);
  char buffer[300];
  auth_status(buffer, sizeof buffer, &st);
  EXPECT_STREQ(buffer, "Tacacs+:127.0.0.1");
  EXPECT_EQ(auth_get_groups(buffer, sizeof buffer, &st), 0);
  EXPECT_STREQ(buffer, "staff");
}

// A listener whose queue is full takes no further connection: the connect
// hangs until the start gives up.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(49);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 0) == 0;
    // Fill the queue; each connect completes or stays pending without blocking.
    for (int i = 0; ok_ && i < 3; i++) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    usleep(200000);
  }
  ~FullListener() {
    for (int c : fillers_) close(c);
    close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
  std::vector<int> fillers_;
};

TEST_F(Tacacs, ConnectWaitIsShorterForASubDialog) {
  FullListener full;
  ASSERT_TRUE(full.ok());
  for (int flags : {AUTH_F_SUBAUTH, 0}) {
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(auth_start("Tacacs+", "127.0.0.1/k1/", flags, &st), 1) << flags;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double limit = flags ? 5.0 : 10.0;
    EXPECT_GE(seconds, limit - 0.5) << flags;
    EXPECT_LT(seconds, limit + 20.0) << flags;  // generous: the machine may be loaded
  }
}

TEST_F(Tacacs, UnreachableServerFailsTheStart) {
  EXPECT_EQ(auth_start("Tacacs+", "127.0.0.1/k1/", 0, &st), 1);
  EXPECT_EQ(auth_start("Tacacs+", "no-such-host.invalid/k1/", 0, &st), 1);
  EXPECT_EQ(st, nullptr);
}

}  // namespace
}  // namespace ostrel
