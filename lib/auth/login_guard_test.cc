// The concurrent-login guard with a test clock, and the input wait.
#include "lib/auth/login_guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace ostrel {
namespace {

time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

class LoginGuard : public ::testing::Test {
 protected:
  void SetUp() override { login_guard_set_clock(fake_clock); }
  void TearDown() override { login_guard_set_clock(nullptr); }
};

TEST_F(LoginGuard, HoldsSixtySecondsThenPassesOn) {
  fake_now = 1000000;
  int first = 0, second = 0, third = 0;
  ASSERT_EQ(login_claim("Alice", "skey", &first), 0);
  fake_now += 60;
  EXPECT_EQ(login_claim("alice", "skey", &second), 1);
  EXPECT_EQ(login_claim_lost(first), 0);
  fake_now += 1;
  ASSERT_EQ(login_claim("ALICE", "skey", &second), 0);
  EXPECT_EQ(login_claim_lost(first), 1);
  EXPECT_EQ(login_claim_lost(second), 0);
  // The claim time stays that of the first claim: the next claim takes over at once.
  ASSERT_EQ(login_claim("alice", "skey", &third), 0);
  EXPECT_EQ(login_claim_lost(second), 1);
  EXPECT_EQ(login_release(third), 0);
  EXPECT_EQ(login_release(third), 1);
  EXPECT_EQ(login_claim_lost(third), 1);
}

TEST_F(LoginGuard, SchemesAndLongNamesKeepTheirOwnEntries) {
  fake_now = 2000000;
  int a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(login_claim("bob", "skey", &a), 0);
  EXPECT_EQ(login_claim("bob", "cryptocard", &b), 0);
  EXPECT_NE(a, b);
  // Names beyond the stored 15 characters still find their entry.
  ASSERT_EQ(login_claim("a-very-long-user-name-indeed", "skey", &c), 0);
  EXPECT_EQ(login_claim("a-very-long-user-name-indeed", "skey", &d), 1);
  for (int t : {a, b, c}) EXPECT_EQ(login_release(t), 0);
}

TEST(WaitForIt, ReadableTimeoutAndError) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  EXPECT_EQ(wait_for_it(sv[0], 0), 0);
  gettimeofday(&after, nullptr);
  EXPECT_LT((after.tv_sec - before.tv_sec) * 1000000 + (after.tv_usec - before.tv_usec), 200000);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(wait_for_it(sv[0], 5), 1);
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(wait_for_it(sv[0], 0), -1);
  struct timeval tv;
  EXPECT_EQ(nt_gettimeofday(&tv), 0);
  EXPECT_EQ(tv.tv_usec % 1000, 0);
}

}  // namespace
}  // namespace ostrel
