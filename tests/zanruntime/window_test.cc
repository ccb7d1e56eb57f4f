// The runtime's hidden message window from its source over the platform's
// windows, with its thread calls stood in for here: each window gets a
// message-loop thread of its own, a posted message reaches the procedure
// that replaced the class's on that thread, and WM_QUIT (posted, or from
// PostQuitMessage in the procedure) ends the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/desktop/window.h"

namespace {

struct Ended {
  std::mutex lock;
  std::map<ostrel::DWORD, unsigned long> codes;  // thread id -> exit code
} g_ended;

}  // namespace

extern "C" {
void* ZanCreateThread(void*, size_t, ZanThreadRoutine routine, void* parameter, unsigned long flags,
                      unsigned long* thread_id) {
  struct Start {
    ZanThreadRoutine routine;
    void* parameter;
  };
  auto* start = new Start{routine, parameter};
  ostrel::DWORD id = 0;
  void* h = ostrel::CreateThread(
      nullptr, 0,
      [](void* p) -> ostrel::DWORD {
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        ZanExitThread(s.routine(s.parameter));
      },
      start, static_cast<ostrel::DWORD>(flags), &id);
  if (thread_id) *thread_id = id;
  return h;
}
void ZanExitThread(unsigned long code) {
  {
    std::lock_guard<std::mutex> g(g_ended.lock);
    g_ended.codes[ostrel::GetCurrentThreadId()] = code;
  }
  ostrel::ExitThread(static_cast<ostrel::DWORD>(code));
}
}

namespace ostrel::zan {
namespace {

constexpr UINT kHello = WM_USER + 1;
constexpr UINT kQuit = WM_USER + 2;

struct Seen {
  std::mutex lock;
  std::map<uintptr_t, DWORD> thread_of;  // window -> thread its message ran on
  std::map<uintptr_t, WPARAM> value_of;
} g_seen;

long procedure(void* window, unsigned message, unsigned long wparam, long) {
  if (message == kHello) {
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.thread_of[reinterpret_cast<uintptr_t>(window)] = GetCurrentThreadId();
    g_seen.value_of[reinterpret_cast<uintptr_t>(window)] = wparam;
  } else if (message == kQuit) {
    PostQuitMessage(0);
  }
  return 0;
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    Sleep(1);
  }
  return false;
}

TEST(WindowTest, TwoHiddenWindowsWithTheirOwnMessageThreads) {
  HWND first = ZanCreateHiddenMessageWindow(procedure);
  HWND second = ZanCreateHiddenMessageWindow(procedure);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  DWORD first_thread = GetWindowThreadProcessId(first, nullptr);
  DWORD second_thread = GetWindowThreadProcessId(second, nullptr);
  EXPECT_NE(first_thread, 0u);
  EXPECT_NE(second_thread, 0u);
  EXPECT_NE(first_thread, second_thread);
  EXPECT_NE(first_thread, GetCurrentThreadId());
  EXPECT_FALSE(ShowWindow(first, SW_SHOW));  // hidden

  // Each posted message reaches the replaced procedure on its window's thread.
  ASSERT_TRUE(PostMessageA(first, kHello, 11, 0));
  ASSERT_TRUE(PostMessageA(second, kHello, 22, 0));
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> g(g_seen.lock);
    return g_seen.thread_of.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> g(g_seen.lock);
    EXPECT_EQ(g_seen.thread_of[reinterpret_cast<uintptr_t>(first)], first_thread);
    EXPECT_EQ(g_seen.thread_of[reinterpret_cast<uintptr_t>(second)], second_thread);
    EXPECT_EQ(g_seen.value_of[reinterpret_cast<uintptr_t>(first)], 11u);
    EXPECT_EQ(g_seen.value_of[reinterpret_cast<uintptr_t>(second)], 22u);
  }

  // WM_QUIT ends a loop: posted directly, and from the procedure.
  ASSERT_TRUE(PostMessageA(first, WM_QUIT, 0, 0));
  ASSERT_TRUE(PostMessageA(second, kQuit, 0, 0));
  auto ended = [](DWORD thread) {
    return wait_for([thread] {
      std::lock_guard<std::mutex> g(g_ended.lock);
      return g_ended.codes.count(thread) == 1;
    });
  };
  ASSERT_TRUE(ended(first_thread));
  ASSERT_TRUE(ended(second_thread));
  std::lock_guard<std::mutex> g(g_ended.lock);
  EXPECT_EQ(g_ended.codes[first_thread], 0u);
  EXPECT_EQ(g_ended.codes[second_thread], 0u);
}

TEST(WindowTest, NoAcceleratorResourceAndUnknownWindows) {
  EXPECT_EQ(LoadAcceleratorsA(nullptr, "Zantrix"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  HWND stale = reinterpret_cast<HWND>(uintptr_t{0x7FFF0});
  EXPECT_FALSE(PostMessageA(stale, kHello, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(SetWindowLongA(stale, GWL_WNDPROC, 1), 0);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

}  // namespace
}  // namespace ostrel::zan
