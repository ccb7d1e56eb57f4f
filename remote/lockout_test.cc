// The refusal of peers after wrong answers, on a clock the test moves.
#include "remote/lockout.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

constexpr uint32_t A = 0x0100000a, B = 0x0200000a;
constexpr long long MINUTE = 60000;

TEST(Lockout, FiveWrongAnswersWithinAMinuteRefuseForAMinute) {
  RM_LOCKOUT t;
  for (int i = 0; i < 4; i++) EXPECT_FALSE(rm_lockout_wrong(&t, A, 1000 + i * 10000)) << i;
  EXPECT_FALSE(rm_lockout_refused(&t, A, 45000));
  // The fifth, 59 s after the first: the refusal starts, once.
  EXPECT_TRUE(rm_lockout_wrong(&t, A, 60000));
  EXPECT_TRUE(rm_lockout_refused(&t, A, 60000));
  EXPECT_FALSE(rm_lockout_refused(&t, B, 60000));
  // Answers while refused neither extend nor restart it.
  EXPECT_FALSE(rm_lockout_wrong(&t, A, 90000));
  EXPECT_TRUE(rm_lockout_refused(&t, A, 60000 + MINUTE - 1));
  EXPECT_FALSE(rm_lockout_refused(&t, A, 60000 + MINUTE));
  // Served again, with a fresh count.
  for (int i = 0; i < 4; i++) EXPECT_FALSE(rm_lockout_wrong(&t, A, 130000 + i)) << i;
  EXPECT_TRUE(rm_lockout_wrong(&t, A, 130004));
}

TEST(Lockout, AnswersSpreadOverMoreThanAMinuteAreNotRefused) {
  RM_LOCKOUT t;
  // Five wrong answers, but never five within one minute.
  for (int i = 0; i < 20; i++) EXPECT_FALSE(rm_lockout_wrong(&t, A, i * 16000LL)) << i;
  EXPECT_FALSE(rm_lockout_refused(&t, A, 20 * 16000LL));
}

TEST(Lockout, AFullTableKeepsItsRefusals) {
  RM_LOCKOUT t;
  t.minute_ms = 1000;  // the minute as a test sets it
  for (int i = 0; i < 5; i++) rm_lockout_wrong(&t, A, 0);
  ASSERT_TRUE(rm_lockout_refused(&t, A, 10));
  // Many other addresses with one wrong answer each fill the table.
  for (uint32_t x = 1; x <= 3 * RM_LOCKOUT_PEERS; x++) rm_lockout_wrong(&t, 0x0a000000 + x, 20);
  EXPECT_TRUE(rm_lockout_refused(&t, A, 30));
  EXPECT_FALSE(rm_lockout_refused(&t, A, 1000));
}

}  // namespace
}  // namespace ostrel
