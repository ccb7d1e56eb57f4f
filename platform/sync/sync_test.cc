// Events, mutexes, semaphores and waits, within one process and across
// processes (fork). Every test runs under its own drive root.
#include "platform/sync/sync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/sync/sync_table.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-sync", false));
    root_ = drive_.path();
  }
  void TearDown() override { drive_.remove(); }
  static void use_root(const std::string& root) {
    setenv("OSTREL_ROOT", root.c_str(), 1);
    drive_root_reset();
  }
  testing::DriveRoot drive_;
  std::string root_;
};

// The records of pid in the current table (-1 when it cannot be locked),
// and the objects in use.
int holder_records(pid_t pid, uint32_t* in_use = nullptr) {
  sync_table::Segment* seg = sync_table::lock_current();
  if (!seg) return -1;
  int records = 0;
  for (uint32_t i = 0; i < seg->h->holders_used; ++i) records += seg->h->holders[i].pid == pid;
  if (in_use) *in_use = seg->h->objects_in_use;
  sync_table::unlock_table(seg->h);
  sync_table::segment_release(seg);
  return records;
}

// Runs body in a child process; returns the child's pid. The child exits
// with body's result.
template <typename Body>
pid_t spawn(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  // A failed fork ends the run here: no test may hand -1 to kill.
  if (pid < 0) abort();
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe over which a child says it has reached a point.
struct Signal {
  int fds[2];
  Signal() { EXPECT_EQ(pipe(fds), 0); }
  ~Signal() {
    close(fds[0]);
    close(fds[1]);
  }
  void post() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  bool wait() {
    char c;
    return read(fds[0], &c, 1) == 1;
  }
};

// Waits until the thread or process tid sleeps in the kernel (state S), that
// is has entered its wait; false when it does not within 20 seconds.
bool wait_until_blocked(pid_t tid) {
  std::string path = "/proc/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 4000; ++i) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The stat file's name for any pid, the ends of the range and a sign
// included, is the one "%d" gives; and the start time read through it is
// the own process's.
TEST(SyncStatPath, NamesThePidsStatFile) {
  for (int pid : {0, 1, 9, 10, 4194304, getpid(), INT_MAX, -1, -10, INT_MIN}) {
    char path[32];
    sync_table::stat_path(pid, path);
    EXPECT_EQ(std::string(path), "/proc/" + std::to_string(pid) + "/stat");
  }
  bool known = false;
  EXPECT_NE(sync_table::process_start_time(getpid(), &known), 0u);
  EXPECT_TRUE(known);
  EXPECT_EQ(sync_table::process_start_time(getpid()), sync_table::stat_start_time("/proc/self/stat"));
  // Field 22 of the stat file, counted after the name's closing parenthesis.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  EXPECT_EQ(sync_table::process_start_time(getpid()), std::stoull(field));
}

// A name of the longest length allowed is kept whole: it opens by itself
// and not by the same name one character short or longer.
TEST_F(SyncTest, LongestNameIsKeptWhole) {
  std::string name(sync_table::kMaxName, 'n');
  name.back() = 'z';
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(a, nullptr);
  HANDLE b = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, name.substr(0, name.size() - 1).c_str()), nullptr);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, (name + "z").c_str()), nullptr);
  if (b) CloseHandle(b);
  CloseHandle(a);
}

TEST_F(SyncTest, CreateOpenAndLifetimeOfNamedObjects) {
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Ev"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "Ev");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateEventA(nullptr, FALSE, TRUE, "Ev");  // existing: its own state is kept
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_NE(a, b);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);

  // A name of another kind of object.
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Ev"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Ev"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE c = OpenEventA(SYNCHRONIZE, FALSE, "Ev");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(SetEvent(a));
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);

  // The object lives until its last handle is closed.
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
  HANDLE d = OpenEventA(SYNCHRONIZE, FALSE, "Ev");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(CloseHandle(c));
  EXPECT_TRUE(CloseHandle(d));
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Ev"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Created anew, it starts from its new initial state.
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "Ev");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
  // Unnamed objects in the slots named ones had do not answer to those
  // names.
  HANDLE unnamed[4];
  for (HANDLE& u : unnamed) ASSERT_NE(u = CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Ev"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  for (HANDLE u : unnamed) CloseHandle(u);

  // Closed handles are gone.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(a));
  EXPECT_FALSE(CloseHandle(a));
}

TEST_F(SyncTest, SetEventWakesWaiterInAnotherProcess) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "Wake");
  ASSERT_NE(ev, nullptr);
  Signal ready;
  pid_t by_name = spawn([&] {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Wake");
    ready.post();
    return h && WaitForSingleObject(h, 20000) == WAIT_OBJECT_0 ? 0 : 1;
  });
  pid_t inherited = spawn([&] {  // uses the handle it inherited
    ready.post();
    return WaitForSingleObject(ev, 20000) == WAIT_OBJECT_0 ? 0 : 1;
  });
  ASSERT_TRUE(ready.wait());
  ASSERT_TRUE(ready.wait());
  EXPECT_TRUE(wait_until_blocked(by_name));
  EXPECT_TRUE(wait_until_blocked(inherited));
  auto t = std::chrono::steady_clock::now();
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(exit_status(by_name), 0);
  EXPECT_EQ(exit_status(inherited), 0);
  EXPECT_LT(ms_since(t), 10000);  // woken, not timed out
  CloseHandle(ev);
}

