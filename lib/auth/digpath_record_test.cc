// The Digital Pathways record codec: where each field lies on the wire, the
// handshake data, the agent information text, answers and the details.
#include "lib/auth/digpath_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ostrel {
namespace {

TEST(DigpathRecord, FieldPlacesAndRoundTrip) {
  DP_RECORD r;
  dp_record_clear(&r);
  r.agent_id = 0x1234;
  r.agent_kind = DP_ANSWER;
  r.server_kind = DP_PROMPT;
  r.prompt_kind = 3;
  r.echo = -2;
  r.further = 0x0506;
  memcpy(r.text, "hello", 5);
  r.data[215] = 0xAB;
  unsigned char raw[DP_RECORD_SIZE];
  dp_record_encode(r, raw);
  const unsigned char head[18] = {0xff, 0xff, 0x34, 0x12, 0xff, 0xff, 0xff, 0xff, 66, 0, 81, 0, 3, 0, 0xfe, 0xff,
                                  0x06, 0x05};
  EXPECT_EQ(memcmp(raw, head, sizeof head), 0);
  for (size_t k = 18; k < 28; k++) EXPECT_EQ(raw[k], 0) << k;
  EXPECT_EQ(memcmp(raw + 28, "hello", 5), 0);
  EXPECT_EQ(raw[371], 0xAB);
  // Bytes 18-27 are not kept; everything else comes back as it was.
  for (size_t k = 18; k < 28; k++) raw[k] = 0x77;
  DP_RECORD back;
  dp_record_decode(raw, &back);
  unsigned char again[DP_RECORD_SIZE];
  dp_record_encode(back, again);
  for (size_t k = 18; k < 28; k++) raw[k] = 0;
  EXPECT_EQ(memcmp(raw, again, sizeof raw), 0);
  EXPECT_EQ(back.value, -1);
  EXPECT_EQ(back.echo, -2);
}

TEST(DigpathRecord, HandshakeAndAgentInformation) {
  DP_RECORD r;
  dp_record_clear(&r);
  DP_HANDSHAKE h = {2, 0x11223344, 0xA0B0C0D0, "fifteen-chars!!"};
  dp_handshake_put(&r, h);
  dp_agent_info_put(&r, 2, true);
  unsigned char raw[DP_RECORD_SIZE];
  dp_record_encode(r, raw);
  const unsigned char data[12] = {2, 0, 2, 0, 0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(memcmp(raw + 156, data, sizeof data), 0);
  for (size_t k = 168; k < 176; k++) EXPECT_EQ(raw[k], 0) << k;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 176)), "fifteen-chars!!");
  EXPECT_EQ(raw[28], 2);
  EXPECT_EQ(raw[32], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 28 + 24)), "DPI agent library");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 28 + 58)), "v1.00");
  DP_HANDSHAKE back;
  dp_handshake_get(r, &back);
  EXPECT_EQ(back.step, 2);
  EXPECT_EQ(back.nonce, 0x11223344u);
  EXPECT_EQ(back.answer, 0xA0B0C0D0u);
  EXPECT_STREQ(back.name, "fifteen-chars!!");
  // A name field without a NUL is read to the end of the field.
  memset(r.data + 20, 'n', 18);
  dp_handshake_get(r, &back);
  EXPECT_STREQ(back.name, "nnnnnnnnnnnnnnn");
}

TEST(DigpathRecord, Answers) {
  DP_RECORD r;
  dp_record_clear(&r);
  char out[DP_ANSWER_SIZE];
  dp_answer_put(&r, std::string(200, 'a').c_str());  // 79 kept and a NUL
  ASSERT_TRUE(dp_answer_get(r, out));
  EXPECT_EQ(strlen(out), 79u);
  memset(r.data, 'b', 80);  // no NUL within 80 bytes
  EXPECT_FALSE(dp_answer_get(r, out));
  r.data[79] = 0;
  EXPECT_TRUE(dp_answer_get(r, out));
}

TEST(DigpathRecord, Details) {
  struct Case {
    const char* id;
    std::string name;  // 10 bytes at 0
    std::string fields[4];
    const char* user;
    const char* groups;
  } cases[] = {
      {"first-and-third", "alice     ", {"g=staff", "", "dept g=ops-2 x", ""}, "alice", "staff,ops-2"},
      {"all-four", "bob", {"g=a", "g=b", "g=c", "xx g=d_e"}, "bob", "a,b,c,d"},
      {"no-nul-full-fields", "tenletters", {"g=aaaaaaaa", "g=bbbbbbbb", "g=cccccccccccccccccc", "g=dddddddddddddddddd"},
       "tenletters", "aaaaaaaa,bbbbbbbb,cccccccccccccccccc,dddddddddddddddddd"},
      {"empty-group", "carl x", {"g=", "g= z", "G=up", "g=-ok-"}, "carl", "-ok-"},
      {"none", "", {"", "", "", ""}, "", ""},
  };
  const size_t at[4] = {26, 36, 46, 66}, size[4] = {10, 10, 20, 20};
  for (const Case& c : cases) {
    unsigned char details[DP_DETAILS_SIZE] = {0};
    memcpy(details, c.name.data(), c.name.size());
    for (int f = 0; f < 4; f++) memcpy(details + at[f], c.fields[f].data(), std::min(size[f], c.fields[f].size()));
    DP_DETAILS d;
    dp_details_parse(details, &d);
    EXPECT_STREQ(d.user, c.user) << c.id;
    EXPECT_STREQ(d.groups, c.groups) << c.id;
  }
}

}  // namespace
}  // namespace ostrel
