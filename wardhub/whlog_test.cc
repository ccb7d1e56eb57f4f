// Escaping of request text for the control daemon's log lines.
#include "wardhub/whlog.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/daemon/log.h"

namespace ostrel {
namespace {

// wh_safe is strnsafe given room for every character's widest escape:
// plain text comes back as it is, anything else escaped in full at any
// length (around the 256 bytes that once fitted on the stack too).
TEST(WhSafe, EscapesAsStrnsafeWithRoomForAll) {
  std::vector<std::string> texts = {
      "",
      "7000/tcp",
      "192.0.2.10@192.0.2.1",
      " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~",
      "\"",
      "\\",
      "a\"b\\c",
      "tab\tnl\nret\rbs\bvt\vff\f",
      "\x01\x1f\x7f\x80\xff",
      "plain then \xe9",
      "\x01 then plain",
  };
  for (size_t n : {62, 63, 64, 65, 2000}) {
    texts.push_back(std::string(n, 'p'));
    texts.push_back(std::string(n, '"'));
    texts.push_back(std::string(n - 1, 'p') + "\x02");
  }
  for (const std::string& text : texts) {
    std::vector<char> want(text.size() * 4 + 6);
    strnsafe(want.data(), text.c_str(), want.size(), text.size());
    EXPECT_EQ(wh_safe(text), want.data()) << text.size() << " " << text.substr(0, 20);
    std::string appended = "head ";
    wh_append_safe(appended, text.c_str());
    EXPECT_EQ(appended, "head " + std::string(want.data()));
  }
  EXPECT_EQ(wh_safe(static_cast<const char*>(nullptr)), "");
  std::string unchanged = "x";
  wh_append_safe(unchanged, nullptr);
  EXPECT_EQ(unchanged, "x");
}

}  // namespace
}  // namespace ostrel
