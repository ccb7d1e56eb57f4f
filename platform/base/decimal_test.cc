// Digits, numbers and cut copies made without formatted printing or
// number parsing give what the C library gives for the same values.
#include "platform/base/decimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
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

  // Numbers read as strtoull reads them, with the byte after the digits.
  for (const char* text : {"0", "42 x", "  \t+17)", "-3", "18446744073709551615", "18446744073709551616",
                           "-99999999999999999999", "x", "-", " ", ""}) {
    char* end = nullptr;
    unsigned long long theirs = strtoull(text, &end, 10);
    unsigned long long ours = 12345;
    const char* after = read_decimal(text, &ours);
    if (end == text) {
      EXPECT_EQ(after, nullptr) << text;
      EXPECT_EQ(ours, 12345u) << text;
    } else {
      EXPECT_EQ(after, end) << text;
      EXPECT_EQ(ours, theirs) << text;
    }
  }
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
