#include "platform/process/hostsignals.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/base/procstat.h"
#include "platform/process/exception.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

// Signals that are never held: those no process can take, the faults
// (platform/process/exception.h turns them into exceptions on the thread
// that faulted) and SIGCHLD and SIGPIPE, which the host raises for this
// process's own doings.
const uint32_t kNeverHeld = (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)) | (1u << (SIGSEGV - 1)) |
                            (1u << (SIGBUS - 1)) | (1u << (SIGILL - 1)) | (1u << (SIGFPE - 1)) |
                            (1u << (SIGTRAP - 1)) | (1u << (SIGCHLD - 1)) | (1u << (SIGPIPE - 1));

std::atomic<uint32_t> g_held{0};
// Held signals whose host action was the default one when they were held
// (pass_on is their action now).
std::atomic<uint32_t> g_passed{0};
// Signals that a thread with them unblocked took before the taking thread
// of this process was there, or that the taker took before a routine was
// given: handed on when both are there. g_early_kernel: those of them the
// kernel sent.
std::atomic<uint32_t> g_early{0};
std::atomic<uint32_t> g_early_kernel{0};
// host_signals_deliver was called: signals go to g_routine from now on.
std::atomic<bool> g_given{false};
std::atomic<pid_t> g_taker_pid OSTREL_FORK_STATE{0};
std::atomic<pid_t> g_taker_tid OSTREL_FORK_STATE{0};
std::atomic<void (*)(int, bool)> g_routine{nullptr};
// The thread of an exec under way (0: none).
std::atomic<pid_t> g_exec_tid{0};
std::mutex g_start_lock OSTREL_FORK_STATE;
std::atomic<void (*)(bool)> g_wake{nullptr};

sigset_t set_of(uint32_t bits) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < 32; ++sig)
    if (bits & (1u << (sig - 1))) sigaddset(&set, sig);
  return set;
}

// The action of a held signal on a thread that has it unblocked: on to the
// taking thread (which has it blocked, so it waits there for sigwaitinfo),
// or kept for it until it starts. Only async-signal-safe calls.
void pass_on(int sig) {
  int saved = errno;
  pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
  if (g_exec_tid.load() == static_cast<pid_t>(syscall(SYS_gettid))) {
    // The exec's thread, just before the exec: the signal meets its
    // default action, as it would in the new image.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
    syscall(SYS_tgkill, pid, syscall(SYS_gettid), sig);
    errno = saved;
    return;
  }
  pid_t tid = g_taker_tid.load();
  if (tid == 0 || g_taker_pid.load() != pid || syscall(SYS_tgkill, pid, tid, sig) != 0)
    g_early.fetch_or(1u << (sig - 1));
  errno = saved;
}

