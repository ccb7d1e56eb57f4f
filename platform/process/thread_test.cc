// Threads as handles: suspended start, suspend and resume of a running
// thread, exit codes, termination, waits over thread handles; critical
// sections.
#include "platform/process/thread.h"

#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/process/loader.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-thread", false)); }
  void TearDown() override { drive_.remove(); }
  testing::DriveRoot drive_;
};

struct Counter {
  std::atomic<long> count{0};
  std::atomic<bool> stop{false};
  std::atomic<DWORD> tid{0};
};

DWORD count_until_stopped(void* p) {
  auto* c = static_cast<Counter*>(p);
  c->tid = GetCurrentThreadId();
  while (!c->stop) ++c->count;
  return 5;
}

TEST_F(ThreadTest, SuspendedStartResumeAndExitCode) {
  Counter c;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, count_until_stopped, &c, CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.count.load(), 0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);

  EXPECT_EQ(ResumeThread(t), 1u);
  for (int i = 0; i < 5000 && c.count == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(c.count.load(), 0);
  EXPECT_EQ(c.tid.load(), id);  // the id is the thread's Linux id
  EXPECT_EQ(ResumeThread(t), 0u);

  c.stop = true;
  EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 5u);
  EXPECT_TRUE(CloseHandle(t));
}

TEST_F(ThreadTest, SuspendStopsARunningThreadUntilResumed) {
  Counter c;
  HANDLE t = CreateThread(nullptr, 0, count_until_stopped, &c, 0, nullptr);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 5000 && c.count == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(SuspendThread(t), 0u);
  EXPECT_EQ(SuspendThread(t), 1u);
  long frozen = c.count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.count.load(), frozen);
  EXPECT_EQ(ResumeThread(t), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.count.load(), frozen);  // still suspended once
  EXPECT_EQ(ResumeThread(t), 1u);
  for (int i = 0; i < 5000 && c.count == frozen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(c.count.load(), frozen);
  c.stop = true;
  EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  CloseHandle(t);
}

unsigned exit_early(void*) {
  ExitThread(9);
  return 1;
}

DWORD sleep_long(void*) {
  for (int i = 0; i < 100; ++i) Sleep(100);
  return 1;
}

DWORD never_runs(void* p) {
  static_cast<std::atomic<bool>*>(p)->store(true);
  return 1;
}

// A thread blocked in read of an empty pipe, held by SuspendThread, gets a
// new instruction pointer: on resume it leaves the read and runs there (the
// routine jumps back into the thread's routine, which then returns).
struct Redirected {
  int fd = -1;
  jmp_buf back;
  std::atomic<bool> reading{false};
  std::atomic<DWORD> ran_on{0};
  std::atomic<long> read_result{-2};
};
Redirected* g_redirected = nullptr;

void redirect_target() {
  g_redirected->ran_on = GetCurrentThreadId();
  longjmp(g_redirected->back, 1);
}

DWORD read_until_redirected(void* p) {
  auto* r = static_cast<Redirected*>(p);
  if (setjmp(r->back) != 0) return 11;
  char c;
  r->reading = true;
  r->read_result = read(r->fd, &c, 1);
  return 12;
}

TEST_F(ThreadTest, ContextOfASuspendedThreadRedirectsItOnResume) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Redirected r;
  r.fd = fds[0];
  g_redirected = &r;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, read_until_redirected, &r, 0, &id);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 5000 && !r.reading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the read

  CONTEXT c = {};
  c.ContextFlags = CONTEXT_FULL;
  EXPECT_FALSE(GetThreadContext(t, &c));  // not held
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_FALSE(GetThreadContext(GetCurrentThread(), &c));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  ASSERT_EQ(SuspendThread(t), 0u);
  ASSERT_TRUE(GetThreadContext(t, &c));
  EXPECT_NE(c.Rip, 0u);
  EXPECT_NE(c.Rsp, 0u);
  // Entered as by a call, below the interrupted frame and its red zone.
  c.Rsp = ((c.Rsp - 256) & ~uint64_t{15}) - 8;
  c.Rip = reinterpret_cast<uint64_t>(&redirect_target);
  ASSERT_TRUE(SetThreadContext(t, &c));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r.ran_on.load(), 0u);  // not before the resume
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 11u);
  EXPECT_EQ(r.ran_on.load(), id);
  EXPECT_EQ(r.read_result.load(), -2);  // the read never returned
  CloseHandle(t);
  close(fds[0]);
  close(fds[1]);
  g_redirected = nullptr;
}

