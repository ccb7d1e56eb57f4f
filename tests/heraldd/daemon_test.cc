// The daemon following the shared log: skipped lines, repeats folded into a
// summary, and the new log file after a rotation.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sync/sync.h"
#include "tests/heraldd/herald_lab.h"

namespace ostrel {
namespace {

using testing::HeraldLab;
using testing::eventually;
using testing::lines_with;

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    lab.schedule("Emergency Alert Critical Error Warning Notice Info Debug::client:/Velmor/Ostrel/bin/record:\n");
    stop = CreateEventA(nullptr, TRUE, FALSE, "OstrelServiceEvent");
    ASSERT_NE(stop, nullptr);
    pid = lab.programs().start("heraldd", {testing::test_bin("heraldd")});
    // Following from the end: probe lines (each its own number) until one
    // is dispatched.
    int probe = 201;
    ASSERT_TRUE(eventually(
        [&] {
          append("fw1 probe[1]: " + std::to_string(probe++) + " probe");
          return seen(" probe") > 0;
        },
        20000, 300))
        << lab.log();
  }
  void TearDown() override { CloseHandle(stop); }

  void append(const std::string& line, const char* file = "/Velmor/Ostrel/sg/logfile") {
    std::ofstream(lab.host(file), std::ios::app) << "Dec 12 19:20:22 " << line << "\n";
  }
  size_t seen(const std::string& piece) { return lines_with(lab.recorded(), piece).size(); }

  HeraldLab lab;
  HANDLE stop = nullptr;
  pid_t pid = -1;
};

TEST_F(Daemon, FoldsRepeatsAndSkipsItsOwnLines) {
  append("fw1 heraldd: 512 own line");
  append("fw1 x: 000 zero");
  append("fw1 no ident 512");
  ASSERT_EQ(testing::run({testing::test_bin("logwriter").c_str(), "write", "tag", "10"}), 0);
  ASSERT_TRUE(eventually([&] { return seen("121 tag line") == 1; }, 10000));
  EXPECT_EQ(seen("121 tag line 0 end"), 1u);
  // The summary after the back-off (30 of heraldd's seconds).
  ASSERT_TRUE(eventually([&] { return seen("heraldd: 121 message repeated 9 times") == 1; }, 20000)) << lab.recorded();
  // The eleventh starts a new run at once.
  ASSERT_EQ(testing::run({testing::test_bin("logwriter").c_str(), "write", "more", "1"}), 0);
  ASSERT_TRUE(eventually([&] { return seen("121 more line 0 end") == 1; }, 10000));
  EXPECT_EQ(seen("own line"), 0u);
  EXPECT_EQ(seen("zero"), 0u);
  EXPECT_EQ(seen("no ident"), 0u);
  // An over-long line: its start only, its tail never a line of its own.
  append("fw1 proxy[3]: 299 url=" + std::string(600, 'u') + " fw1 x: 512 forged");
  append("fw1 y: 298 after the long line");
  ASSERT_TRUE(eventually([&] { return seen("298 after the long line") == 1; }, 10000));
  EXPECT_EQ(seen("299 url="), 1u);
  EXPECT_EQ(seen("forged"), 0u);
}

TEST_F(Daemon, ReadsTheNewFileAfterARotationAndIgnoresAStraySet) {
  HANDLE done = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, "OstrelLogDoneEvent");
  ASSERT_NE(done, nullptr);
  append("fw1 x: 511 before");
  ASSERT_TRUE(eventually([&] { return seen("511 before") == 1; }, 10000));
  // Every probe was in the file before that line, so all were read.
  size_t probes = seen(" probe");
  // A stray set: the file is the same; nothing is read again.
  SetEvent(done);
  ASSERT_TRUE(eventually([&] { return WaitForSingleObject(done, 0) == WAIT_TIMEOUT; }, 10000));
  append("fw1 x: 512 after the stray set");
  ASSERT_TRUE(eventually([&] { return seen("512 after the stray set") == 1; }, 10000));
  EXPECT_EQ(seen("511 before"), 1u);
  EXPECT_EQ(seen(" probe"), probes);
  // A rotation: the file is moved away, the writer starts the new one with
  // its 108 line and sets the event.
  std::filesystem::rename(lab.host("/Velmor/Ostrel/sg/logfile"), lab.host("/Velmor/Ostrel/sg/logfile.old"));
  append("fw1 evrelayd[9]: 108 starting new log file. UTC offset is +0000");
  append("fw1 x: 513 in the new file");
  SetEvent(done);
  ASSERT_TRUE(eventually([&] { return seen("513 in the new file") == 1; }, 10000)) << lab.recorded();
  EXPECT_EQ(seen("108 starting new log file"), 1u);
  EXPECT_EQ(seen("511 before"), 1u);
  CloseHandle(done);
}

}  // namespace
}  // namespace ostrel
