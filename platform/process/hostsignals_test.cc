// Host signals taken before a routine is given: a process's kill ends the
// process as it would a host program, what is ignored waits for the
// routine, and a process whose taker cannot start holds nothing. Each case
// runs in a child of its own, as the signal state is the whole process's.
#include "platform/process/hostsignals.h"

#include <fcntl.h>
#include <setjmp.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/process/thread.h"
#include "platform/sync/sync.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

// The child's end: its exit status, or 128 + the signal that ended it.
int run_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint32_t bit(int sig) { return 1u << (sig - 1); }

bool pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

std::atomic<uint32_t> g_seen{0};
std::atomic<bool> g_on_taker{true};

void record(int sig, bool) {
  if (syscall(SYS_gettid) != host_signals_taker()) g_on_taker.store(false);
  g_seen.fetch_or(bit(sig));
}

TEST(HostSignals, AKillBeforeTheRoutineEndsTheProcessByIt) {
  int status = run_child([] {
    host_signals_hold(bit(SIGTERM));
    if (!host_signals_start()) return 1;
    if (!testing::eventually([] { return host_signals_taker() != 0; })) return 2;
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 2000; ++i) usleep(10000);
    return 3;
  });
  EXPECT_EQ(status, 128 + SIGTERM);
}

TEST(HostSignals, WhatTheDefaultDoesNotEndIsKeptForTheRoutine) {
  // SIGUSR1 ignored when held, SIGURG ignored by default: both taken by
  // the running taker before there is a routine, both handed to it, on the
  // taker, once it is given.
  int status = run_child([] {
    signal(SIGUSR1, SIG_IGN);
    host_signals_hold(bit(SIGUSR1) | bit(SIGURG));
    if (!host_signals_start()) return 1;
    if (!testing::eventually([] { return host_signals_taker() != 0; })) return 2;
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGURG);
    if (!testing::eventually([] { return !pending(SIGUSR1) && !pending(SIGURG); })) return 3;
    if (g_seen.load() != 0) return 4;
    if (!host_signals_deliver(record)) return 5;
    if (!testing::eventually([] { return g_seen.load() == (bit(SIGUSR1) | bit(SIGURG)); })) return 6;
    return g_on_taker.load() ? 0 : 7;
  });
  EXPECT_EQ(status, 0);
}

TEST(HostSignals, WithoutATakerTheHeldSignalsGetTheirHostActionsBack) {
  // One that came while held meets its default action at the release.
  int status = run_child([] {
    host_signals_hold(bit(SIGTERM));
    platform_fail_next("host_signals_start", ERROR_NOT_ENOUGH_MEMORY);
    if (host_signals_start()) return 1;
    if (GetLastError() == 0) return 2;
    kill(getpid(), SIGTERM);
    if (!pending(SIGTERM)) return 3;
    host_signals_release();
    if (host_signals_held() != 0) return 4;
    return 5;
  });
  EXPECT_EQ(status, 128 + SIGTERM);
}

std::atomic<int> g_wakes{0};

void count_wake(bool taker_started) {
  if (!taker_started) g_wakes.fetch_add(1);
}

