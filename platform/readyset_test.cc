// The readiness set: a socket is reported with its key while it is ready,
// a change of events takes effect, one taken out is not reported even after
// its peer hangs up, and the creation honours an armed failure.
#include "platform/readyset.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace ostrel {
namespace {

class ReadySet : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = ready_set_create();
    ASSERT_GE(set_, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
  }
  void TearDown() override {
    ready_set_close(set_);
    for (int s : pair_)
      if (s >= 0) close(s);
  }
  int set_ = -1;
  int pair_[2] = {-1, -1};
};

TEST_F(ReadySet, ReportsReadinessWithTheKeyWhileItLasts) {
  READY_EVENT events[4];
  ASSERT_EQ(ready_set_change(set_, pair_[0], 0, READY_IN, 0x1230), 0);
  EXPECT_EQ(ready_set_wait(set_, events, 4, 0), 0);
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ready_set_wait(set_, events, 4, 1000), 1);
    EXPECT_EQ(events[0].key, 0x1230u);
    EXPECT_TRUE(events[0].events & READY_IN);
  }
  // Asked for writing instead: a socket with room is ready at once.
  ASSERT_EQ(ready_set_change(set_, pair_[0], READY_IN, READY_OUT, 0x4560), 0);
  ASSERT_EQ(ready_set_wait(set_, events, 4, 1000), 1);
  EXPECT_EQ(events[0].key, 0x4560u);
  EXPECT_EQ(events[0].events & READY_IN, 0u);
  EXPECT_TRUE(events[0].events & READY_OUT);
}

TEST_F(ReadySet, ASocketTakenOutIsNotReportedEvenAfterAHangUp) {
  READY_EVENT events[4];
  ASSERT_EQ(ready_set_change(set_, pair_[0], 0, READY_IN, 7), 0);
  ASSERT_EQ(ready_set_change(set_, pair_[0], READY_IN, 0, 7), 0);
  close(pair_[1]);
  pair_[1] = -1;
  EXPECT_EQ(ready_set_wait(set_, events, 4, 50), 0);
  // An unchanged set of events changes nothing and asks nothing.
  EXPECT_EQ(ready_set_change(-1, pair_[0], READY_IN, READY_IN, 7), 0);
}

TEST(ReadySetFailures, CreationHonoursAnArmedFailure) {
  platform_fail_next("ready_set_create", 8 /* ERROR_NOT_ENOUGH_MEMORY */);
  EXPECT_EQ(ready_set_create(), -1);
  EXPECT_NE(errno, 0);
  int set = ready_set_create();
  EXPECT_GE(set, 0);
  ready_set_close(set);
}

}  // namespace
}  // namespace ostrel
