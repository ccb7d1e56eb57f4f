// Threads and processes as handles.
//
// A thread handle refers to a reference-counted record shared by the running
// thread and every handle of it. Suspending a running thread sends it a
// real-time signal whose handler sleeps until the suspend count is back at
// 0; a thread created suspended waits before its routine starts. While it
// sleeps there its record points at the registers the signal saved, which
// GetThreadContext reads and SetThreadContext changes: the return from the
// handler resumes the thread with them.
//
// Process handles hold a pidfd: it becomes readable when the process ends,
// which is what the waits watch.
#include "platform/process/thread.h"

#include <linux/futex.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/process/exitcode.h"
#include "platform/process/hostsignals.h"
#include "platform/sync/handles.h"
#include "platform/sync/section.h"
#include "platform/process/loader.h"
#include "platform/process/process.h"
#include "platform/base/procstat.h"
#include "platform/sync/sync.h"

namespace ostrel {
namespace {

struct ThreadRecord {
  std::atomic<int> refs{1};
  LPTHREAD_START_ROUTINE start = nullptr;
  void* argument = nullptr;
  std::atomic<int> tid{0};
  // futex word: 0 until tid is stored, then 1; 2 while the creator sleeps
  // for it
  uint32_t tid_state = 0;
  uint32_t ended = 0;          // futex word: 1 once the thread has ended
  uint32_t suspend_count = 0;
  // futex word of a suspended thread: bumped after every change of the
  // suspend count or of terminated, so no wake-up falls between the
  // thread's check and its sleep
  uint32_t wake_seq = 0;
  uint32_t in_handler = 0;     // futex word: 1 while stopped by a suspend
  ucontext_t* held = nullptr;  // the registers it resumes with, while stopped
  std::atomic<bool> alerted{false};  // NtAlertThread, taken by an alertable wait
  // futex word: bumped after every alert, so an alertable wait that read it
  // before taking the alert sleeps on it and wakes at the alert
  uint32_t alert_seq = 0;
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  std::atomic<bool> terminated{false};
  std::atomic<DWORD> terminate_code{0};
  std::atomic<bool> started{false};  // the routine was entered
  pthread_t thread{};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // suspend/resume
};

thread_local ThreadRecord* t_current = nullptr;
// Platform locks the thread is in (or waits for), and whether a stop came
// meanwhile; the records of the calls that hold something (newest first).
thread_local int t_platform_locks = 0;
thread_local volatile sig_atomic_t t_stop_deferred = 0;
thread_local AbandonRecord* t_abandon = nullptr;

void retain_record(void* data) { static_cast<ThreadRecord*>(data)->refs.fetch_add(1); }
void release_record(void* data) {
  auto* r = static_cast<ThreadRecord*>(data);
  if (r->refs.fetch_sub(1) == 1) delete r;
}
void close_thread_handle(const HandleInfo& info) { release_record(info.data); }

long futex(uint32_t* word, int op, uint32_t value, const struct timespec* ts) {
  return syscall(SYS_futex, word, op, value, ts, nullptr, 0);
}

uint32_t load(uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

// Sleeps while the suspend count is above 0 (or until terminated).
void wait_while_suspended(ThreadRecord* r) {
  for (;;) {
    uint32_t seq = __atomic_load_n(&r->wake_seq, __ATOMIC_SEQ_CST);
    if (load(&r->suspend_count) == 0 || r->terminated.load()) return;
    futex(&r->wake_seq, FUTEX_WAIT, seq, nullptr);
  }
}

// Wakes a thread held in wait_while_suspended after its state changed.
void wake_suspended(ThreadRecord* r) {
  __atomic_fetch_add(&r->wake_seq, 1, __ATOMIC_SEQ_CST);
  futex(&r->wake_seq, FUTEX_WAKE, INT_MAX, nullptr);
}

int suspend_signal() { return SIGRTMIN + 6; }

// A terminated thread stops where it is and never runs again: it reports
// its end to the waits and sleeps for the rest of the process's life.
[[noreturn]] void park_terminated(ThreadRecord* r) {
  r->exit_code.store(r->terminate_code.load());
  __atomic_store_n(&r->ended, 1, __ATOMIC_RELEASE);
  futex(&r->ended, FUTEX_WAKE, INT_MAX, nullptr);
  uint32_t never = 0;
  for (;;) futex(&never, FUTEX_WAIT, 0, nullptr);
}

void suspend_handler(int, siginfo_t*, void* context) {
  int saved = errno;
  ThreadRecord* r = t_current;
  if (r && t_platform_locks > 0) {
    // Inside a platform lock: the stop comes when the thread leaves it.
    t_stop_deferred = 1;
  } else if (r) {
    if (r->terminated.load()) park_terminated(r);
    r->held = static_cast<ucontext_t*>(context);
    __atomic_store_n(&r->in_handler, 1, __ATOMIC_RELEASE);
    futex(&r->in_handler, FUTEX_WAKE, INT_MAX, nullptr);
    wait_while_suspended(r);
    if (r->terminated.load()) park_terminated(r);
    // Only a count back at 0 ends the wait above, and GetThreadContext and
    // SetThreadContext read the count under the record's lock first: none
    // of them still uses the registers here.
    __atomic_store_n(&r->in_handler, 0, __ATOMIC_RELEASE);
    r->held = nullptr;
  }
  errno = saved;
}

}  // namespace

// The count changes on the thread's own stack of calls only; the fences keep
// the compiler from moving the lock's own operations across it.
void platform_lock_enter() {
  ++t_platform_locks;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void platform_lock_leave() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (--t_platform_locks > 0 || !t_stop_deferred) return;
  t_stop_deferred = 0;
  // The stop that came inside: taken here, where the thread holds no
  // platform lock (a redirect abandons the rest of the call from here).
  ThreadRecord* r = t_current;
  if (r && (load(&r->suspend_count) > 0 || r->terminated.load())) pthread_kill(pthread_self(), suspend_signal());
}

bool platform_lock_held() { return t_platform_locks > 0; }

void thread_push_abandon(AbandonRecord* record) {
  record->next = t_abandon;
  t_abandon = record;
}

void thread_pop_abandon(AbandonRecord* record) {
  for (AbandonRecord** at = &t_abandon; *at; at = &(*at)->next)
    if (*at == record) {
      *at = record->next;
      return;
    }
}

void thread_abandon_calls(const void* stack_pointer) {
  // The stack grows down: the records of the frames left lie below the
  // target, newest first.
  while (t_abandon && reinterpret_cast<uintptr_t>(t_abandon) < reinterpret_cast<uintptr_t>(stack_pointer)) {
    AbandonRecord* record = t_abandon;
    t_abandon = record->next;
    record->undo(record);
  }
}

namespace {

void install_suspend_handler() {
  // A local static rather than call_once, whose end wakes waiters with a
  // system call even when there were none.
  static const bool installed = [] {
    struct sigaction sa = {};
    sa.sa_sigaction = suspend_handler;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(suspend_signal(), &sa, nullptr);
    return true;
  }();
  (void)installed;
}

// Marks the record ended when the thread leaves its routine, by return or
// ExitThread.
struct Finisher {
  ThreadRecord* r;
  ~Finisher() {
    // Under the record's lock, so TerminateThread never signals a thread
    // that has already gone.
    if (r->started.load() && !r->terminated.load()) loader_notify(DLL_THREAD_DETACH);
    pthread_mutex_lock(&r->lock);
    if (r->terminated.load()) r->exit_code.store(r->terminate_code.load());
    __atomic_store_n(&r->ended, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&r->lock);
    futex(&r->ended, FUTEX_WAKE, INT_MAX, nullptr);
    t_current = nullptr;
    exception_thread_end();
    release_record(r);
  }
};

void* thread_entry(void* p) {
  auto* r = static_cast<ThreadRecord*>(p);
  t_current = r;
  r->tid.store(static_cast<int>(syscall(SYS_gettid)));
  if (__atomic_exchange_n(&r->tid_state, 1u, __ATOMIC_RELEASE) == 2) futex(&r->tid_state, FUTEX_WAKE, INT_MAX, nullptr);
  Finisher finisher{r};
  exception_thread_init();
  wait_while_suspended(r);
  if (r->terminated.load()) return nullptr;
  r->started.store(true);
  loader_notify(DLL_THREAD_ATTACH);
  DWORD code = r->start(r->argument);
  r->exit_code.store(code);
  return nullptr;
}

struct ProcessRecord {
  std::atomic<int> refs{1};
  uint64_t start_time = 0;
  // False when the process is known to be no child of ours and never to
  // become one (process_declare_adopts_nothing): waitid on it can only fail.
  bool maybe_child = true;
  std::atomic<bool> terminated{false};
  std::atomic<UINT> terminate_code{0};
  // GetExitCodeProcess found no exit record once the process had ended: it
  // has none (a process records its code before it ends, and a
  // TerminateProcess before its kill), so its reaping has none to remove.
  // Only a TerminateProcess from elsewhere that lost the race with the
  // process's own end can write one later: that record, keyed by pid and
  // start time, stays unread.
  std::atomic<bool> no_exit_record{false};
};

void retain_process(void* data) { static_cast<ProcessRecord*>(data)->refs.fetch_add(1); }
void release_process(void* data) {
  auto* r = static_cast<ProcessRecord*>(data);
  if (r->refs.fetch_sub(1) == 1) delete r;
}

struct OtherHandleSearch {
  HANDLE self;
  int pid;
  bool found;
};

void find_other_process_handle(HANDLE h, const HandleInfo& info, void* context) {
  auto* s = static_cast<OtherHandleSearch*>(context);
  if (h != s->self && info.kind == HandleKind::kProcess && info.pid == s->pid) s->found = true;
}

// Closing the last handle of an ended child of ours reaps it, so handles
// leave no zombies behind. A child that still runs is left alone. A reaped
// child is gone for good: its holder records in the object tables go now
// rather than at the next look-up that passes them.
void close_process_handle(const HandleInfo& info) {
  if (!static_cast<ProcessRecord*>(info.data)->maybe_child) {
    close(info.fd);
    release_process(info.data);
    return;
  }
  OtherHandleSearch search{nullptr, info.pid, false};
  handle_for_each(find_other_process_handle, &search);
  if (!search.found) {
    siginfo_t si = {};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(info.fd), &si, WEXITED | WNOHANG) == 0 &&
        si.si_pid != 0) {
      auto* r = static_cast<ProcessRecord*>(info.data);
      if (!r->no_exit_record.load()) exit_code_forget(info.pid, r->start_time);
      sync_process_ended(info.pid, r->start_time);
    }
  }
  close(info.fd);
  release_process(info.data);
}

}  // namespace