TEST_F(SyncTest, WaitForASetAfterAPoint) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  uint64_t point = 0;
  ASSERT_TRUE(GetEventSetCount(ev, &point));
  // A set after the point then a reset still releases the wait.
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_TRUE(ResetEvent(ev));
  EXPECT_EQ(WaitForEventSetAfter(ev, point, other, 0), WAIT_OBJECT_0);
  // A set before the point does not, although the event is still set.
  EXPECT_TRUE(SetEvent(ev));
  ASSERT_TRUE(GetEventSetCount(ev, &point));
  EXPECT_EQ(WaitForEventSetAfter(ev, point, nullptr, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(other));
  EXPECT_EQ(WaitForEventSetAfter(ev, point, other, 20), WAIT_OBJECT_0 + 1);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(ev);
  });
  EXPECT_EQ(WaitForEventSetAfter(ev, point, nullptr, 20000), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(ev);
  CloseHandle(other);
}

TEST_F(SyncTest, MutexOfKilledOwnerIsAbandonedToNextWaiter) {
  Signal owned;
  pid_t owner = spawn([&] {
    HANDLE m = CreateMutexA(nullptr, TRUE, "Owned");
    if (!m) return 1;
    owned.post();
    pause();
    return 0;
  });
  ASSERT_TRUE(owned.wait());
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "Owned");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // The owner dies while we wait.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(owner, SIGKILL);
  });
  EXPECT_EQ(WaitForSingleObject(m, 20000), WAIT_ABANDONED_0);
  killer.join();
  EXPECT_EQ(exit_status(owner), 128 + SIGKILL);
  // Ownership passed to us: the next wait is plain recursion.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(m);
}

// The object table's own lock, held by another process: a holder that
// ends inside it leaves the table to the next caller as it stands, one that
// lets it go late (past the tries before a caller sleeps on it) hands it
// on then. Either way the caller's call goes through.
TEST_F(SyncTest, TableLockHeldByAnotherProcess) {
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "TableLockFirst");
  ASSERT_NE(first, nullptr);
  HandleInfo info;
  ASSERT_TRUE(handle_lookup(first, &info));
  pthread_mutex_t* lock = &static_cast<sync_table::Segment*>(info.data)->h->lock;
  struct Case {
    const char* name;
    bool lets_go;
  };
  for (const Case& c : {Case{"ends-holding", false}, Case{"lets-go-late", true}}) {
    SCOPED_TRACE(c.name);
    Signal held;
    Signal go;
    pid_t holder = spawn([&] {
      if (pthread_mutex_lock(lock) != 0) return 1;
      held.post();
      if (!c.lets_go) return 0;
      go.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pthread_mutex_unlock(lock);
      return 0;
    });
    ASSERT_TRUE(held.wait());
    if (c.lets_go) go.post();
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr) << GetLastError();
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(e);
    EXPECT_EQ(exit_status(holder), 0);
  }
  CloseHandle(first);
}

