// Numbered messages and the log file, native flavour.
#include "lib/daemon/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/daemon/config.h"
#include "platform/base/error.h"
#include "platform/system/eventlog.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/net/winsock.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// A drive root of its own with the configuration directory; the log is
// opened as "logtest" with the process id.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-logtest"));
    root_ = drive_.path();
    config_cache_drop();
    openlog("logtest", LOG_PID, LOG_LOCAL0);
    nt_clear_saved_error();
  }
  void TearDown() override {
    closelog();
    drive_.remove();
  }

  std::string log_path() const { return root_ + "/Velmor/Ostrel/sg/logfile"; }
  std::string log_text() const { return read_file(log_path()); }
  std::vector<std::string> log_lines() const { return split_lines(log_text()); }
  std::string last_line() const {
    auto lines = log_lines();
    return lines.empty() ? std::string() : lines.back();
  }
  // The message part of the last line (after "ident[pid]: ").
  std::string last_message() const {
    std::string line = last_line();
    size_t p = line.find("]: ");
    return p == std::string::npos ? line : line.substr(p + 3);
  }

  testing::DriveRoot drive_;
  std::string root_;
};

TEST_F(LogTest, LineHasTimeHostIdentPidAndMessage) {
  log_numbered("121 hello %s %d", "world", 42);
  char host[257];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  std::regex form("[A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] " + std::string(host) +
                  " logtest\\[" + std::to_string(getpid()) + "\\]: 121 hello world 42\n");
  EXPECT_TRUE(std::regex_match(last_line(), form)) << last_line();

  // Options 0: no process id.
  openlog("logtest", 0, LOG_LOCAL0);
  log_numbered("121 without pid");
  EXPECT_NE(last_line().find(" logtest: 121 without pid\n"), std::string::npos) << last_line();
  EXPECT_EQ(last_line().find('['), std::string::npos);
}

TEST_F(LogTest, RefusedConnectNamesWinsockText) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(probe);  // nothing listens on that port now

  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  ASSERT_NE(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  errno = WSAGetLastError();
  ASSERT_EQ(errno, WSAECONNREFUSED);
  close(s);
  errno = WSAECONNREFUSED;
  log_numbered("228 %s: can't connect to %s port %d (%%m)", "streamward", "127.0.0.1",
               ntohs(addr.sin_port));
  std::string expected = "228 streamward: can't connect to 127.0.0.1 port " +
                         std::to_string(ntohs(addr.sin_port)) + " (Connection refused.)\n";
  EXPECT_EQ(last_message(), expected);
}

// "%m" in a numbered message: the saved system error's text when it maps to
// the errno seen on entry, the errno text otherwise; "%%m" counts too; only
// the first is replaced; '%' in the text stays literal.
TEST_F(LogTest, ErrorTextChoice) {
  char buf[300];
  ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, buf,
                           sizeof buf, nullptr),
            0u);
  std::string file_not_found(buf, strcspn(buf, "\r\n"));
  ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 317, 0, buf,
                           sizeof buf, nullptr),
            0u);
  std::string with_inserts(buf, strcspn(buf, "\r\n"));
  ASSERT_NE(with_inserts.find('%'), std::string::npos);

  nt_map_error(2);  // ERROR_FILE_NOT_FOUND -> ENOENT
  log_numbered("401 open failed: %m");
  EXPECT_EQ(last_message(), "401 open failed: " + file_not_found + "\n");

  nt_map_error(2);
  log_numbered("401 open failed (%%m) %s", "x");
  EXPECT_EQ(last_message(), "401 open failed (" + file_not_found + ") x\n");

  nt_map_error(2);
  errno = EPIPE;  // a later failure: the saved code no longer applies
  log_numbered("401 write failed: %m");
  EXPECT_EQ(last_message(), std::string("401 write failed: ") + strerror(EPIPE) + "\n");
  EXPECT_EQ(errno, EPIPE);

  nt_map_error(317);  // a system text that holds "%1" and "%2"
  log_numbered("401 lookup failed: %m %s", "end");
  EXPECT_EQ(last_message(), "401 lookup failed: " + with_inserts + " end\n");

  nt_clear_saved_error();
  errno = 11001;
  log_numbered("401 first %m, second %s", "%m");
  EXPECT_EQ(last_message(), "401 first Host not found., second %m\n");

  // A literal "%%" before "%m" stays a percent sign.
  errno = 10060;
  log_numbered("401 100%%%m");
  EXPECT_EQ(last_message(), "401 100%Connection timed out.\n");
}

