// evrelayd against the device stand-in: records appended to the driver's
// queue reach the log as their lines, the threshold from config.cf reaches
// the device, evrelayd without the device does not run, and editpulse
// archives the log while other daemons write thousands of lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "lib/daemon/log.h"
#include "tests/evrelayd/lab.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

const uint32_t SRC = ip4(192, 0, 2, 10);
const uint32_t DST = ip4(203, 0, 113, 5);
const uint32_t IFACE = ip4(198, 51, 100, 1);

TEST(Evrelayd, DriverRecordsReachTheLogAndTheThresholdReachesTheDriver) {
  LogWriterLab lab;
  ASSERT_TRUE(lab.make("ostrel-evrelayd",
                       "evrelayd.kernel_message_max = 500\nevrelayd.kernel_message_timeout = 60\n"
                       "evrelayd.logging_sleep_quantum = 1000\n"));
  ASSERT_TRUE(lab.start_vpndev());
  ASSERT_GT(lab.start_evrelayd(), 0);
  ASSERT_TRUE(lab.reader_running());
  EXPECT_NE(read_file(lab.root() + "/vpndev.out").find("threshold 500 60\n"), std::string::npos);

  // A SYN refused by an interface's input filter: the detail, then the
  // interface; three of a kind, then another record.
  lab.append_records(record(5, 6, {SRC, DST, 6, 0x02, net16(1025), net16(23)}) + record(11, 1, {IFACE}));
  ASSERT_TRUE(lab.log_has("229 FILTER: IP packet dropped (192.0.2.10->203.0.113.5): Protocol=TCP[SYN] Port 1025->23"));
  ASSERT_TRUE(lab.log_has("233 Packet dropped by Interface 198.51.100.1 Input Packet Filter"));
  std::string probe = record(7, 4, {SRC, DST, 1, 8});
  lab.append_records(probe + probe + probe + record(22, 0, {}));
  ASSERT_TRUE(lab.log_has("301 Internal warning: invalid kernel logging message type 22"));
  std::string text = lab.log_text();
  auto echo = lines_with(text, "Protocol=ICMP[8: ICMP_ECHO]");
  ASSERT_EQ(echo.size(), 2u) << text;
  EXPECT_EQ(echo[0].find("duplicates suppressed"), std::string::npos);
  EXPECT_NE(echo[1].find("Protocol=ICMP[8: ICMP_ECHO] [1 duplicates suppressed]"), std::string::npos);
  // Lines carry the ident and process id, and 2xx lines are written (a
  // numbered line's priority comes from its number).
  EXPECT_NE(echo[0].find(" evrelayd["), std::string::npos);

  // A repeat still pending when the controller stops evrelayd is written
  // on the way out.
  lab.append_records(record(12, 1, {IFACE}) + record(12, 1, {IFACE}));
  ASSERT_TRUE(lab.log_has("233 Packet dropped by Interface 198.51.100.1 Output Packet Filter"));

  // A device that went away fails every fetch: one line per sleep quantum
  // (at least 5 s), never a busy loop, which would write many in a second.
  kill(lab.vpndev_pid(), SIGTERM);
  ASSERT_TRUE(lab.log_has("401 Internal Error: logging ioctl failed ("));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(lines_with(lab.log_text(), "logging ioctl failed").size(), 1u);
  EXPECT_EQ(lab.stop_evrelayd(), 0);
  EXPECT_EQ(lines_with(lab.log_text(), "Output Packet Filter").size(), 2u);
}

TEST(Evrelayd, WithoutTheDeviceItDoesNotRunAndEditpulseFindsNoService) {
  LogWriterLab lab;
  ASSERT_TRUE(lab.make("ostrel-evrelayd-nodev", ""));
  pid_t pid = lab.start_evrelayd();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(lab.programs().wait_exit(pid, 20000), 1);
  std::string text = lab.log_text();
  size_t open = text.find("401 Internal error: unable to open VPN device (The system cannot find the file specified.)");
  size_t thread = text.find("401 Internal error: unable to create kernel logging thread");
  ASSERT_NE(open, std::string::npos) << text;
  ASSERT_NE(thread, std::string::npos) << text;
  EXPECT_LT(open, thread);

  // The archive event went with evrelayd.
  pid_t tool = lab.programs().start("editpulse", {test_bin("editpulse")});
  EXPECT_EQ(lab.programs().wait_exit(tool, 20000), 0);
  EXPECT_EQ(read_file(lab.root() + "/editpulse.out"),
            "\nFailed archive logfile notification.Verify that Ostrel service is started.\n");
}