// The ownership hint that lets the log writer skip the mutex: it follows
// an owner in another process and in this one, and answers "may be owned"
// for what it cannot read.
TEST_F(SyncTest, OwnershipHintFollowsTheOwner) {
  Signal owned;
  Signal release;
  Signal released;
  pid_t owner = spawn([&] {
    HANDLE m = CreateMutexA(nullptr, TRUE, "Hinted");
    if (!m) return 1;
    owned.post();
    if (!release.wait()) return 1;
    if (!ReleaseMutex(m)) return 1;
    released.post();
    pause();
    return 0;
  });
  ASSERT_TRUE(owned.wait());
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "Hinted");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(mutex_may_be_owned(m));
  release.post();
  ASSERT_TRUE(released.wait());
  EXPECT_FALSE(mutex_may_be_owned(m));
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(mutex_may_be_owned(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(mutex_may_be_owned(m));
  kill(owner, SIGKILL);
  EXPECT_EQ(exit_status(owner), 128 + SIGKILL);

  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(mutex_may_be_owned(ev));
  CloseHandle(ev);
  CloseHandle(m);
  EXPECT_TRUE(mutex_may_be_owned(m));
}

TEST_F(SyncTest, ThreadEndingWhileOwningAbandonsMutex) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(m, 2000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(SyncTest, ObjectOfKilledOnlyHolderCannotBeOpened) {
  Signal created;
  pid_t holder = spawn([&] {
    HANDLE h = CreateSemaphoreA(nullptr, 0, 1, "Lone");
    created.post();
    pause();
    return h ? 0 : 1;
  });
  ASSERT_TRUE(created.wait());
  HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Lone");
  ASSERT_NE(h, nullptr);
  CloseHandle(h);
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  // Not yet reaped (a zombie): already no holder.
  for (int i = 0; i < 200; ++i) {
    siginfo_t si = {};
    if (waitid(P_PID, holder, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == holder) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Lone"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(exit_status(holder), 128 + SIGKILL);
  // The name is free for a new object.
  HANDLE fresh = CreateSemaphoreA(nullptr, 1, 1, "Lone");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(fresh);
}

// A process's end ends its holds: while it lives its objects stay (its
// other threads may still use them), and once it is gone its unnamed
// objects, which nothing looks up by name again, make room for the next
// creations instead of filling the table.
TEST_F(SyncTest, HoldsEndedAtExitMakeRoomOnceTheProcessIsGone) {
  auto high = [] {
    sync_table::Segment* seg = sync_table::lock_current();
    if (!seg) return 0xFFFFFFFFu;
    uint32_t n = seg->h->objects_high;
    sync_table::unlock_table(seg->h);
    sync_table::segment_release(seg);
    return n;
  };
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(first, nullptr);
  Signal ended, go;
  pid_t child = spawn([&] {
    HANDLE own[6];
    for (HANDLE& h : own)
      if (!(h = CreateEventA(nullptr, TRUE, FALSE, nullptr))) return 1;
    sync_end_holds_at_exit();
    ended.post();
    if (!go.wait()) return 2;
    for (HANDLE h : own)
      if (!SetEvent(h) || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 3;
    return 0;
  });
  ASSERT_TRUE(ended.wait());
  uint32_t child_high = high();
  std::vector<HANDLE> made;
  auto make = [&](int n) {
    for (int i = 0; i < n; ++i) made.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  };
  make(6);
  EXPECT_EQ(high(), child_high + 6);  // the child's stay while it lives
  go.post();
  EXPECT_EQ(exit_status(child), 0);
  make(6);
  EXPECT_EQ(high(), child_high + 6);  // its six slots taken again
  for (HANDLE h : made) EXPECT_NE(h, nullptr);
  for (HANDLE h : made) CloseHandle(h);
  CloseHandle(first);
}

// A parent's reaping of its child is that child's end for the object
// table: the records its end left go at once, so no later look-up has to
// read the state of a process long gone to find it ended, and its own
// objects are freed. A mutex it owned is abandoned to the next waiter
// both then and when it was killed holding its handles.
TEST_F(SyncTest, ReapingAChildDropsItsHolderRecords) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "ended its holds");
    HANDLE shared = CreateMutexA(nullptr, FALSE, "Shared");
    ASSERT_NE(shared, nullptr);
    uint32_t before = 0, during = 0, after = 0;
    ASSERT_EQ(holder_records(getpid(), &before), 1);
    Signal ready, opened;
    pid_t child = spawn([&] {
      HANDLE own = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      if (!own || WaitForSingleObject(shared, 0) != WAIT_OBJECT_0) return 1;
      if (!killed) sync_end_holds_at_exit();
      ready.post();
      if (killed) pause();
      // Alive until the parent holds its handle: a handle opened to a
      // process already ended knows no start time to match records by.
      opened.wait();
      return 0;
    });
    ASSERT_TRUE(ready.wait());
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    opened.post();
    EXPECT_EQ(holder_records(child, &during), 2);  // the mutex it inherited and its event
    EXPECT_EQ(during, before + 1);
    if (killed) {
      ASSERT_EQ(kill(child, SIGKILL), 0);
    }
    ASSERT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(process));
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);  // reaped by the close
    if (!killed) {
      EXPECT_EQ(holder_records(child, &after), 0);
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(WaitForSingleObject(shared, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(shared));
    CloseHandle(shared);
  }
}

// A liveness scope takes a holder it has seen alive for alive within the
// scope only, and never when it sweeps a full table: there the objects of
// a holder that the scope saw alive, killed since, make room.
TEST_F(SyncTest, ALivenessScopeRemembersAHolderOnlyWithinItsRun) {
  // Kept open throughout, so that no close here is this process's last in
  // the table (which sweeps it).
  HANDLE keep = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(keep, nullptr);
  auto holder = [&](const char* name, bool fill) {
    Signal created;
    pid_t pid = spawn([&] {
      HANDLE named = CreateSemaphoreA(nullptr, 0, 1, name);
      while (fill && CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
      }
      created.post();
      pause();
      return named ? 0 : 1;
    });
    EXPECT_TRUE(created.wait());
    return pid;
  };
  pid_t full = holder("Full", true);
  {
    SyncLivenessScope scope;
    HANDLE seen = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Full");
    ASSERT_NE(seen, nullptr);
    ASSERT_EQ(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
    ASSERT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
    ASSERT_EQ(kill(full, SIGKILL), 0);
    EXPECT_EQ(exit_status(full), 128 + SIGKILL);
    HANDLE room = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(room, nullptr);
    CloseHandle(room);
    CloseHandle(seen);
  }
  pid_t lone = holder("Lone", false);
  {
    SyncLivenessScope scope;
    HANDLE seen = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Lone");
    ASSERT_NE(seen, nullptr);
    CloseHandle(seen);
    ASSERT_EQ(kill(lone, SIGKILL), 0);
    EXPECT_EQ(exit_status(lone), 128 + SIGKILL);
    // Remembered: as if it had ended after the scope's run.
    seen = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Lone");
    EXPECT_NE(seen, nullptr);
    CloseHandle(seen);
  }
  EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Lone"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(keep);
}

// A fork child takes the process it was copied from for alive while the
// host names it as the child's parent, and reads its state once it no
// longer does: the parent's holds keep an object the child let go of only
// until the parent has ended.
TEST_F(SyncTest, ForkChildSeesItsParentsHoldsEndWithTheParent) {
  Signal let_go;
  Signal verdict;
  pid_t parent = spawn([&] {
    HANDLE kin = CreateSemaphoreA(nullptr, 0, 1, "Kin");
    if (!kin) return 1;
    pid_t me = getpid();
    pid_t child = fork();
    if (child == 0) {
      char result = 'a';
      CloseHandle(kin);
      HANDLE seen = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Kin");
      if (seen) {
        CloseHandle(seen);
      } else {
        result = 'b';
      }
      let_go.post();
      for (int i = 0; i < 400 && getppid() == me; ++i) usleep(5000);
      if (getppid() == me) result = 'c';
      seen = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Kin");
      if (seen || GetLastError() != ERROR_FILE_NOT_FOUND) result = 'd';
      if (write(verdict.fds[1], &result, 1) != 1) _exit(1);
      _exit(0);
    }
    pause();
    return 0;
  });
  ASSERT_TRUE(let_go.wait());
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  EXPECT_EQ(exit_status(parent), 128 + SIGKILL);
  // a: alive while the parent lived, gone after; b: the parent's hold was
  // not seen; c: the parent never ended; d: its hold outlived it.
  char result = 0;
  ASSERT_EQ(read(verdict.fds[0], &result, 1), 1);
  EXPECT_EQ(result, 'a');
}

// A fork child names its pid namespace by the inode of its own /proc
// entry: its parent's, unless the parent made a new one for its children
// (the child is then that namespace's first process and cannot see it).
TEST_F(SyncTest, ForkChildNamesItsOwnPidNamespace) {
  for (bool new_namespace : {false, true}) {
    SCOPED_TRACE(new_namespace ? "children in a namespace of their own" : "children in the parent's namespace");
    pid_t parent = spawn([&] {
      uint64_t parents = sync_table::self().ns;
      if (parents == 0 || parents != sync_table::pid_namespace()) return 2;
      if (new_namespace && unshare(CLONE_NEWPID) != 0) return 3;
      pid_t child = fork();
      if (child == 0) {
        uint64_t seen = sync_table::self().ns;
        _exit(seen == sync_table::pid_namespace() && (seen == parents) != new_namespace ? 0 : 1);
      }
      return exit_status(child);
    });
    EXPECT_EQ(exit_status(parent), 0);
  }
}

// A killed process leaves holder records behind; when the last live holder
// closes its last handle the records are dropped and the table removed (a
// SIGKILLed daemon's table once stayed behind after its controller
// stopped).
TEST_F(SyncTest, TableOfKilledHolderGoesWithTheLastLiveHandle) {
  Signal created;
  pid_t holder = spawn([&] {
    HANDLE named = CreateMutexA(nullptr, FALSE, "Shared");
    HANDLE own = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    created.post();
    pause();
    return named && own ? 0 : 1;
  });
  ASSERT_TRUE(created.wait());
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "Shared");
  ASSERT_NE(m, nullptr);
  std::string table = sync_table_name();
  ASSERT_FALSE(table.empty());
  EXPECT_TRUE(std::filesystem::exists(table));
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  EXPECT_EQ(exit_status(holder), 128 + SIGKILL);
  CloseHandle(m);
  EXPECT_FALSE(std::filesystem::exists(table));
}

// A look-up by name reads holders only until it finds one alive, so the
// record of a killed holder can stay behind a live one; the object still
// goes, record and all, once the live holders have closed their handles.
TEST_F(SyncTest, RecordOfKilledHolderBehindALiveOneGoesWithTheObject) {
  // Kept open throughout, so that the closes below are not this process's
  // last in the table (which sweeps it).
  HANDLE keep = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(keep, nullptr);
  Signal created;
  pid_t creator = spawn([&] {
    HANDLE named = CreateEventA(nullptr, TRUE, FALSE, "Behind");
    created.post();
    pause();
    return named ? 0 : 1;
  });
  ASSERT_TRUE(created.wait());
  // Its records: the event's and those of what it inherited by fork.
  int records = holder_records(creator);
  ASSERT_GE(records, 1);
  HANDLE first = OpenEventA(SYNCHRONIZE, FALSE, "Behind");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(kill(creator, SIGKILL), 0);
  EXPECT_EQ(exit_status(creator), 128 + SIGKILL);
  // This process's record comes first: the killed creator's stays.
  HANDLE second = OpenEventA(SYNCHRONIZE, FALSE, "Behind");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(holder_records(creator), records);
  CloseHandle(first);
  CloseHandle(second);
  EXPECT_EQ(holder_records(creator), records - 1);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Behind"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(keep);
}

// A process of another pid namespace (with its own /proc) that makes a
// table looks through the tables of other drive roots for dead holders; it
// cannot tell whether the processes of this namespace live and must leave
// their objects alone (it once freed them all: "waiting for the stop event
// failed (error 6)" in the controller).
TEST_F(SyncTest, ProcessOfAnotherPidNamespaceLeavesOurObjectsAlone) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "Stop");
  ASSERT_NE(ev, nullptr);
  std::string other_root = root_ + "-other";
  ASSERT_EQ(mkdir(other_root.c_str(), 0700), 0);
  pid_t outer = spawn([&] {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 2;
    pid_t inner = fork();
    if (inner == 0) {
      if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(3);
      use_root(other_root);
      HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // a new table: the sweep runs
      _exit(mine != nullptr ? 0 : 4);
    }
    int status = 0;
    if (inner < 0 || waitpid(inner, &status, 0) != inner) return 5;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 6;
  });
  EXPECT_EQ(exit_status(outer), 0);
  use_root(other_root);
  sync_table_remove();
  use_root(root_);
  std::filesystem::remove_all(other_root);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "Stop");
  EXPECT_NE(again, nullptr);
  if (again) CloseHandle(again);
  CloseHandle(ev);
}