// A handle of the thread record r (the caller holds the reference it takes).
static HANDLE insert_thread_handle(ThreadRecord* r) {
  HandleInfo info;
  info.kind = HandleKind::kThread;
  info.data = r;
  info.access = 0x001FFFFFu;
  info.on_close = close_thread_handle;
  info.retain = retain_record;
  info.release = release_record;
  return handle_insert(info);
}

// The Linux id of a thread whose pthread_create succeeded: the thread sets it
// first thing. The creator sleeps on the futex until then, without yielding
// first: under load each yield cost the creating thread (a daemon's
// accepting thread) a whole scheduler turn per thread started.
namespace {
int wait_for_tid(ThreadRecord* r) {
  uint32_t state = 0;
  if (__atomic_compare_exchange_n(&r->tid_state, &state, 2u, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE) ||
      state == 2) {
    while (__atomic_load_n(&r->tid_state, __ATOMIC_ACQUIRE) == 2) futex(&r->tid_state, FUTEX_WAIT, 2, nullptr);
  }
  return r->tid.load();
}
}  // namespace

bool thread_record_ended(void* data) { return load(&static_cast<ThreadRecord*>(data)->ended) != 0; }
uint32_t* thread_record_futex(void* data) { return &static_cast<ThreadRecord*>(data)->ended; }

