#include "lib/daemon/threads.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/daemon/log.h"
#include "platform/base/error.h"
#include "platform/net/netload.h"
#include "platform/base/paths.h"
#include "platform/process/thread.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/shared_root.h"
#include "tests/support/task_state.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The name under which the platform arms a failure of the thread start that
// thread_create uses.
constexpr const char* kThreadStartFunction = "CreateThread";

// One drive root for the whole binary, made before anything reads config.cf.
// Death tests re-run this binary, which inherits the root through the
// environment and so writes to the same log file.
::testing::Environment* const drive_root_env = ::testing::AddGlobalTestEnvironment(new testing::SharedDriveRoot(
    "THREADS_TEST_ROOT", "threads_test", "configured.max_idle_threads = 3\ndefault.max_idle_threads = 5\n"));

std::string read_log() { return testing::read_file(map_path(log_file_path())); }

// Waits (at most 20 seconds) for a condition.
bool eventually(const std::function<bool()>& cond) { return testing::eventually(cond, 20000, 2); }

// ---------------------------------------------------------------- threads

void set_flag(void* arg) { static_cast<std::atomic<int>*>(arg)->store(1); }

TEST(Threads, SuspendedThreadRunsAfterResumeAndLeavesTheList) {
  std::atomic<int> ran{0};
  DWORD id = thread_create(set_flag, &ran, THREAD_SUSPENDED);
  ASSERT_NE(id, 0u);
  // The thread exists and is parked before its routine.
  EXPECT_TRUE(eventually([&] { return testing::thread_state(static_cast<pid_t>(id)) == 'S'; }));
  EXPECT_EQ(ran.load(), 0) << "flag 4 must leave the thread suspended";
  EXPECT_EQ(thread_resume(id), 1);
  EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
  // Once the routine has returned, the thread is no longer known.
  EXPECT_TRUE(eventually([&] { return thread_suspend(id) == -1; }));
}

struct ExitProbe {
  std::atomic<int> before{0};
  std::atomic<int> after{0};
  std::atomic<DWORD> self{0};
};

void exit_midway(void* arg) {
  auto* probe = static_cast<ExitProbe*>(arg);
  probe->self = thread_self();
  probe->before = 1;
  thread_exit(5);
  probe->after = 1;
}

TEST(Threads, ThreadExitEndsOnlyListedThreads) {
  ExitProbe probe;
  DWORD id = thread_create(exit_midway, &probe, 0);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(eventually([&] { return probe.before.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return thread_resume(id) == -1; }));
  // The thread itself has ended, not only left the list.
  EXPECT_TRUE(eventually([&] { return testing::thread_state(static_cast<pid_t>(id)) == '\0'; }));
  EXPECT_EQ(probe.after.load(), 0);
  EXPECT_EQ(probe.self.load(), id);

  // This thread was not started by thread_create: thread_exit returns.
  thread_exit(3);
  for (auto call : {thread_resume, thread_suspend, thread_kill}) EXPECT_EQ(call(0x7ffffff0u), -1);
}