// Set and pulse, manual and auto-reset: how many of two current waiters
// wake, and the state the event is left in.
struct WakeCase {
  const char* name;
  BOOL manual;
  bool pulse;
  int woken;
  DWORD after;  // a wait of 0 on the event afterwards
};

class EventWakeTest : public SyncTest, public ::testing::WithParamInterface<WakeCase> {};

// Threads registered in a wait on the event. A pulse releases exactly
// these; a thread only seen asleep may still be on its way to registering
// (asleep on the table's lock, say).
uint32_t registered_waiters(HANDLE ev) {
  sync_table::Segment* seg = nullptr;
  sync_table::Object* o = nullptr;
  if (!sync_table::lock_object(ev, sync_table::kEventObject, &seg, &o)) return 0;
  uint32_t n = o->waiters;
  sync_table::unlock_object(seg);
  return n;
}

TEST_P(EventWakeTest, WakesCurrentWaiters) {
  const WakeCase& c = GetParam();
  HANDLE ev = CreateEventA(nullptr, c.manual, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::atomic<pid_t> tids[2] = {0, 0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      if (WaitForSingleObject(ev, 3000) == WAIT_OBJECT_0) ++woken;
    });
  for (auto& tid : tids) {
    while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(wait_until_blocked(tid));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (registered_waiters(ev) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(registered_waiters(ev), 2u);
  EXPECT_TRUE(c.pulse ? PulseEvent(ev) : SetEvent(ev));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), c.woken);
  EXPECT_EQ(WaitForSingleObject(ev, 0), c.after);
  CloseHandle(ev);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventWakeTest,
                         ::testing::Values(WakeCase{"manual_set", TRUE, false, 2, WAIT_OBJECT_0},
                                           WakeCase{"auto_set", FALSE, false, 1, WAIT_TIMEOUT},
                                           WakeCase{"manual_pulse", TRUE, true, 2, WAIT_TIMEOUT},
                                           WakeCase{"auto_pulse", FALSE, true, 1, WAIT_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two threads hand a turn back and forth through a pair of objects, each
// waking the other right as it goes back to sleep: a wake lost between the
// change and the sleeper's next wait leaves both asleep (a wait that times
// out here).
struct TurnCase {
  const char* name;
  bool semaphore;
};

class HandOverTest : public SyncTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(HandOverTest, NoWakeIsLostBetweenTwoThreads) {
  const bool sem = GetParam().semaphore;
  auto make = [&] { return sem ? CreateSemaphoreA(nullptr, 0, 1, nullptr) : CreateEventA(nullptr, FALSE, FALSE, nullptr); };
  auto give = [&](HANDLE h) { return sem ? ReleaseSemaphore(h, 1, nullptr) : SetEvent(h); };
  HANDLE turn[2] = {make(), make()};
  ASSERT_NE(turn[0], nullptr);
  ASSERT_NE(turn[1], nullptr);
  constexpr int kRounds = 2000;
  std::atomic<int> missed{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds && missed == 0; ++i) {
      if (WaitForSingleObject(turn[0], 20000) != WAIT_OBJECT_0) ++missed;
      give(turn[1]);
    }
  });
  for (int i = 0; i < kRounds && missed == 0; ++i) {
    give(turn[0]);
    if (WaitForSingleObject(turn[1], 20000) != WAIT_OBJECT_0) ++missed;
  }
  other.join();
  EXPECT_EQ(missed.load(), 0);
  CloseHandle(turn[0]);
  CloseHandle(turn[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOverTest,
                         ::testing::Values(TurnCase{"event", false}, TurnCase{"semaphore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counts of sleepers of the objects behind handles and of their table.
struct SleeperCounts {
  uint32_t objects = 0;
  uint32_t table = 0;
};

SleeperCounts sleeper_counts(const HANDLE* handles, int count) {
  SleeperCounts counts;
  for (int i = 0; i < count; ++i) {
    sync_table::Segment* seg = nullptr;
    sync_table::Object* o = nullptr;
    if (!sync_table::lock_object(handles[i], sync_table::kEventObject, &seg, &o)) continue;
    counts.objects += o->sleepers;
    counts.table = seg->h->seq_sleepers;
    sync_table::unlock_object(seg);
  }
  return counts;
}

// A wait counts itself on the words it sleeps on (the object words, or the
// table's word without the host's wait for several words) and leaves the
// counts whether it is woken or times out: a change skips its wake-up call
// when the count says nobody sleeps, so a sleeper missing from it would
// sleep through the change, and one left in it keeps every change waking.
struct SleepCase {
  const char* name;
  int handles;
  bool without_waitv;
  SleeperCounts asleep;
};

class SleeperCountTest : public SyncTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleeperCountTest, WaitIsCountedWhileItSleeps) {
  const SleepCase& c = GetParam();
  sync_table::futex_waitv_missing = c.without_waitv;
  HANDLE evs[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  ASSERT_NE(evs[0], nullptr);
  ASSERT_NE(evs[1], nullptr);
  std::atomic<pid_t> tid{0};
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    result = WaitForMultipleObjects(c.handles, evs, FALSE, 20000);
  });
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(wait_until_blocked(tid));
  SleeperCounts asleep = sleeper_counts(evs, 2);
  EXPECT_EQ(asleep.objects, c.asleep.objects);
  EXPECT_EQ(asleep.table, c.asleep.table);
  // The last handle's change wakes the sleeper, whichever word it is on.
  EXPECT_TRUE(SetEvent(evs[c.handles - 1]));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + c.handles - 1);
  SleeperCounts awake = sleeper_counts(evs, 2);
  EXPECT_EQ(awake.objects, 0u);
  EXPECT_EQ(awake.table, 0u);
  // A wait that times out leaves the counts too.
  EXPECT_EQ(WaitForMultipleObjects(c.handles, evs, FALSE, 1), WAIT_TIMEOUT);
  awake = sleeper_counts(evs, 2);
  EXPECT_EQ(awake.objects, 0u);
  EXPECT_EQ(awake.table, 0u);
  sync_table::futex_waitv_missing = false;
  CloseHandle(evs[0]);
  CloseHandle(evs[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, SleeperCountTest,
                         ::testing::Values(SleepCase{"one", 1, false, {1, 0}}, SleepCase{"two", 2, false, {2, 0}},
                                           SleepCase{"two_on_the_table_word", 2, true, {2, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The threads registered in a wait on any object of the current table.
uint32_t waiters_in_table() {
  sync_table::Segment* seg = sync_table::lock_current();
  if (!seg) return 0;
  uint32_t waiters = 0;
  for (uint32_t i = 0; i < seg->h->objects_high; ++i) waiters += seg->h->objects[i].waiters;
  sync_table::unlock_table(seg->h);
  sync_table::segment_release(seg);
  return waiters;
}

int g_owed_stop_fd = -1;

// Says so over the pipe, then stays until killed.
void stop_before_owed_wakes() {
  char c = 'x';
  if (write(g_owed_stop_fd, &c, 1) == 1)
    for (;;) pause();
}

// A process killed after letting the table lock go and before making the
// wake-ups it owes for its change: the next thread to take the lock makes
// them, so a thread asleep without a time limit on the changed object
// wakes.
TEST_F(SyncTest, WakesOwedByAProcessKilledAfterItsUnlockAreMadeByTheNextTaker) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, "Owed");
  ASSERT_NE(ev, nullptr);
  int woke[2];
  ASSERT_EQ(pipe(woke), 0);
  std::atomic<pid_t> tid{0};
  std::thread sleeper([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    char c = WaitForSingleObject(ev, INFINITE) == WAIT_OBJECT_0 ? 'y' : 'n';
    EXPECT_EQ(write(woke[1], &c, 1), 1);
  });
  // Registered in the event, then asleep on it.
  for (int i = 0; i < 4000 && (tid == 0 || waiters_in_table() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(wait_until_blocked(tid));

  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  pid_t child = spawn([&] {
    g_owed_stop_fd = stop[1];
    sync_table::owed_wakes_pause = stop_before_owed_wakes;
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Owed");
    return h && SetEvent(h) ? 2 : 1;  // returns only when it owed no wake
  });
  close(stop[1]);
  char c = 0;
  bool stopped = read(stop[0], &c, 1) == 1;  // 0 when the child ended without stopping
  close(stop[0]);
  EXPECT_TRUE(stopped);
  if (stopped) EXPECT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(exit_status(child), stopped ? 128 + SIGKILL : 2);

  // The next taker of the table lock.
  EXPECT_EQ(holder_records(child), 1);
  struct pollfd p = {woke[0], POLLIN, 0};
  bool woken = poll(&p, 1, 20000) == 1;
  EXPECT_TRUE(woken) << "the sleeper of the killed process's change stayed asleep";
  if (!woken) SetEvent(ev);
  sleeper.join();
  EXPECT_EQ(read(woke[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  close(woke[0]);
  close(woke[1]);
  CloseHandle(ev);
}

TEST_F(SyncTest, PulseWakesOnlyWaitersOfThatMomentAcrossProcesses) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "Pulse");
  Signal waiting;
  pid_t early = spawn([&] {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Pulse");
    waiting.post();
    return WaitForSingleObject(h, 20000) == WAIT_OBJECT_0 ? 0 : 1;
  });
  ASSERT_TRUE(waiting.wait());
  EXPECT_TRUE(wait_until_blocked(early));
  EXPECT_TRUE(PulseEvent(ev));
  EXPECT_EQ(exit_status(early), 0);
  // Later waiters find it reset.
  pid_t late = spawn([&] { return WaitForSingleObject(ev, 200) == WAIT_TIMEOUT ? 0 : 1; });
  EXPECT_EQ(exit_status(late), 0);
  // Setting then resetting a manual event still releases the waiters of
  // that moment.
  pid_t set_reset = spawn([&] {
    waiting.post();
    return WaitForSingleObject(ev, 20000) == WAIT_OBJECT_0 ? 0 : 1;
  });
  ASSERT_TRUE(waiting.wait());
  EXPECT_TRUE(wait_until_blocked(set_reset));
  SetEvent(ev);
  ResetEvent(ev);
  EXPECT_EQ(exit_status(set_reset), 0);
  CloseHandle(ev);
}

TEST_F(SyncTest, WaitAllTakesEverythingOrNothing) {
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, "AllSem");
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, "AllEv");
  HANDLE both[2] = {sem, ev};

  // Only the event is ready: nothing is taken.
  SetEvent(ev);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 50), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // still set (and now taken)
  // Only the semaphore is ready: nothing is taken.
  ReleaseSemaphore(sem, 1, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 50), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous));  // count is still 1 = maximum
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);

  // Another process waits for both; we make them ready one by one.
  Signal waiting;
  pid_t child = spawn([&] {
    HANDLE s = OpenSemaphoreA(SYNCHRONIZE, FALSE, "AllSem");
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, "AllEv");
    HANDLE h[2] = {s, e};
    waiting.post();
    if (WaitForMultipleObjects(2, h, TRUE, 20000) != WAIT_OBJECT_0) return 1;
    // Both were taken.
    return WaitForSingleObject(s, 0) == WAIT_TIMEOUT && WaitForSingleObject(e, 0) == WAIT_TIMEOUT ? 0 : 2;
  });
  ASSERT_TRUE(waiting.wait());
  EXPECT_TRUE(wait_until_blocked(child));
  SetEvent(ev);
  EXPECT_EQ(exit_status(child), 0);
  CloseHandle(sem);
  CloseHandle(ev);
}

TEST_F(SyncTest, WaitAnyReportsFirstReadyIndex) {
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateSemaphoreA(nullptr, 2, 5, nullptr);
  HANDLE c = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE h[3] = {a, b, c};
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 2);  // semaphore used up
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(b, 5, &previous));
  EXPECT_EQ(previous, 0);
  for (HANDLE x : h) CloseHandle(x);
}

TEST_F(SyncTest, InvalidWaitsAndParameters) {
  HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, ev);
  EXPECT_EQ(WaitForMultipleObjects(0, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
  // The same object twice in a wait for all.
  EXPECT_EQ(WaitForMultipleObjects(2, many.data(), TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE bogus[2] = {ev, handle_from_value(0x40000)};
  EXPECT_EQ(WaitForMultipleObjects(2, bogus, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);

  EXPECT_EQ(CreateSemaphoreA(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 0, nullptr), nullptr);
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReleaseSemaphore(ev, 1, nullptr));  // not a semaphore
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseMutex(sem));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  std::string long_name(300, 'n');
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, long_name.c_str()), nullptr);
  CloseHandle(sem);
  CloseHandle(ev);
}

TEST_F(SyncTest, MutexIsRecursiveAndOwnedByOneThread) {
  HANDLE m = CreateMutexA(nullptr, TRUE, "Rec");
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  // Held three times: two releases leave it held.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  // Free now; a waiting thread gets it as soon as it is released.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  std::atomic<DWORD> got{WAIT_FAILED};
  std::thread waiter([&] {
    got = WaitForSingleObject(m, 20000);
    ReleaseMutex(m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ReleaseMutex(m));
  waiter.join();
  EXPECT_EQ(got.load(), WAIT_OBJECT_0);
  // Opening an existing mutex with initial ownership does not take it.
  std::thread([&] {
    HANDLE again = CreateMutexA(nullptr, TRUE, "Rec");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(again));
    CloseHandle(again);
  }).join();
  CloseHandle(m);
}

TEST_F(SyncTest, ReleaseAllGivesUpEveryHoldOfTheOwnerOnly) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // Another thread holds none: nothing is released.
  std::thread([&] {
    EXPECT_FALSE(mutex_release_all(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  }).join();
  // The owner's three holds go in one call, and the last error stays.
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(mutex_release_all(m));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  }).join();
  EXPECT_FALSE(mutex_release_all(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(m);
}

TEST_F(SyncTest, TimeoutsAreHonoured) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE h[2] = {ev, sem};
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_LT(ms_since(t), 1000);
  t = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(ev, 120), WAIT_TIMEOUT);
  EXPECT_GE(ms_since(t), 120);
  EXPECT_LT(ms_since(t), 5000);
  t = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 120), WAIT_TIMEOUT);
  EXPECT_GE(ms_since(t), 120);
  EXPECT_LT(ms_since(t), 5000);
  // INFINITE returns when the object is signalled.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ReleaseSemaphore(sem, 1, nullptr);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
  DWORD before = GetTickCount();
  Sleep(60);
  EXPECT_GE(GetTickCount() - before, 60u);
  CloseHandle(ev);
  CloseHandle(sem);
}