// Whether the host's default action of sig ends the process (not one
// that is ignored or stops it).
bool ends_by_default(int sig) {
  switch (sig) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

void hand_on_early();

// This module's own nudge of the taker (a routine given): queued with a
// mark of its own, SI_QUEUE from this very process with kNudge as its
// value. A tgkill cannot be told apart: the C library reports its
// SI_TKILL as SI_USER, the code of a kill(2) from another process, which
// is a wake like a descriptor's (whose codes are the kernel's POLL_*).
constexpr int kNudge = 0x4e554447;

void nudge_taker(pid_t pid, pid_t tid) {
  siginfo_t info = {};
  info.si_signo = host_signals_wake_signal();
  info.si_code = SI_QUEUE;
  info.si_pid = pid;
  info.si_uid = getuid();
  info.si_value.sival_int = kNudge;
  if (syscall(SYS_rt_tgsigqueueinfo, pid, tid, info.si_signo, &info) != 0)
    syscall(SYS_tgkill, pid, tid, host_signals_wake_signal());
}

bool is_nudge(const siginfo_t& info, pid_t self) {
  return info.si_code == SI_QUEUE && info.si_pid == self && info.si_value.sival_int == kNudge;
}

// On the taker, before a routine is given: a process's signal that meets
// the default action ends the process by it, as it would a host program
// still starting; the rest waits for the routine.
void before_routine(int sig, bool from_kernel) {
  uint32_t bit = 1u << (sig - 1);
  if (!from_kernel && (g_passed.load() & bit) && ends_by_default(sig)) {
    thread_take_default_action(sig);
  }
  if (from_kernel) g_early_kernel.fetch_or(bit);
  g_early.fetch_or(bit);
  // A routine given meanwhile has them now.
  if (g_given.load()) hand_on_early();
}

void hand_on(int sig, bool from_kernel) {
  if (pid_t exec_tid = g_exec_tid.load()) {
    syscall(SYS_tgkill, static_cast<pid_t>(syscall(SYS_getpid)), exec_tid, sig);
    return;
  }
  if (!g_given.load()) {
    before_routine(sig, from_kernel);
    return;
  }
  void (*routine)(int, bool) = g_routine.load();
  if (routine) routine(sig, from_kernel);
}

void hand_on_early() {
  // Looked at before it is taken: a new taker (a fork child's) nearly
  // always finds none, and leaves the page unwritten.
  if (g_early.load() == 0) return;
  uint32_t early = g_early.exchange(0);
  uint32_t kernel = g_early_kernel.exchange(0);
  for (int sig = 1; sig < 32; ++sig)
    if (early & (1u << (sig - 1))) hand_on(sig, (kernel & (1u << (sig - 1))) != 0);
}

void* taker(void*) {
  const pid_t self = static_cast<pid_t>(process_own_pid());
  g_taker_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  if (void (*wake)(bool) = g_wake.load()) wake(true);
  for (;;) {
    hand_on_early();
    sigset_t set = set_of(g_held.load());
    sigaddset(&set, host_signals_wake_signal());
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig == host_signals_wake_signal()) {
      // This module's own nudge only hands on what was kept; the wake
      // routine hears every other wake.
      if (is_nudge(info, self)) continue;
      if (void (*wake)(bool) = g_wake.load()) wake(false);
    } else if (sig > 0) {
      hand_on(sig, info.si_code == SI_KERNEL);
    } else if (errno != EINTR) {
      return nullptr;
    }
  }
}

// The taker runs on a stack of its own, never on one the C library keeps
// for reuse: in a fork child those are the stacks of the parent's threads,
// each page of which the taker's first writes would copy, while the child
// has two threads with a flush of the other processor's mappings each
// time; fresh pages are only zeroed. It only waits and hands on; it runs
// until the process ends, and its stack with it. Below it lies a page that
// no access may reach.
constexpr size_t kTakerStack = 512 * 1024;

// The stack of the last taker started (above its guard page), or null. In
// a fork child it is the parent's taker's, which nothing of the child uses
// (unless the fork was made on the parent's taker, whose copy the child
// runs on): the child's taker takes it over, its pages given back (they
// read as zeros again, as fresh ones do), so the child maps no stack and
// no guard of its own.
void* g_taker_stack OSTREL_FORK_STATE = nullptr;
// The taker's stack that forks leave out of the copy (the child's range
// reads as zeros from the start), or null: the parent's taker then keeps
// its pages writable across forks rather than copying each one it writes
// while a child lives, and the child has none of them to give back. Only a
// hint for the take-over: a stack that is not this one is given back.
void* g_wiped_stack OSTREL_FORK_STATE = nullptr;

void* take_over_taker_stack() {
  char* stack = static_cast<char*>(g_taker_stack);
  char here;
  if (!stack || (&here >= stack && &here < stack + kTakerStack)) return nullptr;
  if (stack != g_wiped_stack && madvise(stack, kTakerStack, MADV_DONTNEED) != 0) return nullptr;
  return stack;
}

