// skeykeys lines: the parser over a table of lines, and the in-place
// rewrite that keeps the line's length and its tag.
#include "lib/auth/skeykeys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ostrel {
namespace {

const char* KEY = "0123456789abcdef";

TEST(Skeykeys, ParseTable) {
  struct Row {
    const char* id;
    std::string line;
    int result;
    const char* user;
    long count;
    const char* seed;
    const char* tag;
    size_t keep;
  } rows[] = {
      {"skey", "alice 0099 ke1234           0123456789abcdef  Dec 12,2026 18:30:00 \r\n", 0, "alice", 99, "ke1234", "",
       67},
      {"otp-tag", "bob\t0007 xy1 0123456789ABCDEF  Jan 02,2026 01:02:03  otp-md5 trailing", 0, "bob", 7, "xy1",
       "otp-md5", 53},
      {"tag-after-key", "carl 0010 s1 0123456789abcdef otp-md4 Jan 02,2026", 0, "carl", 10, "s1", "otp-md4", 30},
      {"no-date", "dan 12 s 0123456789abcdef", 0, "dan", 12, "s", "", 25},
      {"comment", "# alice 0099 ke1234 0123456789abcdef", 1, "", 0, "", "", 0},
      {"indented-comment", "   # x", 1, "", 0, "", "", 0},
      {"blank", " \t \r\n", 1, "", 0, "", "", 0},
      {"missing-key", "alice 0099 ke1234", -1, "", 0, "", "", 0},
      {"count-not-decimal", "alice 00x9 ke1234 0123456789abcdef", -1, "", 0, "", "", 0},
      {"count-too-long", "alice 123456789 ke1234 0123456789abcdef", -1, "", 0, "", "", 0},
      {"short-key", "alice 0099 ke1234 0123456789abcde", -1, "", 0, "", "", 0},
      {"key-not-hex", "alice 0099 ke1234 0123456789abcdeg", -1, "", 0, "", "", 0},
      {"tag-too-long", "alice 0099 ke1234 0123456789abcdef otp-md5md5md5md5md5", -1, "", 0, "", "", 0},
      {"user-too-long", std::string(70, 'u') + " 0099 s 0123456789abcdef", -1, "", 0, "", "", 0},
  };
  for (const Row& r : rows) {
    SKEY_LINE l;
    int result = skeykeys_parse_line(r.line.data(), r.line.size(), &l);
    EXPECT_EQ(result, r.result) << r.id;
    if (result != 0) continue;
    EXPECT_STREQ(l.user, r.user) << r.id;
    EXPECT_EQ(l.count, r.count) << r.id;
    EXPECT_STREQ(l.seed, r.seed) << r.id;
    EXPECT_STREQ(l.key, KEY) << r.id;
    EXPECT_STREQ(l.tag, r.tag) << r.id;
    EXPECT_EQ(l.keep, r.keep) << r.id;
  }
}

TEST(Skeykeys, RewriteKeepsLengthAndTag) {
  setenv("TZ", "UTC", 1);
  std::string line = "alice 0099 ke1234           0123456789abcdef  Jan 02,2026 01:02:03  otp-md5\n";
  SKEY_LINE l;
  ASSERT_EQ(skeykeys_parse_line(line.data(), line.size(), &l), 0);
  char out[256];
  time_t when = 1765567800;  // 2025-12-12 19:30:00 UTC
  ASSERT_TRUE(skeykeys_format_line(l, 98, "ke1234", "fedcba9876543210", when, out, sizeof out));
  std::string rewritten = std::string(out) + line.substr(l.keep);
  EXPECT_EQ(rewritten, "alice 0098 ke1234           fedcba9876543210  Dec 12,2025 19:30:00  otp-md5\n");
  EXPECT_EQ(rewritten.size(), line.size());

  // What would not fit the old bytes is refused.
  EXPECT_FALSE(skeykeys_format_line(l, 98, "seed-of-17-chars!", KEY, when, out, sizeof out));
  EXPECT_FALSE(skeykeys_format_line(l, 10000, "ke1234", KEY, when, out, sizeof out));
  std::string early = "carl 0010 s1 0123456789abcdef otp-md4 Jan 02,2026";
  ASSERT_EQ(skeykeys_parse_line(early.data(), early.size(), &l), 0);
  EXPECT_FALSE(skeykeys_format_line(l, 9, "s1", KEY, when, out, sizeof out));
  std::string bare = "dan 12 s 0123456789abcdef";
  ASSERT_EQ(skeykeys_parse_line(bare.data(), bare.size(), &l), 0);
  EXPECT_FALSE(skeykeys_format_line(l, 11, "s", KEY, when, out, sizeof out));
}

}  // namespace
}  // namespace ostrel
