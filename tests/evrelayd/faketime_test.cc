// evrelayd under a shifted clock (faketime): a day ahead, its first cycle
// rotates the log to the real date's backup (appending to a backup of that
// date) and later cycles do not rotate again; just before a daylight-saving
// change the "108" line names it; in hour 0 with the daily shutdown on it
// asks once for a reboot, which a test tree only records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/system/shutdown.h"
#include "tests/evrelayd/lab.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFaketimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The clock library goes first in the preload list, which the address
// sanitizer's own check of the library order would refuse. evrelayd's
// cycle is made 100 ms, so that a second lets ten cycles pass.
std::vector<std::string> faked(const std::string& when) {
  const char* asan = getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr && *asan ? std::string(asan) + ":" : "";
  return {std::string("LD_PRELOAD=") + kFaketimeLibrary, "FAKETIME=" + when, "FAKETIME_DONT_FAKE_MONOTONIC=1",
          "ASAN_OPTIONS=" + options + "verify_asan_link_order=0", "OSTREL_EVRELAYD_CYCLE_MS=100"};
}

class Faketime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFaketimeLibrary)) GTEST_SKIP() << "faketime is not installed (scripts/deps)";
  }
};

TEST_F(Faketime, ADayAheadTheFirstCycleRotatesToTodaysBackupAndLaterOnesDoNot) {
  LogWriterLab lab;
  ASSERT_TRUE(lab.make("ostrel-faketime-day", ""));
  time_t now = time(nullptr);
  struct tm today;
  localtime_r(&now, &today);
  char name[64];
  snprintf(name, sizeof name, "/OldLogs/logfile.%d%02d%02d", today.tm_year, today.tm_mon + 1, today.tm_mday);
  // An archive of today exists already (an earlier request).
  fs::create_directories(lab.sg() + "/OldLogs");
  std::ofstream(lab.sg() + name) << "Dec 12 08:00:00 host wardhub[1]: 121 archived this morning\n";
  std::ofstream(lab.sg() + "/logfile") << "Dec 12 09:00:00 host wardhub[1]: 121 written since\n";

  ASSERT_TRUE(lab.start_vpndev());
  ASSERT_GT(lab.start_evrelayd(faked("+1d")), 0);
  ASSERT_TRUE(lab.log_has("108 starting new log file. UTC offset is ", 1, 30000)) << lab.log_text();
  std::string archived = read_file(lab.sg() + name);
  size_t morning = archived.find("121 archived this morning");
  size_t since = archived.find("121 written since");
  size_t start = archived.find("117 Daemon starting");
  ASSERT_NE(morning, std::string::npos) << archived;
  ASSERT_NE(since, std::string::npos) << archived;
  ASSERT_NE(start, std::string::npos) << archived;
  EXPECT_LT(morning, since);
  EXPECT_LT(since, start);
  EXPECT_EQ(std::distance(fs::directory_iterator(lab.sg() + "/OldLogs"), fs::directory_iterator{}), 1);

  // More cycles: the new file was created "today" by the shifted clock.
  // Nothing marks a cycle that does nothing: a second holds ten of them.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(lines_with(lab.log_text(), "108 starting").size(), 1u) << lab.log_text();
  EXPECT_EQ(std::distance(fs::directory_iterator(lab.sg() + "/OldLogs"), fs::directory_iterator{}), 1);
  EXPECT_EQ(lab.stop_evrelayd(), 0);
}

TEST_F(Faketime, BeforeADaylightSavingChangeInHourZeroTheLineNamesItAndARebootIsAskedOnce) {
  LogWriterLab lab;
  ASSERT_TRUE(lab.make("ostrel-faketime-dst", "evrelayd.shutdown_daily = on\n"));
  std::ofstream(lab.sg() + "/logfile") << "Dec 12 09:00:00 host wardhub[1]: 121 old\n";
  ASSERT_TRUE(lab.start_vpndev());
  std::vector<std::string> env = faked("@2027-03-28 00:20:00");
  env.push_back("TZ=Europe/Berlin");
  ASSERT_GT(lab.start_evrelayd(env), 0);
  ASSERT_TRUE(lab.log_has("108 starting new log file.", 1, 30000)) << lab.log_text();
  auto started = lines_with(lab.log_text(), "108 starting new log file.");
  EXPECT_NE(started[0].find("UTC offset is +0100, change to +0200 after 01:59:59, Year is 2027, "),
            std::string::npos)
      << started[0];
  ASSERT_TRUE(lab.log_has("118 Daemon initiating system shutdown")) << lab.log_text();
  std::string requests = lab.root() + SHUTDOWN_REQUESTS_PATH;
  if (geteuid() != 0) {
    EXPECT_TRUE(lab.log_has("401 Internal error: failed to adjust token privileges (1300)"));
    GTEST_SKIP() << "the reboot request needs root";
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(requests); }, 10000, 20));
  // The later cycles of the hour ask no more (a second holds ten of them).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(read_file(requests), "shutdown delay=30 force=1 reboot=1 message=\n");
  EXPECT_EQ(lines_with(lab.log_text(), "118 Daemon").size(), 1u);
}

}  // namespace
}  // namespace ostrel::testing