// Whether the calling thread runs on the stack that forks leave out: the
// taker, when its routine forks.
bool on_wiped_stack() {
  char* stack = static_cast<char*>(g_wiped_stack);
  char here;
  return stack && &here >= stack && &here < stack + kTakerStack;
}

// A fork made on the taker: the child runs on the copy of this stack, so
// the copy holds it this once (the range, marked whole before, is one
// mapping of its own: the call splits nothing and cannot run short).
void keep_taker_stack_prepare() {
  if (on_wiped_stack()) madvise(g_wiped_stack, kTakerStack, MADV_KEEPONFORK);
}
void keep_taker_stack_parent() {
  if (on_wiped_stack() && madvise(g_wiped_stack, kTakerStack, MADV_WIPEONFORK) != 0) g_wiped_stack = nullptr;
}
// The child's copy of the stack it runs on is kept whole.
void keep_taker_stack_child() {
  if (on_wiped_stack()) g_wiped_stack = nullptr;
}

// Marks a stack just mapped for the taker as left out of forks' copies,
// where the kernel can (an older one copies it as before).
void wipe_taker_stack_on_fork(void* stack) {
  static std::once_flag handlers;
  std::call_once(handlers,
                 [] { pthread_atfork(keep_taker_stack_prepare, keep_taker_stack_parent, keep_taker_stack_child); });
  if (madvise(stack, kTakerStack, MADV_WIPEONFORK) == 0) g_wiped_stack = stack;
}

// The taker's stack is mapped in one call with an alternate stack for
// faults below its guard page, which the next thread given one takes
// (the thread that starts the taker, as a rule): [alternate][guard][stack].
// Returns the stack, the alternate one in *alt.
void* map_taker_stack(void** alt) {
  long page = sysconf(_SC_PAGESIZE);
  size_t alt_size = exception_alt_stack_size();
  void* at = mmap(nullptr, alt_size + page + kTakerStack, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  char* guard = static_cast<char*>(at) + alt_size;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    munmap(at, alt_size + page + kTakerStack);
    return nullptr;
  }
  *alt = at;
  wipe_taker_stack_on_fork(guard + page);
  return guard + page;
}

// The whole mapping made by map_taker_stack, from its start (alt).
void unmap_taker_stack(void* alt) { munmap(alt, exception_alt_stack_size() + sysconf(_SC_PAGESIZE) + kTakerStack); }

// Under g_start_lock: the taker of process pid.
bool start_taker_locked(pid_t pid) {
  // A fork child: the parent's taker is not here.
  g_taker_tid.store(0);
  g_taker_pid.store(pid);
  int rc = 0;
  if (platform_should_fail_errno("host_signals_start")) {
    rc = errno;
  } else {
    void* alt = nullptr;
    void* stack = take_over_taker_stack();
    if (!stack) stack = map_taker_stack(&alt);
    if (!stack) {
      rc = errno;
    } else if ((rc = thread_start_detached_quiet(taker, nullptr, stack, kTakerStack)) == 0) {
      g_taker_stack = stack;
      if (alt) exception_keep_alt_stack(alt);
    } else if (alt) {
      g_wiped_stack = nullptr;
      unmap_taker_stack(alt);
    }
  }
  if (rc != 0) {
    g_taker_pid.store(0);
    set_last_error_from_errno(rc);
    return false;
  }
  return true;
}

}  // namespace

void host_signals_hold(uint32_t set) {
  set &= ~kNeverHeld;
  if (!set) return;
  sigset_t block = set_of(set);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  g_held.fetch_or(set);
  // Which of them have an action other than the default, in one read for
  // all of them where the process's stat file tells.
  uint32_t ignored = 0, caught = 0;
  bool known = process_signal_actions(&ignored, &caught);
  for (int sig = 1; sig < 32; ++sig) {
    if (!(set & (1u << (sig - 1)))) continue;
    if (known) {
      if ((ignored | caught) & (1u << (sig - 1))) continue;
    } else {
      struct sigaction now = {};
      if (sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
    }
    struct sigaction sa = {};
    sa.sa_handler = pass_on;
    sa.sa_flags = SA_RESTART;
    sigfillset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) == 0) g_passed.fetch_or(1u << (sig - 1));
  }
}

