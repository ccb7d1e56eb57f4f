#include "lib/daemon/daemon.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/daemon/log.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/net/winsock.h"
#include "tests/support/files.h"
#include "tests/support/shared_root.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// One drive root per run of this binary; death tests re-run the binary and
// find the same root in the environment, so their log lines land in the
// file that the parent reads.
::testing::Environment* const drive_root_env =
    ::testing::AddGlobalTestEnvironment(new testing::SharedDriveRoot("DAEMON_TEST_ROOT", "daemon_test"));

std::string read_log() { return testing::read_file(map_path(log_file_path())); }

constexpr const char* kThreadFailed = "401 Internal error: daemonize CreateThread failed.";

TEST(Daemonize, FailedWatcherStartWithoutExitStatusReturnsMinus1) {
  size_t before = read_log().size();
  platform_fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  errno = 0;
  EXPECT_EQ(daemonize(0, 0, 1, "daemon_test", 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  // Logged at a priority that the default mask keeps.
  EXPECT_NE(read_log().find(kThreadFailed, before), std::string::npos);

  before = read_log().size();
  platform_fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(daemonize(0, 0, 0, "daemon_test", 0), -1);
  EXPECT_EQ(read_log().find(kThreadFailed, before), std::string::npos) << "log flag 0 logs nothing";
}

TEST(Daemonize, NoWatchFlagStartsNoWatcher) {
  // No stop event exists here: a watcher would end the process with 610.
  size_t before = read_log().size();
  EXPECT_EQ(daemonize(0, 1, 1, "daemon_test", 1), 0);
  Sleep(100);
  EXPECT_EQ(read_log().find("610 ", before), std::string::npos);
}

TEST(DaemonizeDeathTest, EndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"failed watcher start with exit status 1",
       [] {
         platform_fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
         daemonize(0, 1, 1, "daemon_test", 0);
       }},
      {"no stop event",
       [] {
         daemonize(0, 1, 1, "daemon_test", 0);
       }},
      {"stop event signalled",
       [] {
         HANDLE event = CreateEventA(nullptr, TRUE, FALSE, SERVICE_EVENT_NAME);
         if (event == nullptr) _exit(3);
         daemonize(0, 1, 1, "daemon_test", 0);
         Sleep(100);
         SetEvent(event);
       }},
      {"wait on the stop event fails",
       [] {
         HANDLE event = CreateEventA(nullptr, TRUE, FALSE, SERVICE_EVENT_NAME);
         if (event == nullptr) _exit(3);
         platform_fail_next("WaitForSingleObject", ERROR_INVALID_HANDLE);
         daemonize(0, 1, 1, "daemon_test", 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement must not return on its own: a process that is still there
    // after 20 seconds exits with 7.
    EXPECT_EXIT(
        {
          c.run();
          Sleep(20000);
          _exit(7);
        },
        ::testing::ExitedWithCode(1), "");
  }
  std::string log = read_log();
  EXPECT_NE(log.find(kThreadFailed), std::string::npos);
  EXPECT_NE(log.find("610 Internal error: Unable to open event OstrelServiceEvent. Maybe the Ostrel is not installed?"),
            std::string::npos);
}

TEST(NtSocket, FailureKeepsTheWinsockCodeForPercentM) {
  nt_clear_saved_error();
  errno = 0;
  EXPECT_EQ(nt_socket(12345, SOCK_STREAM, 0), -1);
  EXPECT_EQ(nt_saved_error(), static_cast<DWORD>(WSAEAFNOSUPPORT));
  EXPECT_EQ(errno, WSAEAFNOSUPPORT);

  int s = nt_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  closesocket(s);
}

}  // namespace
}  // namespace ostrel