namespace {

// stack: memory of stack_bytes the thread runs on (null: the C library's).
HANDLE create_thread(size_t stack_size, void* stack, size_t stack_bytes, LPTHREAD_START_ROUTINE start,
                     void* argument, DWORD flags, DWORD* thread_id) {
  if (platform_should_fail("CreateThread")) return nullptr;
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  install_suspend_handler();
  auto* r = new (std::nothrow) ThreadRecord;
  if (!r) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  r->start = start;
  r->argument = argument;
  r->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
  r->refs.store(2);  // the handle and the running thread
  HANDLE h = insert_thread_handle(r);
  if (!h) {
    delete r;
    return nullptr;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack) {
    pthread_attr_setstack(&attr, stack, stack_bytes);
  } else if (stack_size) {
    if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stack_size);
  }
  int rc = pthread_create(&r->thread, &attr, thread_entry, r);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    handle_remove(h, nullptr);
    delete r;
    set_last_error_from_errno(rc);
    if (rc == EAGAIN) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The id is the Linux thread id; wait until the thread set it.
  int tid = wait_for_tid(r);
  if (thread_id) *thread_id = static_cast<DWORD>(tid);
  return h;
}

// The stacks given out by CreateThreadOnWipedStack, for the fork handlers.
constexpr int kWipedStacks = 4;
ForkWipedStack* g_wiped_stacks[kWipedStacks];
std::atomic<int> g_wiped_count{0};
size_t g_wiped_bytes = 0;
std::mutex g_wiped_lock;
// The stack a fork on this thread keeps whole, from its prepare handler on.
thread_local ForkWipedStack* t_kept_whole = nullptr;

void keep_whole_prepare() {
  char here;
  int n = g_wiped_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    char* base = static_cast<char*>(g_wiped_stacks[i]->base);
    if (base && &here >= base && &here < base + g_wiped_bytes) {
      if (madvise(base, g_wiped_bytes, MADV_KEEPONFORK) == 0) t_kept_whole = g_wiped_stacks[i];
      return;
    }
  }
}
void keep_whole_parent() {
  if (ForkWipedStack* s = t_kept_whole) madvise(s->base, g_wiped_bytes, MADV_WIPEONFORK);
  t_kept_whole = nullptr;
}
// No thread of the parent runs in the child: the copies of their stacks
// are free, but the one the child runs on stays the child's for good.
void keep_whole_child() {
  int n = g_wiped_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    ForkWipedStack* s = g_wiped_stacks[i];
    if (s == t_kept_whole) s->base = nullptr;
    if (s->tid != 0) s->tid = 0;
  }
  t_kept_whole = nullptr;
}

// Whether a thread of this process with this id may still exist.
bool thread_may_run(int tid) { return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH; }

// A stack for s: [guard page][stack], the stack left out of forks' copies
// where the kernel can (an older one copies it as before).
bool map_wiped_stack(ForkWipedStack* s) {
  std::lock_guard<std::mutex> hold(g_wiped_lock);
  int n = g_wiped_count.load(std::memory_order_relaxed);
  bool listed = false;
  for (int i = 0; i < n; ++i) listed = listed || g_wiped_stacks[i] == s;
  if (!listed && n == kWipedStacks) return false;
  if (g_wiped_bytes == 0) {
    pthread_attr_t attr;
    size_t bytes = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &bytes);
      pthread_attr_destroy(&attr);
    }
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) bytes = 8u << 20;
    g_wiped_bytes = (bytes + page - 1) / page * page;
    pthread_atfork(keep_whole_prepare, keep_whole_parent, keep_whole_child);
  }
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* at = mmap(nullptr, page + g_wiped_bytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return false;
  if (mprotect(at, page, PROT_NONE) != 0) {
    munmap(at, page + g_wiped_bytes);
    return false;
  }
  char* stack = static_cast<char*>(at) + page;
  madvise(stack, g_wiped_bytes, MADV_WIPEONFORK);
  // The one a thread may still be leaving stays mapped (it is not known
  // when it is done with it).
  s->base = stack;
  s->tid = 0;
  if (!listed) {
    g_wiped_stacks[n] = s;
    g_wiped_count.store(n + 1, std::memory_order_release);
  }
  return true;
}

}  // namespace

