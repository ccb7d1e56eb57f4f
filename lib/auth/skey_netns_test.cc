// The "skey" scheme for real logins: the TACACS+ sub-dialog with the port
// text "skey" at the daemon on this host, and the local dialog that a user
// refused there meets through the sequence's dummy restart.
#include <gtest/gtest.h>

#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/skey_otp.h"
#include "lib/auth/skeykeys.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

using testing::TacacsServer;

class SkeyTacacs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::make_root();
    testing::write_file("/Velmor/Ostrel/sg/config.cf", "auth.tacacs.timeout = 5\n");
    auth_init();
  }
  void TearDown() override { auth_end(&st); }
  std::vector<std::string> options() {
    unlink(map_path("/record").c_str());
    return {"--key", "", "--mode", "skey", "--user", "hal", "--password", "NOTE OUT IBIS SINK NAVE MODE",
            "--record", map_path("/record")};
  }
  int respond(const char* answer, std::string* prompt = nullptr) { return testing::respond(&st, answer, prompt); }

  AUTH_STATE* st = nullptr;
};

TEST_F(SkeyTacacs, RealLoginAtTheDaemonOnThisHost) {
  TacacsServer server(options());
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(auth_start_sequence("skey", 0, &st), 0);
  std::string prompt;
  EXPECT_EQ(respond("hal", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "[ S/Key 98 ts1234 ]\r\nResponse: ");
  EXPECT_EQ(respond("NOTE OUT IBIS SINK NAVE MODE"), AUTH_OK);
  char buffer[300];
  ASSERT_EQ(auth_get_user(buffer, sizeof buffer, &st), 0);
  EXPECT_STREQ(buffer, "hal");
  auth_status(buffer, sizeof buffer, &st);
  EXPECT_STREQ(buffer, "skey");
  std::string record = testing::read_file("/record");
  // No central server: 127.0.0.1 without a key, so the packets are clear.
  EXPECT_NE(record.find("start action=1 user=hal port=skey flags=1 seq=1"), std::string::npos) << record;
}

TEST_F(SkeyTacacs, AUserRefusedAtStartMeetsTheLocalDialog) {
  uint64_t v;
  char hex[17];
  ASSERT_TRUE(skey_otp(SkeyAlgorithm::skey_md4, "lo42", "local secret", 20, &v));
  skey_hex(v, hex);
  testing::write_file(SKEYKEYS_PATH, std::string("ivy 0020 lo42             ") + hex + "  Jan 02,2026 01:02:03 \n");
  TacacsServer server(options());
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(auth_start_sequence("skey", 0, &st), 0);
  std::string prompt;
  EXPECT_EQ(respond("ivy", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "[ S/Key 19 lo42 ]\r\nResponse: ");
  ASSERT_TRUE(skey_otp(SkeyAlgorithm::skey_md4, "lo42", "local secret", 19, &v));
  char words[64];
  skey_six_words(v, words, sizeof words);
  // A dummy prompt never lets anyone in, even with the right answer.
  EXPECT_EQ(respond(words), AUTH_REFUSED);
  char status[300];
  auth_status(status, sizeof status, &st);
  EXPECT_STREQ(status, "skey [dummy]");
  EXPECT_NE(testing::read_file("/record").find("start action=1 user=ivy port=skey"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
