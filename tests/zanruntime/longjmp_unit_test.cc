// The runtime's long jump compiled from its source over the platform and
// the kernel library, with the few runtime calls it makes stood in for
// here: a platform thread plays the primary thread. Another thread's jump
// to a buffer the primary thread saved moves it out of a wait it makes
// inside a guarded block, and the block's closing part runs; the wait gives
// back its registration in its object and its handle reference; a jump
// that comes while the primary thread is inside a platform lock lands where
// it leaves the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "emulation/kernel/zan_guard.h"
#include "emulation/runtime/zan_longjmp.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_table.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel::zan {

// Stand-ins for the runtime's own calls.
DWORD g_pid = 0;
std::atomic<DWORD> g_test_primary_id{0};
HANDLE g_test_primary = nullptr;
HANDLE g_test_interrupt = nullptr;
thread_local ZanThreadSignalRecord t_test_record;

ZanThreadSignalRecord* ZanThreadRecord() { return &t_test_record; }
ZanThreadSignalRecord* ZanRequireThreadRecord() { return &t_test_record; }
HANDLE ZanPrimaryThreadHandle() { return g_test_primary; }
HANDLE ZanInterruptEvent() { return g_test_interrupt; }

}  // namespace ostrel::zan

extern "C" {
unsigned long ZanGetPrimaryThreadId(void) { return ostrel::zan::g_test_primary_id.load(); }
void ZanPulseBlockingSocketEvent(void) {}
void ZanWaitBlockingSocketEvent(unsigned long) {}
int ZanSafeSuspendThread(void* thread) { return ostrel::SuspendThread(thread) == 0xFFFFFFFFu ? 0 : 1; }
void ZanExitThread(unsigned long code) { ostrel::ExitThread(static_cast<ostrel::DWORD>(code)); }
int zan_sigprocmask(int, const uint32_t*, uint32_t*) { return 0; }
int ZanResumeThreadFully(void* thread, int alert) {
  for (;;) {
    if (alert) ostrel::thread_alert(thread);
    ostrel::DWORD previous = ostrel::ResumeThread(thread);
    if (previous == 0xFFFFFFFFu) return 0;
    if (previous < 2) return 1;
  }
}
}

namespace ostrel::zan {
namespace {

struct Primary {
  uintptr_t buffer[kJumpWords];
  HANDLE never = nullptr;            // the event its wait never gets
  std::atomic<bool> waiting{false};
  std::atomic<int> released{0};      // runs of the guarded block's closing part
  std::atomic<int> jumped{0};        // what setjmp returned the second time
  std::atomic<bool> guards_left{true};
};

void release(void* p) { static_cast<Primary*>(p)->released.fetch_add(1); }

DWORD primary_routine(void* p) {
  auto* primary = static_cast<Primary*>(p);
  g_test_primary_id = GetCurrentThreadId();
  ZanInitLongjmp();
  int r = zan_setjmp(primary->buffer);
  if (r != 0) {
    primary->jumped = r;
    primary->guards_left = ZanCurrentGuard() != nullptr;
    return 0;
  }
  {
    ZanGuard guard(release, primary);
    primary->waiting = true;
    WaitForSingleObject(primary->never, INFINITE);
  }
  return 1;
}

DWORD jump_into_primary(void* p) {
  zan_longjmp(static_cast<Primary*>(p)->buffer, 4);
}

TEST(LongjmpUnitTest, JumpIntoThePrimaryThreadRunsTheGuardOfTheWaitItLeaves) {
  Primary primary;
  primary.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_test_interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(primary.never, nullptr);
  g_test_primary = CreateThread(nullptr, 0, primary_routine, &primary, 0, nullptr);
  ASSERT_NE(g_test_primary, nullptr);
  for (int i = 0; i < 20000 && !primary.waiting; ++i) Sleep(1);
  ASSERT_TRUE(primary.waiting.load());
  Sleep(20);  // into the wait

  HANDLE jumper = CreateThread(nullptr, 0, jump_into_primary, &primary, 0, nullptr);
  ASSERT_NE(jumper, nullptr);
  ASSERT_EQ(WaitForSingleObject(g_test_primary, 30000), WAIT_OBJECT_0);
  DWORD code = 9;
  EXPECT_TRUE(GetExitCodeThread(g_test_primary, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(primary.jumped.load(), 4);
  EXPECT_EQ(primary.released.load(), 1);
  EXPECT_FALSE(primary.guards_left.load());
  // The jumping thread, outside a handler, ends once the primary moved.
  ASSERT_EQ(WaitForSingleObject(jumper, 30000), WAIT_OBJECT_0);
  CloseHandle(jumper);
  CloseHandle(g_test_primary);
  CloseHandle(primary.never);
  CloseHandle(g_test_interrupt);
}

// The event's registered waiters and the references taken on its segment
// (a wait holds one of each while it waits).
struct EventUse {
  uint32_t waiters = 0;
  long refs = 0;
};

EventUse use_of(HANDLE event) {
  HandleInfo info;
  EventUse use;
  if (!handle_lookup(event, &info) || !info.data) return use;
  auto* seg = static_cast<sync_table::Segment*>(info.data);
  use.waiters = seg->h->objects[info.object].waiters;
  use.refs = seg->refs.load();
  return use;
}

struct Waiter {
  uintptr_t buffer[kJumpWords];
  HANDLE event = nullptr;
  std::atomic<int> jumped{0};
};

DWORD wait_for_event(void* p) {
  auto* w = static_cast<Waiter*>(p);
  g_test_primary_id = GetCurrentThreadId();
  ZanInitLongjmp();
  int r = zan_setjmp(w->buffer);
  if (r != 0) {
    w->jumped = r;
    return 0;
  }
  WaitForSingleObject(w->event, INFINITE);
  return 1;
}

DWORD jump_into_waiter(void* p) { zan_longjmp(static_cast<Waiter*>(p)->buffer, 5); }

TEST(LongjmpUnitTest, JumpOutOfAPlatformWaitGivesBackWhatTheWaitHeld) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("zanljmpwait", false));
  Waiter waiter;
  waiter.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_test_interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(waiter.event, nullptr);
  EventUse before = use_of(waiter.event);
  EXPECT_EQ(before.waiters, 0u);
  g_test_primary = CreateThread(nullptr, 0, wait_for_event, &waiter, 0, nullptr);
  ASSERT_NE(g_test_primary, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return use_of(waiter.event).waiters == 1; }));
  EXPECT_EQ(use_of(waiter.event).refs, before.refs + 1);

