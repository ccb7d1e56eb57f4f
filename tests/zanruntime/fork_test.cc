// fork of programs over the runtime: the same lines as the native build
// (the oracle), the child as an emulated process of the table and the
// kernel service, and the refusals.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

class ForkTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zanfork");
    start_keeper(3);
  }
};

TEST_F(ForkTest, SameLinesAsNative) {
  struct Case {
    const char* mode;
    Lines expected;
  };
  const Case cases[] = {
      {"memory",
       {"child 12 [heap block] 42 usr2 blocked 1 usr1 blocked 0", "child environment [kept]", "child exited 0",
        "parent 12"}},
      {"alarm", {"child alarm 0", "child exited 0", "parent alarm running 1"}},
      {"ppid", {"child parent is caller 1, own pid new 1", "child exited 7"}},
      {"file", {"child exited 0", "file 13 [child", "parent", "]"}},
      {"shared", {"first exited 0", "second exited 0", "file 25 [one", "parent", "two", "dup", "again", "]"}},
      {"shm", {"child sees [parent's]", "child exited 0", "parent sees [child's]"}},
      {"usr1", {"child handler ran 1", "child exited 3", "parent handler ran 0"}},
      {"term", {"child killed by 15"}},
      {"sig7", {"child killed by 7"}},
      {"nohang",
       {"slow before its end 0", "any is quick 1 exited 5", "slow after its end 1 exited 6", "slow again -1",
        "any again -1"}},
      {"watcher",
       {"first exited 4", "handler's frames held 1", "rounds 300 wrong 0", "child's children exited 6"}},
      {"records", {"rounds 400 wrong 0", "reaped in the handler wrong 0", "left -1", "host descriptors as before 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ProgramResult zan = run(std::string("zan-") + c.mode, {"zt_fork", c.mode});
    testing::ProgramResult native = run(std::string("native-") + c.mode, {"zt_fork_native", c.mode});
    EXPECT_EQ(zan.status, 0) << zan.err;
    EXPECT_EQ(native.out, c.expected) << native.err;
    EXPECT_EQ(zan.out, native.out) << zan.err;
  }
}

// The child holds a slot of the process table and is registered with the
// kernel service while it runs; killed from outside (SIGKILL), its slot
// is freed and its parent reaps it as killed.
TEST_F(ForkTest, ChildIsAnEmulatedProcess) {
  pid_t holder = start("hold", {"zt_forkrt", "hold"});
  std::string child;
  ASSERT_TRUE(testing::eventually([&] {
    Lines lines = out("hold");
    if (lines.empty() || lines[0].rfind("child ", 0) != 0) return false;
    child = lines[0].substr(6);
    return true;
  }, 20000)) << err("hold");
  auto listed = [&] {
    pid_t p = start("ptab", {"zanipc", "ptab"});
    programs_.wait_exit(p, 20000);
    std::string table = testing::read_file(drive_.path() + "/ptab.out");
    return table.find(":" + child + " ") != std::string::npos || table.find(":" + child + "\n") != std::string::npos;
  };
  EXPECT_TRUE(testing::eventually(listed, 20000));
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& strings : testing::zankeeper_events(0x400007D5))
      if (!strings.empty() && strings[0] == child) return true;
    return false;
  }, 20000));
  ASSERT_EQ(kill(std::stoi(child), SIGKILL), 0);
  EXPECT_TRUE(testing::eventually([&] { return !listed(); }, 20000));
  std::optional<int> status = programs_.wait_exit(holder, 20000);
  EXPECT_EQ(status.value_or(-1), 0) << err("hold");
  EXPECT_EQ(out("hold"), (Lines{"child " + child, "child killed by 9"}));
}