TEST_F(LogTest, OutsideTextIsNeverAFormat) {
  const char* user = "al%s%d%n%m%x";
  log_numbered("121 user %s logged in", user);
  EXPECT_EQ(last_message(), "121 user al%s%d%n%m%x logged in\n");
}

// A line built already is logged as text: its '%' stay as they are, and its
// first digit still gives the priority.
TEST_F(LogTest, BuiltLineIsNeverAFormat) {
  log_numbered_line("106 tunnel al%s%d%n%m%x up");
  EXPECT_EQ(last_message(), "106 tunnel al%s%d%n%m%x up\n");
  std::string before = log_text();
  log_numbered_line("8 debug %s");
  EXPECT_EQ(log_text(), before);
}

// A finished message goes where log_numbered sends the same message from a
// format, byte for byte: to the file with its first digit's priority, or to
// the sink cut at the formatter's length, with errno kept.
namespace {
std::vector<std::string> g_sunk;
void sink_message(const char* message) { g_sunk.emplace_back(message); }
}  // namespace

TEST_F(LogTest, FinishedTextLogsAsTheFormatterWould) {
  static const std::string long_text(3000, 'z');
  struct Row {
    std::string text;
    void (*formatted)();
  } rows[] = {
      {"106 tunnel al%s%d%n%m%x up", [] { log_numbered("106 tunnel %s up", "al%s%d%n%m%x"); }},
      {"121 " + long_text, [] { log_numbered("121 %s", long_text.c_str()); }},
      {"8 debug line", [] { log_numbered("8 debug %s", "line"); }},
      {"", [] { log_numbered("%s", ""); }},
  };
  auto message = [](const std::string& line) { return line.substr(line.find("]: ") + 3); };
  for (const Row& row : rows) {
    size_t before = log_lines().size();
    row.formatted();
    size_t formatted = log_lines().size() - before;
    errno = EPIPE;
    log_numbered_text(row.text.c_str());
    EXPECT_EQ(errno, EPIPE);
    // The form given the length logs the same.
    log_numbered_text(row.text.c_str(), row.text.size());
    EXPECT_EQ(errno, EPIPE);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), before + 3 * formatted) << row.text.substr(0, 40);
    if (formatted) {
      EXPECT_EQ(message(lines.back()), message(lines[lines.size() - 3]));
      EXPECT_EQ(message(lines[lines.size() - 2]), message(lines[lines.size() - 3]));
    }
  }
  EXPECT_EQ(log_lines().size(), 6u);
  log_set_sink(sink_message);
  for (const Row& row : rows) {
    row.formatted();
    log_numbered_text(row.text.c_str());
    log_numbered_text(row.text.c_str(), row.text.size());
  }
  log_set_sink(nullptr);
  ASSERT_EQ(g_sunk.size(), 3 * std::size(rows));
  for (size_t i = 0; i < g_sunk.size(); i += 3) {
    EXPECT_EQ(g_sunk[i + 1], g_sunk[i]) << i;
    EXPECT_EQ(g_sunk[i + 2], g_sunk[i]) << i;
  }
  EXPECT_EQ(g_sunk[3].size(), 2047u);
}

TEST_F(LogTest, LongMessageGivesLineOfExactly1024Bytes) {
  std::string big(3000, 'x');
  log_numbered("121 %s", big.c_str());
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 1024u);
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_EQ(lines[0][1022], 'x');

  // A message that just fits is not cut.
  std::string prefix = lines[0].substr(0, lines[0].find("121 "));
  std::string fits(1023 - prefix.size() - 4, 'y');
  log_numbered("121 %s", fits.c_str());
  lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  // Its own start: the second may have turned between the two lines.
  EXPECT_EQ(lines[1].size(), 1024u);
  EXPECT_EQ(lines[1].substr(lines[1].find("121 ")), "121 " + fits + "\n");
}

TEST_F(LogTest, LineFeedsBecomeBlanks) {
  log_numbered("121 one\ntwo\n%s", "three\nfour");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(last_message(), "121 one two three four\n");
}

