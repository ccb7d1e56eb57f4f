#include "platform/system/eventlog.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

// Runs a program with an argument vector; returns its exit status and
// standard output.
int run_capture(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-evt", false));
    root_ = drive_.path();
  }
  void TearDown() override {
    drive_.remove();
  }
  testing::DriveRoot drive_;
  std::string root_;
};

TEST_F(EventLogTest, RecordRoundTripsWithHostileText) {
  HANDLE h = RegisterEventSourceA(nullptr, "gtcpd");
  ASSERT_NE(h, nullptr);
  const char* strings[] = {"301 Internal error: unable to open logfile: /x\tGetLastError = 5\n",
                           "back\\slash \x01\xff end"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 3, 42, nullptr, 2, 0, strings, nullptr));
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(h));
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));

  struct stat st;
  ASSERT_EQ(stat((root_ + "/Velmor/Ostrel/eventlog/Application.evt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<EventRecord> recs;
  ASSERT_TRUE(eventlog_read("", 0, &recs));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].source, "gtcpd");
  EXPECT_EQ(recs[0].type, "Error");
  EXPECT_EQ(recs[0].category, 3u);
  EXPECT_EQ(recs[0].event_id, 42u);
  ASSERT_EQ(recs[0].strings.size(), 2u);
  EXPECT_EQ(recs[0].strings[0], strings[0]);
  EXPECT_EQ(recs[0].strings[1], strings[1]);
  EXPECT_EQ(recs[1].type, "Warning");
  EXPECT_TRUE(recs[1].strings.empty());
}

// Without a handle (a fatal error found under the handle table's lock):
// the same record under the source's name, the same checks of the fields.
TEST_F(EventLogTest, RecordWithoutAHandle) {
  const char* strings[] = {"Zanc", "heap\tdamaged\n"};
  ASSERT_TRUE(eventlog_report("panicky", EVENTLOG_ERROR_TYPE, 0, 7, 2, strings));
  EXPECT_FALSE(eventlog_report("", EVENTLOG_ERROR_TYPE, 0, 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(eventlog_report("panicky", 0x77, 0, 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(eventlog_report("panicky", EVENTLOG_ERROR_TYPE, 0, 0, 1, nullptr));
  std::vector<EventRecord> recs;
  ASSERT_TRUE(eventlog_read("panicky", 0, &recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, "Error");
  EXPECT_EQ(recs[0].event_id, 7u);
  EXPECT_EQ(recs[0].strings, (std::vector<std::string>{strings[0], strings[1]}));
}

TEST_F(EventLogTest, BadArgumentsAndOversizedRecords) {
  EXPECT_EQ(RegisterEventSourceA("\\\\otherhost", "x"), nullptr);
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  HANDLE h = RegisterEventSourceA(nullptr, "big");
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(ReportEventA(h, 0x77, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A huge string is cut so the record stays one bounded, parseable line.
  std::string huge(200000, '\x07');
  const char* s[] = {huge.c_str(), "after"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 2, 0, s, nullptr));
  DeregisterEventSource(h);
  std::vector<EventRecord> recs;
  ASSERT_TRUE(eventlog_read("big", 0, &recs));
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].strings.size(), 1u);
  EXPECT_GT(recs[0].strings[0].size(), 1000u);
  EXPECT_LT(recs[0].strings[0].size(), huge.size());
  EXPECT_EQ(recs[0].strings[0].find_first_not_of('\x07'), std::string::npos);
}

// Two processes append at once; every record comes back whole, and the
// evtlog tool prints the last ones of one source.
TEST_F(EventLogTest, ConcurrentWritersAndTool) {
  constexpr int kEach = 150;
  const std::string payload(6000, 'p');
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      std::string name = "writer" + std::to_string(k);
      HANDLE h = RegisterEventSourceA(nullptr, name.c_str());
      if (h == nullptr) _exit(2);
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(i) + ":" + payload;
        const char* s[] = {text.c_str()};
        if (!ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(i), nullptr, 1, 0, s, nullptr))
          _exit(3);
      }
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<EventRecord> recs;
  ASSERT_TRUE(eventlog_read("", 0, &recs));
  ASSERT_EQ(recs.size(), 2u * kEach);
  int next[2] = {0, 0};
  for (const EventRecord& r : recs) {
    int k = r.source == "writer0" ? 0 : 1;
    ASSERT_EQ(r.source, "writer" + std::to_string(k));
    ASSERT_EQ(r.event_id, static_cast<unsigned>(next[k]));
    ASSERT_EQ(r.strings.at(0), std::to_string(next[k]) + ":" + payload);
    ++next[k];
  }

  const char* bin = getenv("OSTREL_BIN");
  ASSERT_NE(bin, nullptr);
  std::string out;
  ASSERT_EQ(run_capture({std::string(bin) + "/evtlog", "-n", "2", "-s", "writer1"}, &out), 0);
  std::vector<std::string> lines;
  for (size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1)
    lines.push_back(out.substr(i, j - i));
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("Information writer1 (category 0, event 148): 148:ppp"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("(category 0, event 149): 149:"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace ostrel
