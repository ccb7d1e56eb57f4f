#include "lib/timespec/timespec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ostrel {
namespace {

time_t g_now;
time_t fixed_clock() { return g_now; }
std::vector<std::string> g_warnings;
void capture(const char* text) { g_warnings.push_back(text); }

// Local time in Europe/London.
time_t at(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class Timespec : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/London", 1);
    tzset();
    timespec_set_clock(fixed_clock);
    timespec_set_warning_sink(capture);
    g_warnings.clear();
  }
  int eval(const char* text, time_t now) {
    g_now = now;
    return check_timespec(text);
  }
};

struct Case {
  const char* text;
  time_t now;
  int expected;
};

// 2024-01-03 is a Wednesday; 2024-01-06 a Saturday, 2024-01-07 a Sunday,
// 2024-01-08 a Monday.
TEST_F(Timespec, TableAtFixedClock) {
  const Case cases[] = {
      {"", at(2024, 1, 3, 12, 0), 1},
      {"Mon-Fri", at(2024, 1, 3, 0, 0), 1},
      {"Mon-Fri", at(2024, 1, 3, 23, 59, 59), 1},
      {"Mon-Fri", at(2024, 1, 6, 12, 0), 0},
      {"Mon-Fri", at(2024, 1, 7, 12, 0), 0},  // Monday of this week lies ahead
      // The week runs Sunday to Saturday: Mon-Sun holds from Monday on, and
      // on a Sunday its Monday lies ahead; Sun-Sat holds on every day.
      {"Mon-Sun", at(2024, 1, 8, 0, 30), 1},
      {"Mon-Sun", at(2024, 1, 7, 0, 30), 0},
      {"Sun-Sat", at(2024, 1, 7, 0, 30), 1},
      {"Sun-Sat", at(2024, 1, 6, 23, 59, 59), 1},
      {"Sun-Sat", at(2024, 1, 3, 12, 0), 1},
      {"Mon", at(2024, 1, 8, 7, 13, 5), 1},
      {"Mon", at(2024, 1, 9, 7, 13, 5), 0},
      {"monday", at(2024, 1, 8, 7, 0), 1},
      {"9am-5pm", at(2024, 1, 3, 9, 0, 0), 1},
      {"9am-5pm", at(2024, 1, 3, 17, 0, 0), 1},
      {"9am-5pm", at(2024, 1, 3, 8, 59, 59), 0},
      {"9am-5pm", at(2024, 1, 3, 17, 0, 1), 0},
      {"9am", at(2024, 1, 3, 9, 0, 0), 1},
      {"9am", at(2024, 1, 3, 9, 0, 1), 0},
      {"10pm-6am", at(2024, 1, 3, 23, 0), 1},  // end moves to tomorrow
      {"10pm-6am", at(2024, 1, 3, 3, 0), 1},   // start moves to yesterday
      {"10pm-6am", at(2024, 1, 3, 12, 0), 0},
      {"9pm-12am", at(2024, 1, 3, 21, 0), 1},
      {"9pm-12am", at(2024, 1, 3, 23, 59, 59), 1},
      {"9pm-12am", at(2024, 1, 3, 20, 59), 0},
      {"12am-6am", at(2024, 1, 3, 0, 0), 1},
      {"12am-6am", at(2024, 1, 3, 5, 59, 59), 1},
      {"12am-6am", at(2024, 1, 3, 6, 0), 0},  // the end moves to tomorrow at 06:00
      {"12am-6am", at(2024, 1, 3, 6, 1), 0},
      {"Mon-Fri@9am-5pm;Sat@6pm-8pm", at(2024, 1, 9, 10, 0), 1},
      {"Mon-Fri@9am-5pm;Sat@6pm-8pm", at(2024, 1, 6, 19, 0), 1},
      {"Mon-Fri@9am-5pm;Sat@6pm-8pm", at(2024, 1, 6, 14, 0), 0},
      {"Mon-Fri@9am-5pm;Sat@6pm-8pm", at(2024, 1, 9, 19, 0), 0},
      {"Dec 24-Jan 2", at(2023, 12, 28, 12, 0), 1},
      {"Dec 24-Jan 2", at(2024, 1, 1, 12, 0), 1},
      {"Dec 24-Jan 2", at(2024, 1, 3, 12, 0), 0},
      {"9am-5pm-6pm", at(2024, 1, 3, 12, 0), -1},
      {"xyz", at(2024, 1, 3, 12, 0), -1},
      {"13pm", at(2024, 1, 3, 12, 0), -1},
      {"25:00", at(2024, 1, 3, 12, 0), -1},
      {"0am", at(2024, 1, 3, 12, 0), -1},
      {"1200", at(2024, 1, 3, 12, 0), 1},  // noon, 24-hour form
      {"1200", at(2024, 1, 3, 12, 0, 1), 0},
      {"930-1700", at(2024, 1, 3, 9, 30), 1},
      {"930-1700", at(2024, 1, 3, 9, 29), 0},
      {"10001", at(2024, 1, 3, 12, 0), -1},
      {"9am 10am", at(2024, 1, 3, 12, 0), -1},  // two times in one piece
      {"Fri 17:00 (end of week)", at(2024, 1, 5, 17, 0), 1},
      {"Fri 17:00 (end (of) week)", at(2024, 1, 5, 17, 0), 1},
      {"Fri 17:00:30", at(2024, 1, 5, 17, 0, 30), 1},
      {"1/3/24", at(2024, 1, 3, 15, 4, 5), 1},  // two-digit year below 70: 20xx
      {"1/3/99", at(2024, 1, 3, 15, 4, 5), 0},
      {"3 January 2024 8am-3 jan 2024 9am", at(2024, 1, 3, 8, 30), 1},
      {"Feb 30", at(2024, 1, 3, 12, 0), -1},
      {"Feb 29", at(2024, 2, 29, 12, 0), 1},
      {"tomorrow-today", at(2024, 1, 3, 12, 0), -1},  // end before start, no adjustment
      {"today-2 days", at(2024, 1, 3, 12, 0), 1},
      {"9am-", at(2024, 1, 3, 12, 0), -1},  // empty end piece: start of today
      {"17:00+0100-18:00+0100", at(2024, 1, 3, 16, 30), 1},  // UTC+1 is an hour ahead
      {"9am EST-10am EST", at(2024, 1, 3, 14, 30), 1},
      {"Wednes", at(2024, 1, 3, 8, 0), 1},
      {"Wed.", at(2024, 1, 3, 8, 0), 1},
      {"Sept 1-Sept 2", at(2024, 1, 3, 8, 0), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(c.text, c.now), c.expected) << "\"" << c.text << "\" at " << c.now;
  }
}