// Priority from the first digit; the default mask drops debug.
TEST_F(LogTest, PriorityFromFirstDigitAndMask) {
  struct Row {
    const char* format;
    bool written;
  } rows[] = {{"1 info", true}, {"2 notice", true}, {"3 warning", true}, {"4 err", true},
              {"5 alert", true}, {"6 crit", true},  {"7 emerg", true},  {"8 debug", false},
              {"0 debug", false}, {"x debug", false}, {"", false}};
  for (const Row& r : rows) {
    std::string before = log_text();
    log_numbered("%s", r.format);  // first character '%': debug
    EXPECT_EQ(log_text(), before);
    log_numbered(r.format, "");
    EXPECT_EQ(log_text() != before, r.written) << r.format;
  }
  EXPECT_EQ(setlogmask(0), 127);  // 0 only asks
  EXPECT_EQ(setlogmask(0xff), 127);
  log_numbered("x debug now logged");
  EXPECT_EQ(last_message(), "x debug now logged\n");
  // Only priority 5 ('6' is crit = 2, '5' is alert = 1).
  setlogmask(1 << LOG_ALERT);
  log_numbered("6 crit");
  log_numbered("5 alert");
  EXPECT_EQ(last_message(), "5 alert\n");
}

TEST_F(LogTest, FacilityAboveLocal7Drops) {
  syslog(LOG_INFO | 192, "dropped");
  syslog(LOG_INFO | 0x400, "dropped");
  EXPECT_EQ(log_text(), "");
  syslog(LOG_INFO | LOG_LOCAL7, "local7");
  EXPECT_EQ(last_message(), "local7\n");
  syslog(LOG_INFO, "default %s", "facility");
  EXPECT_EQ(last_message(), "default facility\n");
  errno = ENOENT;
  syslog(LOG_INFO, "syslog %m and %%m");
  EXPECT_EQ(last_message(), std::string("syslog ") + strerror(ENOENT) + " and %m\n");
}

// Without openlog's mutex a temporary one is used; without an ident one is
// derived from the program's name.
TEST_F(LogTest, ClosedLogStillWritesWithDerivedIdent) {
  closelog();
  log_numbered("121 after close");
  std::string line = last_line();
  EXPECT_NE(line.find(" daemon_log_test[" + std::to_string(getpid()) + "]: 121 after close\n"),
            std::string::npos)
      << line;
}

TEST_F(LogTest, UnopenableLogFileReportsToEventLog) {
  fs::create_directories(log_path());  // a directory where the file should be
  log_numbered("121 lost line");
  std::string events = read_file(eventlog_path());
  EXPECT_NE(events.find("301 Internal error: unable to open logfile: /Velmor/Ostrel/sg/logfile GetLastError = "),
            std::string::npos)
      << events;
  EXPECT_EQ(events.find("lost line"), std::string::npos);
  // One record text: no line feed of its own, no doubled blanks.
  EXPECT_EQ(events.find("\\n"), std::string::npos) << events;
  EXPECT_NE(events.find("/Velmor/Ostrel/sg/logfile GetLastError = 5"), std::string::npos) << events;
}

