// TACACS+ reply bodies: the length checks of the parsers and the groups of an
// authorization reply.
#include "lib/auth/tacacs_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// An authorization reply body: status, argument count, message and data
// lengths, the argument lengths, the message, the data and the arguments.
std::vector<uint8_t> author_body(int status, const std::vector<std::string>& args, const std::string& message = "") {
  std::vector<uint8_t> b = {static_cast<uint8_t>(status), static_cast<uint8_t>(args.size()),
                            static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size()), 0, 0};
  for (const std::string& a : args) b.push_back(static_cast<uint8_t>(a.size()));
  b.insert(b.end(), message.begin(), message.end());
  for (const std::string& a : args) b.insert(b.end(), a.begin(), a.end());
  return b;
}

TEST(TacacsPacket, GroupsOfAnAuthorizationReply) {
  struct Row {
    const char* id;
    std::vector<std::string> args;
    bool found;
    const char* groups;
  } rows[] = {
      {"one", {"ostrelgroup=staff"}, true, "staff"},
      {"two-joined", {"ostrelgroup=a", "OSTRELGROUP*b"}, true, "a,b"},
      {"blanks-removed", {"ostrelgroup= a b\t"}, true, "ab"},
      {"longer-name", {"ostrelgroups=x", "service=firewall"}, false, ""},
      {"no-separator", {"ostrelgroup"}, false, ""},
      {"empty-values", {"ostrelgroup=", "ostrelgroup=a", "ostrelgroup=  ", "ostrelgroup=b"}, true, "a,b"},
      {"only-empty", {"ostrelgroup= "}, false, ""},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> body = author_body(1, r.args, "msg");
    TAC_AUTHOR_REPLY reply;
    ASSERT_EQ(tac_parse_author_reply(body.data(), body.size(), &reply), 0) << r.id;
    char out[64];
    EXPECT_EQ(tac_reply_groups(reply, "ostrelgroup", out, sizeof out), r.found) << r.id;
    EXPECT_STREQ(out, r.groups) << r.id;
  }
  // Cut to the buffer, never a trailing ','.
  std::vector<uint8_t> body = author_body(1, {"ostrelgroup=abc", "ostrelgroup=def"});
  TAC_AUTHOR_REPLY reply;
  ASSERT_EQ(tac_parse_author_reply(body.data(), body.size(), &reply), 0);
  char small[4];
  EXPECT_TRUE(tac_reply_groups(reply, "ostrelgroup", small, sizeof small));
  EXPECT_STREQ(small, "abc");
}

TEST(TacacsPacket, LengthsMustAddUpToTheBody) {
  std::vector<uint8_t> author = author_body(1, {"a=b"});
  TAC_AUTHOR_REPLY ar;
  EXPECT_EQ(tac_parse_author_reply(author.data(), author.size() - 1, &ar), -1);
  author.push_back(0);
  EXPECT_EQ(tac_parse_author_reply(author.data(), author.size(), &ar), -1);
  std::vector<uint8_t> many = {1, 200, 0, 0, 0, 0};  // 200 argument lengths that are not there
  EXPECT_EQ(tac_parse_author_reply(many.data(), many.size(), &ar), -1);

  std::vector<uint8_t> authen = {5, 1, 0, 3, 0, 0, 'P', 'w', ':'};
  TAC_AUTHEN_REPLY r;
  ASSERT_EQ(tac_parse_authen_reply(authen.data(), authen.size(), &r), 0);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.message), r.message_length), "Pw:");
  EXPECT_EQ(tac_parse_authen_reply(authen.data(), authen.size() - 1, &r), -1);
  EXPECT_EQ(tac_parse_authen_reply(authen.data(), 5, &r), -1);
}

}  // namespace
}  // namespace ostrel
