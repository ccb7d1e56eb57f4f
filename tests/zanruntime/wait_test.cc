// The runtime's interruptible wait, compiled from its source over the
// platform, with the few runtime calls it makes stood in for here: a mutex
// whose owning thread ended holding it counts as signalled and gives its
// index among the caller's handles, whether the process's interrupt event
// goes first or not and whether the handle array lies on the stack or in
// the heap; the interrupt event ends the wait with EINTR.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {

// Stand-ins for the runtime's own calls.
HANDLE g_test_interrupt = nullptr;
int g_test_errno = 0;

HANDLE ZanInterruptEvent() { return g_test_interrupt; }
int ZanWinErrToPosixCode(DWORD win32_error) { return -static_cast<int>(win32_error); }
void ZanAssertionFailed(const char*, const char*) { abort(); }
void ZanStopIfProcessEnding() {}

}  // namespace ostrel::zan

extern "C" {
void* ZanMalloc(size_t size) { return malloc(size); }
void ZanFree(void* block) { free(block); }
void ZanSetErrno(int e) { ostrel::zan::g_test_errno = e; }
}

namespace ostrel::zan {
namespace {

DWORD take_and_end(void* mutex) {
  return WaitForSingleObject(static_cast<HANDLE>(mutex), 0) == WAIT_OBJECT_0 ? 0 : 1;
}

// A mutex that a thread took and then ended without releasing.
HANDLE abandoned_mutex() {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  if (!m) return nullptr;
  HANDLE t = CreateThread(nullptr, 0, take_and_end, m, 0, nullptr);
  DWORD code = 1;
  if (!t || WaitForSingleObject(t, 20000) != WAIT_OBJECT_0 || !GetExitCodeThread(t, &code) || code != 0) {
    CloseHandle(m);
    m = nullptr;
  }
  if (t) CloseHandle(t);
  return m;
}

class ZanWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("zanwait", false)); }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    if (g_test_interrupt) CloseHandle(g_test_interrupt);
    g_test_interrupt = nullptr;
  }
  // count handles: unsignalled events, the abandoned mutex at index at.
  std::vector<HANDLE> make_handles(int count, int at) {
    std::vector<HANDLE> v;
    for (int i = 0; i < count; ++i) {
      HANDLE h = i == at ? abandoned_mutex() : CreateEventA(nullptr, TRUE, FALSE, nullptr);
      EXPECT_NE(h, nullptr);
      v.push_back(h);
      handles_.push_back(h);
    }
    return v;
  }
  testing::DriveRoot drive_;
  std::vector<HANDLE> handles_;
};

TEST_F(ZanWaitTest, AbandonedMutexGivesItsIndex) {
  struct Case {
    const char* id;
    bool interrupt;
    int count;
    int at;
  };
  const Case cases[] = {
      {"only-handle", false, 1, 0},  {"only-handle-interrupt", true, 1, 0}, {"last-of-3", false, 3, 2},
      {"last-of-3-interrupt", true, 3, 2}, {"stack-full", false, 9, 8},      {"heap-interrupt", true, 9, 8},
      {"heap-12", true, 12, 11},     {"heap-63-first", true, 63, 0},
  };
  for (const Case& c : cases) {
    g_test_interrupt = c.interrupt ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    std::vector<HANDLE> v = make_handles(c.count, c.at);
    g_test_errno = 0;
    EXPECT_EQ(ZanWaitForMultipleHandlesArray(5000, c.count, v.data()), c.at) << c.id;
    EXPECT_EQ(g_test_errno, 0) << c.id;
    // The wait took the mutex over: the next one sees it plainly signalled.
    EXPECT_EQ(ZanWaitForMultipleHandlesArray(0, c.count, v.data()), c.at) << c.id;
    if (g_test_interrupt) CloseHandle(g_test_interrupt);
    g_test_interrupt = nullptr;
  }
}

TEST_F(ZanWaitTest, AbandonedMutexThroughTheArgumentList) {
  g_test_interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> v = make_handles(11, 10);
  EXPECT_EQ(ZanWaitForMultipleHandles(5000, 11, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]),
            10);
  std::vector<HANDLE> w = make_handles(2, 1);
  EXPECT_EQ(ZanWaitForMultipleHandles(5000, 2, w[0], w[1]), 1);
}

// The interrupt event ends the wait with EINTR, even with an abandoned
// mutex among the handles (the lowest index wins); time-outs give -2.
TEST_F(ZanWaitTest, InterruptAndTimeOut) {
  g_test_interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> v = make_handles(2, -1);
  EXPECT_EQ(ZanWaitForMultipleHandlesArray(10, 2, v.data()), -2);
  EXPECT_EQ(ZanWaitForMultipleHandles(10, 0), -2);
  SetEvent(g_test_interrupt);
  std::vector<HANDLE> w = make_handles(1, 0);
  g_test_errno = 0;
  EXPECT_EQ(ZanWaitForMultipleHandlesArray(5000, 1, w.data()), -1);
  EXPECT_EQ(g_test_errno, 4);
  g_test_errno = 0;
  EXPECT_EQ(ZanWaitForMultipleHandles(5000, 0), -1);
  EXPECT_EQ(g_test_errno, 4);
}

}  // namespace
}  // namespace ostrel::zan