TEST_F(SyncTest, DriveRootsDoNotShareNames) {
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "OstrelServiceEvent");
  ASSERT_NE(a, nullptr);
  char tmpl[] = "/tmp/ostrel-sync-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string other = tmpl;
  use_root(other);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "OstrelServiceEvent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Another process under the second root does not see the first either.
  pid_t child = spawn([] { return OpenEventA(SYNCHRONIZE, FALSE, "OstrelServiceEvent") ? 1 : 0; });
  EXPECT_EQ(exit_status(child), 0);
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, "OstrelServiceEvent");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(SetEvent(b));
  use_root(root_);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  // Handles keep working whichever root is current.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
  std::filesystem::remove_all(other);
}

TEST_F(SyncTest, ObjectTableIsBounded) {
  std::vector<HANDLE> made;
  HANDLE h;
  while ((h = CreateEventA(nullptr, TRUE, FALSE, nullptr)) != nullptr && made.size() < 100000) made.push_back(h);
  EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_GT(made.size(), 1000u);
  EXPECT_LT(made.size(), 100000u);
  CloseHandle(made.back());
  made.pop_back();
  h = CreateMutexA(nullptr, FALSE, "AfterFull");
  EXPECT_NE(h, nullptr);
  made.push_back(h);
  for (HANDLE x : made) CloseHandle(x);
}

