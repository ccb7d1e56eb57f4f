// RADIUS packets: the request against the published example exchange, and
// the answer parser over a table of well-formed, truncated and lying answers.
#include "lib/auth/radius_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ostrel {
namespace {

std::vector<uint8_t> bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The Access-Request and Access-Accept of the example in the RADIUS
// standard: user "nemo", password "arctangent", secret "xyzzy5461".
TEST(RadiusPacket, ExampleExchange) {
  std::vector<uint8_t> authenticator = bytes("0f403f9473978057bd83d5cb98f4227a");
  uint32_t nas = htonl(0xc0a80110);  // 192.168.1.16
  RADIUS_REQUEST r = {0, authenticator.data(), "nemo", "arctangent", "xyzzy5461", nas, nullptr, 0};
  uint8_t out[RADIUS_MAX_PACKET];
  size_t n = radius_build_request(out, sizeof out, r);
  // Ours ends after NAS-IP-Address; the example adds NAS-Port.
  std::vector<uint8_t> expected = bytes(
      "01 00 00 32 0f 40 3f 94 73 97 80 57 bd 83 d5 cb 98 f4 22 7a 01 06 6e 65 6d 6f 02 12 0d be 70 8d"
      "93 d4 13 ce 31 96 e4 3f 78 2a 0a ee 04 06 c0 a8 01 10");
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), expected);

  std::vector<uint8_t> accept = bytes(
      "02 00 00 26 86 fe 22 0e 76 24 ba 2a 10 05 f6 bf 9b 55 e0 b2 06 06 00 00 00 01 0f 06 00 00 00 00"
      "0e 06 c0 a8 01 03");
  RADIUS_ANSWER a;
  ASSERT_EQ(radius_parse_answer(accept.data(), accept.size(), &a), 0);
  EXPECT_EQ(a.code, RADIUS_ACCESS_ACCEPT);
  EXPECT_TRUE(radius_answer_authentic(accept.data(), a.length, authenticator.data(), "xyzzy5461"));
  EXPECT_FALSE(radius_answer_authentic(accept.data(), a.length, authenticator.data(), "xyzzy5462"));
  accept[25] ^= 1;  // one attribute byte changed
  EXPECT_FALSE(radius_answer_authentic(accept.data(), a.length, authenticator.data(), "xyzzy5461"));
}

TEST(RadiusPacket, PasswordLengthsAndState) {
  uint8_t authenticator[16] = {1};
  uint8_t out[RADIUS_MAX_PACKET];
  const uint8_t state[3] = {'a', 0, 'b'};
  struct Row {
    std::string password;
    size_t hidden;  // length of the User-Password value, 0: not built
  } rows[] = {{"", 16}, {"x", 16}, {std::string(16, 'x'), 16}, {std::string(17, 'x'), 32},
              {std::string(64, 'x'), 64}, {std::string(65, 'x'), 0}, {std::string(70, 'x'), 0}};
  for (const Row& row : rows) {
    RADIUS_REQUEST r = {7, authenticator, "u", row.password.c_str(), "s", 0, state, sizeof state};
    size_t n = radius_build_request(out, sizeof out, r);
    if (row.hidden == 0) {
      EXPECT_EQ(n, 0u) << row.password.size();
      continue;
    }
    ASSERT_EQ(n, 20u + 3 + 2 + row.hidden + 6 + 5) << row.password.size();
    EXPECT_EQ(out[23], RADIUS_USER_PASSWORD);
    EXPECT_EQ(out[24], row.hidden + 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + n - 5, 5), std::string("\x18\x05" "a\0b", 5));
  }
}

// Attributes as bytes: type, length, value.
std::string attr(uint8_t type, const std::string& value) {
  return std::string(1, static_cast<char>(type)) + static_cast<char>(value.size() + 2) + value;
}
std::string header(uint8_t code, uint8_t id, size_t length) {
  std::string h(20, '\0');
  h[0] = static_cast<char>(code);
  h[1] = static_cast<char>(id);
  h[2] = static_cast<char>(length >> 8);
  h[3] = static_cast<char>(length & 0xff);
  return h;
}

TEST(RadiusPacket, AnswerTable) {
  std::string groups = attr(11, "staff") + attr(18, "line 1") + attr(11, "ops") + attr(25, "c1") + attr(18, "line 2") +
                       attr(24, "st-1") + attr(25, "c2");
  struct Row {
    const char* id;
    std::string packet;
    int result;
    const char* message;
    const char* filter_ids;
    const char* classes;
    const char* state;
  } rows[] = {
      {"all-attributes", header(2, 9, 20 + groups.size()) + groups, 0, "line 1\nline 2", "staff,ops", "c1,c2", "st-1"},
      {"bare-header", header(3, 1, 20), 0, "", "", "", nullptr},
      {"trailing-bytes-ignored", header(11, 1, 20) + "\x01\x01\x01", 0, "", "", "", nullptr},
      {"shorter-than-header", header(2, 1, 20).substr(0, 19), -1, "", "", "", nullptr},
      {"length-field-below-20", header(2, 1, 19) + "x", -1, "", "", "", nullptr},
      {"length-beyond-datagram", header(2, 1, 30) + attr(11, "abc"), -1, "", "", "", nullptr},
      {"length-beyond-4096", header(2, 1, 4097) + std::string(4077, '\0'), -1, "", "", "", nullptr},
      {"attribute-length-1", header(2, 1, 24) + "\x0b\x01xx", -1, "", "", "", nullptr},
      {"attribute-length-0", header(2, 1, 24) + std::string("\x0b\x00xx", 4), -1, "", "", "", nullptr},
      {"attribute-past-end", header(2, 1, 24) + "\x0b\x05xx", -1, "", "", "", nullptr},
      {"lone-type-byte", header(2, 1, 21) + "\x0b", -1, "", "", "", nullptr},
      // The length field cuts the packet: the attribute beyond it is not read.
      {"attribute-beyond-length-field", header(2, 1, 20) + attr(11, "x"), 0, "", "", "", nullptr},
  };
  for (const Row& row : rows) {
    RADIUS_ANSWER a;
    int r = radius_parse_answer(reinterpret_cast<const uint8_t*>(row.packet.data()), row.packet.size(), &a);
    EXPECT_EQ(r, row.result) << row.id;
    if (r != 0) continue;
    EXPECT_STREQ(a.message, row.message) << row.id;
    EXPECT_STREQ(a.filter_ids, row.filter_ids) << row.id;
    EXPECT_STREQ(a.classes, row.classes) << row.id;
    EXPECT_EQ(a.has_state, row.state != nullptr) << row.id;
    if (row.state) { EXPECT_EQ(std::string(reinterpret_cast<char*>(a.state), a.state_length), row.state) << row.id; }
  }
}

TEST(RadiusPacket, LongJoinsAreCut) {
  std::string many;
  for (int i = 0; i < 40; i++) many += attr(11, "group" + std::to_string(i));
  std::string packet = header(2, 1, 20 + many.size()) + many;
  RADIUS_ANSWER a;
  ASSERT_EQ(radius_parse_answer(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), &a), 0);
  EXPECT_EQ(strlen(a.filter_ids), sizeof a.filter_ids - 1);
  EXPECT_EQ(std::string(a.filter_ids).substr(0, 14), "group0,group1,");
}

}  // namespace
}  // namespace ostrel
