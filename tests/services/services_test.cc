// Services of the drive root's table through "ostrelctl service": a probe
// connected through the dispatcher, a program that never connects (signal
// fallbacks), one that ends without a report, and a program started
// otherwise than by the controller.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/base/procstat.h"
#include "platform/system/service.h"
#include "tests/support/capture.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace ostrel {
namespace {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.make("services", false)); }
  void TearDown() override {
    // Whatever a failed test left running goes with it.
    for (const char* name : {"probe", "sleeper"}) {
      ServiceRecord r;
      if (service_table_read(name, &r) && r.status.dwCurrentState != SERVICE_STOPPED && r.pid > 0) kill(r.pid, SIGKILL);
    }
  }
  testing::Captured ctl(std::vector<std::string> args) {
    args.insert(args.begin(), testing::test_bin("ostrelctl"));
    return testing::run_capture(args);
  }
  testing::DriveRoot root_;
};

TEST_F(ServicesTest, ControlsReachTheHandler) {
  std::string probe = testing::test_bin("svcprobe");
  auto started = ctl({"service", "start", "probe", probe, "300", "42"});
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.out, "probe RUNNING checkpoint=0 wait=0 exit=0\n");
  struct Step {
    const char* command;
    int status;
    const char* out;
  } steps[] = {
      {"query", 0, "probe RUNNING checkpoint=0 wait=0 exit=0\n"},
      {"pause", 0, "probe PAUSED checkpoint=0 wait=0 exit=0\n"},
      {"interrogate", 0, "probe PAUSED checkpoint=0 wait=0 exit=0\n"},
      {"continue", 0, "probe RUNNING checkpoint=0 wait=0 exit=0\n"},
      {"stop", 0, "probe STOPPED checkpoint=0 wait=0 exit=42\n"},
      {"query", 0, "probe STOPPED checkpoint=0 wait=0 exit=42\n"},
      {"pause", 1, "probe STOPPED checkpoint=0 wait=0 exit=42\n"},  // not active
  };
  for (const auto& s : steps) {
    auto r = ctl({"service", s.command, "probe"});
    EXPECT_EQ(r.status, s.status) << s.command;
    EXPECT_EQ(r.out, s.out) << s.command;
  }
  // A second start while one runs is refused.
  ASSERT_EQ(ctl({"service", "start", "probe", probe}).status, 0);
  EXPECT_EQ(ctl({"service", "start", "probe", probe}).status, 1);
  EXPECT_EQ(ctl({"service", "stop", "probe"}).status, 0);
}

TEST_F(ServicesTest, StartPendingShowsRisingCheckpoints) {
  std::string probe = testing::test_bin("svcprobe");
  pid_t starter = fork();
  if (starter == 0) {
    std::vector<std::string> argv = {probe, "3000"};
    ServiceRecord r;
    _exit(service_start("probe", argv, 30000, &r) == 0 ? 0 : 1);
  }
  DWORD first = 0, later = 0;
  ASSERT_TRUE(testing::eventually([&] {
    ServiceRecord r;
    if (!service_table_read("probe", &r) || r.status.dwCurrentState != SERVICE_START_PENDING) return false;
    first = r.status.dwCheckPoint;
    return first >= 1;
  }, 10000));
  ASSERT_TRUE(testing::eventually([&] {
    ServiceRecord r;
    if (!service_table_read("probe", &r)) return false;
    later = r.status.dwCheckPoint;
    return r.status.dwCurrentState == SERVICE_START_PENDING && later > first;
  }, 10000));
  // Controls other than interrogate wait for the start to end.
  EXPECT_EQ(ctl({"service", "stop", "probe"}).status, 1);
  int status = 0;
  waitpid(starter, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ctl({"service", "stop", "probe"}).status, 0);
}

TEST_F(ServicesTest, ProgramWithoutTheDispatcherGetsSignals) {
  ServiceRecord r;
  EXPECT_EQ(service_start("sleeper", {"/bin/sleep", "60"}, 300, &r), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(r.status.dwCurrentState, SERVICE_START_PENDING);
  int pid = r.pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(service_control("sleeper", SERVICE_CONTROL_PAUSE, 5000, &r), 0u);
  EXPECT_EQ(r.status.dwCurrentState, SERVICE_PAUSED);
  auto state = [&] {
    std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
  };
  EXPECT_TRUE(testing::eventually([&] { return state() == 'T'; }, 5000));
  EXPECT_EQ(service_control("sleeper", SERVICE_CONTROL_CONTINUE, 5000, &r), 0u);
  EXPECT_EQ(r.status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(service_control("sleeper", SERVICE_CONTROL_STOP, 5000, &r), 0u);
  EXPECT_EQ(r.status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(r.status.dwWin32ExitCode, 0u);
  EXPECT_EQ(process_start_time(pid), 0u);
}

TEST_F(ServicesTest, EndWithoutAReportAndNoController) {
  auto r = ctl({"service", "start", "probe", "/bin/true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "probe STOPPED checkpoint=0 wait=0 exit=1067\n");
  EXPECT_EQ(ctl({"service", "query", "nosuch"}).status, 1);
  EXPECT_EQ(ctl({"service", "start", "../x", "/bin/true"}).status, 2);
  // Started by hand, the probe finds no controller.
  auto direct = testing::run_capture({testing::test_bin("svcprobe")});
  EXPECT_EQ(direct.status, 3);
  EXPECT_EQ(direct.out, "dispatcher error 1063\n");
}

}  // namespace
}  // namespace ostrel