  HANDLE jumper = CreateThread(nullptr, 0, jump_into_waiter, &waiter, 0, nullptr);
  ASSERT_NE(jumper, nullptr);
  ASSERT_EQ(WaitForSingleObject(g_test_primary, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(waiter.jumped.load(), 5);
  EventUse after = use_of(waiter.event);
  EXPECT_EQ(after.waiters, 0u);
  EXPECT_EQ(after.refs, before.refs);
  // An event pulsed with no one waiting stays unset.
  EXPECT_TRUE(PulseEvent(waiter.event));
  EXPECT_EQ(WaitForSingleObject(waiter.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(WaitForSingleObject(jumper, 30000), WAIT_OBJECT_0);
  CloseHandle(jumper);
  CloseHandle(g_test_primary);
  CloseHandle(waiter.event);
  CloseHandle(g_test_interrupt);
}

// The primary thread spins inside a platform lock until told to leave it:
// the jump that came meanwhile lands where it leaves, never inside.
struct Spinner {
  uintptr_t buffer[kJumpWords];
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  std::atomic<bool> after_leave{false};
  std::atomic<int> jumped{0};
  std::atomic<bool> left_when_jumped{false};
};

DWORD spin_in_lock(void* p) {
  auto* s = static_cast<Spinner*>(p);
  g_test_primary_id = GetCurrentThreadId();
  ZanInitLongjmp();
  int r = zan_setjmp(s->buffer);
  if (r != 0) {
    s->left_when_jumped = s->leave.load();
    s->jumped = r;
    return 0;
  }
  platform_lock_enter();
  s->inside = true;
  while (!s->leave) {
  }
  platform_lock_leave();
  s->after_leave = true;
  for (;;) Sleep(10);
}

DWORD jump_into_spinner(void* p) { zan_longjmp(static_cast<Spinner*>(p)->buffer, 6); }

TEST(LongjmpUnitTest, JumpIntoAThreadInsideAPlatformLockLandsWhereItLeavesIt) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("zanljmplock", false));
  Spinner spinner;
  g_test_interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_test_primary = CreateThread(nullptr, 0, spin_in_lock, &spinner, 0, nullptr);
  ASSERT_NE(g_test_primary, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return spinner.inside.load(); }));
  HANDLE jumper = CreateThread(nullptr, 0, jump_into_spinner, &spinner, 0, nullptr);
  ASSERT_NE(jumper, nullptr);
  // Given time to arrive, the jump has not landed inside.
  Sleep(300);
  EXPECT_EQ(spinner.jumped.load(), 0);
  spinner.leave = true;
  ASSERT_EQ(WaitForSingleObject(g_test_primary, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(spinner.jumped.load(), 6);
  EXPECT_TRUE(spinner.left_when_jumped.load());
  EXPECT_FALSE(spinner.after_leave.load());
  ASSERT_EQ(WaitForSingleObject(jumper, 30000), WAIT_OBJECT_0);
  CloseHandle(jumper);
  CloseHandle(g_test_primary);
  CloseHandle(g_test_interrupt);
}

}  // namespace
}  // namespace ostrel::zan
