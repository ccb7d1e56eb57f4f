// notify.cf lines, the schedule reader and the numbered messages of log lines.
#include "logging/heraldd/notify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ostrel {
namespace {

struct LineCase {
  const char* id;
  const char* text;
  bool ok;
  int priorities;
  const char* timespec;
  const char* transport;
  const char* recipient;
  const char* arg0;
  const char* arg3;
};

TEST(NotifyLine, Table) {
  const LineCase cases[] = {
      {"four-fields", "Critical Alert::mail:root@198.51.100.10", true, 0x06, "", "mail", "root@198.51.100.10", "", ""},
      {"three-fields", "Alert::mail", false, 0, "", "", "", "", ""},
      {"informational-holds-info", "Informational:: client :/bin/x: a ", true, 0x40, "", "client", "/bin/x", "a", ""},
      {"transport-lower", "Error: Mon-Fri :Mail:u@h", true, 0x08, "Mon-Fri", "mail", "u@h", "", ""},
      {"unknown-priority-text", "Urgent::fax:x", true, 0, "", "fax", "x", "", ""},
      {"empty-fields-kept", "Alert::snmp1:::community", true, 0x02, "", "snmp1", "", "", ""},
      {"empty-transport", "Alert:::snmp1", true, 0x02, "", "", "snmp1", "", ""},
      {"last-takes-rest", "Debug::client:p:1:2:3:4:5:6", true, 0x80, "", "client", "p", "1", "4:5:6"},
      {"all-names", "EmergencyAlertCriticalErrorWarningNoticeInfoDebug::x:y", true, 0xFF, "", "x", "y", "", ""},
      {"names-with-case", "critical alert::x:y", true, 0, "", "x", "y", "", ""},
  };
  for (const LineCase& c : cases) {
    NOTIFY_LINE line;
    bool ok = notify_parse_line(c.text, &line);
    EXPECT_EQ(ok, c.ok) << c.id;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(line.priorities, c.priorities) << c.id;
    EXPECT_EQ(line.timespec, c.timespec) << c.id;
    EXPECT_EQ(line.transport, c.transport) << c.id;
    EXPECT_EQ(line.recipient, c.recipient) << c.id;
    EXPECT_EQ(line.args[0], c.arg0) << c.id;
    EXPECT_EQ(line.args[3], c.arg3) << c.id;
  }
}

std::vector<std::string> read_all(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::string> out;
  std::string line;
  while (notify_read_line(f, &line)) out.push_back(line);
  fclose(f);
  return out;
}

TEST(NotifyReader, CommentsContinuationsAndLongLines) {
  EXPECT_EQ(read_all("# comment\n\n   \t\n  Alert::mail:a@b\r\n  # indented comment\n"),
            std::vector<std::string>{"Alert::mail:a@b"});
  EXPECT_EQ(read_all("Alert::cli\\\nent:/p:\\\narg\nNext::x:y"),
            (std::vector<std::string>{"Alert::client:/p:arg", "Next::x:y"}));
  // A backslash on the last line ends the line.
  EXPECT_EQ(read_all("Alert::x:y\\"), std::vector<std::string>{"Alert::x:y"});
  // An over-long physical line is cut; its tail is never a line of its own.
  std::string tail = "Alert::client:/forged:x";
  std::vector<std::string> lines = read_all("Debug::x:" + std::string(40000, 'a') + tail + "\nEnd::x:y\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 32767u);
  EXPECT_EQ(lines[1], "End::x:y");
  // A continuation is cut to 2047 characters and stops before 32768.
  lines = read_all("A::x:y\\\n" + std::string(3000, 'b') + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 6u + 2047u);
  std::string joined;
  for (int i = 0; i < 17; ++i) joined += std::string(2000, 'c') + "\\\n";
  joined += "last\n";
  lines = read_all("A::x:" + joined);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines[0].size(), 32768u);
}

TEST(NotifyPriorities, DigitsAndNames) {
  const int expected[10] = {7, 6, 5, 4, 3, 1, 2, 0, -1, -1};
  for (char d = '0'; d <= '9'; ++d) EXPECT_EQ(herald_digit_priority(d), expected[d - '0']) << d;
  EXPECT_STREQ(herald_priority_name(6), "Informational");
  EXPECT_STREQ(herald_priority_name(0), "Emergency");
  EXPECT_STREQ(herald_priority_name(8), "");
}

struct LogCase {
  const char* id;
  const char* line;
  bool ok;
  long number;
  int priority;
  const char* message;
};

TEST(LogLine, Table) {
  const LogCase cases[] = {
      {"plain", "Dec 12 19:20:22 fw1 wardhub[12]: 512 Port scan", true, 512, 1, "512 Port scan"},
      {"no-pid", "Dec 12 19:20:22 fw1 evrelayd: 108 starting new log file", true, 108, 6, "108 starting new log file"},
      {"own-line", "Dec 12 19:20:22 fw1 heraldd: 606 failed to notify", false, 0, 0, ""},
      {"number-zero", "Dec 12 19:20:22 fw1 x: 000 nothing", false, 0, 0, ""},
      {"no-ident-colon", "Dec 12 19:20:22 fw1 x 512 Port scan", false, 0, 0, ""},
      {"no-number", "Dec 12 19:20:22 fw1 x: hello", false, 0, 0, ""},
      {"digit-eight", "Dec 12 19:20:22 fw1 x: 812 what", false, 0, 0, ""},
      {"short", "Dec 12 19:20:22", false, 0, 0, ""},
      {"debug-digit", "Dec 12 19:20:22 fw1 x: 099 dbg", true, 99, 7, "099 dbg"},
      {"emerg", "Dec 12 19:20:22 fw1 x: 701 FATAL: y", true, 701, 0, "701 FATAL: y"},
  };
  for (const LogCase& c : cases) {
    HERALD_MESSAGE m{};
    bool ok = herald_parse_log_line(c.line, &m);
    EXPECT_EQ(ok, c.ok) << c.id;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(m.number, c.number) << c.id;
    EXPECT_EQ(m.priority, c.priority) << c.id;
    EXPECT_STREQ(c.line + m.offset, c.message) << c.id;
  }
}

}  // namespace
}  // namespace ostrel
