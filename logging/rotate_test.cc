// Rotation of the log file (names, the daily test with the time as an
// argument, the zone text of the "108" line, requested and daily rotations,
// a backup of the same date), pruning, and the lock order between a thread
// that logs and the rotation.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "logging/logwriter.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/fileinfo.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::lines_with;
using testing::read_file;

struct tm make_tm(int year, int month, int day, int hour = 12) {
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  time_t at = mktime(&t);
  localtime_r(&at, &t);
  return t;
}

TEST(LogWriterNames, BackupNameCarriesYearsSince1900) {
  char out[LOGWRITER_PATH_SIZE];
  ASSERT_TRUE(logwriter_backup_name("/L/OldLogs", make_tm(1997, 1, 5), out, sizeof out));
  EXPECT_STREQ(out, "/L/OldLogs/logfile.970105");
  ASSERT_TRUE(logwriter_backup_name("/L/OldLogs", make_tm(2000, 12, 31), out, sizeof out));
  EXPECT_STREQ(out, "/L/OldLogs/logfile.1001231");
  std::string deep(250, 'd');
  EXPECT_FALSE(logwriter_backup_name(deep.c_str(), make_tm(2026, 12, 12), out, sizeof out));
}

TEST(LogWriterNames, DailyRotationIsDueOnlyForAFileOfAnEarlierDay) {
  struct Case {
    const char* id;
    struct tm now, created;
    bool due;
  } cases[] = {
      {"same-day", make_tm(2026, 12, 12, 23), make_tm(2026, 12, 12, 0), false},
      {"yesterday", make_tm(2026, 12, 12, 0), make_tm(2026, 12, 11, 23), true},
      {"last-year-later-day", make_tm(2027, 1, 1, 0), make_tm(2026, 12, 31, 23), true},
      {"last-year-earlier-day", make_tm(2027, 6, 1), make_tm(2026, 1, 2), true},
      {"created-tomorrow", make_tm(2026, 12, 12), make_tm(2026, 12, 13), false},
      {"created-next-year-earlier-day", make_tm(2026, 12, 12), make_tm(2027, 1, 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(logwriter_created_before_today(c.now, c.created), c.due) << c.id;
}

class ZoneText : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string at(const char* zone, int y, int mo, int d, int h) {
    setenv("TZ", zone, 1);
    tzset();
    struct tm t = make_tm(y, mo, d, h);
    std::string text;
    time_t instant = mktime(&t);
    EXPECT_TRUE(logwriter_zone_text(instant, &text));
    return text;
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(ZoneText, OffsetAndTheChangeWithinADay) {
  EXPECT_EQ(at("Europe/Berlin", 2026, 3, 28, 11), "+0100, change to +0200 after 01:59:59");
  EXPECT_EQ(at("Europe/Berlin", 2026, 3, 20, 11), "+0100");
  EXPECT_EQ(at("Europe/Berlin", 2026, 7, 1, 11), "+0200");
  EXPECT_EQ(at("Europe/Berlin", 2026, 10, 24, 11), "+0200, change to +0100 after 02:59:59");
  EXPECT_EQ(at("America/New_York", 2026, 3, 7, 12), "-0500, change to -0400 after 01:59:59");
  EXPECT_EQ(at("UTC", 2026, 3, 28, 11), "+0000");
  EXPECT_EQ(at("Asia/Kolkata", 2026, 3, 28, 11), "+0530");
}

// A drive root with the log opened, the archive event and the log-file mutex.
class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-rotate"));
    config_cache_drop();
    openlog("evrelayd", LOG_PID, LOG_LOCAL0);
    writer_ = LogWriter{};
    config_logfile(writer_.logfile, sizeof writer_.logfile);
    config_oldlogs(writer_.oldlogs, sizeof writer_.oldlogs);
    writer_.archive_event = CreateEventA(nullptr, TRUE, FALSE, LOG_ARCHIVE_EVENT_NAME);
    writer_.file_mutex = CreateMutexA(nullptr, FALSE, LOG_FILE_MUTEX_NAME);
    ASSERT_NE(writer_.archive_event, nullptr);
    ASSERT_NE(writer_.file_mutex, nullptr);
  }
  void TearDown() override {
    CloseHandle(writer_.archive_event);
    CloseHandle(writer_.file_mutex);
    closelog();
    ASSERT_EQ(chdir("/"), 0);
  }
  std::string sg() const { return drive_.path() + "/Velmor/Ostrel/sg"; }
  std::string log_text() const { return read_file(sg() + "/logfile"); }
  std::string backup(time_t stamp) const {
    struct tm t;
    localtime_r(&stamp, &t);
    char name[64];
    snprintf(name, sizeof name, "/OldLogs/logfile.%02d%02d%02d", t.tm_year, t.tm_mon + 1, t.tm_mday);
    return sg() + name;
  }
  testing::DriveRoot drive_;
  LogWriter writer_;
};

TEST_F(Rotation, ADayLaterTheFileIsArchivedUnderYesterdaysDateAndANewOneBegins) {
  log_numbered("121 first line");
  time_t now = time(nullptr);
  logwriter_rotation_check(&writer_, now);
  EXPECT_FALSE(fs::exists(sg() + "/OldLogs"));
  logwriter_rotation_check(&writer_, now + 86400);
  std::string old = read_file(backup(now));
  EXPECT_EQ(lines_with(old, "121 first line").size(), 1u);
  std::string fresh = log_text();
  ASSERT_EQ(fresh.find("108 starting new log file. UTC offset is "), fresh.find(": ") + 2) << fresh;
  EXPECT_NE(fresh.find(", Ostrel is 4.0, OS is \"NT "), std::string::npos) << fresh;
  EXPECT_NE(fresh.find(", Platform is \"unknown\""), std::string::npos) << fresh;
  // The new file's creation time is now: today's check leaves it.
  logwriter_rotation_check(&writer_, time(nullptr));
  EXPECT_EQ(lines_with(log_text(), "108 starting").size(), 1u);
}

TEST_F(Rotation, ARequestIsServedOnceAndResetsTheEvent) {
  log_numbered("121 before");
  // The notification daemon's event is set after the rotation.
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, LOG_DONE_EVENT_NAME);
  ASSERT_NE(done, nullptr);
  SetEvent(writer_.archive_event);
  time_t now = time(nullptr);
  logwriter_rotation_check(&writer_, now);
  EXPECT_EQ(WaitForSingleObject(writer_.archive_event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(lines_with(read_file(backup(now - 3600)), "121 before").size(), 1u);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  CloseHandle(done);
  logwriter_rotation_check(&writer_, now);
  EXPECT_EQ(lines_with(log_text(), "108 starting").size(), 1u);
  // Without the notification daemon nothing is said about its event.
  ResetEvent(writer_.archive_event);
  SetEvent(writer_.archive_event);
  logwriter_rotation_check(&writer_, now);
  EXPECT_EQ(lines_with(log_text(), "108 starting").size(), 1u);
  EXPECT_EQ(log_text().find("heraldd"), std::string::npos);
}

TEST_F(Rotation, ARequestWithoutALogFileWaitsForOne) {
  SetEvent(writer_.archive_event);
  closelog();  // the failure lines must not create the file
  std::string path = sg() + "/logfile";
  logwriter_rotation_check(&writer_, time(nullptr));
  ASSERT_TRUE(fs::exists(path));  // the failure line itself
  EXPECT_EQ(lines_with(read_file(path), "401 Internal error: can't stat() logfile").size(), 1u);
  EXPECT_EQ(WaitForSingleObject(writer_.archive_event, 0), WAIT_OBJECT_0);
  logwriter_rotation_check(&writer_, time(nullptr));
  EXPECT_EQ(WaitForSingleObject(writer_.archive_event, 0), WAIT_TIMEOUT);
}

TEST_F(Rotation, ABackupOfTheSameDateKeepsBothRotationsLinesInOrder) {
  time_t stamp = time(nullptr) - 3600;
  log_numbered("121 morning");
  ASSERT_TRUE(logwriter_rotate(&writer_, stamp));
  log_numbered("121 evening");
  ASSERT_TRUE(logwriter_rotate(&writer_, stamp));
  std::string old = read_file(backup(stamp));
  size_t morning = old.find("121 morning");
  size_t second_start = old.find("108 starting new log file");
  size_t evening = old.find("121 evening");
  ASSERT_NE(morning, std::string::npos) << old;
  ASSERT_NE(evening, std::string::npos) << old;
  EXPECT_LT(morning, second_start);
  EXPECT_LT(second_start, evening);
  EXPECT_EQ(lines_with(log_text(), "121 ").size(), 0u);
  // Nothing but the backup is left in the backup directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(sg() + "/OldLogs"), fs::directory_iterator{}), 1);
}

TEST_F(Rotation, AFailedMoveLeavesBothFilesAndTheRequestForTheNextCycle) {
  time_t now = time(nullptr);
  log_numbered("121 kept");
  SetEvent(writer_.archive_event);
  platform_fail_next("MoveFileExA", ERROR_ACCESS_DENIED);
  logwriter_rotation_check(&writer_, now);
  EXPECT_EQ(lines_with(log_text(), "121 kept").size(), 1u);
  EXPECT_EQ(lines_with(log_text(), "401 Internal error: logfile MoveFileEx failed (5)").size(), 1u);
  EXPECT_EQ(WaitForSingleObject(writer_.archive_event, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(fs::exists(backup(now - 3600)));

  // A backup of that date exists: joining it fails half-way, and neither
  // file changes.
  fs::create_directories(sg() + "/OldLogs");
  std::ofstream(backup(now - 3600)) << "earlier\n";
  std::string before = log_text();
  platform_fail_next("FlushFileBuffers", ERROR_DISK_FULL);
  logwriter_rotation_check(&writer_, now);
  EXPECT_EQ(read_file(backup(now - 3600)), "earlier\n");
  EXPECT_EQ(log_text().substr(0, before.size()), before);
  EXPECT_EQ(lines_with(log_text(), "401 Internal error: logfile MoveFileEx failed (112)").size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(sg() + "/OldLogs"), fs::directory_iterator{}), 1);

  logwriter_rotation_check(&writer_, now);
  EXPECT_EQ(WaitForSingleObject(writer_.archive_event, 0), WAIT_TIMEOUT);
  std::string joined = read_file(backup(now - 3600));
  EXPECT_EQ(joined.rfind("earlier\n", 0), 0u);
  EXPECT_EQ(lines_with(joined, "121 kept").size(), 1u);
}

TEST_F(Rotation, PruningDeletesTheOldestBackupsFirstAndStopsAtTheLiveFile) {
  fs::create_directories(sg() + "/OldLogs");
  std::string mb(1 << 20, 'x');
  // Creation times out of name order: the one made "earliest" goes first.
  const char* names[] = {"logfile.1261201", "logfile.1261130", "logfile.1261202"};
  time_t now = time(nullptr);
  int ages[] = {3, 9, 1};
  for (int i = 0; i < 3; ++i) {
    std::string p = std::string(writer_.oldlogs) + "/" + names[i];
    std::ofstream(drive_.path() + p) << mb.substr(0, 600000);
    HANDLE f = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME c = filetime_from_time(now - ages[i] * 86400);
    ASSERT_TRUE(SetFileTime(f, &c, nullptr, nullptr));
    CloseHandle(f);
  }
  log_numbered("121 live");
  writer_.limit = 1u << 20;
  logwriter_prune(writer_);
  // 1.8 MB of backups and the live file against 1 MiB: the two oldest go.
  EXPECT_FALSE(fs::exists(sg() + "/OldLogs/logfile.1261130"));
  EXPECT_FALSE(fs::exists(sg() + "/OldLogs/logfile.1261201"));
  EXPECT_TRUE(fs::exists(sg() + "/OldLogs/logfile.1261202"));
  auto deleted = lines_with(log_text(), "301 Internal warning: deleting old logfile (");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_NE(deleted[0].find("(logfile.1261130)"), std::string::npos);
  EXPECT_NE(deleted[1].find("(logfile.1261201)"), std::string::npos);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), sg());

  // The live file alone over the limit: the last backup goes, the pass
  // ends, the live file stays.
  std::ofstream(sg() + "/logfile", std::ios::app) << mb << mb;
  logwriter_prune(writer_);
  EXPECT_FALSE(fs::exists(sg() + "/OldLogs/logfile.1261202"));
  EXPECT_TRUE(fs::exists(sg() + "/logfile"));
  logwriter_prune(writer_);
  EXPECT_GT(fs::file_size(sg() + "/logfile"), 2u << 20);
}

// Writer processes of two threads each log while the log writer rotates
// again and again to one date, so that every rotation after the first
// appends the log file to the same backup. Every line ends up once, whole,
// in the backup or the live file: none is written into a file that a
// rotation has already copied and removes.
TEST_F(Rotation, WritersAcrossRotationsIntoOneBackupLoseAndDoubleNoLine) {
  const char* bin = getenv("OSTREL_BIN");
  ASSERT_NE(bin, nullptr);
  std::string helper = std::string(bin) + "/logwriter";
  ASSERT_TRUE(fs::exists(helper)) << helper;
  constexpr int kWriters = 4;
  constexpr int kThreads = 2;
  constexpr int kLines = 1500;
  time_t stamp = time(nullptr) - 3600;
  log_numbered("121 first");

  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    std::string tag = "w" + std::to_string(w);
    std::string count = std::to_string(kLines);
    std::string threads = std::to_string(kThreads);
    char* argv[] = {helper.data(), const_cast<char*>("threads"), tag.data(), count.data(), threads.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    writers.push_back(pid);
  }
  int rotations = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (size_t ended = 0; ended < writers.size();) {
    if (logwriter_rotate(&writer_, stamp)) ++rotations;
    ended = 0;
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
      }
      ended += pid == 0;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      for (pid_t pid : writers)
        if (pid > 0) kill(pid, SIGKILL);
      FAIL() << "the writers did not end";
    }
  }
  ASSERT_GT(rotations, 2);

  std::regex form(
      "[A-Z][a-z]{2} [0-3][0-9] [0-9:]{8} \\S+ logwriter\\[[0-9]+\\]: 121 w([0-9])\\.([0-9]) line ([0-9]+) end");
  std::map<std::tuple<int, int, int>, int> seen;
  // Each thread's lines follow one another in its order, the backup's
  // before the live file's.
  std::map<std::pair<int, int>, int> last;
  for (const std::string& path : {backup(stamp), sg() + "/logfile"}) {
    for (const std::string& line : lines_with(read_file(path), " logwriter[")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << "torn line in " << path << ": " << line;
      int w = std::stoi(m[1]), t = std::stoi(m[2]), n = std::stoi(m[3]);
      seen[{w, t, n}]++;
      auto at = last.find({w, t});
      if (at != last.end()) EXPECT_GT(n, at->second) << "w" << w << "." << t << " out of order in " << path;
      last[{w, t}] = n;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kThreads * kLines)) << rotations << " rotations";
  for (const auto& [key, count] : seen)
    EXPECT_EQ(count, 1) << "w" << std::get<0>(key) << "." << std::get<1>(key) << " line " << std::get<2>(key);
  // Only the backup is left beside the live file.
  EXPECT_EQ(std::distance(fs::directory_iterator(sg() + "/OldLogs"), fs::directory_iterator{}), 1);
}

// The rotation holds the log-file mutex while it logs its "108" line; a
// thread logging meanwhile must not hold the library's own lock while it
// waits for that mutex, or the two wait for each other for ever.
TEST_F(Rotation, AThreadLoggingInALoopWhileRotationsRunNeverHangs) {
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  auto body = std::async(std::launch::async, [&] {
    std::thread logger([&] {
      while (!stop) {
        log_numbered("229 FILTER: IP packet dropped (192.0.2.1->192.0.2.2): Protocol=47");
        ++written;
      }
    });
    time_t stamp = time(nullptr);
    for (int i = 0; i < 40; ++i) logwriter_rotate(&writer_, stamp - 86400 * (i % 3));
    stop = true;
    logger.join();
  });
  if (body.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the logging thread and the rotation wait for each other";
    _exit(1);
  }
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(lines_with(log_text(), "108 starting").size(), 1u);
}

}  // namespace
}  // namespace ostrel