// The wake routine hears a kill of the wake signal from another process
// and a descriptor's wake, but not the taker's own nudge that hands on
// what it kept when the routine is given.
TEST(HostSignals, TheWakeRoutineHearsWakesButNotTheTakersNudge) {
  int status = run_child([] {
    host_signals_hold(bit(SIGURG));
    host_signals_on_wake(count_wake);
    if (!host_signals_start()) return 1;
    if (!testing::eventually([] { return host_signals_taker() != 0; })) return 2;
    kill(getpid(), SIGURG);
    if (!testing::eventually([] { return !pending(SIGURG); })) return 3;
    if (!host_signals_deliver(record)) return 4;
    if (!testing::eventually([] { return g_seen.load() == bit(SIGURG); })) return 5;
    if (g_wakes.load() != 0) return 6;
    // A signal another process sends the taker (its code reads SI_USER,
    // as the nudge's tgkill would).
    pid_t self = getpid(), taker = host_signals_taker();
    pid_t pid = fork();
    if (pid == 0) _exit(syscall(SYS_tgkill, self, taker, host_signals_wake_signal()) == 0 ? 0 : 1);
    int child = 0;
    if (pid < 0 || waitpid(pid, &child, 0) != pid || child != 0) return 7;
    if (!testing::eventually([] { return g_wakes.load() == 1; })) return 8;
    // A pipe that signals the taker when it becomes readable.
    int p[2];
    if (pipe(p) != 0) return 9;
    f_owner_ex owner = {F_OWNER_TID, host_signals_taker()};
    if (fcntl(p[0], F_SETSIG, host_signals_wake_signal()) != 0 || fcntl(p[0], F_SETOWN_EX, &owner) != 0 ||
        fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_ASYNC) != 0)
      return 10;
    if (write(p[1], "x", 1) != 1) return 11;
    if (!testing::eventually([] { return g_wakes.load() == 2; })) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A fork child has no taker of the parent's: giving it the routine starts
// its own, on which its signals are handed on (its parent's copied tid
// names no thread of it).
TEST(HostSignals, AForkChildTakesItsSignalsOnATakerOfItsOwn) {
  int status = run_child([] {
    host_signals_hold(bit(SIGUSR2));
    if (!host_signals_deliver(record)) return 1;
    if (!testing::eventually([] { return host_signals_taker() != 0; })) return 2;
    if (!host_signals_started()) return 5;
    pid_t parent_taker = host_signals_taker();
    pid_t pid = fork();
    if (pid == 0) {
      // The parent's taker is not the child's: none started here yet.
      if (host_signals_started()) _exit(15);
      if (!host_signals_deliver(record)) _exit(11);
      if (!host_signals_started()) _exit(16);
      if (!testing::eventually([&] { return host_signals_taker() != 0 && host_signals_taker() != parent_taker; }))
        _exit(12);
      kill(getpid(), SIGUSR2);
      if (!testing::eventually([] { return g_seen.load() == bit(SIGUSR2); })) _exit(13);
      _exit(g_on_taker.load() ? 0 : 14);
    }
    int child = 0;
    if (pid < 0 || waitpid(pid, &child, 0) != pid) return 3;
    if (g_seen.load() != 0) return 4;
    return WIFEXITED(child) ? WEXITSTATUS(child) : 128 + WTERMSIG(child);
  });
  EXPECT_EQ(status, 0);
}

// Whether the taker's stack (where it waits now) has a page below it that
// no access may reach: the mapping holding its stack pointer begins where
// one without access ends.
bool taker_stack_guarded(unsigned long* stack_start = nullptr) {
  pid_t tid = host_signals_taker();
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  unsigned long sp = 0;
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[512] = {};
  bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* last = read ? strrchr(line, ' ') : nullptr;
  if (!last) return false;
  // "number args... sp pc": the stack pointer is the word before the last.
  std::string head(line, static_cast<size_t>(last - line));
  sp = strtoul(head.c_str() + head.rfind(' ') + 1, nullptr, 16);
  f = fopen("/proc/self/maps", "r");
  if (!f) return false;
  unsigned long prev_end = 0, start = 0, end = 0;
  char perms[8] = {}, prev_perms[8] = {};
  bool guarded = false;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3) break;
    if (sp >= start && sp < end) {
      guarded = prev_end == start && strcmp(prev_perms, "---p") == 0;
      if (stack_start) *stack_start = start;
      break;
    }
    prev_end = end;
    memcpy(prev_perms, perms, sizeof perms);
  }
  fclose(f);
  return guarded;
}

