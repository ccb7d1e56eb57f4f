// What the UNIX flavour of the log and the configuration cache does
// differently: "%m" is always the C library's text, the host in a line is
// the computer name, and config.cf is read once.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/daemon/config.h"
#include "lib/daemon/flavour.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

class UnixLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(flavour_is_native());
    ASSERT_TRUE(drive_.make("ostrel-unixlogtest"));
    root_ = drive_.path();
    config_set_clock(fake_clock);
    openlog("unixtest", LOG_PID, LOG_LOCAL0);
    nt_clear_saved_error();
  }
  void TearDown() override {
    closelog();
    config_set_clock(nullptr);
    drive_.remove();
  }
  std::string last_line() const {
    std::ifstream in(root_ + "/Velmor/Ostrel/sg/logfile");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }
  testing::DriveRoot drive_;
  std::string root_;
};

TEST_F(UnixLogTest, ErrorTextIsAlwaysTheCLibraryText) {
  errno = ECONNREFUSED;
  log_numbered("228 %s: can't connect to %s port %d (%%m)", "burrowd", "127.0.0.1", 70);
  EXPECT_NE(last_line().find(std::string("port 70 (") + strerror(ECONNREFUSED) + ")"), std::string::npos)
      << last_line();

  nt_map_error(2);  // a saved system error does not give the system text here
  log_numbered("401 open failed: %m");
  EXPECT_NE(last_line().find(std::string("401 open failed: ") + strerror(ENOENT)), std::string::npos)
      << last_line();
}

TEST_F(UnixLogTest, HostIsTheComputerName) {
  char name[64];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  log_numbered("121 hello");
  EXPECT_NE(last_line().find(std::string(" ") + name + " unixtest[" + std::to_string(getpid()) + "]: 121 hello"),
            std::string::npos)
      << last_line();
}

TEST_F(UnixLogTest, ConfigIsReadOnce) {
  std::string path = map_path(CONFIG_CF_PATH);
  std::ofstream(path) << "value = 1\n";
  config_cache_drop();
  char buf[16];
  EXPECT_STREQ(config_get_string("value", "", buf, sizeof buf), "1");
  std::ofstream(path, std::ios::trunc) << "value = 22\n";
  fake_now += 100;
  EXPECT_STREQ(config_get_string("value", "", buf, sizeof buf), "1");
}

}  // namespace
}  // namespace ostrel