uint32_t host_signals_held() { return g_held.load(); }

bool host_signals_start() {
  std::lock_guard<std::mutex> g(g_start_lock);
  pid_t pid = static_cast<pid_t>(process_own_pid());
  return g_taker_pid.load() == pid || start_taker_locked(pid);
}

bool host_signals_deliver(void (*routine)(int host_signal, bool from_kernel)) {
  std::lock_guard<std::mutex> g(g_start_lock);
  // A fork child gives the routine its parent gave: each stored only when
  // it changes, the child leaves their page shared.
  if (g_routine.load() != routine) g_routine.store(routine);
  if (!g_given.load()) g_given.store(true);
  pid_t pid = static_cast<pid_t>(process_own_pid());
  if (g_taker_pid.load() != pid) return start_taker_locked(pid);
  // What the running taker kept goes to the routine now; a taker that has
  // not reached its wait yet hands it on when it does.
  pid_t tid = g_taker_tid.load();
  if (g_early.load() && tid) nudge_taker(pid, tid);
  return true;
}

void host_signals_release() {
  std::lock_guard<std::mutex> g(g_start_lock);
  uint32_t held = g_held.exchange(0);
  uint32_t passed = g_passed.exchange(0);
  for (int sig = 1; sig < 32; ++sig) {
    if (!(passed & (1u << (sig - 1)))) continue;
    struct sigaction now = {};
    if (sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != pass_on) continue;
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  sigset_t set = set_of(held);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // What another thread passed on meanwhile meets its host action now.
  uint32_t early = g_early.exchange(0);
  g_early_kernel.store(0);
  for (int sig = 1; sig < 32; ++sig)
    if (early & (1u << (sig - 1))) raise(sig);
}

int host_signals_wake_signal() { return SIGRTMIN + 7; }

// A fork child sets the routine its parent had: stored only when it
// changes, the child leaves the page shared.
void host_signals_on_wake(void (*routine)(bool taker_started)) {
  if (g_wake.load() != routine) g_wake.store(routine);
}

bool host_signals_started() { return g_taker_pid.load() == static_cast<pid_t>(process_own_pid()); }

int host_signals_taker() {
  return g_taker_pid.load() == static_cast<pid_t>(process_own_pid()) ? g_taker_tid.load() : 0;
}

// The end's exit_group wakes every thread so that it ends, the sleeping
// taker too. Woken on a processor of its own, which its wait left idle,
// it needs that processor woken by an interrupt from this one; allowed on
// this processor alone it is woken here, and ends once this thread is
// gone. A sleeping thread's processors change without a wake; a held
// signal that comes meanwhile still reaches it, on this processor.
void host_signals_process_ending() {
  pid_t tid = g_taker_tid.load();
  if (tid == 0 || g_taker_pid.load() != static_cast<pid_t>(process_own_pid())) return;
  int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  sched_setaffinity(tid, sizeof here, &here);
}

void host_signals_exec_begin() { g_exec_tid.store(static_cast<pid_t>(syscall(SYS_gettid))); }

void host_signals_exec_end() {
  g_exec_tid.store(0);
  // What came meanwhile and waits on this thread goes to the taker.
  uint32_t held = g_held.load();
  if (!held) return;
  sigset_t pending;
  sigpending(&pending);
  struct timespec zero = {0, 0};
  for (int sig = 1; sig < 32; ++sig) {
    if (!(held & (1u << (sig - 1))) || sigismember(&pending, sig) != 1) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    if (sigtimedwait(&one, nullptr, &zero) == sig) pass_on(sig);
  }
}

}  // namespace ostrel
