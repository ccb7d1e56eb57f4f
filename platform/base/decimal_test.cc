// Digits and cut copies made without formatted printing give what the C
// library's printing gives for the same values.
#include "platform/base/decimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace ostrel {
namespace {

TEST(Decimal, CutCopiesAndDigitsMatchPrintf) {
  const std::string long_text(300, 'a');
  const char* texts[] = {"", "x", "root", "Administrators", long_text.c_str()};
  for (size_t size : {1u, 2u, 5u, 38u, 260u}) {
    for (const char* text : texts) {
      char ours[300], theirs[300];
      memset(ours, '#', sizeof ours);
      memset(theirs, '#', sizeof theirs);
      copy_cut(ours, size, text);
      snprintf(theirs, size, "%s", text);
      EXPECT_EQ(std::string(ours, sizeof ours), std::string(theirs, sizeof theirs)) << size << " " << text;
    }
  }
  char untouched = '#';
  copy_cut(&untouched, 0, "x");
  EXPECT_EQ(untouched, '#');

  for (int value : {0, 7, -1, 1234567, INT_MAX, INT_MIN}) {
    char ours[12], theirs[12];
    *write_int(ours, value) = '\0';
    snprintf(theirs, sizeof theirs, "%d", value);
    EXPECT_STREQ(ours, theirs);
  }
  for (unsigned long long value : {0ull, 0xAull, 0x00fa8e1158cb4e52ull, 0xFFFFFFFFFFFFFFFFull}) {
    char ours[17], theirs[17];
    *write_hex(ours, value, 16) = '\0';
    snprintf(theirs, sizeof theirs, "%016llx", value);
    EXPECT_STREQ(ours, theirs);
  }
}

}  // namespace
}  // namespace ostrel
