// evrelayd's start-up: a step that fails is logged and tried again a second
// later; without the driver's device it ends with status 1.
#include <gtest/gtest.h>

#include <string>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "logging/logwriter.h"
#include "platform/base/error.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

TEST(EvrelaydStart, FailedStepsAreRetriedAndNoDeviceEndsWithStatusOne) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("ostrel-evrelayd-start"));
  config_cache_drop();
  platform_fail_next("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
  platform_fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(evrelayd_main(), 1);
  std::string text = testing::read_file(drive.path() + "/Velmor/Ostrel/sg/logfile");
  const char* order[] = {
      "evrelayd[",
      ": 117 Daemon starting\n",
      ": 401 Internal error: CreateEvent (8)\n",
      ": 401 Internal error: CreateThread (8)\n",
      ": 401 Internal error: unable to open VPN device (",
      ": 401 Internal error: unable to create kernel logging thread\n",
  };
  size_t at = 0;
  for (const char* piece : order) {
    size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << text;
    at = found;
  }
  closelog();
}

}  // namespace
}  // namespace ostrel