// A fork child's taker, its own fork child's, and that of a fork made on
// the taker itself (the child runs on the copy of the taker's stack), each
// take their process's signals on a stack with a guard page below it.
TEST(HostSignals, ForkChildrenTakeSignalsOnAGuardedStackOfTheirOwn) {
  static std::atomic<int> forked_on_taker{-1};
  // The routine forks once, on the taker, for SIGUSR1: the child takes a
  // signal on a taker of its own and ends with 0 when it did.
  static void (*const fork_on_taker)(int, bool) = [](int sig, bool from_kernel) {
    record(sig, from_kernel);
    if (sig != SIGUSR1) return;
    pid_t pid = fork();
    if (pid == 0) {
      g_seen.store(0);
      if (!host_signals_deliver(record)) _exit(21);
      if (!testing::eventually([] { return host_signals_taker() != 0; })) _exit(22);
      kill(getpid(), SIGUSR2);
      if (!testing::eventually([] { return g_seen.load() == bit(SIGUSR2); })) _exit(23);
      _exit(taker_stack_guarded() ? 0 : 24);
    }
    int status = 0;
    forked_on_taker.store(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                                          : 99);
  };
  // In a fork child (and in its child, for depth): a signal taken on a
  // guarded stack, then none seen by the parent.
  static std::function<int(int)> generation = [](int depth) -> int {
    g_seen.store(0);
    if (!host_signals_deliver(record)) return 1;
    if (!testing::eventually([] { return host_signals_taker() != 0; })) return 2;
    if (!taker_stack_guarded()) return 3;
    kill(getpid(), SIGUSR2);
    if (!testing::eventually([] { return g_seen.load() == bit(SIGUSR2); })) return 4;
    if (depth == 0) return g_on_taker.load() ? 0 : 5;
    g_seen.store(0);
    pid_t pid = fork();
    if (pid == 0) _exit(generation(depth - 1));
    int child = 0;
    if (pid < 0 || waitpid(pid, &child, 0) != pid) return 6;
    if (g_seen.load() != 0) return 7;
    return WIFEXITED(child) ? WEXITSTATUS(child) : 128 + WTERMSIG(child);
  };
  int status = run_child([] {
    host_signals_hold(bit(SIGUSR1) | bit(SIGUSR2));
    int generations = generation(2);
    if (generations != 0) return 30 + generations;
    if (!host_signals_deliver(fork_on_taker)) return 1;
    kill(getpid(), SIGUSR1);
    if (!testing::eventually([] { return forked_on_taker.load() >= 0; })) return 2;
    return forked_on_taker.load();
  });
  EXPECT_EQ(status, 0);
}

thread_local sigjmp_buf t_overflowed;
std::atomic<uintptr_t> g_filter_frame{0};
std::atomic<DWORD> g_filter_code{0};

LONG note_and_leave(EXCEPTION_POINTERS* p) {
  char here;
  g_filter_frame.store(reinterpret_cast<uintptr_t>(&here));
  g_filter_code.store(p->ExceptionRecord->ExceptionCode);
  siglongjmp(t_overflowed, 1);
}

int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

DWORD overflow(void*) {
  if (sigsetjmp(t_overflowed, 1) == 0) recurse(0);
  return 0;
}

// The taker's stack is mapped with an alternate stack for faults below its
// guard page, which the next thread given one takes: that thread's stack
// overflow is handled there, and the taker's stack keeps its guard.
TEST(HostSignals, TheAlternateStackMappedBesideTheTakersHandlesAnOverflow) {
  int status = run_child([] {
    SetExceptionFilter(note_and_leave);  // this thread maps its own
    if (!host_signals_start()) return 1;
    if (!testing::eventually([] { return host_signals_taker() != 0; })) return 2;
    unsigned long taker_start = 0;
    if (!taker_stack_guarded(&taker_start)) return 3;
    HANDLE thread = CreateThread(nullptr, 128 * 1024, overflow, nullptr, 0, nullptr);
    if (!thread || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) return 4;
    CloseHandle(thread);
    if (g_filter_code.load() != STATUS_ACCESS_VIOLATION) return 5;
    // Below the guard page below the taker's stack.
    unsigned long alt_end = taker_start - static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    uintptr_t frame = g_filter_frame.load();
    if (frame >= alt_end || frame < alt_end - exception_alt_stack_size()) return 6;
    // The taker still takes signals, on its guarded stack.
    return taker_stack_guarded() ? 0 : 7;
  });
  EXPECT_EQ(status, 0);
}

int processors_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(tid, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

// At the end the taker is kept to the ending thread's processor, and still
// takes what comes; a fork child without a taker of its own leaves its
// parent's alone (the tid it copied names the parent's thread).
TEST(HostSignals, TheEndKeepsTheTakerOnItsProcessorAndStillTakingSignals) {
  int status = run_child([] {
    host_signals_hold(bit(SIGUSR1));
    if (!host_signals_deliver(record)) return 1;
    if (!testing::eventually([] { return host_signals_taker() != 0; })) return 2;
    pid_t taker = host_signals_taker();
    int before = processors_of(taker);
    if (before < 1) return 3;
    pid_t pid = fork();
    if (pid == 0) {
      host_signals_process_ending();
      _exit(0);
    }
    int child = 0;
    if (pid < 0 || waitpid(pid, &child, 0) != pid || child != 0) return 4;
    if (processors_of(taker) != before) return 5;
    host_signals_process_ending();
    if (processors_of(taker) != 1) return 6;
    kill(getpid(), SIGUSR1);
    if (!testing::eventually([] { return g_seen.load() == bit(SIGUSR1); })) return 7;
    return g_on_taker.load() ? 0 : 8;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ostrel