// A process that logs before openlog names the log file it tried (it was
// once an empty path) and writes to it when it can.
// The child runs in a process of its own (nothing opened the log there) on
// the parent's drive root, which it finds in the environment.
TEST(LogWithoutOpen, WritesToTheConfiguredFileAndNamesItOnFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DriveRoot drive;
  std::string root;
  if (const char* inherited = getenv("OSTREL_LOGTEST_ROOT")) {
    root = inherited;
    setenv("OSTREL_ROOT", root.c_str(), 1);
    drive_root_reset();
  } else {
    ASSERT_TRUE(drive.make("ostrel-logtest", false));
    root = drive.path();
    setenv("OSTREL_LOGTEST_ROOT", root.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        log_numbered("121 before the directory exists");
        std::filesystem::create_directories(root + "/Velmor/Ostrel/sg");
        log_numbered("121 after it exists");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string events = read_file(root + "/Velmor/Ostrel/eventlog/Application.evt");
  EXPECT_NE(events.find("301 Internal error: unable to open logfile: /Velmor/Ostrel/sg/logfile GetLastError = 3"),
            std::string::npos)
      << events;
  EXPECT_EQ(events.find("\\n"), std::string::npos) << events;
  std::string log = read_file(root + "/Velmor/Ostrel/sg/logfile");
  EXPECT_NE(log.find("301 Internal warning: 1 log line could not be written\n"), std::string::npos) << log;
  EXPECT_NE(log.find("121 after it exists\n"), std::string::npos) << log;
  unsetenv("OSTREL_LOGTEST_ROOT");
}

// Runs cut with the log file allowed only 20 bytes more than it holds
// (writes past that are short), then puts the old limit back. In a death
// test's child: the limit is the whole process's.
template <typename Cut>
void with_full_disk(const std::string& path, Cut cut) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  struct rlimit small = limit;
  small.rlim_cur = std::filesystem::file_size(path) + 20;
  setrlimit(RLIMIT_FSIZE, &small);
  cut();
  setrlimit(RLIMIT_FSIZE, &limit);
}

// On a full disk a line is written whole or not at all; the lines lost are
// counted in a line before the next one that is written. The file size
// limit makes the writes short.
TEST_F(LogTest, FullDiskLinesAreWholeOrAbsentAndCounted) {
  log_numbered("121 first");
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string path = log_path();
  EXPECT_EXIT(
      {
        with_full_disk(path, [] {
          log_numbered("121 cut %s", std::string(200, 'x').c_str());
          log_numbered("121 cut again");
        });
        log_numbered("121 after");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 3u) << log_text();
  std::string text = log_text();
  EXPECT_EQ(text.find("cut"), std::string::npos) << text;
  EXPECT_NE(lines[lines.size() - 2].find(": 301 Internal warning: 2 log lines could not be written"),
            std::string::npos)
      << text;
  EXPECT_NE(lines.back().find(": 121 after"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

// Held lines reach the file only when the outermost hold ends, whole and in
// order; a forked child writes its own lines at once, and closing the log
// writes what is held.
TEST_F(LogTest, HeldLinesAreWrittenTogetherAtTheEndOfTheHold) {
  log_numbered("121 before");
  log_hold_begin();
  log_numbered("121 held %d", 1);
  log_hold_begin();
  log_numbered("121 held %d", 2);
  log_hold_end();
  EXPECT_EQ(log_text().find("held"), std::string::npos) << log_text();
  pid_t child = fork();
  if (child == 0) {
    log_numbered("121 from the child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_NE(log_text().find(": 121 from the child\n"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("held"), std::string::npos) << log_text();
  log_numbered("121 held %d", 3);
  log_hold_end();
  std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 5u) << log_text();
  const std::string prefix = " logtest[" + std::to_string(getpid()) + "]: ";
  for (int i = 1; i <= 3; i++) {
    const std::string& line = lines[lines.size() - 4 + i];
    EXPECT_NE(line.find(prefix + "121 held " + std::to_string(i) + "\n"), std::string::npos) << log_text();
  }
  log_hold_end();  // one end too many changes nothing
  log_numbered("121 after");
  EXPECT_NE(last_line().find(": 121 after\n"), std::string::npos);

  log_hold_begin();
  log_numbered("121 held at close");
  closelog();
  EXPECT_NE(last_line().find(": 121 held at close\n"), std::string::npos) << log_text();
  log_hold_end();
}

// A held line goes to the log file in force when it was logged: the log
// opened again elsewhere by another thread during a hold sends the lines
// after it to the new file and leaves the ones before it in the old.
TEST_F(LogTest, HeldLinesFollowTheLogReopenedByAnotherThread) {
  fs::create_directories(root_ + "/Logs");
  log_hold_begin();
  log_numbered("121 held before");
  std::thread other([] {
    std::ofstream(map_path(CONFIG_CF_PATH)) << "logdir = /Logs\n";
    config_cache_drop();
    openlog("logtest", LOG_PID, LOG_LOCAL0);
  });
  other.join();
  log_numbered("121 held after");
  log_hold_end();
  std::string old_text = log_text();
  std::string new_text = read_file(root_ + "/Logs/logfile");
  EXPECT_NE(old_text.find(": 121 held before\n"), std::string::npos) << old_text;
  EXPECT_EQ(old_text.find("held after"), std::string::npos) << old_text;
  EXPECT_NE(new_text.find(": 121 held after\n"), std::string::npos) << new_text;
  EXPECT_EQ(new_text.find("held before"), std::string::npos) << new_text;
}

// A held line is byte for byte the line written at once: formatted and
// finished texts, line feeds, a cut at the line's end.
TEST_F(LogTest, HeldLinesAreTheLinesWrittenAtOnce) {
  static const std::string long_text(3000, 'q');
  void (*const rows[])() = {
      [] { log_numbered("121 plain %d", 7); },
      [] { log_numbered_text("105 http[70000001]: connection for 192.0.2.5 to 198.51.100.10 [rule line 6]"); },
      [] { log_numbered("121 one\ntwo\n%s", "three\n"); },
      [] { log_numbered_text("121 a\nb\n"); },
      [] { log_numbered("121 %s", long_text.c_str()); },
      [] { log_numbered_text(("121 " + long_text).c_str()); },
  };
  // Only the time stamp may differ between the two: compared from the host on.
  auto body = [](const std::string& line) { return line.substr(16); };
  for (size_t i = 0; i < std::size(rows); i++) {
    rows[i]();
    std::string direct = last_line();
    log_hold_begin();
    rows[i]();
    rows[i]();
    log_hold_end();
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 3u) << i;
    EXPECT_EQ(body(lines[lines.size() - 2]), body(direct)) << i;
    EXPECT_EQ(body(lines.back()), body(direct)) << i;
    EXPECT_LE(direct.size(), 1024u) << i;
    EXPECT_EQ(direct.back(), '\n') << i;
  }
  EXPECT_EQ(log_lines().size(), 3 * std::size(rows));
}

// The start of a line follows a change of ident or options within the same
// second, and a forked child's lines carry the child's process id.
TEST_F(LogTest, LineStartFollowsIdentOptionsAndProcess) {
  log_numbered("121 first");
  openlog("other", LOG_PID, LOG_LOCAL0);
  log_numbered("121 renamed");
  EXPECT_NE(last_line().find(" other[" + std::to_string(getpid()) + "]: 121 renamed\n"), std::string::npos)
      << last_line();
  openlog("other", 0, LOG_LOCAL0);
  log_numbered("121 no pid");
  EXPECT_NE(last_line().find(" other: 121 no pid\n"), std::string::npos) << last_line();
  openlog("logtest", LOG_PID, LOG_LOCAL0);
  log_numbered("121 back");
  pid_t child = fork();
  if (child == 0) {
    log_numbered("121 child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_NE(last_line().find(" logtest[" + std::to_string(child) + "]: 121 child\n"), std::string::npos)
      << last_line();
  log_numbered("121 parent");
  EXPECT_NE(last_line().find(" logtest[" + std::to_string(getpid()) + "]: 121 parent\n"), std::string::npos)
      << last_line();
}

// A process that ends while threads hold lines loses none of them: the
// ending thread writes its own, and another thread within its hold (a loop
// in the midst of a wake-up) finishes it first, whether the end runs the
// exit handlers or not. The other thread goes on with its hold only once
// the end is under way.
TEST_F(LogTest, HeldLinesOfEveryThreadOutliveTheEndOfTheProcess) {
  struct Case {
    const char* id;
    bool exit_handlers;  // exit, else ExitProcess
    bool ender_holds;    // the ending thread holds lines of its own
  };
  const Case cases[] = {
      {"exit-while-another-holds", true, false},
      {"exit-from-within-a-hold", true, true},
      {"native-end-while-another-holds", false, false},
      {"native-end-from-within-a-hold", false, true},
  };
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const Case& c : cases) {
    size_t before = log_text().size();
    EXPECT_EXIT(
        {
          static std::atomic<bool> held{false};
          static std::atomic<bool> ending{false};
          std::thread([] {
            log_hold_begin();
            log_numbered("121 loop line 1");
            held = true;
            while (!ending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Past the time the end would take without waiting for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            log_numbered("121 loop line 2");
            log_hold_end();
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
          }).detach();
          while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (c.ender_holds) {
            log_hold_begin();
            log_numbered("121 ender line");
          }
          ending = true;
          if (c.exit_handlers) exit(0);
          ExitProcess(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.id;
    std::string text = log_text().substr(before);
    size_t first = text.find(": 121 loop line 1\n"), second = text.find(": 121 loop line 2\n");
    EXPECT_NE(first, std::string::npos) << c.id << "\n" << text;
    EXPECT_NE(second, std::string::npos) << c.id << "\n" << text;
    EXPECT_LT(first, second) << c.id;
    EXPECT_EQ(text.find(": 121 ender line\n") != std::string::npos, c.ender_holds) << c.id << "\n" << text;
  }
}

// Held lines that the file cannot take are all counted as lost.
TEST_F(LogTest, HeldLinesLostTogetherAreCountedEach) {
  log_numbered("121 first");
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string path = log_path();
  EXPECT_EXIT(
      {
        with_full_disk(path, [] {
          log_hold_begin();
          for (int i = 0; i < 3; i++) log_numbered("121 cut %d", i);
          log_hold_end();
        });
        log_numbered("121 after");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = log_text();
  EXPECT_EQ(text.find("cut"), std::string::npos) << text;
  EXPECT_NE(text.find(": 301 Internal warning: 3 log lines could not be written\n"), std::string::npos) << text;
  EXPECT_NE(last_line().find(": 121 after"), std::string::npos) << text;
}

// A process that ends with lines it could not write leaves their count in
// the event log; one whose count was written to the log file leaves none.
TEST_F(LogTest, LinesStillLostAtExitAreCountedInTheEventLog) {
  log_numbered("121 first");
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string path = log_path();
  EXPECT_EXIT(
      {
        with_full_disk(path, [] { log_numbered("121 cut %s", std::string(200, 'x').c_str()); });
        log_numbered("121 after the first loss");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(eventlog_path()).find("could not be written"), std::string::npos) << read_file(eventlog_path());
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit small;
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = std::filesystem::file_size(path) + 20;
        setrlimit(RLIMIT_FSIZE, &small);
        for (int i = 0; i < 3; i++) log_numbered("121 cut %d %s", i, std::string(200, 'x').c_str());
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string events = read_file(eventlog_path());
  EXPECT_NE(events.find("301 Internal warning: 3 log lines could not be written"), std::string::npos) << events;
  // ExitProcess, which runs no exit handlers, reports the count too.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit small;
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = std::filesystem::file_size(path) + 20;
        setrlimit(RLIMIT_FSIZE, &small);
        log_numbered("121 cut by a native end %s", std::string(200, 'x').c_str());
        ExitProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
  events = read_file(eventlog_path());
  EXPECT_NE(events.find("301 Internal warning: 1 log line could not be written"), std::string::npos) << events;
  EXPECT_EQ(log_text().find("cut"), std::string::npos) << log_text();
}

TEST_F(LogTest, EventReportKinds) {
  syslog_event_report(syslog_state(), "kind three", 3);
  syslog_event_report(syslog_state(), "kind five", 5);
  syslog_event_report(syslog_state(), "kind six", 6);
  syslog_event_report(syslog_state(), "kind eight", 8);
  std::string events = read_file(eventlog_path());
  auto line_of = [&](const std::string& text) {
    size_t p = events.find(text);
    if (p == std::string::npos) return std::string();
    size_t b = events.rfind('\n', p);
    b = b == std::string::npos ? 0 : b + 1;
    return events.substr(b, p - b);
  };
  EXPECT_NE(line_of("kind three").find("Error"), std::string::npos) << events;
  EXPECT_NE(line_of("kind five").find("Warning"), std::string::npos) << events;
  EXPECT_NE(line_of("kind six").find("Information"), std::string::npos) << events;
  EXPECT_NE(line_of("kind three").find("logtest"), std::string::npos) << events;
  EXPECT_EQ(events.find("kind eight"), std::string::npos);
}

// openlog cannot get the log-file mutex: an event report, and lines then
// use a mutex of their own; when that fails too the line is dropped.
TEST_F(LogTest, MutexFailures) {
  platform_fail_next("CreateMutexA", ERROR_ACCESS_DENIED);
  openlog("logtest", LOG_PID, LOG_LOCAL0);
  EXPECT_NE(read_file(eventlog_path()).find("301 Internal error: unable to create mutex: OstrelLogFile GetLastError = 5"),
            std::string::npos)
      << read_file(eventlog_path());
  EXPECT_EQ(syslog_state()->mutex, nullptr);
  log_numbered("121 with a temporary mutex");
  EXPECT_EQ(last_message(), "121 with a temporary mutex\n");
  platform_fail_next("CreateMutexA", ERROR_ACCESS_DENIED);
  log_numbered("121 dropped");
  EXPECT_EQ(last_message(), "121 with a temporary mutex\n");

  // "Already exists" from the create: the mutex is opened by name.
  HANDLE other = CreateMutexA(nullptr, FALSE, "OstrelLogFile");
  ASSERT_NE(other, nullptr);
  platform_fail_next("CreateMutexA", ERROR_ALREADY_EXISTS);
  openlog("logtest", LOG_PID, LOG_LOCAL0);
  EXPECT_NE(syslog_state()->mutex, nullptr);
  EXPECT_EQ(read_file(eventlog_path()).find("unable to open mutex"), std::string::npos);
  CloseHandle(other);
}

TEST_F(LogTest, EchoWritesTheFormatToStandardError) {
  log_set_echo(true);
  ::testing::internal::CaptureStderr();
  log_numbered("121 echo %s %d", "text", 5);
  std::string echoed = ::testing::internal::GetCapturedStderr();
  log_set_echo(false);
  EXPECT_EQ(echoed, "121 echo text 5\n");
  EXPECT_EQ(last_message(), "121 echo text 5\n");
}

TEST_F(LogTest, ThreadsOfOneProcessDoNotTearLines) {
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_numbered("121 t%d line %d end", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::regex form(".* logtest\\[[0-9]+\\]: 121 t([0-9]) line ([0-9]+) end\n");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : log_lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Whether a thread of this process is asleep ('S' in its stat line).
bool thread_sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A thread that holds the log-file mutex (the log writer during a rotation)
// logs while other threads of its process wait to write theirs, one of them
// for that very mutex: its lines are written at once, before theirs, and
// nothing waits for ever.
TEST_F(LogTest, HolderOfTheMutexLogsWhileItsOwnThreadsWait) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "OstrelLogFile");
  ASSERT_NE(mutex, nullptr);
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    constexpr int kThreads = 4;
    std::atomic<pid_t> tids[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, round, &tids] {
        tids[t] = static_cast<pid_t>(gettid());
        log_numbered("121 r%d waiting %d", round, t);
      });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int t = 0; t < kThreads; ++t) {
      while ((tids[t] == 0 || !thread_sleeps(tids[t])) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    log_numbered("121 r%d holder one", round);
    log_numbered("121 r%d holder two", round);
    ASSERT_TRUE(ReleaseMutex(mutex));
    for (auto& th : threads) th.join();

    std::vector<std::string> mine;
    for (const std::string& line : log_lines()) {
      std::string prefix = "121 r" + std::to_string(round) + " ";
      size_t at = line.find(prefix);
      if (at != std::string::npos) mine.push_back(line.substr(at + prefix.size()));
    }
    ASSERT_EQ(mine.size(), static_cast<size_t>(kThreads + 2)) << log_text();
    EXPECT_EQ(mine[0], "holder one\n");
    EXPECT_EQ(mine[1], "holder two\n");
    std::set<std::string> rest(mine.begin() + 2, mine.end());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(rest.count("waiting " + std::to_string(t) + "\n"), 1u);
  }
  CloseHandle(mutex);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits up to the deadline; kills the process after it. Returns the exit
// status, or -1.
int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Eight writers and a process that keeps renaming the file under the
// log-file mutex: every line arrives once, whole, in one of the files.
// The file stays open between lines, yet each line goes to whatever file
// the path names when it is written: after a rename (the log writer's
// archive), a removal, or a new file put in its place.
TEST_F(LogTest, EachLineGoesToTheFileThePathNamesThen) {
  log_numbered("121 first");
  std::string archive = log_path() + ".1";
  ASSERT_EQ(rename(log_path().c_str(), archive.c_str()), 0);
  log_numbered("121 after rename");
  EXPECT_EQ(split_lines(read_file(archive)).size(), 1u) << read_file(archive);
  EXPECT_NE(read_file(archive).find("121 first\n"), std::string::npos);
  ASSERT_EQ(log_lines().size(), 1u) << log_text();
  EXPECT_EQ(last_message(), "121 after rename\n");

  ASSERT_EQ(unlink(log_path().c_str()), 0);
  log_numbered("121 after removal");
  ASSERT_EQ(log_lines().size(), 1u) << log_text();
  EXPECT_EQ(last_message(), "121 after removal\n");

  std::string other = log_path() + ".new";
  { std::ofstream(other) << "kept\n"; }
  ASSERT_EQ(rename(other.c_str(), log_path().c_str()), 0);
  log_numbered("121 after replacement");
  EXPECT_EQ(log_lines().size(), 2u) << log_text();
  EXPECT_EQ(last_message(), "121 after replacement\n");
  EXPECT_EQ(split_lines(read_file(archive)).size(), 1u) << read_file(archive);
}

TEST_F(LogTest, ConcurrentWritersAndRenamesLoseNothing) {
  const char* bin = getenv("OSTREL_BIN");
  ASSERT_NE(bin, nullptr);
  std::string helper = std::string(bin) + "/logwriter";
  ASSERT_TRUE(fs::exists(helper)) << helper;
  constexpr int kWriters = 8;
  constexpr int kLines = 500;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string stop_file = root_ + "/stop";
  pid_t rotator = spawn({helper, "rotate", stop_file, "2"});
  ASSERT_GT(rotator, 0);
  while (!fs::exists(stop_file + ".ready") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Halfway through, each writer waits for a first rename, so that renames
    // certainly fall among the writes.
    pid_t pid = spawn({helper, "write", "w" + std::to_string(w), std::to_string(kLines), stop_file + ".renamed"});
    ASSERT_GT(pid, 0);
    writers.push_back(pid);
  }
  for (pid_t pid : writers) EXPECT_EQ(wait_for(pid, deadline), 0);
  std::ofstream(stop_file).put('x');
  EXPECT_EQ(wait_for(rotator, deadline), 0);

  std::regex form("[A-Z][a-z]{2} [0-3][0-9] [0-9:]{8} \\S+ logwriter\\[[0-9]+\\]: 121 w([0-9]) line ([0-9]+) end\n");
  std::map<std::pair<int, int>, int> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(root_ + "/Velmor/Ostrel/sg")) {
    if (entry.path().filename().string().rfind("logfile", 0) != 0) continue;
    ++files;
    for (const std::string& line : split_lines(read_file(entry.path()))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, form)) << "torn line in " << entry.path() << ": " << line;
      seen[{std::stoi(m[1]), std::stoi(m[2])}]++;
    }
  }
  EXPECT_GT(files, 1);  // the renames happened while lines were written
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << "w" << key.first << " line " << key.second;
}

// A daemon logs its statistics line from a handler that exit runs, after
// the main thread's thread-local objects are gone: the line must still be
// written whole (the sanitizer build also catches any use of freed memory).
TEST_F(LogTest, LineFromAnExitHandlerIsWritten) {
  const char* bin = getenv("OSTREL_BIN");
  ASSERT_NE(bin, nullptr);
  pid_t pid = spawn({std::string(bin) + "/logwriter", "exit", "x"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_for(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0);
  std::string text = log_text();
  EXPECT_NE(text.find("]: 121 x before exit\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]: 121 x just before exit\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]: 121 x at exit\n"), std::string::npos) << text;
}

TEST(LogEscape, StrnsafeTable) {
  struct Row {
    std::string source;
    size_t source_length;
    size_t size;
    std::string expected;
  } rows[] = {
      {"plain text ~", 100, 64, "plain text ~"},
      {"q\"b\\", 100, 64, "q\\\"b\\\\"},
      {"\b\t\n\v\f\r", 100, 64, "\\b\\t\\n\\v\\f\\r"},
      {"\x01\x7f\xff", 100, 64, "\\001\\177\\377"},
      {"abcdef", 3, 64, "abc"},             // source length bounds the copy
      {"abcdefghijkl", 100, 10, "abcde"},   // stops 5 bytes before the end
      {"abcd\x01xyz", 100, 10, "abcd\\001"},  // an escape may use the reserve
      {"", 100, 8, ""},
      {std::string("ab\0cd", 5), 5, 64, "ab"},  // a NUL ends the text within the length
      {"abcd\"", 100, 10, "abcd\\\""},           // a two-byte escape in the reserve
      {"\xc3\xa9 t", 100, 64, "\\303\\251 t"},
      {"abcde", 100, 5, ""},                      // no room past the reserve
  };
  for (const Row& r : rows) {
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(strnsafe(out, r.source.c_str(), r.size, r.source_length), out);
    EXPECT_EQ(std::string(out), r.expected) << r.source;
    EXPECT_LT(strlen(out), r.size);
  }
  char out[16];
  EXPECT_STREQ(strsafe(out, "a\"b", sizeof out), "a\\\"b");
}

TEST(LogErrors, WinsockTexts) {
  EXPECT_STREQ(wsastrerror(10061), "Connection refused.");
  EXPECT_STREQ(wsastrerror(10060), "Connection timed out.");
  EXPECT_STREQ(wsastrerror(11001), "Host not found.");
  EXPECT_STREQ(wsastrerror(995), "Overlapped operation aborted.");
  EXPECT_STREQ(wsastrerror(10035), "Resource temporarily unavailable.");
  EXPECT_STREQ(wsastrerror(11004), "Valid name, no data record of requested type.");
  EXPECT_STREQ(wsastrerror(10059), "Unknown error: 10059");
  EXPECT_STREQ(wsastrerror(-3), "Unknown error: -3");
}

TEST(LogErrors, NtMapErrorTable) {
  struct Row {
    DWORD code;
    int err;
  } rows[] = {
      {1, EINVAL},   {2, ENOENT},     {5, EACCES},  {6, EBADF},  {8, ENOMEM},   {17, EXDEV},
      {80, EEXIST},  {109, EPIPE},    {112, ENOSPC}, {145, ENOTEMPTY}, {183, EEXIST}, {1816, ENOMEM},
      {19, EACCES},  {36, EACCES},    {37, EINVAL}, {188, ENOEXEC}, {202, ENOEXEC}, {203, EINVAL},
      {14, EINVAL},  {10061, 10061},  {11001, 11001},
  };
  for (const Row& r : rows) {
    errno = 0;
    nt_map_error(r.code);
    EXPECT_EQ(errno, r.err) << r.code;
    EXPECT_EQ(nt_saved_error(), r.code);
  }
  nt_clear_saved_error();
  EXPECT_EQ(nt_saved_error(), 0u);
}

}  // namespace
}  // namespace ostrel