TEST(Evrelayd, EditpulseArchivesWhileThreeDaemonsWriteAndNoLineIsLost) {
  LogWriterLab lab;
  ASSERT_TRUE(lab.make("ostrel-editpulse", ""));
  ASSERT_TRUE(lab.start_vpndev());
  ASSERT_GT(lab.start_evrelayd(), 0);
  ASSERT_TRUE(lab.reader_running());
  constexpr int kLines = 3000;
  std::string go = lab.root() + "/go";
  std::vector<pid_t> writers;
  for (const char* tag : {"alpha", "beta", "gamma"})
    writers.push_back(lab.programs().start(std::string("logwriter-") + tag,
                                           {test_bin("logwriter"), "write", tag, std::to_string(kLines), go}));
  // The archive is asked for while they write; they write their second
  // half once it is done, into the new file.
  time_t asked = time(nullptr);
  pid_t tool = lab.programs().start("editpulse", {test_bin("editpulse")});
  // Another daemon appends while editpulse waits: that alone is no archive.
  openlog("tester", LOG_PID, LOG_LOCAL0);
  int own = 0;
  std::optional<int> status;
  while (!(status = lab.programs().wait_exit(tool, 100)) && own < 300)
    log_numbered("121 tester line %d end", own++);
  closelog();
  EXPECT_EQ(status, 0);
  std::ofstream(go) << "";
  std::string out = read_file(lab.root() + "/editpulse.out");
  EXPECT_EQ(out.rfind("\nPlease wait for logfile to be archived.", 0), 0u) << out;
  EXPECT_NE(out.find(".\nLogfile archive successful.\n"), std::string::npos) << out;
  for (pid_t w : writers) EXPECT_EQ(lab.programs().wait_exit(w, 60000), 0);
  time_t done = time(nullptr);

  std::vector<fs::path> backups;
  ASSERT_TRUE(fs::is_directory(lab.sg() + "/OldLogs")) << "editpulse ended before the archive";
  for (const auto& e : fs::directory_iterator(lab.sg() + "/OldLogs")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  std::set<std::string> names;
  for (time_t t : {asked - 3600, done - 3600}) {
    struct tm local;
    localtime_r(&t, &local);
    char name[32];
    snprintf(name, sizeof name, "logfile.%d%02d%02d", local.tm_year, local.tm_mon + 1, local.tm_mday);
    names.insert(name);
  }
  EXPECT_TRUE(names.count(backups[0].filename().string())) << backups[0];

  std::string archived = read_file(backups[0].string());
  std::string fresh = lab.log_text();
  size_t first_end = fresh.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_NE(fresh.substr(0, first_end).find(": 108 starting new log file. UTC offset is "), std::string::npos)
      << fresh.substr(0, first_end);
  std::string both = archived + fresh;
  EXPECT_GT(own, 5);
  for (const char* tag : {"alpha", "beta", "gamma", "tester"}) {
    for (int i = 0; i < (std::string(tag) == "tester" ? own : kLines); ++i) {
      std::string line = std::string("121 ") + tag + " line " + std::to_string(i) + " end\n";
      size_t at = both.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(both.find(line, at + 1), std::string::npos) << line;
    }
  }
  EXPECT_NE(archived.find("121 "), std::string::npos);
  EXPECT_NE(fresh.find("121 "), std::string::npos);
}

TEST(Evrelayd, ALogFileAloneOverTheLimitLeavesRotationsGoingOn) {
  LogWriterLab lab;
  ASSERT_TRUE(lab.make("ostrel-evrelayd-prune", "log.max_disk_space = 1\n"));
  fs::create_directories(lab.sg() + "/OldLogs");
  std::ofstream(lab.sg() + "/OldLogs/logfile.1261101") << std::string(1000, 'o') << "\n";
  std::ofstream(lab.sg() + "/logfile") << std::string(3 << 20, 'x') << "\n";
  ASSERT_TRUE(lab.start_vpndev());
  ASSERT_GT(lab.start_evrelayd(), 0);
  ASSERT_TRUE(lab.log_has("301 Internal warning: deleting old logfile (logfile.1261101)"));
  pid_t tool = lab.programs().start("editpulse", {test_bin("editpulse")});
  EXPECT_EQ(lab.programs().wait_exit(tool, 30000), 0);
  EXPECT_NE(read_file(lab.root() + "/editpulse.out").find("Logfile archive successful."), std::string::npos);
  // The archived file is a backup now and goes at the next pruning (the
  // new file's line); the live file stays.
  ASSERT_TRUE(lab.log_has("301 Internal warning: deleting old logfile (logfile.", 1));
  EXPECT_TRUE(eventually([&] { return fs::is_empty(lab.sg() + "/OldLogs"); }, 20000, 50));
  EXPECT_TRUE(fs::exists(lab.sg() + "/logfile"));
}

}  // namespace
}  // namespace ostrel::testing