// Mappings of object tables in this process.
int object_table_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line))
    if (line.find("/ostrel-objects-") != std::string::npos) ++n;
  return n;
}

// Closing the last object drops the table; mapping it afresh at the next
// use must not leave the old mapping behind (a process that only takes and
// releases a named mutex, as the log writer does, would grow per line).
TEST_F(SyncTest, TableMappingsStayBoundedWhenLastObjectComesAndGoes) {
  int before = object_table_mappings();
  int worst = before;
  for (int i = 0; i < 400; ++i) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "OstrelLogFile");
    ASSERT_NE(m, nullptr) << "cycle " << i;
    ASSERT_EQ(WaitForSingleObject(m, 20000), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(m));
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = sync_duplicate_local(ev);
    ASSERT_NE(dup, nullptr);
    ASSERT_TRUE(CloseHandle(ev));
    ASSERT_TRUE(SetEvent(dup));
    ASSERT_TRUE(CloseHandle(dup));
    ASSERT_TRUE(CloseHandle(m));
    // The table really was dropped: the name is gone.
    ASSERT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "OstrelLogFile"), nullptr);
    if (i % 50 == 0) {
      worst = std::max(worst, object_table_mappings());
      ASSERT_LE(worst, before + 2) << "after " << i << " cycles";
    }
  }
  EXPECT_LE(object_table_mappings(), before + 2);
}