// A thread inside one of the platform's own locks (which other threads and
// processes wait for) is not stopped there: SuspendThread and
// TerminateThread take effect where it leaves the lock, before the next
// statement.
struct InLock {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> left{false};
  std::atomic<bool> finish{false};
  std::atomic<long> spins{0};
};

DWORD spin_in_platform_lock(void* p) {
  auto* s = static_cast<InLock*>(p);
  platform_lock_enter();
  platform_lock_enter();  // nested: the outer leave counts
  s->inside = true;
  while (!s->release) ++s->spins;
  platform_lock_leave();
  ++s->spins;
  platform_lock_leave();
  s->left = true;
  while (!s->finish) ++s->spins;
  return 8;
}

TEST_F(ThreadTest, SuspendAndTerminateWaitUntilThePlatformsLockIsLeft) {
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "terminate" : "suspend");
    InLock s;
    HANDLE t = CreateThread(nullptr, 0, spin_in_platform_lock, &s, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(testing::eventually([&] { return s.inside.load(); }));
    CONTEXT c = {};
    c.ContextFlags = CONTEXT_FULL;
    if (terminate) {
      EXPECT_TRUE(TerminateThread(t, 6));
      EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);
    } else {
      EXPECT_EQ(SuspendThread(t), 0u);
      EXPECT_FALSE(GetThreadContext(t, &c));  // not held
      EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    }
    long before = s.spins.load();
    EXPECT_TRUE(testing::eventually([&] { return s.spins.load() > before; }));  // runs on inside
    s.release = true;
    DWORD code = 0;
    if (terminate) {
      EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
      EXPECT_TRUE(GetExitCodeThread(t, &code));
      EXPECT_EQ(code, 6u);
      EXPECT_FALSE(s.left.load());  // parked where it left the lock
    } else {
      // Held where it left the lock.
      EXPECT_TRUE(testing::eventually([&] { return GetThreadContext(t, &c) != FALSE; }));
      EXPECT_FALSE(s.left.load());
      EXPECT_EQ(ResumeThread(t), 1u);
      EXPECT_TRUE(testing::eventually([&] { return s.left.load(); }));
      s.finish = true;
      EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
      EXPECT_TRUE(GetExitCodeThread(t, &code));
      EXPECT_EQ(code, 8u);
    }
    CloseHandle(t);
  }
}

TEST_F(ThreadTest, ExitThreadAndTerminateThread) {
  unsigned id = 0;
  uintptr_t t = _beginthreadex(nullptr, 0, exit_early, nullptr, 0, &id);
  ASSERT_NE(t, 0u);
  HANDLE h = reinterpret_cast<HANDLE>(t);
  EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 9u);
  CloseHandle(h);

  // A thread terminated before it was resumed never runs its routine.
  std::atomic<bool> ran{false};
  h = CreateThread(nullptr, 0, never_runs, &ran, CREATE_SUSPENDED, nullptr);
  EXPECT_TRUE(TerminateThread(h, 3));
  EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(h);

  // A thread blocked in a sleep ends there.
  h = CreateThread(nullptr, 0, sleep_long, nullptr, 0, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(TerminateThread(h, 4));
  EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 4u);
  CloseHandle(h);
}

DWORD return_arg(void* p) {
  Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)));
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
}

// Returns 120 once the event it is given is set.
DWORD return_120_when_set(void* p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 120;
}

TEST_F(ThreadTest, WaitsOverThreadHandlesAndObjects) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE a = CreateThread(nullptr, 0, return_arg, reinterpret_cast<void*>(uintptr_t{30}), 0, nullptr);
  HANDLE b = CreateThread(nullptr, 0, return_120_when_set, release, 0, nullptr);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE any[3] = {ev, b, a};
  // Only a can end while b waits for its release.
  EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 20000), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(release);
  HANDLE all[2] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(b, &code));
  EXPECT_EQ(code, 120u);
  // The thread's own pseudo handle never becomes signalled.
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 10), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  for (HANDLE h : {a, b, ev, release}) CloseHandle(h);
}

// An alert reaches a thread already asleep in an alertable wait, whatever
// the wait sleeps on: one object, several, or nothing at all. None of these
// waits has a time-out, so an alert that does not wake its sleeper leaves
// the thread asleep and the test waiting for it in vain.
struct AlertSleeper {
  DWORD (*wait)(HANDLE* events);
  HANDLE events[2] = {};
  std::atomic<long> tid{0};
  std::atomic<DWORD> result{WAIT_FAILED};
};

