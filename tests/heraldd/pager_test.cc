// The pager transport through the fake modem and its paging terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/heraldd/herald_lab.h"

namespace ostrel {
namespace {

using testing::HeraldLab;

struct PageCase {
  const char* id;
  std::vector<std::string> modem_options;
  std::string schedule;
  std::string message;
  std::vector<std::string> expected_record;  // lines the terminal saw, in order
  std::vector<std::string> expected_log;     // pieces of log lines
  bool fails;
};

const std::vector<std::string> kSync = {"AT AT&FE0Q0V1M1L1X4&C0&D2S7=120", "AT ATS2=255S12=255", "AT AT"};

std::vector<std::string> with_sync(std::vector<std::string> rest) {
  std::vector<std::string> all = kSync;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(HeralddPager, PagesThroughTheModem) {
  const std::string long_message = "512 " + std::string(300, 'm');
  const PageCase cases[] = {
      {"page",
       {},
       "Alert::page:12345:5550100\n",
       "",
       with_sync({"AT ATDT5550100", "LOGIN ok", "BLOCK id=12345 msg=599 heraldd: ALERT level message len=37 sum=ok",
                  "EOT", "AT ATH0&F"}),
       {"write: <1b>TI6******<0d>", "modem is now in sync", "dialing: 5550100", "hanging up the modem"},
       false},
      {"login-nak-three-times",
       {"--login-nak", "3"},
       "Alert::page:12345:5550100\n",
       "512 x",
       with_sync({"AT ATDT5550100", "LOGIN nak", "LOGIN nak", "LOGIN nak", "AT ATH0&F"}),
       {"401 Internal error: exceeded max retries logging in to paging system",
        "401 Internal error: unable to send page (COM2)",
        "606 failed to notify: transport=page, priority=Alert, (12345,5550100)"},
       true},
      {"block-nak-resends",
       {"--block-nak", "1"},
       "Alert::page:777:5550100\n",
       "512 x",
       with_sync({"AT ATDT5550100", "LOGIN ok", "BLOCK id=777 msg=512 x len=8 sum=ok",
                  "BLOCK id=777 msg=512 x len=8 sum=ok", "EOT", "AT ATH0&F"}),
       {},
       false},
      {"denied",
       {"--deny"},
       "Alert::page:777:5550100\n",
       "512 x",
       with_sync({"AT ATDT5550100", "LOGIN ok", "BLOCK id=777 msg=512 x len=8 sum=ok", "AT ATH0&F"}),
       {"401 Internal error: message denied by paging service"},
       true},
      {"voice-number-hangs-up-after-ok",
       {},
       "Alert::page:777:5550100;\n",
       "512 x",
       with_sync({"AT ATDT5550100;", "AT ATH0&F"}),
       {},
       false},
      {"long-message-cut-and-control-characters-blanked",
       {},
       "Alert::page:0123456789:5550100\n",
       "512 a\x03z" + std::string(300, 'm'),
       with_sync({"AT ATDT5550100", "LOGIN ok",
                  "BLOCK id=0123456789 msg=512 a z" + std::string(248 - 10 - 7, 'm') + " len=248 sum=ok", "EOT",
                  "AT ATH0&F"}),
       {},
       false},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.id);
    HeraldLab lab;
    lab.schedule(c.schedule);
    std::string link = lab.host("/Velmor/Ostrel/devices/COM2");
    std::string record = lab.host("/modem.record");
    std::vector<std::string> argv = {testing::test_bin("fakemodem"), link, record};
    argv.insert(argv.end(), c.modem_options.begin(), c.modem_options.end());
    pid_t modem = lab.programs().start("fakemodem", argv);
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(link); }, 10000));
    // An empty message runs -debug: the schedule's only line pages the
    // Alert test message, and the debug lines are written.
    if (c.message.empty())
      EXPECT_EQ(lab.heraldd({"-debug"}), 0);
    else
      EXPECT_EQ(lab.heraldd({"-msg", c.message}), 0);
    kill(modem, SIGTERM);
    lab.programs().wait_exit(modem, 5000);
    EXPECT_EQ(lines_of(testing::read_file(record)), c.expected_record) << lab.log();
    for (const std::string& piece : c.expected_log) EXPECT_EQ(lab.count(piece), 1u) << piece << "\n" << lab.log();
    EXPECT_EQ(lab.count("606 failed to notify: transport=page"), c.fails ? 1u : 0u) << lab.log();
    EXPECT_EQ(lab.log().find("582614"), std::string::npos);
  }
}

TEST(HeralddPager, UnknownSpeedAndMissingModem) {
  HeraldLab lab;
  lab.config("heraldd.modem_baud=14400\n");
  lab.schedule("Alert::page:1:5550100\n");
  EXPECT_EQ(lab.heraldd({"-msg", "512 x"}), 0);
  EXPECT_EQ(lab.count("343 heraldd Warning: Unknown modem speed 14400 using 9600 instead"), 1u) << lab.log();
  EXPECT_EQ(lab.count("401 Internal error: unable to open modem device (COM2)"), 1u);
  EXPECT_EQ(lab.count("606 failed to notify: transport=page, priority=Alert, (1,5550100)"), 1u);
}

}  // namespace
}  // namespace ostrel