// A child that ends by itself: the kernel service, which its parent
// registered it with, records its end from the host's and finds its slot
// already given up; the child's pid is never an unknown one to it.
TEST_F(ForkTest, ChildEndingByItselfIsRecordedByTheService) {
  testing::ProgramResult r = run("ends", {"zt_forkrt", "ends"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 2u) << r.err;
  ASSERT_EQ(r.out[0].rfind("child ", 0), 0u);
  std::string child = r.out[0].substr(6);
  EXPECT_EQ(r.out[1], "child exited 4");
  auto has = [&](unsigned id) {
    for (const auto& strings : testing::zankeeper_events(id))
      if (!strings.empty() && strings[0] == child) return true;
    return false;
  };
  EXPECT_TRUE(testing::eventually([&] { return has(0x400007D3); }, 20000));
  EXPECT_FALSE(has(0x80000BBD));
}

// Host signals (a shell's kill) reach a forked child as its own signals:
// with no handler the default action ends it in a blocked read, and its
// parent reaps it killed by that signal; with a handler set in the child
// the handler runs and pause fails with EINTR. A signal that comes before
// the child's pause is handled too, so the test sends again until pause
// has returned.
TEST_F(ForkTest, HostSignalsReachAForkedChild) {
  struct Case {
    const char* id;
    const char* mode;
    int host_signal;
    bool again;
    Lines rest;
  };
  const Case cases[] = {
      {"term-no-handler", "readblocked", SIGTERM, false, {"child killed by 15"}},
      {"usr1-no-handler", "readblocked", SIGUSR1, false, {"child killed by 16"}},
      {"usr1-handler-eintr", "pausehandler", SIGUSR1, true, {"child pause -1 eintr 1 handled 1", "child exited 5"}},
      // A child that makes no call after fork returns, or after its
      // handler is set, is still reached at once: nothing waits for its
      // next call.
      {"term-spinning", "spinning", SIGTERM, false, {"child killed by 15"}},
      {"usr1-handler-spinning", "spinhandler", SIGUSR1, false, {"child handled 1", "child exited 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    pid_t holder = start(c.id, {"zt_forkrt", c.mode});
    std::string child;
    ASSERT_TRUE(testing::eventually([&] {
      Lines lines = out(c.id);
      if (lines.empty() || lines[0].rfind("child ", 0) != 0) return false;
      child = lines[0].substr(6);
      return true;
    }, 20000)) << err(c.id);
    ASSERT_EQ(kill(std::stoi(child), c.host_signal), 0);
    if (c.again) {
      EXPECT_TRUE(testing::eventually([&] {
        if (out(c.id).size() > 1) return true;
        kill(std::stoi(child), c.host_signal);
        return false;
      }, 20000)) << err(c.id);
    }
    std::optional<int> status = programs_.wait_exit(holder, 20000);
    EXPECT_EQ(status.value_or(-1), 0) << err(c.id);
    Lines expected = {"child " + child};
    expected.insert(expected.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(out(c.id), expected) << err(c.id);
  }
}

// fork from a second thread makes no process; a child that is not ready
// within the set-up delay makes fork fail with EAGAIN and is killed, or
// left to run on when the environment says so.
TEST_F(ForkTest, Refusals) {
  testing::ProgramResult thread = run("thread", {"zt_forkrt", "thread"});
  EXPECT_EQ(thread.status, 0) << thread.err;
  EXPECT_EQ(thread.out, (Lines{"thread fork -1 90", "children -1 10"})) << thread.err;

  setenv("ZAN_FORK_CHILD_SETUP_DELAY", "100", 1);
  testing::ProgramResult killed = run("killed", {"zt_forkrt", "slow"});
  setenv("ZAN_DO_NOT_KILL_CHILD_ON_FORK_FAILURE", "1", 1);
  testing::ProgramResult kept = run("kept", {"zt_forkrt", "slow"});
  unsetenv("ZAN_DO_NOT_KILL_CHILD_ON_FORK_FAILURE");
  unsetenv("ZAN_FORK_CHILD_SETUP_DELAY");
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out, (Lines{"fork -1 11", "child killed by 9"})) << killed.err;
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, (Lines{"fork -1 11", "late child", "child exited 5"})) << kept.err;
}

// A parent killed while its fork child is setting up: the child still
// becomes ready, runs on as an orphan and ends, and neither leaves a slot.
// A child of pid (0: none yet), from /proc.
pid_t child_of(pid_t pid) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return 0;
  while (dirent* e = readdir(dir.get())) {
    int candidate = atoi(e->d_name);
    if (candidate <= 0) continue;
    std::string stat = testing::read_file("/proc/" + std::to_string(candidate) + "/stat");
    size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      return candidate;
  }
  return 0;
}

// Asleep in the test hook's delay (its only timed sleep before it is
// ready): past its parent's readiness and its hold of what it inherited.
bool in_setup_delay(pid_t pid) {
  std::string call = testing::read_file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return sscanf(call.c_str(), "%ld", &number) == 1 && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

// Gone, or a zombie waiting for whoever adopted it.
bool ended(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// A waiter for one pid on a second thread and a waiter for any child on the
// first: the child is taken once, and the waiter that lost it is told so
// instead of waiting for ever (either one could hang before).
TEST_F(ForkTest, TwoWaitersForOneChild) {
  testing::ProgramResult r = run("twowaiters", {"zt_forkrt", "twowaiters"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (Lines{"taken once 1", "status 5", "other -1 10"})) << r.err;
}

// Two threads waiting at once, each for its own child by its pid: the end
// of one child wakes its waiter without costing the other its wake-up.
TEST_F(ForkTest, TwoWaitersForTwoChildren) {
  testing::ProgramResult r = run("twopids", {"zt_forkrt", "twopids"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (Lines{"child 1 own 1 status 21", "child 0 own 1 status 20"})) << r.err;
}

// A wait for one child that a handled signal ends is taken off the
// watcher's list of waiters, and the child is still there for the next
// wait, with its status.
TEST_F(ForkTest, WaitForAPidEndedBySignal) {
  testing::ProgramResult r = run("waitintr", {"zt_forkrt", "waitintr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (Lines{"first -1 eintr 1 handled 1", "then own 1 status 7", "again -1 echild 1"})) << r.err;
}

TEST_F(ForkTest, ChildOfAParentThatDiedBeforeItWasReady) {
  pid_t parent = start("orphan", {"zt_forkrt", "orphan"});
  ASSERT_GT(parent, 0);
  pid_t child = 0;
  ASSERT_TRUE(testing::eventually([&] { return (child = child_of(parent)) > 0; }, 20000));
  // Killed while the child sets itself up, not before: a child whose parent
  // ends before it has the child's slot ready ends too, holding nothing.
  ASSERT_TRUE(testing::eventually([&] { return in_setup_delay(child); }, 20000));
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  programs_.wait_exit(parent, 20000);
  EXPECT_TRUE(testing::eventually([&] { return out("orphan") == Lines{"orphan child ran"}; }, 30000))
      << err("orphan");
  EXPECT_TRUE(testing::eventually([&] { return ended(child); }, 20000));
  // The table holds neither, nor a slot reserved for the child.
  std::string table;
  EXPECT_TRUE(testing::eventually([&] {
    pid_t p = start("ptab", {"zanipc", "ptab"});
    programs_.wait_exit(p, 20000);
    table = testing::read_file(drive_.path() + "/ptab.out");
    return table.find(":" + std::to_string(parent)) == std::string::npos &&
           table.find(":" + std::to_string(child)) == std::string::npos && table.find(":-") == std::string::npos;
  }, 20000)) << table;
}

// A child killed while it sets itself up, and while its parent's fork is
// still to read the kernel service's answer: the fork fails once the
// set-up delay is over, and the end of the child is recorded then all the
// same, so the wait that follows reaps it.
TEST_F(ForkTest, ChildKilledWhileSettingUp) {
  setenv("ZAN_FORK_CHILD_SETUP_DELAY", "5000", 1);
  pid_t parent = start("dying", {"zt_forkrt", "dying"});
  unsetenv("ZAN_FORK_CHILD_SETUP_DELAY");
  ASSERT_GT(parent, 0);
  pid_t child = 0;
  ASSERT_TRUE(testing::eventually([&] { return (child = child_of(parent)) > 0; }, 20000));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  std::optional<int> status = programs_.wait_exit(parent, 30000);
  EXPECT_EQ(status.value_or(-1), 0) << err("dying");
  EXPECT_EQ(out("dying"), (Lines{"fork -1 11", "child killed by 9"})) << err("dying");
}

// A fork on a growable application heap that is not sound logs 0xC0000FE9
// and raises SIGSEGV, whose default action ends the caller before any copy.
TEST_F(ForkTest, DamagedHeapRefusesTheCopy) {
  testing::ProgramResult r = run("heap", {"zt_forkrt", "heap"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (Lines{"child killed by 11"})) << r.err;
  std::vector<std::vector<std::string>> refused = testing::source_events("Zantrix DLL", 0xC0000FE9);
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_FALSE(refused[0].empty());
  EXPECT_EQ(refused[0].back(), "fork");
}

// Without the kernel service, the only holder of the shared section left
// may be a child that exec'd a host program: it keeps its pid, but not the
// section's memory. The holds its old image left end with the exec (just
// after it), so the next program starts as if the child had ended; with the
// holds left in place every start would fail, naming that child.
TEST_F(ForkTest, StartBesideAHolderThatExecdAHostProgram) {
  stop_keeper();
  std::filesystem::create_directories(drive_.path() + "/bin");
  std::filesystem::copy_file("/bin/sleep", drive_.path() + "/bin/sleep");
  testing::ProgramResult parent = run("hostchild", {"zt_forkrt", "hostchild"});
  ASSERT_EQ(parent.status, 0) << parent.err;
  ASSERT_EQ(parent.out.size(), 1u) << parent.err;
  pid_t child = std::stoi(parent.out[0]);
  testing::ProgramResult next;
  int tries = 0;
  EXPECT_TRUE(testing::eventually([&] {
    next = run("next" + std::to_string(++tries), {"zt_forkrt", "nomode"});
    return next.status == 2;
  }, 10000, 50)) << next.status << " " << next.err;
  // The child still runs: its holds ended with its old image, not with it.
  EXPECT_EQ(kill(child, 0), 0);
  kill(child, SIGKILL);
}

}  // namespace
}  // namespace ostrel::zan
