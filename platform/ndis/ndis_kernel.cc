// Spin locks, stalls, timers on their clock, system threads and events.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/ndis/ndis.h"
#include "platform/sync/sync.h"

namespace ostrel {

void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock) { new (&lock->lock) std::mutex; }
void NdisFreeSpinLock(NDIS_SPIN_LOCK*) {}
void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock) { lock->lock.lock(); }
void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock) { lock->lock.unlock(); }
void NdisStallExecution(UINT microseconds) { usleep(microseconds); }

// ---- timers ----------------------------------------------------------------
namespace {

struct TimerService {
  std::mutex lock;
  std::condition_variable changed;  // armed set or running timer changed
  std::vector<NDIS_TIMER*> armed;
  NDIS_TIMER* running = nullptr;
  std::thread::id running_on;
  bool manual = false;
  uint64_t manual_now = 0;
  bool thread_started = false;
};

TimerService& service() {
  static TimerService* s = new TimerService;  // lives for the process
  return *s;
}

uint64_t real_now() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t now_locked(TimerService& s) { return s.manual ? s.manual_now : real_now(); }

// Runs every due timer; called with the lock held, returns with it held.
void run_due(TimerService& s, std::unique_lock<std::mutex>& g) {
  for (;;) {
    uint64_t now = now_locked(s);
    NDIS_TIMER* due = nullptr;
    for (size_t i = 0; i < s.armed.size(); i++) {
      if (s.armed[i]->due <= now) {
        due = s.armed[i];
        s.armed.erase(s.armed.begin() + static_cast<long>(i));
        break;
      }
    }
    if (due == nullptr) return;
    due->armed = false;
    s.running = due;
    s.running_on = std::this_thread::get_id();
    NDIS_TIMER_FUNCTION fn = due->function;
    void* ctx = due->context;
    g.unlock();
    fn(nullptr, ctx, nullptr, nullptr);
    g.lock();
    s.running = nullptr;
    s.changed.notify_all();
  }
}

void timer_thread() {
  TimerService& s = service();
  std::unique_lock<std::mutex> g(s.lock);
  for (;;) {
    if (!s.manual) run_due(s, g);
    uint64_t next = UINT64_MAX;
    if (!s.manual) {
      for (NDIS_TIMER* t : s.armed) next = std::min(next, t->due);
    }
    if (next == UINT64_MAX) {
      s.changed.wait(g);
    } else {
      uint64_t now = real_now();
      if (next > now) s.changed.wait_for(g, std::chrono::milliseconds(next - now));
    }
  }
}

}  // namespace

void NdisInitializeTimer(NDIS_TIMER* timer, NDIS_TIMER_FUNCTION function, void* context) {
  timer->function = function;
  timer->context = context;
  timer->armed = false;
  timer->due = 0;
}

void NdisSetTimer(NDIS_TIMER* timer, UINT milliseconds) {
  TimerService& s = service();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.manual && !s.thread_started) {
    s.thread_started = true;
    std::thread(timer_thread).detach();
  }
  timer->due = now_locked(s) + milliseconds;
  if (!timer->armed) {
    timer->armed = true;
    s.armed.push_back(timer);
  }
  s.changed.notify_all();
}

void NdisCancelTimer(NDIS_TIMER* timer, bool* cancelled) {
  TimerService& s = service();
  std::unique_lock<std::mutex> g(s.lock);
  bool was = false;
  for (size_t i = 0; i < s.armed.size(); i++) {
    if (s.armed[i] == timer) {
      s.armed.erase(s.armed.begin() + static_cast<long>(i));
      was = true;
      break;
    }
  }
  timer->armed = false;
  while (s.running == timer && s.running_on != std::this_thread::get_id()) s.changed.wait(g);
  if (cancelled) *cancelled = was;
}

void ndis_clock_manual() {
  TimerService& s = service();
  std::lock_guard<std::mutex> g(s.lock);
  s.manual = true;
  s.changed.notify_all();
}

void ndis_clock_advance(uint64_t milliseconds) {
  TimerService& s = service();
  std::unique_lock<std::mutex> g(s.lock);
  s.manual_now += milliseconds;
  run_due(s, g);
}

uint64_t ndis_clock_now() {
  TimerService& s = service();
  std::lock_guard<std::mutex> g(s.lock);
  return now_locked(s);
}

// ---- system threads ---------------------------------------------------------------
struct SystemThread {
  std::thread thread;
};

