// heraldd run by hand: the command line, the schedule, and the transports
// that need no network (client and audio).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/heraldd/herald_lab.h"

namespace ostrel {
namespace {

using testing::HeraldLab;

TEST(HeralddCli, UsageAndMessageChecks) {
  HeraldLab lab;
  const std::string usage = "Usage: heraldd [-cf <cf_file>] [-msg <msg_text> | -debug]\n";
  EXPECT_EQ(lab.heraldd({"-x"}), 0);
  EXPECT_EQ(lab.err(), usage);
  EXPECT_EQ(lab.heraldd({"-cf"}), 0);
  EXPECT_EQ(lab.err(), usage);
  EXPECT_EQ(lab.heraldd({"-msg", "512", "x", "-debug"}), 0);
  EXPECT_EQ(lab.err(), usage + "       The -msg and -debug options are mutually exclusive.\n");
  EXPECT_EQ(lab.heraldd({"-msg", "812", "x"}), 0);
  EXPECT_EQ(lab.err(), "Error: notification message must begin with a digit from 1 to 7.\n");
  EXPECT_EQ(lab.recorded(), "");
}

TEST(HeralddCli, DebugDispatchesTheEightMessagesThroughTheSchedule) {
  HeraldLab lab;
  lab.schedule(
      "# every priority to the recording program\n"
      "  Emergency Alert Critical Error \\\n"
      "Warning Notice Informational Debug::client:/Velmor/Ostrel/bin/record:arg\n"
      "Alert:::\n"                              // no transport: 412 ends that message's schedule
      "Alert::client:/Velmor/Ostrel/bin/record:after-412\n"
      "Critical::fax:\n"
      "Error::Mail:nobody\n"
      "Warning::client\n");                     // fewer than four fields: ignored
  EXPECT_EQ(lab.heraldd({"-debug"}), 0);
  const char* expected[] = {
      "Debug\n099 heraldd: DEBUG level message\n",     "Informational\n199 heraldd: INFO level message\n",
      "Notice\n299 heraldd: NOTICE level message\n",   "Warning\n399 heraldd: WARNING level message\n",
      "Error\n499 heraldd: ERROR level message\n",     "Alert\n599 heraldd: ALERT level message\n",
      "Critical\n699 heraldd: CRITICAL level message\n", "Emergency\n799 heraldd: EMERGENCY level message\n"};
  std::string want;
  for (const char* e : expected) want += std::string(e) + "arg\n---\n";
  EXPECT_EQ(lab.recorded(), want);
  EXPECT_EQ(lab.count("412 unrecognized transport in /Velmor/Ostrel/sg/notify.cf ()"), 1u) << lab.log();
  EXPECT_EQ(lab.count("606 failed to notify: transport=fax, priority=Critical, (0,0)"), 1u);
  EXPECT_EQ(lab.count("401 Internal error: Invalid recipient syntax."), 1u);
  EXPECT_EQ(lab.count("606 failed to notify: transport=mail, priority=Error, (nobody,0)"), 1u);
  // Lines of -debug runs carry the process id.
  EXPECT_GE(lab.count(" heraldd["), 4u);
  EXPECT_EQ(lab.count(" heraldd: 4"), 0u);
}

TEST(HeralddCli, MsgJoinsItsWordsAndNoOneToAlert) {
  HeraldLab lab;
  lab.schedule("Alert::client:/Velmor/Ostrel/bin/record:\nDebug::fax:\n");
  EXPECT_EQ(lab.heraldd({"-msg", "512", "Port", "scan", "-cf", "/Velmor/Ostrel/sg/notify.cf"}), 0);
  EXPECT_EQ(lab.recorded(), "Alert\n512 Port scan\n\n---\n");
  // Priority 6 is in no line: the schedule is read, nobody applies (a
  // debug line, not written without -debug).
  EXPECT_EQ(lab.heraldd({"-msg", "121", "x"}), 0);
  EXPECT_EQ(lab.count("no one to alert"), 0u);
  EXPECT_EQ(lab.heraldd({"-msg", "512", "y", "-cf", "/Velmor/Ostrel/sg/none.cf"}), 0);
  EXPECT_EQ(lab.count("411 unable to open notify schedule (/Velmor/Ostrel/sg/none.cf)"), 1u);
}

TEST(HeralddCli, ClientGetsTheMessageAsOneArgumentWithoutAShell) {
  HeraldLab lab;
  std::string canary = lab.host("/canary");
  lab.schedule("Alert::client:/Velmor/Ostrel/bin/record:a b;c\nAlert::client:/Velmor/Ostrel/bin/missing:\n");
  std::string message = "512 x\" ; touch " + canary + " ; \"$(touch " + canary + ")`touch " + canary + "`";
  EXPECT_EQ(lab.heraldd({"-msg", message}), 0);
  EXPECT_EQ(lab.recorded(), "Alert\n" + message + "\na b;c\n---\n");
  EXPECT_FALSE(std::filesystem::exists(canary));
  EXPECT_EQ(lab.count("605 Can't execute /Velmor/Ostrel/bin/missing"), 1u) << lab.log();
  EXPECT_EQ(lab.count("606 failed to notify: transport=client, priority=Alert, (/Velmor/Ostrel/bin/missing,0)"), 1u);
}

// A RIFF WAVE file of a few silent samples.
std::string wave() {
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string data(800, '\0');
  std::string fmt = "fmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) + u16(2) + u16(16);
  std::string body = "WAVE" + fmt + "data" + u32(data.size()) + data;
  return "RIFF" + u32(body.size()) + body;
}

TEST(HeralddCli, AudioPlaysAWaveAndReportsEveryFailureOnce) {
  HeraldLab lab;
  // ALSA's null device through the test's own configuration.
  lab.write("/.asoundrc", "pcm.!default { type null }\n");
  setenv("HOME", lab.root().c_str(), 1);
  lab.write("/Velmor/Ostrel/sg/alarm.wav", wave());
  lab.write("/Velmor/Ostrel/sg/bogus.wav", "not a wave file");
  lab.schedule("Emergency Alert Critical Error Warning Notice Info Debug::audio:alarm.wav\n");
  EXPECT_EQ(lab.heraldd({"-debug"}), 0);
  EXPECT_EQ(lab.count("606"), 0u) << lab.log();
  lab.schedule("Emergency Alert Critical Error Warning Notice Info Debug::audio:missing.wav\n"
               "Alert::audio:bogus.wav\n");
  EXPECT_EQ(lab.heraldd({"-debug"}), 0);
  EXPECT_EQ(lab.count("401 Internal error: Cannot play audio: Audio might not be configured!!"), 1u);
  EXPECT_EQ(lab.count("606 failed to notify: transport=audio"), 9u);
}

}  // namespace
}  // namespace ostrel