TEST_F(Timespec, NullTextIsAlways) {
  g_now = at(2024, 1, 3, 12, 0);
  EXPECT_EQ(check_timespec(nullptr), 1);
}

TEST_F(Timespec, OverlappingAlternativesWarnOnEveryEvaluation) {
  const char* text = "9am-5pm;1pm-6pm";
  EXPECT_EQ(eval(text, at(2024, 1, 3, 14, 0)), 1);
  EXPECT_EQ(eval(text, at(2024, 1, 3, 8, 0)), 0);
  ASSERT_EQ(g_warnings.size(), 2u);
  EXPECT_EQ(g_warnings[0], text);

  g_warnings.clear();
  EXPECT_EQ(eval("Mon-Fri@9am-5pm;Sat@10am-1pm", at(2024, 1, 9, 10, 0)), 1);
  EXPECT_EQ(g_warnings.size(), 1u);

  g_warnings.clear();
  EXPECT_EQ(eval("Mon-Fri@9am-5pm;Sat@6pm-8pm", at(2024, 1, 9, 10, 0)), 1);
  EXPECT_TRUE(g_warnings.empty());
}

TEST_F(Timespec, SyntaxErrorsAreSilentUnlessHooked) {
  static std::string message;
  timespec_set_syntax_error_hook([](const char* m) { message = m; });
  EXPECT_EQ(eval("9am:", at(2024, 1, 3, 12, 0)), -1);
  EXPECT_FALSE(message.empty());
  timespec_set_syntax_error_hook(nullptr);
}

// Summer time in London begins on Sunday 31 March 2024 at 01:00 GMT.
TEST_F(Timespec, SummerTimeChange) {
  const time_t sunday_noon = at(2024, 3, 31, 12, 0);  // BST
  // A weekday in the previous week keeps the wall-clock time of day.
  // The week runs Sunday to Saturday: Saturday lies ahead on a Sunday.
  EXPECT_EQ(piece_to_time("Sat", sunday_noon), at(2024, 4, 6, 12, 0));
  EXPECT_EQ(piece_to_time("Mon", at(2024, 4, 1, 0, 30)), at(2024, 4, 1, 0, 30));
  EXPECT_EQ(piece_to_time("Sun", at(2024, 4, 1, 0, 30)), at(2024, 3, 31, 0, 30));
  EXPECT_EQ(piece_to_time("Sat", at(2024, 4, 1, 0, 30)), at(2024, 4, 6, 0, 30));
  EXPECT_EQ(piece_to_time("last Sat", at(2024, 4, 1, 0, 30)), at(2024, 3, 30, 0, 30));
  EXPECT_EQ(piece_to_time("9am", sunday_noon), at(2024, 3, 31, 9, 0));
  EXPECT_EQ(piece_to_time("2am", sunday_noon), at(2024, 3, 31, 2, 0));
  // Without a date or time the piece is the start of today by the standard
  // clock: 01:00 local while summer time is in force.
  EXPECT_EQ(piece_to_time("", at(2024, 6, 5, 12, 0)), at(2024, 6, 5, 1, 0));
  EXPECT_EQ(piece_to_time("", sunday_noon), at(2024, 3, 31, 0, 0));  // still GMT then

  const Case cases[] = {
      {"10pm-6am", at(2024, 3, 31, 3, 0), 1},
      {"10pm-6am", at(2024, 3, 31, 6, 30), 0},
      {"10pm-6am", at(2024, 3, 30, 23, 0), 1},
      {"9am-5pm", at(2024, 3, 31, 9, 0), 1},
      {"9am-5pm", at(2024, 3, 31, 8, 59), 0},
      {"Sun-Mon", at(2024, 4, 1, 0, 30), 1},
      {"Sat-Sun", sunday_noon, 0},
      {"Mon-Fri", at(2024, 4, 3, 0, 30), 1},
      {"Mar 30-Apr 1", sunday_noon, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(c.text, c.now), c.expected) << "\"" << c.text << "\" at " << c.now;
  }
}

TEST_F(Timespec, OffsetsAndMonths) {
  const time_t now = at(2024, 1, 31, 12, 0);
  EXPECT_EQ(piece_to_time("tomorrow", now), now + 86400);
  EXPECT_EQ(piece_to_time("2 hours ago", now), now - 7200);
  EXPECT_EQ(piece_to_time("+90 minutes", now), now + 5400);
  EXPECT_EQ(piece_to_time("1 month", now), -1);  // 31 February does not exist
  EXPECT_EQ(piece_to_time("2 months", now), at(2024, 3, 31, 12, 0));  // across summer time
  EXPECT_EQ(piece_to_time("next year", now), at(2026, 1, 31, 12, 0));
  EXPECT_EQ(piece_to_time("99999999999999999999 weeks", now), -1);
}

}  // namespace
}  // namespace ostrel
