// The gateway password dialog carried to the central authentication server
// named by ostrel.brool, with the secret derived from its key.
#include <gtest/gtest.h>

#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/gwpasswd.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

using testing::TacacsServer;

// The secret of the key "central-phrase" (computed independently with
// Python's hashlib).
constexpr const char* SECRET = "Ny._YoS(SSC8tNB{";

class Central : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::make_root();
    auth_set_host_identity("fw1.example", "192.0.2.1");
    testing::write_file("/Velmor/Ostrel/sg/ostrel.brool", "127.0.0.1\n");
    testing::write_file(SKERROWKEYS_PATH,
                        "127.0.0.1:" + testing::encode_key("central-phrase", "fw1.example", "192.0.2.1") + ":\n");
    testing::write_file(GWPASSWD_PATH, "alice:" + testing::des_hash("local-1") + ":0:0:A\n");
    auth_init();
  }
  void TearDown() override { auth_end(&st); }
  int respond(const char* answer, std::string* prompt_out = nullptr) { return testing::respond(&st, answer, prompt_out); }
  AUTH_STATE* st = nullptr;
};

TEST_F(Central, DialogReachesTheServerWithPortGwpasswd) {
  ASSERT_EQ(std::string(auth_central_server()), std::string("127.0.0.1/") + SECRET);
  std::string record = map_path("/record");
  TacacsServer server({"--key", SECRET, "--user", "alice", "--password", "central-1", "--record", record});
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(auth_start("gwpasswd", "", 0, &st), 0);
  std::string prompt;
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Password: ");
  EXPECT_EQ(respond("central-1"), AUTH_OK);
  char user[64];
  EXPECT_EQ(auth_get_user(user, sizeof user, &st), 0);
  EXPECT_STREQ(user, "alice");
  EXPECT_NE(testing::read_file("/record").find("start action=1 user=alice port=gwpasswd flags=0"),
            std::string::npos);
  // The one-shot check stays local.
  EXPECT_EQ(auth_check("alice", "local-1", &st), AUTH_OK);
  EXPECT_EQ(testing::log_text().find(SECRET), std::string::npos);
}

TEST_F(Central, WithoutTheServerTheDialogIsLocal) {
  ASSERT_EQ(auth_start("gwpasswd", "", 0, &st), 0);  // nothing listens: the sub-dialog fails to start
  std::string prompt;
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Enter Gateway Password: ");
  EXPECT_EQ(respond("local-1"), AUTH_OK);
}

}  // namespace
}  // namespace ostrel
