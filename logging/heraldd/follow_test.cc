// The repeat slots and the log reader.
#include "logging/heraldd/follow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

struct Sent {
  int priority;
  std::string line;
};

void collect(int priority, const char* line, void* context) {
  static_cast<std::vector<Sent>*>(context)->push_back({priority, line});
}

std::string log_line(const char* message) { return std::string("Dec 12 19:20:22 fw1 wardhub[7]: ") + message; }

TEST(RepeatSlots, RunsAreFoldedAndBackOffGrows) {
  std::vector<Sent> sent;
  HERALD_REPEATS r;
  herald_repeats_init(&r, "fw1", 1000, collect, &sent);
  int64_t t = 0;
  for (int i = 0; i < 10; ++i) herald_repeats_take(&r, log_line("512 Port scan").c_str(), t + i);
  ASSERT_EQ(sent.size(), 1u);  // the first at once, nine collected
  EXPECT_EQ(sent[0].priority, 1);
  herald_repeats_tick(&r, 29999);
  EXPECT_EQ(sent.size(), 1u);
  herald_repeats_tick(&r, 30000);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].line, "Dec 12 19:20:22 fw1 heraldd: 512 message repeated 9 times");
  // The eleventh starts a new run at once; its summary waits 120 s.
  herald_repeats_take(&r, log_line("512 Port scan").c_str(), 40000);
  herald_repeats_take(&r, log_line("512 Port scan").c_str(), 40001);
  ASSERT_EQ(sent.size(), 3u);
  herald_repeats_tick(&r, 40000 + 119999);
  EXPECT_EQ(sent.size(), 3u);
  herald_repeats_tick(&r, 40000 + 120000);
  ASSERT_EQ(sent.size(), 4u);
  // One repeat is sent as the stored line itself.
  EXPECT_EQ(sent[3].line, log_line("512 Port scan"));
  // Another number resets the back-off and sends the pending run first.
  herald_repeats_take(&r, log_line("512 Port scan").c_str(), 200000);
  herald_repeats_take(&r, log_line("512 Port scan").c_str(), 200001);
  herald_repeats_take(&r, log_line("512 Port scan").c_str(), 200002);
  herald_repeats_take(&r, log_line("513 Spoof").c_str(), 200003);
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[5].line, "Dec 12 19:20:22 fw1 heraldd: 512 message repeated 2 times");
  EXPECT_EQ(sent[6].line, log_line("513 Spoof"));
  EXPECT_EQ(r.slots[1].step, 0);
  // Other priorities have slots of their own; skipped lines touch none.
  herald_repeats_take(&r, log_line("121 Statistics").c_str(), 200004);
  herald_repeats_take(&r, "Dec 12 19:20:22 fw1 heraldd: 512 own", 200005);
  herald_repeats_take(&r, log_line("000 nothing").c_str(), 200006);
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[7].priority, 6);
}

class LogReader : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/heraldd-log-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override {
    herald_log_close(&log);
    unlink(path.c_str());
  }
  void append(const std::string& text) { std::ofstream(path, std::ios::app) << text; }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char line[HERALD_LINE_MAX];
    while (herald_log_next(&log, line)) out.push_back(line);
    return out;
  }
  std::string path;
  HERALD_LOG log;
};

TEST_F(LogReader, FollowsFromTheEndWithWholeLinesOnly) {
  append("old line\n");
  ASSERT_TRUE(herald_log_open(&log, path, true));
  EXPECT_TRUE(drain().empty());
  append("first\nsecond, half");
  EXPECT_EQ(drain(), std::vector<std::string>{"first"});
  append(" done\r\n");
  EXPECT_EQ(drain(), std::vector<std::string>{"second, half done"});
  // An over-long line: only its start; its tail never becomes a line.
  std::string forged = "Dec 12 19:20:22 fw1 x: 512 forged";
  append("Dec 12 19:20:22 fw1 proxy: 121 url=" + std::string(600, 'u') + forged + "\nnext\n");
  std::vector<std::string> lines = drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), HERALD_LINE_MAX - 1u);
  EXPECT_EQ(lines[1], "next");
}

TEST_F(LogReader, ReplacedOnlyByAnotherFileOrAShorterOne) {
  append("a\nb\n");
  ASSERT_TRUE(herald_log_open(&log, path, false));
  EXPECT_EQ(drain().size(), 2u);
  EXPECT_FALSE(herald_log_replaced(&log, path));
  append("c\n");
  EXPECT_FALSE(herald_log_replaced(&log, path));
  ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
  EXPECT_FALSE(herald_log_replaced(&log, path));  // no new file yet
  append("108 new\n");
  EXPECT_TRUE(herald_log_replaced(&log, path));
  unlink((path + ".old").c_str());
  ASSERT_TRUE(herald_log_open(&log, path, false));
  drain();
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_TRUE(herald_log_replaced(&log, path));
}

}  // namespace
}  // namespace ostrel
