// Wait sets: waits for any of an event and processes that keep the watch
// of the processes from one wait to the next, while the list changes
// between waits and processes end before, during and between them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/thread.h"
#include "platform/sync/sync.h"
#include "platform/sync/waitset.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

// No wait of these tests ends by its time unless it is meant to: one that
// does has missed an end or a set.
constexpr DWORD kMissed = 60000;

class WaitSetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-waitset", false)); }
  void TearDown() override { drive_.remove(); }
  testing::DriveRoot drive_;
};

// A child process that lives until it is let go (its pipe closed), then
// exits with 7; its handle is open from the start.
struct Child {
  pid_t pid = -1;
  int release = -1;
  HANDLE handle = nullptr;

  static Child start() {
    Child c;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    c.pid = fork();
    if (c.pid == 0) {
      // Only its own pipe: a copy of another child's write end would keep
      // that child from ever being let go.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != fds[0]) close(fd);
      char b;
      while (read(fds[0], &b, 1) > 0) {
      }
      _exit(7);
    }
    close(fds[0]);
    c.release = fds[1];
    c.handle = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(c.pid));
    EXPECT_NE(c.handle, nullptr);
    return c;
  }
  void let_go() {
    if (release >= 0) close(release);
    release = -1;
  }
  // Lets it go, reaps it and closes its handle.
  void finish() {
    let_go();
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
    if (handle) CloseHandle(handle);
    handle = nullptr;
  }
};

pid_t gettid_now() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until thread tid sleeps in the kernel (state S).
void until_blocked(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    FILE* f = fopen(path.c_str(), "re");
    char buf[512] = {};
    size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) fclose(f);
    const char* paren = n ? strrchr(buf, ')') : nullptr;
    if (paren && paren[1] == ' ' && paren[2] == 'S') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One thread's waits in one set through a list that changes between them:
// an end during a wait, an end before it, an ended process left in the
// list, a process whose handle takes the value of one that left (its end
// is not the earlier one's), and a set of the event.
TEST_F(WaitSetTest, FollowsTheListAndReportsEachEnd) {
  WAIT_SET* set = CreateWaitSet();
  ASSERT_NE(set, nullptr);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  Child a = Child::start(), b = Child::start();

  // b ends while the wait sleeps.
  pid_t me = gettid_now();
  std::thread ender([&] {
    until_blocked(me);
    b.let_go();
  });
  HANDLE list[3] = {event, a.handle, b.handle};
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 3, list, kMissed), WAIT_OBJECT_0 + 2);
  ender.join();
  // Left in the list, it stays signalled, wait after wait.
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 3, list, kMissed), WAIT_OBJECT_0 + 2);

  // b leaves; c, started after b's handle closed, may take its value.
  HANDLE b_value = b.handle;
  b.finish();
  Child c = Child::start();
  SCOPED_TRACE(c.handle == b_value ? "c has b's handle value" : "c has a value of its own");
  list[2] = c.handle;
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 3, list, 50), static_cast<DWORD>(WAIT_TIMEOUT));

  // A set of the event ends the wait; the processes are still watched.
  std::thread setter([&] {
    until_blocked(me);
    SetEvent(event);
  });
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 3, list, kMissed), WAIT_OBJECT_0);
  setter.join();

  // a ended before the wait began, and is the one reported.
  a.let_go();
  EXPECT_EQ(WaitForSingleObject(a.handle, kMissed), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 3, list, kMissed), WAIT_OBJECT_0 + 1);

  // a leaves and c, watched since it came, ends during the next wait.
  HANDLE later[2] = {event, c.handle};
  std::thread c_ender([&] {
    until_blocked(me);
    c.let_go();
  });
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 2, later, kMissed), WAIT_OBJECT_0 + 1);
  c_ender.join();

  // The event alone; bad handles fail as in any wait.
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 1, list, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE bad[2] = {event, reinterpret_cast<HANDLE>(uintptr_t{0x7777770})};
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 2, bad, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  a.finish();
  c.finish();
  CloseWaitSet(set);
  CloseHandle(event);
}