HANDLE CreateThread(SECURITY_ATTRIBUTES*, size_t stack_size, LPTHREAD_START_ROUTINE start, void* argument,
                    DWORD flags, DWORD* thread_id) {
  return create_thread(stack_size, nullptr, 0, start, argument, flags, thread_id);
}

HANDLE CreateThreadOnWipedStack(ForkWipedStack* s, LPTHREAD_START_ROUTINE start, void* argument,
                                DWORD* thread_id) {
  if ((!s->base || (s->tid != 0 && thread_may_run(s->tid))) && !map_wiped_stack(s)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD id = 0;
  HANDLE h = create_thread(0, s->base, g_wiped_bytes, start, argument, 0, &id);
  if (!h) return nullptr;
  s->tid = static_cast<int>(id);
  if (thread_id) *thread_id = id;
  return h;
}

namespace {

void end_copied_record(HANDLE, const HandleInfo& info, void*) {
  if (info.kind != HandleKind::kThread) return;
  auto* r = static_cast<ThreadRecord*>(info.data);
  // Another thread may have held the record's lock at the copy.
  pthread_mutex_init(&r->lock, nullptr);
  if (r == t_current) return;
  // A thread of the parent: the child does not have it. It counts as
  // ended, so a wait on its handle returns instead of waiting for ever.
  if (!load(&r->ended)) r->exit_code.store(0);
  __atomic_store_n(&r->ended, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&r->in_handler, 0, __ATOMIC_RELEASE);
}

}  // namespace

// In the child of process_fork (fork.cc): only the calling thread goes on,
// under a new thread id.
void thread_records_after_fork() {
  handle_for_each(end_copied_record, nullptr);
  if (ThreadRecord* r = t_current) {
    pthread_mutex_init(&r->lock, nullptr);
    r->tid.store(static_cast<int>(syscall(SYS_gettid)));
    r->thread = pthread_self();
  }
}

HANDLE thread_open_current() {
  install_suspend_handler();
  ThreadRecord* r = t_current;
  if (!r) {
    // A thread the platform did not start (the process's first thread):
    // its record lives as long as the process.
    r = new (std::nothrow) ThreadRecord;
    if (!r) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    r->tid.store(static_cast<int>(syscall(SYS_gettid)));
    r->tid_state = 1;
    r->thread = pthread_self();
    r->started.store(true);
    t_current = r;
  }
  r->refs.fetch_add(1);
  HANDLE h = insert_thread_handle(r);
  if (!h) release_record(r);
  return h;
}

uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start)(void*), void* argument,
                         unsigned flags, unsigned* thread_id) {
  DWORD id = 0;
  HANDLE h = CreateThread(static_cast<SECURITY_ATTRIBUTES*>(security), stack_size, start, argument, flags, &id);
  if (!h) {
    errno = GetLastError() == ERROR_INVALID_PARAMETER ? EINVAL : EAGAIN;
    return 0;
  }
  if (thread_id) *thread_id = id;
  return reinterpret_cast<uintptr_t>(h);
}

void _endthreadex(unsigned status) { ExitThread(status); }