// Threads that each take the table down and up again while the others are
// between two locks of it: the old mapping stays until the last of them is
// done with it, and is gone afterwards.
TEST_F(SyncTest, ReplacedTableStaysMappedForThreadsStillUsingIt) {
  int before = object_table_mappings();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 300; ++i) {
        HANDLE m = CreateMutexA(nullptr, FALSE, "OstrelLogFile");
        HANDLE ev = CreateEventA(nullptr, t % 2 == 0, FALSE, nullptr);
        if (!m || !ev) {
          ++failures;
          break;
        }
        HANDLE both[2] = {m, ev};
        if (WaitForSingleObject(m, 20000) != WAIT_OBJECT_0 || !ReleaseMutex(m)) ++failures;
        if (!SetEvent(ev) || WaitForMultipleObjects(2, both, TRUE, 20000) != WAIT_OBJECT_0) ++failures;
        if (!ReleaseMutex(m)) ++failures;
        if (!CloseHandle(m) || !CloseHandle(ev)) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(object_table_mappings(), before + 2);
}

TEST_F(SyncTest, ArmedFailuresFireOnce) {
  platform_fail_next("CreateEventA", ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "F"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "F");
  ASSERT_NE(ev, nullptr);
  platform_fail_next("WaitForSingleObject", ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(SyncTest, ProcessHandleIsSignalledWhenProcessEnds) {
  Signal go;
  pid_t child = spawn([&] {
    go.wait();
    return 7;
  });
  HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(p, nullptr);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE h[2] = {ev, p};
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(p, 50), WAIT_TIMEOUT);
  go.post();
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 20000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(p, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(CloseHandle(p));
  // The last handle's close reaped the child.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);

  pid_t sleeper = spawn([] {
    pause();
    return 0;
  });
  p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(sleeper));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(TerminateProcess(p, 42));
  EXPECT_EQ(WaitForSingleObject(p, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(p);
  CloseHandle(ev);

  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Waits for objects and processes together sleep on the objects' words and
// learn of a process's end from a thread of the process that watches the
// processes' descriptors: two threads waiting for one process at once, one
// of them let go by its event first, and a copy of the process, which must
// watch its own children rather than go on with its parent's watcher. A
// wait that missed the end would still find it at its time-out: each must
// end well before that.
TEST_F(SyncTest, WaitsForObjectsAndProcessesSeeTheProcessEnd) {
  constexpr DWORD kLimit = 30000;
  pid_t sleeper = spawn([] {
    pause();
    return 0;
  });
  HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(sleeper));
  ASSERT_NE(p, nullptr);
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<pid_t> first_tid{0}, second_tid{0};
  DWORD first_result = 0, second_result = 0;
  std::thread a([&] {
    first_tid = static_cast<pid_t>(syscall(SYS_gettid));
    HANDLE h[2] = {first, p};
    first_result = WaitForMultipleObjects(2, h, FALSE, kLimit);
  });
  std::thread b([&] {
    second_tid = static_cast<pid_t>(syscall(SYS_gettid));
    HANDLE h[2] = {second, p};
    second_result = WaitForMultipleObjects(2, h, FALSE, kLimit);
  });
  while (first_tid == 0 || second_tid == 0) std::this_thread::yield();
  EXPECT_TRUE(wait_until_blocked(first_tid));
  EXPECT_TRUE(wait_until_blocked(second_tid));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(SetEvent(first));
  a.join();
  EXPECT_EQ(first_result, WAIT_OBJECT_0);
  EXPECT_TRUE(TerminateProcess(p, 9));
  b.join();
  EXPECT_EQ(second_result, WAIT_OBJECT_0 + 1);
  EXPECT_LT(ms_since(t0), kLimit / 2);

  pid_t copy = spawn([&] {
    Signal go;
    pid_t grandchild = spawn([&] { return go.wait() ? 3 : 4; });
    HANDLE g = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(grandchild));
    if (!g) return 10;
    pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread release([&] {
      wait_until_blocked(me);
      go.post();
    });
    HANDLE h[2] = {second, g};
    auto begin = std::chrono::steady_clock::now();
    DWORD r = WaitForMultipleObjects(2, h, FALSE, kLimit);
    int64_t took = ms_since(begin);
    release.join();
    DWORD code = 0;
    GetExitCodeProcess(g, &code);
    return r == WAIT_OBJECT_0 + 1 && code == 3 && took < kLimit / 2 ? 0 : 11;
  });
  EXPECT_EQ(exit_status(copy), 0);
  CloseHandle(p);
  CloseHandle(first);
  CloseHandle(second);
}

}  // namespace
}  // namespace ostrel