// A watcher as the kernel service has them: adders append processes to
// its list under a lock and set its event; it copies the list, waits in
// its set, and takes out each process that ended. Processes end while it
// waits, while it is busy, and some before they are added. Each must be
// reported once, and only once it has ended. Two watchers run at once,
// each with its own set.
TEST_F(WaitSetTest, WatchersSeeEveryEndOfAChangingList) {
  constexpr int kWatchers = 2;
  constexpr int kPerWatcher = 40;
  struct Watcher {
    HANDLE event = nullptr;
    std::mutex lock;
    std::vector<HANDLE> list;  // list[0] the event
    int reported = 0;
    bool wrong = false;
  };
  Watcher watchers[kWatchers];
  std::vector<std::thread> threads;
  for (Watcher& w : watchers) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    w.event = event;
    w.list.push_back(event);
  }
  for (Watcher& w : watchers) {
    threads.emplace_back([&w] {
      WAIT_SET* set = CreateWaitSet();
      HANDLE local[MAXIMUM_WAIT_OBJECTS];
      while (w.reported < kPerWatcher) {
        DWORD count;
        {
          std::lock_guard<std::mutex> g(w.lock);
          count = static_cast<DWORD>(w.list.size());
          std::copy(w.list.begin(), w.list.end(), local);
        }
        DWORD r = WaitForMultipleObjectsInSet(set, count, local, kMissed);
        if (r == WAIT_OBJECT_0) continue;
        if (r <= WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + count) {
          w.wrong = true;
          break;
        }
        HANDLE h = local[r - WAIT_OBJECT_0];
        // Ended indeed: a look at the handle alone agrees.
        if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) w.wrong = true;
        std::lock_guard<std::mutex> g(w.lock);
        w.list.erase(std::find(w.list.begin(), w.list.end(), h));
        ++w.reported;
      }
      CloseWaitSet(set);
    });
  }
  // The adder: every third child has ended before it is added, every
  // fifth is let go as soon as it is added, the rest a few additions
  // later.
  constexpr int kChildren = kPerWatcher * kWatchers;
  std::vector<Child> children(kChildren);
  std::thread adder([&] {
    for (int i = 0; i < kChildren; ++i) {
      Watcher& w = watchers[i % kWatchers];
      Child& c = children[i];
      c = Child::start();
      if (i % 3 == 0) {
        c.let_go();
        WaitForSingleObject(c.handle, kMissed);
      }
      {
        std::lock_guard<std::mutex> g(w.lock);
        w.list.push_back(c.handle);
      }
      SetEvent(w.event);
      if (i % 5 == 0) c.let_go();
      // The rest end a few additions later.
      if (i >= 4) children[i - 4].let_go();
    }
    for (int i = kChildren - 4; i < kChildren; ++i) children[i].let_go();
  });
  adder.join();
  for (std::thread& t : threads) t.join();
  for (Watcher& w : watchers) {
    EXPECT_FALSE(w.wrong);
    EXPECT_EQ(w.reported, kPerWatcher);
    EXPECT_EQ(w.list.size(), 1u);
    CloseHandle(w.event);
  }
  for (Child& c : children) c.finish();
}

// A copy of the process (fork) waits in the set it inherited for a child
// of its own; the original's watch goes on unchanged.
TEST_F(WaitSetTest, ACopyWatchesItsOwnProcesses) {
  WAIT_SET* set = CreateWaitSet();
  ASSERT_NE(set, nullptr);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Child a = Child::start();
  HANDLE list[2] = {event, a.handle};
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 2, list, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  pid_t copy = fork();
  if (copy == 0) {
    Child g = Child::start();
    HANDLE mine[2] = {event, g.handle};
    g.let_go();
    DWORD r = WaitForMultipleObjectsInSet(set, 2, mine, kMissed);
    _exit(r == WAIT_OBJECT_0 + 1 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pid_t me = gettid_now();
  std::thread ender([&] {
    until_blocked(me);
    a.let_go();
  });
  EXPECT_EQ(WaitForMultipleObjectsInSet(set, 2, list, kMissed), WAIT_OBJECT_0 + 1);
  ender.join();
  a.finish();
  CloseWaitSet(set);
  CloseHandle(event);
}

}  // namespace
}  // namespace ostrel