DWORD sleep_on_one(HANDLE* events) { return WaitForSingleObjectEx(events[0], INFINITE, TRUE); }
DWORD sleep_on_two(HANDLE* events) { return WaitForMultipleObjectsEx(2, events, FALSE, INFINITE, TRUE); }
DWORD sleep_on_none(HANDLE*) { return SleepEx(INFINITE, TRUE); }

DWORD run_alert_sleeper(void* p) {
  auto* s = static_cast<AlertSleeper*>(p);
  s->tid = syscall(SYS_gettid);
  s->result = s->wait(s->events);
  return 0;
}

// Whether thread tid of this process is inside a futex call (the system
// call number that /proc shows while it sleeps in one).
bool in_futex_call(long tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return false;
  long number = -1;
  bool read = fscanf(f, "%ld", &number) == 1;
  fclose(f);
  return read && (number == SYS_futex || number == SYS_futex_waitv);
}

TEST_F(ThreadTest, AnAlertWakesAThreadAsleepInAnAlertableWait) {
  const struct {
    const char* name;
    DWORD (*wait)(HANDLE*);
  } cases[] = {{"one object", sleep_on_one}, {"two objects", sleep_on_two}, {"SleepEx", sleep_on_none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Freed once the thread has ended: a sleeper that never wakes keeps it.
    auto* s = new AlertSleeper;
    s->wait = c.wait;
    for (HANDLE& e : s->events) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, run_alert_sleeper, s, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(testing::eventually([&] { return s->tid != 0 && in_futex_call(s->tid); }));
    ASSERT_TRUE(thread_alert(thread));
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(s->result, WAIT_IO_COMPLETION);
    // The alert was taken: the events stay as they were.
    EXPECT_EQ(WaitForSingleObject(s->events[0], 0), WAIT_TIMEOUT);
    CloseHandle(thread);
    for (HANDLE e : s->events) CloseHandle(e);
    delete s;
  }
}

TEST_F(ThreadTest, ArmedFailureOfCreateThread) {
  platform_fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateThread(nullptr, 0, return_arg, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  platform_fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, exit_early, nullptr, 0, nullptr), 0u);
  EXPECT_NE(errno, 0);
}

TEST_F(ThreadTest, CriticalSectionIsRecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
  }).join();
  DeleteCriticalSection(&cs);
}

