// The 124-byte ACE message block: request headers and the reading of
// replies, with text fields that fill their room without a NUL.
#include "lib/auth/ace_message.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ostrel {
namespace {

TEST(AceMessage, RequestHeaders) {
  struct Case {
    int type;
    uint8_t expect[8];
  } cases[] = {
      {ACE_MSG_CHECK, {101, 2, 0, 16, 0, 0, 0, 0}},
      {ACE_MSG_TIME, {103, 2, 0, 16, 0, 0, 0, 0}},
      {ACE_MSG_HISTORY, {104, 2, 0, 16, 0, 0, 0, 0}},
      {ACE_MSG_BAD_PASSCODE, {105, 2, 0, 0xa5, 0, 0, 0, 0}},  // the random byte
      {ACE_MSG_NEXT_CODE, {2, 2, 0, 16, 0, 0, 0, 0x5c}},      // byte 7 echoed
      {ACE_MSG_NEW_PIN, {5, 2, 0, 16, 0, 0, 0, 0x5c}},
  };
  for (const Case& c : cases) {
    uint8_t m[ACE_MSG_SIZE];
    memset(m, 0xff, sizeof m);
    ace_msg_request(m, c.type, ACE_PROTOCOL, 0x5c, 0xa5);
    EXPECT_EQ(memcmp(m, c.expect, 8), 0) << c.type;
    for (size_t i = 8; i < ACE_MSG_SIZE; i++) ASSERT_EQ(m[i], 0) << c.type << " byte " << i;
  }
}

TEST(AceMessage, TextsFillTheirFieldWithOrWithoutNul) {
  uint8_t m[ACE_MSG_SIZE] = {0};
  ace_msg_put_text(m + 8, "0123456789abcdefXYZ", 16);
  EXPECT_EQ(m[24], 0);  // cut at the room, nothing beyond it
  char text[17];
  ace_msg_get_text(text, m + 8, 16);
  EXPECT_STREQ(text, "0123456789abcdef");
  ace_msg_get_text(text, m + 10, 4);
  EXPECT_STREQ(text, "2345");
}

TEST(AceMessage, RepliesByCode) {
  uint8_t m[ACE_MSG_SIZE];
  ACE_REPLY r;
  // Success: a 64-character text without NUL, the secret at 76.
  memset(m, 'g', sizeof m);
  ace_msg_put_u32(m + 8, 0);
  for (int i = 0; i < 16; i++) m[76 + i] = static_cast<uint8_t>(i);
  ace_msg_parse_reply(m, &r);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(strlen(r.text), 64u);
  ASSERT_TRUE(r.has_secret);
  EXPECT_EQ(r.secret[15], 15);
  // New PIN: the system PIN and the rules at 28 to 31, the secret at 32.
  memset(m, 0, sizeof m);
  ace_msg_put_u32(m + 8, 5);
  memcpy(m + 12, "73910264", 8);
  m[28] = 4, m[29] = 8, m[30] = 1, m[31] = 0, m[32] = 0x77;
  ace_msg_parse_reply(m, &r);
  EXPECT_STREQ(r.system_pin, "73910264");
  EXPECT_EQ(r.pin_min, 4);
  EXPECT_EQ(r.pin_max, 8);
  EXPECT_EQ(r.pin_user_select, 1);
  EXPECT_EQ(r.pin_alnum, 0);
  EXPECT_EQ(r.secret[0], 0x77);
  // Server time; a refusal carries no secret but its value and length.
  memset(m, 0, sizeof m);
  ace_msg_put_u32(m + 8, 10);
  ace_msg_put_u32(m + 12, 1765500000u);
  ace_msg_parse_reply(m, &r);
  EXPECT_EQ(r.server_time, 1765500000u);
  EXPECT_TRUE(r.has_secret == false);
  ace_msg_put_u32(m + 8, 1);
  m[18] = 6;
  ace_msg_parse_reply(m, &r);
  EXPECT_EQ(r.token_length, 6);
  EXPECT_FALSE(r.has_secret);
  EXPECT_EQ(ace_msg_secret_offset(17), 92u);
  EXPECT_EQ(ace_msg_secret_offset(2), 16u);
}

}  // namespace
}  // namespace ostrel