void spin_until(void* arg) {
  auto* stop = static_cast<std::atomic<int>*>(arg);
  for (int i = 0; i < 5000 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Threads, KillRemovesTheThread) {
  static std::atomic<int> stop{0};  // the killed thread may still look at it
  DWORD id = thread_create(spin_until, &stop, 0);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(thread_kill(id), 1);
  EXPECT_EQ(thread_kill(id), -1);
  EXPECT_EQ(thread_resume(id), -1);
  stop = 1;
}

TEST(Threads, FailedThreadStartLogs401AndReturnsZero) {
  platform_fail_next(kThreadStartFunction, ERROR_NOT_ENOUGH_MEMORY);
  std::atomic<int> ran{0};
  EXPECT_EQ(thread_create(set_flag, &ran, 0), 0u);
  EXPECT_NE(read_log().find("401 Internal error: cannot create thread ("), std::string::npos);
  EXPECT_EQ(ran.load(), 0);
}

// ---------------------------------------------------------------- MUTEX

TEST(Mutex, ZeroFilledMutexLocksAtOnceAndExcludes) {
  static MUTEX mutex;  // zero-filled; first use races between the threads
  memset(&mutex, 0, sizeof mutex);
  long counter = 0;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      ready++;
      while (ready.load() < 4) std::this_thread::yield();
      for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(mutex_lock(&mutex), 0);
        long v = counter;
        counter = v + 1;
        ASSERT_EQ(mutex_unlock(&mutex), 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(mutex.kind, 1);
  // A critical section: the owner may lock again.
  EXPECT_EQ(mutex_lock(&mutex), 0);
  EXPECT_EQ(mutex_lock(&mutex), 0);
  EXPECT_EQ(mutex_unlock(&mutex), 0);
  EXPECT_EQ(mutex_unlock(&mutex), 0);
  EXPECT_EQ(mutex_destroy(&mutex), 0);
}

TEST(Mutex, Kind2MutexExcludesAcrossThreads) {
  MUTEX mutex{};
  ASSERT_EQ(mutex_init(&mutex, 2), 0);
  EXPECT_EQ(mutex.kind, 2);
  ASSERT_EQ(mutex_lock(&mutex), 0);
  std::atomic<int> got{0};
  std::atomic<DWORD> tid{0};
  std::thread other([&] {
    tid = thread_self();
    if (mutex_lock(&mutex) == 0) {
      got = 1;
      mutex_unlock(&mutex);
    }
  });
  // The other thread blocks in its lock.
  EXPECT_TRUE(eventually([&] { return tid.load() != 0 && testing::thread_state(static_cast<pid_t>(tid.load())) == 'S'; }));
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(mutex_unlock(&mutex), 0);
  other.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(mutex_destroy(&mutex), 0);
}

// Each primitive failure of a MUTEX gives its 401 line and status 1.
TEST(Mutex, PrimitiveFailuresLog401AndReturn1) {
  struct Case {
    const char* function;
    DWORD error;
    const char* message;
    int (*call)(MUTEX*);
  };
  const Case cases[] = {
      {"CreateMutexA", ERROR_NOT_ENOUGH_MEMORY, "401 Internal error: mutex init failed (",
       [](MUTEX* m) { return mutex_init(m, 2); }},
      {"WaitForSingleObject", ERROR_INVALID_HANDLE, "401 Internal error: mutex lock failed: The handle is invalid.",
       mutex_lock},
      {"ReleaseMutex", ERROR_NOT_OWNER, "401 Internal error: mutex unlock failed: ", mutex_unlock},
      {"CloseHandle", ERROR_INVALID_HANDLE, "401 Internal error: mutex release failed: The handle is invalid.",
       mutex_destroy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    MUTEX mutex{};
    if (strcmp(c.function, "CreateMutexA") != 0) { ASSERT_EQ(mutex_init(&mutex, 2), 0); }
    size_t before = read_log().size();
    platform_fail_next(c.function, c.error);
    EXPECT_EQ(c.call(&mutex), 1);
    std::string added = read_log().substr(before);
    EXPECT_NE(added.find(c.message), std::string::npos) << added;
    EXPECT_EQ(added.find('\r'), std::string::npos) << "system text must lose its line end";
    if (mutex.kind == 2) mutex_destroy(&mutex);
  }
}

// ---------------------------------------------------------------- COND

TEST(Cond, SignalsAreKeptUpTo64) {
  COND cond{};
  MUTEX mutex{};
  for (int i = 0; i < 64; ++i) ASSERT_EQ(cond_signal(&cond), 0);
  EXPECT_EQ(cond_signal(&cond), -1) << "the semaphore holds at most 64";
  // A signal given before the wait is not lost.
  mutex_lock(&mutex);
  EXPECT_EQ(cond_wait(&cond, &mutex), 0);
  mutex_unlock(&mutex);
}

// ---------------------------------------------------------------- RWLOCK

TEST(RwLock, ReadersShareWritersExclude) {
  RWLOCK lock{};
  RWLOCK_init(&lock);
  ASSERT_EQ(RWLOCK_rdlock(&lock), 0);
  std::atomic<int> second_reader{0};
  std::thread reader([&] {
    RWLOCK_rdlock(&lock);
    second_reader = 1;
    RWLOCK_unlock(&lock, nullptr, 1);
  });
  EXPECT_TRUE(eventually([&] { return second_reader.load() == 1; })) << "readers must share";
  reader.join();

  std::atomic<int> writer_in{0};
  std::atomic<DWORD> tid{0};
  std::thread writer([&] {
    tid = thread_self();
    RWLOCK_wrlock(&lock);
    writer_in = 1;
    RWLOCK_unlock(&lock, nullptr, 0);
  });
  // The writer blocks in its lock.
  EXPECT_TRUE(eventually([&] { return tid.load() != 0 && testing::thread_state(static_cast<pid_t>(tid.load())) == 'S'; }));
  EXPECT_EQ(writer_in.load(), 0) << "a writer must wait for the reader";
  EXPECT_EQ(RWLOCK_unlock(&lock, nullptr, 1), 0);
  writer.join();
  EXPECT_EQ(writer_in.load(), 1);
}

// Many readers and writers at once: a reader never sees a half-done update
// and never runs beside a writer; writers never overlap.
TEST(RwLock, StressExclusion) {
  RWLOCK lock{};
  RWLOCK_init(&lock);
  std::atomic<long> first{0}, second{0};
  std::atomic<int> readers_in{0}, writers_in{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= 1500; ++i) {
        RWLOCK_wrlock(&lock);
        if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) violations++;
        long v = w * 100000 + i;
        first.store(v, std::memory_order_relaxed);
        if (i % 8 == 0) std::this_thread::yield();
        second.store(v, std::memory_order_relaxed);
        writers_in--;
        RWLOCK_unlock(&lock, nullptr, 0);
      }
    });
  }
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4000; ++i) {
        RWLOCK_rdlock(&lock);
        readers_in++;
        if (writers_in.load() != 0) violations++;
        long a = first.load(std::memory_order_relaxed);
        if (i % 16 == 0) std::this_thread::yield();
        long b = second.load(std::memory_order_relaxed);
        if (a != b) violations++;
        readers_in--;
        RWLOCK_unlock(&lock, nullptr, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
}

TEST(RwLockDeathTest, CreationFailureLogsAndExits1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* function;
    const char* message;
  };
  for (const Case& c : {Case{"CreateEventA", "401 Internal error: RWLOCK_init: CreateEvent failed ("},
                        Case{"CreateSemaphoreA", "401 Internal error: RWLOCK_init: CreateSemaphore failed ("}}) {
    SCOPED_TRACE(c.function);
    EXPECT_EXIT(
        {
          RWLOCK lock{};
          platform_fail_next(c.function, ERROR_NOT_ENOUGH_MEMORY);
          RWLOCK_init(&lock);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(read_log().find(c.message), std::string::npos);
  }
}

// ---------------------------------------------------------------- worker pools

TEST(ThreadQueue, MaximumIdleComesFromTheNamedSetting) {
  THREAD_QUEUE queue;
  EXPECT_EQ(thread_queue_init(&queue, "configured", set_flag, 9), 3);
  EXPECT_EQ(thread_queue_init(&queue, nullptr, set_flag, 9), 5) << "no name reads default.max_idle_threads";
  EXPECT_EQ(thread_queue_init(&queue, "unset", set_flag, 9), 9);
  mutex_destroy(&queue.mutex);
}

// Jobs block on a gate; they record the order in which they run.
struct Gate {
  std::mutex m;
  std::vector<long> order;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> open{0};
};
Gate* g_gate;

void gated_job(void* arg) {
  long n = reinterpret_cast<long>(arg);
  {
    std::lock_guard<std::mutex> l(g_gate->m);
    g_gate->order.push_back(n);
  }
  g_gate->started++;
  if (n == 0 || n >= 100) {
    for (int i = 0; i < 30000 && !g_gate->open.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_gate->finished++;
}

int locked_count(THREAD_QUEUE* q, int THREAD_QUEUE::*field) {
  mutex_lock(&q->mutex);
  int v = q->*field;
  mutex_unlock(&q->mutex);
  return v;
}

TEST(ThreadQueue, JobsWaitingForAWorkerRunNewestFirst) {
  static THREAD_QUEUE queue;  // its idle worker outlives the test
  static Gate gate;
  g_gate = &gate;
  thread_queue_init(&queue, "ordered", gated_job, 1);
  ASSERT_EQ(thread_queue_add(&queue, reinterpret_cast<void*>(0L)), 0);
  ASSERT_TRUE(eventually([] { return g_gate->started.load() == 1; }));
  // No worker is free and none can start: both jobs wait in the list.
  for (long n : {1L, 2L}) {
    platform_fail_next(kThreadStartFunction, ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(thread_queue_add(&queue, reinterpret_cast<void*>(n)), 0);
  }
  EXPECT_EQ(locked_count(&queue, &THREAD_QUEUE::workers), 1);
  gate.open = 1;
  ASSERT_TRUE(eventually([] { return g_gate->finished.load() == 3; }));
  std::lock_guard<std::mutex> l(gate.m);
  EXPECT_EQ(gate.order, (std::vector<long>{0, 2, 1}));
}

TEST(ThreadQueue, BurstStartsAWorkerPerJobAndKeepsMaxIdle) {
  static THREAD_QUEUE queue;
  static Gate gate;
  g_gate = &gate;
  EXPECT_EQ(thread_queue_init(&queue, "burst", gated_job, 3), 3);
  for (long n = 100; n < 110; ++n) ASSERT_EQ(thread_queue_add(&queue, reinterpret_cast<void*>(n)), 0);
  // Every job blocks until the gate opens, so all ten run on ten workers.
  EXPECT_TRUE(eventually([] { return g_gate->started.load() == 10; }));
  EXPECT_EQ(locked_count(&queue, &THREAD_QUEUE::workers), 10);
  gate.open = 1;
  EXPECT_TRUE(eventually([] { return g_gate->finished.load() == 10; }));
  EXPECT_TRUE(eventually([] {
    return locked_count(&queue, &THREAD_QUEUE::workers) == 3 && locked_count(&queue, &THREAD_QUEUE::idle) == 3;
  })) << "workers " << locked_count(&queue, &THREAD_QUEUE::workers) << ", idle "
      << locked_count(&queue, &THREAD_QUEUE::idle);

  // The idle workers take the next jobs without new threads.
  gate.open = 1;
  for (long n = 200; n < 203; ++n) thread_queue_add(&queue, reinterpret_cast<void*>(n));
  EXPECT_TRUE(eventually([] { return g_gate->finished.load() == 13; }));
  EXPECT_TRUE(eventually([] { return locked_count(&queue, &THREAD_QUEUE::idle) == 3; }));
  EXPECT_EQ(locked_count(&queue, &THREAD_QUEUE::workers), 3);
}

// Workers of a queue with a stack size run on stacks of that size; without
// one they get the system's default.
std::atomic<size_t> g_stack{0};
void stack_job(void*) { g_stack = thread_stack_size(); }

TEST(ThreadQueue, WorkersGetTheQueuesStackSize) {
  static THREAD_QUEUE sized, plain;
  thread_queue_init(&sized, "sized", stack_job, 1);
  sized.stack_size = 256 * 1024;
  ASSERT_EQ(thread_queue_add(&sized, nullptr), 0);
  ASSERT_TRUE(eventually([] { return g_stack.load() != 0; }));
  EXPECT_EQ(g_stack.load(), 256u * 1024);
  g_stack = 0;
  thread_queue_init(&plain, "plain", stack_job, 1);
  ASSERT_EQ(thread_queue_add(&plain, nullptr), 0);
  ASSERT_TRUE(eventually([] { return g_stack.load() != 0; }));
  EXPECT_GT(g_stack.load(), 256u * 1024);
}

}  // namespace
}  // namespace ostrel