// A waiter on a word sleeps while it holds the compared value and returns
// once woken after a change; a word that differs returns at once; a time-out
// and a size other than 4 fail with their codes.
TEST_F(ThreadTest, WaitOnAddressSleepsUntilWokenAfterAChange) {
  uint32_t word = 0;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    uint32_t zero = 0;
    while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0) WaitOnAddress(&word, &zero, sizeof zero, INFINITE);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  __atomic_store_n(&word, 1, __ATOMIC_RELEASE);
  WakeByAddressSingle(&word);
  waiter.join();
  EXPECT_TRUE(returned.load());

  uint32_t other = 7;
  EXPECT_TRUE(WaitOnAddress(&word, &other, sizeof other, INFINITE));
  uint32_t same = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitOnAddress(&word, &same, sizeof same, 50));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  uint64_t wide = 1;
  EXPECT_FALSE(WaitOnAddress(&word, &wide, sizeof wide, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ThreadTest, IdsOfTheCallingProcessAndThread) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(mine, static_cast<DWORD>(syscall(SYS_gettid)));
  // Each thread has its own.
  DWORD other = 0, other_tid = 1;
  std::thread([&] {
    other = GetCurrentThreadId();
    other_tid = static_cast<DWORD>(syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(other, other_tid);
  EXPECT_NE(other, mine);
  // A forked child gives its own ids, not the ones its parent had looked up.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(GetCurrentProcessId() == static_cast<DWORD>(getpid()) &&
                  GetCurrentThreadId() == static_cast<DWORD>(syscall(SYS_gettid))
              ? 0
              : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a terminated thread stays parked
  EXPECT_EXIT(ExitProcess(12), ::testing::ExitedWithCode(12), "");
}

// A thread on a stack that forks leave out: a fork child's copy of what it
// wrote reads as zeros, and the child starts a thread of its own on that
// copy; a fork made on that thread keeps the stack whole for its child,
// which returns from fork on it, and forks after it leave it out again.
struct WipedProbe {
  std::atomic<volatile int*> marker{nullptr};
  std::atomic<bool> fork_here{false}, forked{false}, stop{false};
  std::atomic<int> child_status{-1};
};

int status_of(pid_t pid) {
  int status = -1;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

DWORD mark_and_wait(void* p) {
  auto* probe = static_cast<WipedProbe*>(p);
  volatile int marker = 0x5eed;
  probe->marker = &marker;
  while (!probe->stop) {
    if (probe->fork_here.exchange(false)) {
      volatile int before = 77;
      pid_t child = fork();
      if (child == 0) _exit(before == 77 && marker == 0x5eed ? 7 : 1);
      probe->child_status = child > 0 ? status_of(child) : -2;
      probe->forked = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return marker == 0x5eed ? 4 : 0;
}

DWORD returns_nine(void*) {
  volatile char frames[64 * 1024];
  frames[0] = 9;
  frames[sizeof frames - 1] = 9;
  return frames[0] + frames[sizeof frames - 1] - 9;
}

// In a fork child: 1 when the marker reads as zero (or the kernel copies
// the stack anyway), 2 when a thread on the copied stack ran and ended.
int child_sees_wiped_copy(ForkWipedStack* stack, volatile int* marker, bool wipes) {
  int seen = !wipes || *marker == 0 ? 1 : 0;
  DWORD code = 0;
  HANDLE t = CreateThreadOnWipedStack(stack, returns_nine, nullptr, nullptr);
  if (t && WaitForSingleObject(t, 20000) == WAIT_OBJECT_0 && GetExitCodeThread(t, &code) && code == 9) seen += 2;
  return seen;
}

TEST_F(ThreadTest, StackLeftOutOfForks) {
  static ForkWipedStack stack;
  WipedProbe probe;
  DWORD id = 0;
  HANDLE t = CreateThreadOnWipedStack(&stack, mark_and_wait, &probe, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(stack.tid, static_cast<int>(id));
  ASSERT_TRUE(testing::eventually([&] { return probe.marker.load() != nullptr; }, 20000));
  volatile int* marker = probe.marker;
  char* base = static_cast<char*>(stack.base);
  ASSERT_TRUE(reinterpret_cast<volatile char*>(marker) >= base);
  // The kernel may not know the advice: then the copy is whole.
  bool wipes = madvise(base, 4096, MADV_WIPEONFORK) == 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(child_sees_wiped_copy(&stack, marker, wipes));
    EXPECT_EQ(status_of(child), 3);
    if (round == 0) {
      probe.fork_here = true;
      ASSERT_TRUE(testing::eventually([&] { return probe.forked.load(); }, 20000));
      EXPECT_EQ(probe.child_status.load(), 7);
    }
  }
  EXPECT_EQ(*marker, 0x5eed);
  probe.stop = true;
  ASSERT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 4u);
  EXPECT_TRUE(CloseHandle(t));
  // Once that thread is gone, the next one takes the same stack.
  ASSERT_TRUE(testing::eventually([&] { return syscall(SYS_tgkill, getpid(), stack.tid, 0) != 0; }, 20000));
  t = CreateThreadOnWipedStack(&stack, returns_nine, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(stack.base, base);
  ASSERT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 9u);
  EXPECT_TRUE(CloseHandle(t));
}

// A thread that ends the process from inside a platform lock (an allocator
// called under one that gives up) skips the detach routines, which would
// take the platform's locks: the process ends with its code.
void detach_ends_with_3(DWORD reason) {
  if (reason == DLL_PROCESS_DETACH) _exit(3);
}

TEST_F(ThreadTest, ExitProcessInsideAPlatformLockSkipsTheDetach) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        loader_register(detach_ends_with_3);
        platform_lock_enter();
        ExitProcess(9);
      },
      ::testing::ExitedWithCode(9), "");
  EXPECT_EXIT(
      {
        loader_register(detach_ends_with_3);
        ExitProcess(9);
      },
      ::testing::ExitedWithCode(3), "");
}

// A raised priority shows as a lower nice value of that thread alone; an
// out-of-range value and a handle of an ended thread are refused.
TEST_F(ThreadTest, SetThreadPriorityRaisesOneThread) {
  Counter c;
  HANDLE h = CreateThread(nullptr, 0, count_until_stopped, &c, 0, nullptr);
  ASSERT_NE(h, nullptr);
  while (c.tid == 0) std::this_thread::yield();
  int before = getpriority(PRIO_PROCESS, static_cast<id_t>(c.tid.load()));
  ASSERT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_ABOVE_NORMAL)) << GetLastError();
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(c.tid.load())), -1);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);  // the caller's own is unchanged
  EXPECT_FALSE(SetThreadPriority(h, 99));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  c.stop = true;
  WaitForSingleObject(h, INFINITE);
  EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
  CloseHandle(h);
}


