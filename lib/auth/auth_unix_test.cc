// The UNIX flavour of the library: a sequence dialog over the gateway
// password file.
#include <gtest/gtest.h>

#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/gwpasswd.h"
#include "lib/daemon/flavour.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

TEST(AuthUnix, SequenceDialog) {
  EXPECT_FALSE(flavour_is_native());
  testing::make_root();
  testing::write_file(GWPASSWD_PATH, "alice:" + testing::des_hash("right1") + ":0:0:A\n");
  // ostrel.brool names a server that has no key here: no central server, and
  // the gateway passwords stay local.
  testing::write_file("/Velmor/Ostrel/sg/ostrel.brool", "central.example\n");
  testing::write_file(SKERROWKEYS_PATH, "other.example:0123456789ABCDEF:x\n");
  auth_init();
  EXPECT_STREQ(auth_central_server(), "");
  AUTH_STATE* st = nullptr;
  ASSERT_EQ(auth_start_sequence("gwpasswd", 0, &st), 0);
  char prompt[300];
  std::string a = "alice", p = "right1";
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, a.data(), &st), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, p.data(), &st), AUTH_OK);
  auth_status(prompt, sizeof prompt, &st);
  EXPECT_STREQ(prompt, "gwpasswd");
  auth_end(&st);
}

}  // namespace
}  // namespace ostrel
