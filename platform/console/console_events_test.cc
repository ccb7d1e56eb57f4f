// Console control events: handlers on a thread of their own, the last
// installed first; the hang-up of the terminal (SIGHUP) as the close event,
// once; log-off and shutdown sent by another process; a process whose
// handlers all decline ends as the console ends it. And the window
// station's visible flag, which a service's process lacks.
#include "platform/console/console_events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/security/station.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

std::mutex g_lock;
std::vector<std::pair<char, DWORD>> g_calls;  // which handler, which event
DWORD g_test_thread = 0;
bool g_on_other_thread = true;

void note(char which, DWORD event) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.emplace_back(which, event);
  if (GetCurrentThreadId() == g_test_thread) g_on_other_thread = false;
}
BOOL first(DWORD event) {
  note('a', event);
  return TRUE;
}
BOOL second(DWORD event) {
  note('b', event);
  return event == CTRL_LOGOFF_EVENT;
}
std::vector<std::pair<char, DWORD>> calls() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_calls;
}

class ConsoleEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("conevents", false));
    g_test_thread = GetCurrentThreadId();
  }
  testing::DriveRoot root_;
};

TEST_F(ConsoleEventsTest, HandlersHangUpAndEventsFromOutside) {
  EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(SetConsoleCtrlHandler(first, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(second, TRUE));
  // The last installed first; it declines the close, the first takes it.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(testing::eventually([] { return calls().size() == 2; }));
  // A second hang-up is the same one: nothing more. A log-off from outside
  // is taken by the second handler alone.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(console_send_control_event(static_cast<DWORD>(getpid()), CTRL_LOGOFF_EVENT));
  ASSERT_TRUE(testing::eventually([] { return calls().size() == 3; }));
  EXPECT_EQ(calls(), (std::vector<std::pair<char, DWORD>>{
                         {'b', CTRL_CLOSE_EVENT}, {'a', CTRL_CLOSE_EVENT}, {'b', CTRL_LOGOFF_EVENT}}));
  EXPECT_TRUE(g_on_other_thread);
  // Ctrl-C and Ctrl-Break are sent too (a terminal has no Break key).
  ASSERT_TRUE(console_send_control_event(static_cast<DWORD>(getpid()), CTRL_C_EVENT));
  ASSERT_TRUE(testing::eventually([] { return calls().size() == 5; }));
  ASSERT_TRUE(console_send_control_event(static_cast<DWORD>(getpid()), CTRL_BREAK_EVENT));
  ASSERT_TRUE(testing::eventually([] { return calls().size() == 7; }));
  EXPECT_EQ(calls()[4], (std::pair<char, DWORD>{'a', CTRL_C_EVENT}));
  EXPECT_EQ(calls()[6], (std::pair<char, DWORD>{'a', CTRL_BREAK_EVENT}));
  // The close event is not sent; a process that takes no events refuses
  // them.
  EXPECT_FALSE(console_send_control_event(static_cast<DWORD>(getpid()), CTRL_CLOSE_EVENT));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  pid_t idle = fork();
  if (idle == 0) {
    pause();
    _exit(0);
  }
  EXPECT_FALSE(console_send_control_event(static_cast<DWORD>(idle), CTRL_SHUTDOWN_EVENT));
  kill(idle, SIGKILL);
  waitpid(idle, nullptr, 0);
  ASSERT_TRUE(SetConsoleCtrlHandler(second, FALSE));
  EXPECT_FALSE(SetConsoleCtrlHandler(second, FALSE));
  ASSERT_TRUE(SetConsoleCtrlHandler(first, FALSE));
}

// No handler takes the event: the process ends with STATUS_CONTROL_C_EXIT
// (the host keeps its low byte).
TEST_F(ConsoleEventsTest, DeclinedEventEndsTheProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetConsoleCtrlHandler([](DWORD) -> BOOL { return FALSE; }, TRUE);
    console_raise_control_event(CTRL_SHUTDOWN_EVENT);
    Sleep(20000);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(STATUS_CONTROL_C_EXIT & 0xFF));
}

TEST(StationTest, VisibleUnlessAService) {
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  HWINSTA station = GetProcessWindowStation();
  ASSERT_NE(station, nullptr);
  unsetenv("OSTREL_SERVICE_NAME");
  ASSERT_TRUE(GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed));
  EXPECT_EQ(flags.dwFlags & WSF_VISIBLE, WSF_VISIBLE);
  setenv("OSTREL_SERVICE_NAME", "svc", 1);
  ASSERT_TRUE(GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed));
  EXPECT_EQ(flags.dwFlags & WSF_VISIBLE, 0u);
  unsetenv("OSTREL_SERVICE_NAME");
  struct Case {
    HANDLE object;
    int index;
    DWORD length;
    DWORD error;
  } cases[] = {{nullptr, UOI_FLAGS, sizeof flags, ERROR_INVALID_HANDLE},
               {station, 2, sizeof flags, ERROR_INVALID_PARAMETER},
               {station, UOI_FLAGS, 4, ERROR_INSUFFICIENT_BUFFER}};
  for (const Case& c : cases) {
    EXPECT_FALSE(GetUserObjectInformationA(c.object, c.index, &flags, c.length, &needed));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(needed, sizeof flags);
}

}  // namespace
}  // namespace ostrel
