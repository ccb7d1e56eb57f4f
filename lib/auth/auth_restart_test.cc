// The library in a restartable daemon: authrule.cf is read once and watched
// by the restart layer, and reloads do nothing.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/gwpasswd.h"
#include "lib/daemon/config.h"
#include "lib/daemon/restart.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }
std::atomic<int> hand_overs{0};
int record_hand_over() {
  hand_overs++;
  return 0;
}

TEST(AuthRestartable, AuthruleIsWatchedNotReloaded) {
  testing::make_root();
  testing::write_file(AUTHRULE_CF_PATH, "later gwpasswd\n");
  testing::write_file(GWPASSWD_PATH, "alice:" + testing::des_hash("right1") + ":0:0:A\n");
  csvr_daemon_set_clock(fake_clock);
  config_set_clock(fake_clock);
  csvr_daemon_set_hand_over(record_hand_over);
  char name[] = "streamward";
  char* argv[] = {name, nullptr};
  ASSERT_EQ(csvr_daemon_init(1, argv), 0);
  auth_init();

  auto run = [](std::string password) {
    AUTH_STATE* st = nullptr;
    EXPECT_EQ(auth_start_sequence("later", 0, &st), 0);
    EXPECT_NE(st, nullptr);
    if (!st) return -2;
    EXPECT_EQ(st->scheme->ops.reload, nullptr);
    char prompt[300];
    std::string user = "alice";
    auth_respond(prompt, sizeof prompt, user.data(), &st);
    int r = auth_respond(prompt, sizeof prompt, password.data(), &st);
    auth_end(&st);
    return r;
  };
  ASSERT_EQ(run("right1"), AUTH_OK);

  testing::write_file(AUTHRULE_CF_PATH, "later nosuch\n");
  struct timeval newer[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
  utimes(map_path(AUTHRULE_CF_PATH).c_str(), newer);
  auth_reload(1);
  EXPECT_EQ(run("right1"), AUTH_OK);  // still the rule as first read

  // The restart layer sees the change and hands the daemon over.
  fake_now += 20;
  csvr_daemon_check();
  for (int i = 0; i < 500 && hand_overs == 0; i++) usleep(20000);
  EXPECT_GT(hand_overs.load(), 0);
}

}  // namespace
}  // namespace ostrel
