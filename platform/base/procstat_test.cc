// Process facts from /proc: real ids, the process list, the signal actions,
// and whether this process runs in a pid namespace of its own with its own
// /proc.
#include "platform/base/procstat.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace ostrel {
namespace {

// Runs fn as the first process of a new pid namespace (in a mount
// namespace of its own when own_proc, with /proc mounted afresh); fn's
// answer, or -1 when the namespace could not be made.
int in_new_pid_namespace(bool own_proc, bool (*fn)()) {
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWPID | (own_proc ? CLONE_NEWNS : 0)) != 0) _exit(2);
    pid_t first = fork();
    if (first == 0) {
      if (own_proc && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       mount("proc", "/proc", "proc", 0, nullptr) != 0))
        _exit(2);
      _exit(fn() ? 1 : 0);
    }
    int status = 0;
    waitpid(first, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  return code == 2 ? -1 : code;
}

TEST(ProcStat, PidNamespaceOfItsOwnOnlyWithItsOwnProc) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // /proc of the outer namespace shows processes that are not this one's.
  EXPECT_EQ(in_new_pid_namespace(false, pid_namespace_private), 0);
  EXPECT_EQ(in_new_pid_namespace(true, pid_namespace_private), 1);
}

TEST(ProcStat, NetworkNamespaceOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // A child in a network namespace of its own; its parent, in this one.
  pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWNET) != 0 ? 2 : network_namespace_private() ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(ProcStat, RealIdsAndTheList) {
  unsigned uid = 99, gid = 99;
  ASSERT_TRUE(process_real_ids(getpid(), &uid, &gid));
  EXPECT_EQ(uid, getuid());
  EXPECT_EQ(gid, getgid());
  EXPECT_FALSE(process_real_ids(0, &uid, &gid));
  std::vector<ProcessEntry> all = process_list();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
  auto self = std::find_if(all.begin(), all.end(), [](const ProcessEntry& e) { return e.pid == getpid(); });
  ASSERT_NE(self, all.end());
  EXPECT_EQ(self->name, std::string(program_invocation_short_name).substr(0, 15));
}

void no_op(int) {}

// One ignored, one caught and one default signal, and every other signal as
// sigaction tells it (the test's runtime catches some of its own).
TEST(ProcStat, SignalActionsAsSigactionTellsThem) {
  struct sigaction ignore = {}, handle = {}, fallback = {}, old[3];
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = no_op;
  fallback.sa_handler = SIG_DFL;
  const int sigs[3] = {SIGUSR1, SIGUSR2, SIGWINCH};
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &old[0]), 0);
  ASSERT_EQ(sigaction(SIGUSR2, &handle, &old[1]), 0);
  ASSERT_EQ(sigaction(SIGWINCH, &fallback, &old[2]), 0);
  uint32_t ignored = 0, caught = 0;
  bool read = process_signal_actions(&ignored, &caught);
  for (int sig = 1; sig < 32 && read; ++sig) {
    struct sigaction now = {};
    ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
    bool is_ignored = now.sa_handler == SIG_IGN, is_default = now.sa_handler == SIG_DFL;
    EXPECT_EQ((ignored >> (sig - 1)) & 1, is_ignored ? 1u : 0u) << "signal " << sig;
    EXPECT_EQ((caught >> (sig - 1)) & 1, !is_ignored && !is_default ? 1u : 0u) << "signal " << sig;
  }
  for (int i = 0; i < 3; ++i) sigaction(sigs[i], &old[i], nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(ignored & caught, 0u);
  EXPECT_NE(ignored & (1u << (SIGUSR1 - 1)), 0u);
  EXPECT_NE(caught & (1u << (SIGUSR2 - 1)), 0u);
  EXPECT_EQ((ignored | caught) & (1u << (SIGWINCH - 1)), 0u);
}