// Runs check in a forked copy of the test (a declaration of this process
// would outlive the test) and gives what it reported: "" when all held.
std::string in_forked_copy(std::string (*check)()) {
  int report[2];
  if (pipe(report) != 0) return "pipe";
  pid_t copy = fork();
  if (copy < 0) return "fork";
  if (copy == 0) {
    close(report[0]);
    std::string failed = check();
    if (!failed.empty() && write(report[1], failed.data(), failed.size()) < 0) _exit(2);
    _exit(0);
  }
  close(report[1]);
  std::string failed;
  char buf[256];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) failed.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = -1;
  if (waitpid(copy, &status, 0) != copy || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    failed += " (the copy did not end normally)";
  return failed;
}

// A process that adopts nothing still sees its own children's ends and
// reaps them at the last close; of a process that is not its child it
// learns only what a TerminateProcess of its own handle set.
std::string adopts_nothing_checks() {
  if (!process_declare_adopts_nothing()) return "declaration refused";
  pid_t child = fork();
  if (child == 0) _exit(7);
  HANDLE own = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child));
  if (!own || WaitForSingleObject(own, 30000) != WAIT_OBJECT_0) return "own child not seen ending";
  DWORD code = 0;
  if (!GetExitCodeProcess(own, &code) || code != 7) return "own child's code " + std::to_string(code);
  // The last close reaps it: no zombie is left for waitpid.
  HANDLE again = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child));
  CloseHandle(own);
  siginfo_t si = {};
  if (waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != child)
    return "reaped while another handle was open";
  CloseHandle(again);
  if (waitpid(child, nullptr, WNOHANG) != -1 || errno != ECHILD) return "own child not reaped";

  // Two orphans: a middle process starts them and ends, so they belong to
  // whoever adopts orphans, never to this process.
  int ids[2], hold[2];
  if (pipe(ids) != 0 || pipe(hold) != 0) return "pipe";
  pid_t middle = fork();
  if (middle == 0) {
    for (int k = 0; k < 2; ++k) {
      pid_t orphan = fork();
      if (orphan == 0) {
        char c;
        ssize_t got = read(hold[0], &c, 1);
        _exit(got == 1 ? 4 : 5);
      }
      if (write(ids[1], &orphan, sizeof orphan) != sizeof orphan) _exit(1);
    }
    _exit(0);
  }
  pid_t orphans[2] = {0, 0};
  if (read(ids[0], &orphans[0], sizeof(pid_t)) != sizeof(pid_t) ||
      read(ids[0], &orphans[1], sizeof(pid_t)) != sizeof(pid_t) || waitpid(middle, nullptr, 0) != middle)
    return "orphans not made";
  HANDLE killed = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(orphans[0]));
  HANDLE ended = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(orphans[1]));
  if (!killed || !ended) return "orphan not opened";
  if (!TerminateProcess(killed, 3) || WaitForSingleObject(killed, 30000) != WAIT_OBJECT_0) return "not terminated";
  if (!GetExitCodeProcess(killed, &code) || code != 3) return "terminated orphan's code " + std::to_string(code);
  if (write(hold[1], "xx", 2) != 2 || WaitForSingleObject(ended, 30000) != WAIT_OBJECT_0) return "orphan lives";
  if (GetExitCodeProcess(ended, &code) || GetLastError() != ERROR_NOT_SUPPORTED) return "orphan's code known";
  CloseHandle(killed);
  CloseHandle(ended);
  return "";
}

std::string subreaper_checks() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "prctl";
  return process_declare_adopts_nothing() ? "a subreaper's declaration was taken" : "";
}

TEST_F(ThreadTest, AProcessThatAdoptsNothingStillReapsItsOwnChildren) {
  EXPECT_EQ(in_forked_copy(adopts_nothing_checks), "");
  EXPECT_EQ(in_forked_copy(subreaper_checks), "");
}

}  // namespace
}  // namespace ostrel