namespace {

bool thread_of(HANDLE thread, HandleInfo* info) {
  if (!handle_acquire(thread, info) || info->kind != HandleKind::kThread) {
    if (info->kind != HandleKind::kFree) handle_release(*info);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

}  // namespace

DWORD ResumeThread(HANDLE thread) {
  if (platform_should_fail("ResumeThread")) return 0xFFFFFFFFu;
  HandleInfo info;
  ThreadRecord* r;
  if (thread == GetCurrentThread()) return 0;  // a running thread is not suspended
  DWORD started = 0;
  if (process_resume_start(thread, &started)) return started;  // a process created suspended
  if (!thread_of(thread, &info)) return 0xFFFFFFFFu;
  r = static_cast<ThreadRecord*>(info.data);
  pthread_mutex_lock(&r->lock);
  uint32_t previous = load(&r->suspend_count);
  if (previous > 0) {
    __atomic_store_n(&r->suspend_count, previous - 1, __ATOMIC_RELEASE);
    if (previous == 1) wake_suspended(r);
  }
  pthread_mutex_unlock(&r->lock);
  handle_release(info);
  return previous;
}

DWORD SuspendThread(HANDLE thread) {
  if (platform_should_fail("SuspendThread")) return 0xFFFFFFFFu;
  HandleInfo info;
  ThreadRecord* r = nullptr;
  bool own = thread == GetCurrentThread();
  if (own) {
    r = t_current;
    if (!r) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0xFFFFFFFFu;
    }
  } else {
    if (!thread_of(thread, &info)) return 0xFFFFFFFFu;
    r = static_cast<ThreadRecord*>(info.data);
    own = r == t_current;
  }
  pthread_mutex_lock(&r->lock);
  uint32_t previous = load(&r->suspend_count);
  if (previous == 0x7F) {  // the platform's limit of suspensions
    pthread_mutex_unlock(&r->lock);
    if (info.data) handle_release(info);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0xFFFFFFFFu;
  }
  __atomic_store_n(&r->suspend_count, previous + 1, __ATOMIC_RELEASE);
  bool running = previous == 0 && !thread_record_ended(r) && r->tid.load() != 0;
  bool started = false;
  if (running && !own) started = pthread_kill(r->thread, suspend_signal()) == 0;
  pthread_mutex_unlock(&r->lock);
  if (own) {
    wait_while_suspended(r);
  } else if (started) {
    // Return once the thread has stopped (or was resumed or ended meanwhile).
    for (int i = 0; i < 1000; ++i) {
      if (load(&r->in_handler) || load(&r->suspend_count) == 0 || thread_record_ended(r)) break;
      struct timespec ts = {0, 1000000};
      futex(&r->in_handler, FUTEX_WAIT, 0, &ts);
    }
  }
  if (info.data) handle_release(info);
  return previous;
}

// TerminateThread stops the thread where it is, as the platform does: the
// thread (interrupted by the suspend signal) records the exit code, wakes
// the waits on its handle and then sleeps until the process ends, without
// unwinding its stack or releasing what it holds. Running it on would be
// unsafe on Linux, where ending one thread at an arbitrary point leaves its
// locks and memory in an unknown state. A thread that has not entered its
// routine yet (created suspended) ends without running it.
BOOL TerminateThread(HANDLE thread, DWORD exit_code) {
  if (platform_should_fail("TerminateThread")) return FALSE;
  HandleInfo info;
  if (thread == GetCurrentThread() || (handle_lookup(thread, &info) && info.data == t_current && t_current))
    ExitThread(exit_code);
  if (!thread_of(thread, &info)) return FALSE;
  auto* r = static_cast<ThreadRecord*>(info.data);
  pthread_mutex_lock(&r->lock);
  if (!thread_record_ended(r) && !r->terminated.load()) {
    r->terminate_code.store(exit_code);
    r->terminated.store(true);
    if (!r->started.load() || load(&r->in_handler)) {
      wake_suspended(r);
    } else {
      pthread_kill(r->thread, suspend_signal());
    }
  }
  pthread_mutex_unlock(&r->lock);
  handle_release(info);
  return TRUE;
}

namespace {

// The held registers of a suspended thread, under its record's lock (which
// ResumeThread takes to lower the count): null with the last error set when
// the handle names the calling thread or a thread not stopped in its
// suspend handler.
ucontext_t* lock_held(HANDLE thread, HandleInfo* info, ThreadRecord** record) {
  if (thread == GetCurrentThread()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!thread_of(thread, info)) return nullptr;
  auto* r = static_cast<ThreadRecord*>(info->data);
  if (r == t_current) {
    handle_release(*info);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  pthread_mutex_lock(&r->lock);
  if (load(&r->suspend_count) == 0 || !load(&r->in_handler) || !r->held || r->terminated.load()) {
    pthread_mutex_unlock(&r->lock);
    handle_release(*info);
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  *record = r;
  return r->held;
}

void unlock_held(HandleInfo* info, ThreadRecord* r) {
  pthread_mutex_unlock(&r->lock);
  handle_release(*info);
}

}  // namespace

namespace {

// The general registers beside the control ones, as the context names them.
struct IntegerRegister {
  int index;
  uint64_t CONTEXT::*field;
};
constexpr IntegerRegister kIntegerRegisters[] = {
    {REG_RAX, &CONTEXT::Rax}, {REG_RBX, &CONTEXT::Rbx}, {REG_RCX, &CONTEXT::Rcx}, {REG_RDX, &CONTEXT::Rdx},
    {REG_RSI, &CONTEXT::Rsi}, {REG_RDI, &CONTEXT::Rdi}, {REG_R8, &CONTEXT::R8},   {REG_R9, &CONTEXT::R9},
    {REG_R10, &CONTEXT::R10}, {REG_R11, &CONTEXT::R11}, {REG_R12, &CONTEXT::R12}, {REG_R13, &CONTEXT::R13},
    {REG_R14, &CONTEXT::R14}, {REG_R15, &CONTEXT::R15}};

bool asks(DWORD flags, DWORD part) { return (flags & part) == part; }

// Runs copy over the registers a suspended thread holds, under its record's
// lock: the common part of GetThreadContext and SetThreadContext.
template <typename Copy>
BOOL with_held_registers(const char* call, HANDLE thread, const CONTEXT* context, Copy copy) {
  if (platform_should_fail(call)) return FALSE;
  if (!context) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HandleInfo info;
  ThreadRecord* r = nullptr;
  ucontext_t* uc = lock_held(thread, &info, &r);
  if (!uc) return FALSE;
  copy(uc, uc->uc_mcontext.gregs);
  unlock_held(&info, r);
  return TRUE;
}

}  // namespace

BOOL GetThreadContext(HANDLE thread, CONTEXT* context) {
  return with_held_registers("GetThreadContext", thread, context, [context](ucontext_t* uc, greg_t* g) {
    DWORD flags = context->ContextFlags;
    context->host = nullptr;
    if (asks(flags, CONTEXT_CONTROL)) {
      context->Rip = static_cast<uint64_t>(g[REG_RIP]);
      context->Rsp = static_cast<uint64_t>(g[REG_RSP]);
      context->Rbp = static_cast<uint64_t>(g[REG_RBP]);
      context->EFlags = static_cast<DWORD>(g[REG_EFL]);
    }
    if (asks(flags, CONTEXT_INTEGER))
      for (const IntegerRegister& reg : kIntegerRegisters) context->*reg.field = static_cast<uint64_t>(g[reg.index]);
    if (asks(flags, CONTEXT_FLOATING_POINT)) {
      memset(context->FltSave, 0, sizeof context->FltSave);
      if (uc->uc_mcontext.fpregs) memcpy(context->FltSave, uc->uc_mcontext.fpregs, sizeof *uc->uc_mcontext.fpregs);
    }
    // The debug registers are the kernel's on Linux: they read as 0.
    if (asks(flags, CONTEXT_DEBUG_REGISTERS))
      context->Dr0 = context->Dr1 = context->Dr2 = context->Dr3 = context->Dr6 = context->Dr7 = 0;
  });
}

BOOL SetThreadContext(HANDLE thread, const CONTEXT* context) {
  return with_held_registers("SetThreadContext", thread, context, [context](ucontext_t* uc, greg_t* g) {
    DWORD flags = context->ContextFlags;
    if (asks(flags, CONTEXT_CONTROL)) {
      g[REG_RIP] = static_cast<greg_t>(context->Rip);
      g[REG_RSP] = static_cast<greg_t>(context->Rsp);
      g[REG_RBP] = static_cast<greg_t>(context->Rbp);
      // Only the flags a program may change (the arithmetic ones and the
      // direction flag); the kernel keeps the others.
      constexpr greg_t kUserFlags = 0x0CD5;
      g[REG_EFL] = (g[REG_EFL] & ~kUserFlags) | (static_cast<greg_t>(context->EFlags) & kUserFlags);
    }
    if (asks(flags, CONTEXT_INTEGER))
      for (const IntegerRegister& reg : kIntegerRegisters) g[reg.index] = static_cast<greg_t>(context->*reg.field);
    if (asks(flags, CONTEXT_FLOATING_POINT) && uc->uc_mcontext.fpregs)
      memcpy(uc->uc_mcontext.fpregs, context->FltSave, sizeof *uc->uc_mcontext.fpregs);
  });
}

void ExitThread(DWORD exit_code) {
  if (t_current) {
    t_current->exit_code.store(exit_code);
  }
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  if (platform_should_fail("GetExitCodeThread")) return FALSE;
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread == GetCurrentThread()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  HandleInfo info;
  if (!thread_of(thread, &info)) return FALSE;
  auto* r = static_cast<ThreadRecord*>(info.data);
  *exit_code = thread_record_ended(r) ? r->exit_code.load() : STILL_ACTIVE;
  handle_release(info);
  return TRUE;
}

namespace {

// The alert first, then the word: a wait that read the word before it
// looked for an alert either takes this one or finds the word changed.
void mark_alerted(ThreadRecord* r) {
  r->alerted.store(true);
  __atomic_fetch_add(&r->alert_seq, 1, __ATOMIC_SEQ_CST);
  futex(&r->alert_seq, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace

bool thread_alert(HANDLE thread) {
  if (thread == GetCurrentThread()) {
    if (!t_current) {
      HANDLE own = thread_open_current();
      if (!own) return false;
      CloseHandle(own);
    }
    mark_alerted(t_current);
    return true;
  }
  HandleInfo info;
  if (!thread_of(thread, &info)) return false;
  mark_alerted(static_cast<ThreadRecord*>(info.data));
  handle_release(info);
  return true;
}

bool thread_take_alert() { return t_current && t_current->alerted.exchange(false); }

uint32_t* thread_alert_word() { return t_current ? &t_current->alert_seq : nullptr; }

int thread_start_detached_quiet(void* (*routine)(void*), void* argument, void* stack, size_t stack_bytes) {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack) pthread_attr_setstack(&attr, stack, stack_bytes);
  // The thread starts with every signal blocked, given with the attributes
  // rather than by blocking them on this thread around the start (two
  // calls fewer; the C library blocks them there for the start itself).
  sigset_t all;
  sigfillset(&all);
  int rc = pthread_attr_setsigmask_np(&attr, &all);
  if (rc == 0) {
    rc = pthread_create(&t, &attr, routine, argument);
  } else {
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    rc = pthread_create(&t, &attr, routine, argument);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  pthread_attr_destroy(&attr);
  return rc;
}

HANDLE GetCurrentThread() { return handle_from_value(kCurrentThreadHandleValue); }
// The process id, asked for on every log line: read once per process.
void process_id_forget() { process_own_pid_forget(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(process_own_pid()); }
HANDLE GetCurrentProcess() { return handle_from_value(kCurrentProcessHandleValue); }

// Asked for by every connection's record: read once per thread, and again
// when the process is no longer the one the thread read it in (the child of
// a fork, whose process id is read anew).
DWORD GetCurrentThreadId() {
  thread_local DWORD cached_tid = 0;
  thread_local DWORD cached_pid = 0;
  DWORD pid = GetCurrentProcessId();
  if (cached_tid == 0 || cached_pid != pid) {
    cached_tid = static_cast<DWORD>(syscall(SYS_gettid));
    cached_pid = pid;
  }
  return cached_tid;
}

namespace {

// The process that declared it adopts nothing (0: none did); a fork child
// has another id, so the declaration does not pass to it.
std::atomic<DWORD> g_adopts_nothing{0};

// Whether a process whose stat file named parent as its parent when its
// handle was opened can be (or become) a child of ours. A parent that could
// not be read (0) may be ours.
bool may_be_child(int parent) {
  DWORD self = GetCurrentProcessId();
  return parent == 0 || static_cast<DWORD>(parent) == self || g_adopts_nothing.load() != self;
}

HANDLE register_process(int pidfd, int pid, uint32_t access, uint64_t start_time, bool maybe_child = true) {
  auto* r = new (std::nothrow) ProcessRecord;
  if (!r) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  r->start_time = start_time;
  r->maybe_child = maybe_child;
  HandleInfo info;
  info.kind = HandleKind::kProcess;
  info.fd = pidfd;
  info.pid = pid;
  info.access = access;
  info.data = r;
  info.on_close = close_process_handle;
  info.retain = retain_process;
  info.release = release_process;
  HANDLE h = handle_insert(info);
  if (!h) delete r;
  return h;
}

// The process's descriptor first, then its stat file: what the file says
// is of the process the descriptor holds, unless that one ended between.
HANDLE open_process(DWORD access, DWORD pid, ProcessStat* id) {
  if (platform_should_fail("OpenProcess")) return nullptr;
  if (pid == 0 || pid > static_cast<DWORD>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  // The calling process's own start time is known without a read, and it
  // is no child of its own.
  ProcessStat stat;
  bool maybe_child = false;
  if (id || pid != GetCurrentProcessId()) {
    // Read after the descriptor was taken: a process that was our child
    // then is our child now, or ended and is held as a zombie until reaped.
    stat = process_stat(static_cast<int>(pid));
    maybe_child = may_be_child(stat.parent);
    if (id) *id = stat;
  } else {
    stat.start = process_start_time(static_cast<int>(pid));
  }
  HANDLE h = register_process(fd, static_cast<int>(pid), access, stat.start, maybe_child);
  if (!h) close(fd);
  return h;
}

}  // namespace

bool process_declare_adopts_nothing() {
  int subreaper = 0;
  if (getpid() == 1 || prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper != 0) return false;
  g_adopts_nothing.store(GetCurrentProcessId());
  return true;
}

HANDLE handle_register_process(int pidfd, int pid, uint32_t access) {
  return register_process(pidfd, pid, access, process_start_time(pid));
}

HANDLE OpenProcess(DWORD access, BOOL, DWORD pid) { return open_process(access, pid, nullptr); }

HANDLE OpenProcessIdentified(DWORD access, DWORD pid, ProcessStat* id) {
  ProcessStat ignored;
  return open_process(access, pid, id ? id : &ignored);
}

DWORD exit_code_of_signal(int sig) {
  switch (sig) {
    case SIGSEGV: return STATUS_ACCESS_VIOLATION;
    case SIGILL: return STATUS_ILLEGAL_INSTRUCTION;
    case SIGBUS: return STATUS_DATATYPE_MISALIGNMENT;
    case SIGFPE: return STATUS_FLOAT_INVALID_OPERATION;
    case SIGTRAP: return STATUS_BREAKPOINT;
    default: break;
  }
  int n = emulation_signal_of(sig);
  return 0x1000000u + static_cast<DWORD>(n ? n : sig);
}

namespace {

// The emulation's number of each host signal 1..31 (0 for none it has).
constexpr int kEmulationNumber[32] = {0,  1,  2,  3,  4,  5,  6,  10, 8,  9,  16, 11, 17, 13, 14, 15,
                                      0,  18, 25, 23, 24, 26, 27, 21, 30, 31, 28, 29, 20, 22, 19, 12};

}  // namespace

int emulation_signal_of(int host_signal) {
  return host_signal > 0 && host_signal < 32 ? kEmulationNumber[host_signal] : 0;
}

uint32_t process_ignored_signals() {
  uint32_t ignored = 0, caught = 0;
  if (process_signal_actions(&ignored, &caught)) return ignored;
  uint32_t set = 0;
  for (int sig = 1; sig < 32; ++sig) {
    struct sigaction now = {};
    if (sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN)
      set |= 1u << (sig - 1);
  }
  return set;
}

uint32_t process_started_ignored_signals() {
  OwnStatNote noted;
  if (process_own_stat_noted(static_cast<int>(GetCurrentProcessId()), &noted)) return noted.ignored;
  return process_ignored_signals();
}

int host_signal_of(int emulation_signal) {
  if (emulation_signal <= 0) return 0;
  for (int host = 1; host < 32; ++host)
    if (kEmulationNumber[host] == emulation_signal) return host;
  return 0;
}

namespace {

bool process_of(HANDLE process, HandleInfo* info) {
  if (!handle_acquire(process, info) || info->kind != HandleKind::kProcess) {
    if (info->kind != HandleKind::kFree) handle_release(*info);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

// The exit code of an ended child: its exit status, or the code of the
// signal that killed it (exit_code_of_signal; the code given to
// TerminateProcess when that killed it).
// The status of a process that is not our child cannot be learnt on Linux:
// then the call fails with ERROR_NOT_SUPPORTED unless TerminateProcess of
// this handle ended it. may_have_record false: the child wrote no record
// itself, so one is looked for only after a signal ended it.
BOOL exit_code_of_process(HANDLE process, DWORD* exit_code, bool may_have_record) {
  if (platform_should_fail("GetExitCodeProcess")) return FALSE;
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process == GetCurrentProcess()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  HandleInfo info;
  if (!process_of(process, &info)) return FALSE;
  auto* r = static_cast<ProcessRecord*>(info.data);
  BOOL ok = TRUE;
  struct pollfd p = {info.fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) {
    *exit_code = STILL_ACTIVE;
  } else {
    siginfo_t si = {};
    int rc = r->maybe_child ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(info.fd), &si,
                                     WEXITED | WNOHANG | WNOWAIT)
                            : -1;
    DWORD recorded = 0;
    bool absent = false, found = false;
    if (!may_have_record && rc == 0 && si.si_pid != 0 && si.si_code == CLD_EXITED)
      absent = true;
    else
      found = exit_code_lookup(info.pid, r->start_time, &recorded, &absent);
    if (absent) r->no_exit_record.store(true);
    if (found) {
      // The full code the process recorded; its status holds the low byte.
      *exit_code = recorded;
    } else if (rc == 0 && si.si_pid != 0) {
      if (si.si_code == CLD_EXITED) {
        *exit_code = static_cast<DWORD>(si.si_status);
      } else if (r->terminated.load() && si.si_status == SIGKILL) {
        *exit_code = r->terminate_code.load();
      } else {
        *exit_code = exit_code_of_signal(si.si_status);
      }
    } else if (r->terminated.load()) {
      *exit_code = r->terminate_code.load();
    } else {
      SetLastError(ERROR_NOT_SUPPORTED);
      ok = FALSE;
    }
  }
  handle_release(info);
  return ok;
}

}  // namespace

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) { return exit_code_of_process(process, exit_code, true); }

BOOL process_exit_code_unrecorded(HANDLE process, DWORD* exit_code) {
  return exit_code_of_process(process, exit_code, false);
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  if (platform_should_fail("TerminateProcess")) return FALSE;
  if (process == GetCurrentProcess()) ExitProcess(exit_code);
  HandleInfo info;
  if (!process_of(process, &info)) return FALSE;
  auto* r = static_cast<ProcessRecord*>(info.data);
  BOOL ok = TRUE;
  struct pollfd p = {info.fd, POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    SetLastError(ERROR_ACCESS_DENIED);  // already ended
    ok = FALSE;
  } else {
    r->terminate_code.store(exit_code);
    r->terminated.store(true);
    if (exit_code > 255) exit_code_record_for(info.pid, r->start_time, exit_code);
    if (syscall(SYS_pidfd_send_signal, info.fd, SIGKILL, nullptr, 0) != 0) {
      set_last_error_from_errno(errno);
      ok = FALSE;
    }
  }
  handle_release(info);
  return ok;
}

void thread_take_default_action(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  syscall(SYS_tgkill, static_cast<pid_t>(syscall(SYS_getpid)), static_cast<pid_t>(syscall(SYS_gettid)), sig);
}

void ExitProcess(UINT exit_code) {
  // The status keeps the low 8 bits; a larger code is recorded whole.
  if (exit_code > 255) exit_code_record(exit_code);
  section_views_process_ending();
  if (!platform_lock_held()) loader_notify(DLL_PROCESS_DETACH);
  host_signals_process_ending();
  _exit(static_cast<int>(exit_code));
}

void ExitProcessBySignal(UINT exit_code, int sig) {
  if (exit_code > 255) exit_code_record(exit_code);
  section_views_process_ending();
  if (!platform_lock_held()) loader_notify(DLL_PROCESS_DETACH);
  host_signals_process_ending();
  // A terminating signal's default action ends the whole process here.
  if (sig > 0 && sig < NSIG && sig != SIGSTOP && sig != SIGTSTP && sig != SIGTTIN && sig != SIGTTOU)
    thread_take_default_action(sig);
  _exit(static_cast<int>(exit_code));
}

}  // namespace ostrel

#include <sys/resource.h>

namespace ostrel {

// A thread's priority is its nice value: each step above normal is one
// nice step lower. Raising it needs the right to lower nice values (root
// here); without it the call fails with ERROR_ACCESS_DENIED.
BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (platform_should_fail("SetThreadPriority")) return FALSE;
  if (priority < THREAD_PRIORITY_IDLE || priority > THREAD_PRIORITY_TIME_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int tid = 0;
  if (thread == GetCurrentThread()) {
    tid = static_cast<int>(syscall(SYS_gettid));
  } else {
    HandleInfo info;
    if (!thread_of(thread, &info)) return FALSE;
    auto* r = static_cast<ThreadRecord*>(info.data);
    tid = wait_for_tid(r);
    bool ended = thread_record_ended(r);
    handle_release(info);
    if (tid == 0 || ended) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -priority) != 0) {
    SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WaitOnAddress(volatile void* address, void* compare, size_t size, DWORD milliseconds) {
  if (size != sizeof(uint32_t) || !address || !compare) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint32_t expected;
  memcpy(&expected, compare, sizeof expected);
  timespec ts;
  timespec* limit = nullptr;
  if (milliseconds != INFINITE) {
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    limit = &ts;
  }
  auto* word = const_cast<uint32_t*>(static_cast<volatile uint32_t*>(address));
  if (futex(word, FUTEX_WAIT_PRIVATE, expected, limit) != 0 && errno == ETIMEDOUT) {
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

void WakeByAddressSingle(void* address) { futex(static_cast<uint32_t*>(address), FUTEX_WAKE_PRIVATE, 1, nullptr); }

void limit_thread_heaps(int count) {
  if (count > 0) mallopt(M_ARENA_MAX, count);
}

}  // namespace ostrel