// The first read of the own stat file is noted for this pid: its start
// time is the one a fresh read gives, and what it ignored stays what it was
// when a later read sees other actions. A fork child has no note of its own
// (the note is its parent's pid's), so its callers read afresh.
TEST(ProcStat, OwnStatNotedAtTheFirstReadForThisPidOnly) {
  uint32_t ignored = 0, caught = 0;
  ASSERT_TRUE(process_signal_actions(&ignored, &caught));
  OwnStatNote first;
  ASSERT_TRUE(process_own_stat_noted(getpid(), &first));
  EXPECT_EQ(first.start, process_stat(getpid()).start);
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  int flipped = (first.ignored & (1u << (SIGUSR1 - 1))) ? SIGUSR2 : SIGUSR1;
  ASSERT_EQ(sigaction(flipped, &ignore, &old), 0);
  ASSERT_TRUE(process_signal_actions(&ignored, &caught));
  sigaction(flipped, &old, nullptr);
  EXPECT_NE(ignored & (1u << (flipped - 1)), 0u);
  OwnStatNote later;
  ASSERT_TRUE(process_own_stat_noted(getpid(), &later));
  EXPECT_EQ(later.start, first.start);
  EXPECT_EQ(later.ignored, first.ignored);
  EXPECT_FALSE(process_own_stat_noted(getppid(), &later));
  EXPECT_FALSE(process_own_stat_noted(0, &later));
  pid_t child = fork();
  if (child == 0) {
    OwnStatNote note;
    bool noted = process_own_stat_noted(getpid(), &note);
    uint32_t i = 0, c = 0;
    bool read = process_signal_actions(&i, &c);
    _exit(!noted && read && !process_own_stat_noted(getpid(), &note) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// One read gives a child's parent and start time; an ended child (not yet
// reaped) keeps its parent but has no start time, and a pid with no
// process gives neither.
TEST(ProcStat, ParentAndStartTimeFromOneRead) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char b;
    _exit(read(go[0], &b, 1) == 1 ? 0 : 1);
  }
  ProcessStat live = process_stat(child);
  EXPECT_EQ(live.parent, getpid());
  EXPECT_NE(live.start, 0u);
  EXPECT_EQ(live.start, process_start_time(child));
  ASSERT_EQ(write(go[1], "x", 1), 1);
  siginfo_t info = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ProcessStat ended = process_stat(child);
  EXPECT_EQ(ended.parent, getpid());
  EXPECT_EQ(ended.start, 0u);
  waitpid(child, nullptr, 0);
  close(go[0]);
  close(go[1]);
  ProcessStat none = process_stat(child);
  EXPECT_EQ(none.parent, 0);
  EXPECT_EQ(none.start, 0u);
  EXPECT_EQ(process_stat(0).parent, 0);
}

// The count is the kernel's: one in a process of one thread, one more
// while a second thread lives (it waits on a pipe until told to end).
TEST(ProcStat, ThreadCountFollowsTheThreads) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    int alone = process_thread_count();
    std::thread waiter([&] {
      char c;
      (void)!read(fds[0], &c, 1);
    });
    int two = process_thread_count();
    (void)!write(fds[1], "x", 1);
    waiter.join();
    _exit(alone == 1 && two == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The pid kept once asked is the process's own in every fork child: in a
// fork handler registered before the module's (which runs first in the
// child) and in one registered after it, after the fork returns, in a
// grandchild, whether the main thread or another one forks, while another
// thread of the parent asks all along (and so keeps the parent's pid filled
// in), and in a raw clone's child once it forgets the parent's.
std::atomic<int> g_seen_in_handler{0};
std::atomic<int> g_seen_in_early_handler{0};

// Before the module's own constructor: its child handler runs before the
// module's.
__attribute__((constructor(100))) void register_early_handler() {
  pthread_atfork(nullptr, nullptr, [] { g_seen_in_early_handler.store(process_own_pid() == getpid() ? 1 : -1); });
}

TEST(OwnPid, EveryForkChildHasItsOwn) {
  int parent = getpid();
  ASSERT_EQ(process_own_pid(), parent);
  pthread_atfork(nullptr, nullptr, [] { g_seen_in_handler.store(process_own_pid() == getpid() ? 1 : -1); });
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop.load())
      if (process_own_pid() != parent) stop.store(true);
  });
  bool all_own = true;
  auto handlers_saw_own = [] { return g_seen_in_handler.load() == 1 && g_seen_in_early_handler.load() == 1; };
  for (int round = 0; round < 50 && all_own; ++round) {
    auto fork_checked = [&] {
      pid_t child = fork();
      if (child == 0) {
        bool own = handlers_saw_own() && process_own_pid() == getpid() && process_own_pid() != parent;
        pid_t grandchild = fork();
        if (grandchild == 0) _exit(handlers_saw_own() && process_own_pid() == getpid() ? 0 : 1);
        int status = 0;
        own = own && waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        _exit(own ? 0 : 1);
      }
      return child;
    };
    pid_t child = -1;
    if (round % 2 == 0) {
      child = fork_checked();
    } else {
      std::thread forker([&] { child = fork_checked(); });
      forker.join();
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    all_own = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool asker_saw_other = stop.exchange(true);
  asker.join();
  EXPECT_TRUE(all_own);
  EXPECT_FALSE(asker_saw_other);
  EXPECT_EQ(process_own_pid(), parent);

  // A raw clone runs no fork handler: its child forgets the parent's pid.
  auto cloned = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0UL));
  if (cloned == 0) {
    process_own_pid_forget();
    syscall(SYS_exit_group, process_own_pid() == static_cast<int>(syscall(SYS_getpid)) ? 0 : 1);
  }
  ASSERT_GT(cloned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(cloned, &status, 0), cloned);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ostrel
