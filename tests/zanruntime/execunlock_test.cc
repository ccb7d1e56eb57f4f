// The exec hand-over list of files to unlock: what the image before the
// exec writes reads back, and nothing near that form is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulation/runtime/zan_execunlock.h"

namespace ostrel::zan {
namespace {

TEST(ExecUnlockTest, WrittenListsReadBack) {
  const std::vector<std::vector<ExecUnlockFile>> lists = {
      {}, {{0, 0}}, {{0x803, 0x12}, {0xffffffffu, 0x1a2b3c4d}, {1, 0xffffffffu}}};
  for (const auto& files : lists) {
    std::string text = exec_unlock_format(files);
    std::vector<ExecUnlockFile> read{{7, 7}};
    EXPECT_TRUE(exec_unlock_parse(text.c_str(), 8, &read)) << text;
    EXPECT_EQ(read, files) << text;
  }
  EXPECT_EQ(exec_unlock_format({{0x803, 0x12}, {0, 0xABCDEF01u}}), "803:12,0:abcdef01");
}

TEST(ExecUnlockTest, ReadsOnlyTheListsOwnForm) {
  struct Row {
    const char* id;
    const char* text;
    bool taken;
  };
  const Row rows[] = {
      {"upper-case", "FFFFFFFF:ABCDEF01", true},
      {"leading-zeros", "00000001:0", true},
      // sscanf's number forms: a sign wrapped "-1" onto the file ffffffff.
      {"plus", "+2:ba", false},
      {"minus", "-1:0", false},
      {"blanks", " 1: 2", false},
      {"hex-prefix", "0x1:0X2", false},
      {"nine-digits", "123456789:1", false},
      {"trailing-comma", "1:2,", false},
      {"empty-item", "1:2,,3:4", false},
      {"no-high", ":1", false},
      {"no-low", "1:", false},
      {"one-number", "12", false},
      {"other-separator", "1:2;3:4", false},
      {"at-the-limit", "1:1,2:2,3:3", true},
      {"over-the-limit", "1:1,2:2,3:3,4:4", false},
  };
  for (const Row& row : rows) {
    std::vector<ExecUnlockFile> files{{7, 7}};
    EXPECT_EQ(exec_unlock_parse(row.text, 3, &files), row.taken) << row.id;
    if (!row.taken) EXPECT_TRUE(files.empty()) << row.id;
  }
  std::vector<ExecUnlockFile> files;
  EXPECT_FALSE(exec_unlock_parse(nullptr, 3, &files));
}

}  // namespace
}  // namespace ostrel::zan
