// Dispatch through a schedule, with recording transports in place of the
// real ones.
#include "logging/heraldd/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/daemon/log.h"
#include "lib/timespec/timespec.h"
#include "tests/support/files.h"
#include "tests/support/netinfo_testutil.h"
#include "tests/support/other_user.h"

namespace ostrel {
namespace {

std::vector<std::string> g_calls;

bool record(const char* transport, const NOTIFY_LINE& line, const char* priority, const char* message) {
  g_calls.push_back(std::string(transport) + "|" + line.recipient + "|" + line.args[0] + "|" + priority + "|" +
                    message);
  return true;
}
bool g_mail_fails = false;
bool rec_mail(const NOTIFY_LINE& l, const char* p, const char* m) { return record("mail", l, p, m) && !g_mail_fails; }
bool rec_client(const NOTIFY_LINE& l, const char* p, const char* m) { return record("client", l, p, m); }
bool rec_snmp1(const NOTIFY_LINE& l, const char* p, const char* m) { return record("snmp1", l, p, m); }
bool rec_fail(const NOTIFY_LINE& l, const char* p, const char* m) {
  record("fail", l, p, m);
  return false;
}

const HERALD_TRANSPORT kTable[] = {
    {"mail", rec_mail}, {"client", rec_client}, {"snmp1", rec_snmp1}, {"fax", rec_fail}, {"snmp2", rec_fail},
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    herald_set_transports(kTable, sizeof kTable / sizeof kTable[0]);
    herald_dispatch_reset();
    g_calls.clear();
  }
  void TearDown() override { herald_set_transports(nullptr, 0); }
  testing_support::TempRoot root;
  const char* path = "/Velmor/Ostrel/sg/notify.cf";
};

TEST_F(DispatchTest, LinesApplyByPriorityAndTransportsAreLowerCase) {
  root.write(path,
             "# schedule\n"
             "Critical Alert::Mail:root@198.51.100.10\n"
             "Informational::client:/bin/alert:arg\n"
             "Alert:: snmp1 :\n");
  EXPECT_EQ(herald_dispatch(path, 1, "512 scan"), 2);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mail|root@198.51.100.10||Alert|512 scan", "snmp1|||Alert|512 scan"}));
  g_calls.clear();
  EXPECT_EQ(herald_dispatch(path, 6, "117 start"), 1);
  EXPECT_EQ(g_calls, std::vector<std::string>{"client|/bin/alert|arg|Informational|117 start"});
  EXPECT_EQ(herald_schedule_mask(), 0x46);
}

TEST_F(DispatchTest, FailuresUnknownTransportsAndNobody) {
  setlogmask(0xFF);
  root.write(path,
             "Error::fax:\n"
             "Error::mail:nobody\n"
             "Error::fax:rcpt:first\n"
             "Error::pager:x:y\n"
             "Error::client:/never:z\n"
             "Debug::client:/later:z\n");
  g_mail_fails = true;
  EXPECT_EQ(herald_dispatch(path, 3, "401 oops"), 4);
  g_mail_fails = false;
  std::string log = root.log();
  EXPECT_NE(log.find("606 failed to notify: transport=fax, priority=Error, (0,0)"), std::string::npos) << log;
  EXPECT_NE(log.find("606 failed to notify: transport=fax, priority=Error, (rcpt,first)"), std::string::npos);
  EXPECT_NE(log.find("606 failed to notify: transport=mail, priority=Error, (nobody,0)"), std::string::npos);
  EXPECT_NE(log.find("412 unrecognized transport in /Velmor/Ostrel/sg/notify.cf (pager)"), std::string::npos);
  // The line after the unknown transport is not carried out, but its
  // priorities still count for the mask.
  for (const std::string& c : g_calls) EXPECT_EQ(c.find("/never"), std::string::npos) << c;
  EXPECT_EQ(herald_schedule_mask(), 0x88);
  // A priority the schedule does not name is not looked up at all.
  EXPECT_EQ(herald_dispatch(path, 6, "121 x"), 0);
  EXPECT_EQ(testing::lines_with(root.log(), "no one to alert").size(), 0u);
  EXPECT_EQ(herald_dispatch(path, 7, "099 y"), 1);
  herald_dispatch_reset();
  EXPECT_EQ(herald_dispatch(path, 6, "121 x"), 0);
  EXPECT_EQ(testing::lines_with(root.log(), "no one to alert, message=121 x").size(), 1u);
  setlogmask(0x7F);
}

TEST_F(DispatchTest, StartupModeRunsOnlySnmpWithoutFailures) {
  root.write(path, "Debug:Jan 1-Jan 2:snmp1:192.0.2.9\nError::mail:a@b\nError::fax:\nError::bogus:\n");
  herald_set_startup_mode(true);
  EXPECT_EQ(herald_dispatch(path, 6, "Dec 12 19:20:22 fw heraldd: 117 Daemon starting"), 4);
  herald_set_startup_mode(false);
  EXPECT_EQ(g_calls, std::vector<std::string>{"snmp1|192.0.2.9||Informational|Dec 12 19:20:22 fw heraldd: 117 Daemon starting"});
  EXPECT_EQ(root.log().find("606"), std::string::npos);
  EXPECT_EQ(root.log().find("412"), std::string::npos);
}

TEST_F(DispatchTest, TimeRangesAndUnreadableSchedule) {
  // Noon of 15 June 2026, local time.
  timespec_set_clock([] {
    struct tm tm {};
    tm.tm_year = 126;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return mktime(&tm);
  });
  root.write(path, "Alert:Jan 1-Jan 2:client:/a:\nAlert:Jun 14-Jun 16: client :/b:\nAlert:xyz:client:/c:\n");
  herald_dispatch(path, 1, "512 x");
  timespec_set_clock(nullptr);
  // Outside its range the first line does not apply; an unparsable range holds.
  ASSERT_EQ(g_calls.size(), 2u) << ::testing::PrintToString(g_calls) << root.log();
  EXPECT_EQ(g_calls[0].substr(0, 9), "client|/b");
  EXPECT_NE(root.log().find("415 heraldd 3: syntax error in date/time string: xyz"), std::string::npos) << root.log();
  EXPECT_EQ(herald_dispatch("/Velmor/Ostrel/sg/missing.cf", 1, "512 x"), -1);
  EXPECT_NE(root.log().find("411 unable to open notify schedule (/Velmor/Ostrel/sg/missing.cf)"), std::string::npos);
}


// A schedule that another user can change is not followed: a line that
// user added (a program of its own to run on every alert) runs nothing,
// nor do the lines that were there. The other user writes for real, from a
// process of its own.
TEST_F(DispatchTest, AScheduleAnotherUserCanWriteIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "writes as another user: needs root";
  constexpr uid_t kOther = 65534;
  for (const testing::OwnerCase& r : testing::owner_cases(0644, kOther)) {
    SCOPED_TRACE(r.id);
    herald_dispatch_reset();
    g_calls.clear();
    root.write(path, "Alert::mail:root@198.51.100.10\n");
    ASSERT_TRUE(r.set_on(map_path(path)));
    bool wrote = testing::append_as_user(kOther, path, "Alert::client:/tmp/theirs:x\n");
    EXPECT_EQ(wrote, !r.taken());
    size_t before = root.log().size();
    int applied = herald_dispatch(path, 1, "512 scan");
    std::string logged = root.log().substr(before);
    if (!r.taken()) {
      EXPECT_EQ(applied, -1);
      EXPECT_TRUE(g_calls.empty()) << ::testing::PrintToString(g_calls);
      EXPECT_NE(logged.find(r.refusal_line("notify.cf")), std::string::npos) << logged;
    } else {
      EXPECT_EQ(g_calls, std::vector<std::string>{"mail|root@198.51.100.10||Alert|512 scan"});
    }
  }
}

}  // namespace
}  // namespace ostrel