NTSTATUS PsCreateSystemThread(SystemThread** thread, PKSTART_ROUTINE routine, void* context) {
  *thread = nullptr;
  if (platform_should_fail("PsCreateSystemThread")) return STATUS_INSUFFICIENT_RESOURCES;
  auto* t = new SystemThread;
  try {
    t->thread = std::thread(routine, context);
  } catch (...) {
    delete t;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *thread = t;
  return STATUS_SUCCESS;
}

void ps_join_system_thread(SystemThread* thread) {
  if (thread == nullptr) return;
  if (thread->thread.joinable()) thread->thread.join();
  delete thread;
}

namespace {
std::atomic<int> g_realtime_threads{0};
std::atomic<pid_t> g_realtime_tid{0};

// Counts the calling thread among the real-time system threads while it
// lives.
struct RealtimeMark {
  bool set = false;
  ~RealtimeMark() {
    if (set) g_realtime_threads--;
  }
};
thread_local RealtimeMark t_realtime;
}  // namespace

int ndis_realtime_thread_cpu() {
  if (g_realtime_threads.load() != 1) return -1;
  // The processor it last ran on is field 39 of its stat line.
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(g_realtime_tid.load()));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* p = strrchr(text, ')');  // the name may hold blanks
  if (p == nullptr) return -1;
  int field = 2;
  for (const char* q = p + 1; *q != 0; q++) {
    if (*q == ' ' && ++field == 39) return atoi(q + 1);
  }
  return -1;
}

void KeSetPriorityThread(int priority) {
  // Kernel priorities 16..31 are the real-time class; map 16 to the lowest
  // real-time priority of the round-robin policy. Without the privilege the
  // thread keeps its ordinary priority.
  if (priority < 16) return;
  if (!t_realtime.set) {
    t_realtime.set = true;
    g_realtime_threads++;
    g_realtime_tid = gettid();
  }
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_RR) + (priority - 16);
  pthread_setschedparam(pthread_self(), SCHED_RR, &p);
}

// ---- events ---------------------------------------------------------------------------
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool state) {
  event->signalled.store(state ? 1 : 0);
  event->waiters.store(0);
  event->type = type;
  event->named = nullptr;
}

namespace {

uint32_t* event_word(KEVENT* event) { return reinterpret_cast<uint32_t*>(&event->signalled); }

}  // namespace

void KeSetEvent(KEVENT* event) {
  if (event->named != nullptr) {
    SetEvent(event->named);
    return;
  }
  // The store and the look at the waiters are both sequentially
  // consistent, as are a waiter's count and its look at the state: one of
  // the two always sees the other.
  if (event->signalled.exchange(1) != 0) return;
  if (event->waiters.load() == 0) return;
  syscall(SYS_futex, event_word(event), FUTEX_WAKE_PRIVATE, event->type == SynchronizationEvent ? 1 : INT32_MAX,
          nullptr, nullptr, 0);
}

void KeClearEvent(KEVENT* event) {
  if (event->named != nullptr) {
    ResetEvent(event->named);
    return;
  }
  event->signalled.store(0);
}

bool KeWaitForSingleObject(KEVENT* event, int64_t timeout_ms) {
  if (event->named != nullptr) {
    return WaitForSingleObject(event->named, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) ==
           WAIT_OBJECT_0;
  }
  // A synchronization event is taken by the one wait that clears it.
  auto take = [event] {
    if (event->type == SynchronizationEvent) {
      uint32_t one = 1;
      return event->signalled.compare_exchange_strong(one, 0);
    }
    return event->signalled.load() != 0;
  };
  if (take()) return true;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  event->waiters.fetch_add(1);
  bool got = false;
  for (;;) {
    if (take()) {
      got = true;
      break;
    }
    timespec left{};
    timespec* limit = nullptr;
    if (timeout_ms >= 0) {
      auto rest = until - std::chrono::steady_clock::now();
      if (rest <= std::chrono::steady_clock::duration::zero()) break;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
      left.tv_sec = static_cast<time_t>(ns / 1000000000);
      left.tv_nsec = static_cast<long>(ns % 1000000000);
      limit = &left;
    }
    syscall(SYS_futex, event_word(event), FUTEX_WAIT_PRIVATE, 0u, limit, nullptr, 0);
  }
  event->waiters.fetch_sub(1);
  return got;
}

KEVENT* IoCreateNotificationEvent(const char* name, HANDLE* handle) {
  if (handle) *handle = nullptr;
  if (platform_should_fail("IoCreateNotificationEvent")) return nullptr;
  const char* prefix = "\\BaseNamedObjects\\";
  if (name == nullptr || strncmp(name, prefix, strlen(prefix)) != 0) return nullptr;
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name + strlen(prefix));
  if (h == nullptr) return nullptr;
  auto* event = new KEVENT;
  event->type = NotificationEvent;
  event->named = h;
  if (handle) *handle = h;
  return event;
}

void ndis_free_named_event(KEVENT* event) {
  if (event == nullptr) return;
  if (event->named != nullptr) CloseHandle(event->named);
  delete event;
}

}  // namespace ostrel
