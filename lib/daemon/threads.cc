// The thread layer of the native daemons: the thread list, MUTEX, COND,
// RWLOCK, the worker pools and the library lock, over the platform's
// threads, critical sections and kernel objects.

#include "lib/daemon/threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "platform/base/error.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

// The three process-wide locks: thread list, lazy MUTEX initialisation,
// lazy COND creation. Created once and never destroyed, so that threads that
// outlive main can still use them.
struct LibLocks {
  CRITICAL_SECTION list;
  CRITICAL_SECTION mutex_init;
  CRITICAL_SECTION cond_init;
};

LibLocks& lib_locks() {
  static LibLocks* locks = [] {
    auto* l = new LibLocks;
    InitializeCriticalSection(&l->list);
    InitializeCriticalSection(&l->mutex_init);
    InitializeCriticalSection(&l->cond_init);
    return l;
  }();
  return *locks;
}

THREAD_INFO* g_head = nullptr;
THREAD_INFO* g_tail = nullptr;

// Both run under the thread-list lock.
void list_unlink(THREAD_INFO* info) {
  if (info->previous) info->previous->next = info->next;
  else g_head = info->next;
  if (info->next) info->next->previous = info->previous;
  else g_tail = info->previous;
  info->next = info->previous = nullptr;
}

THREAD_INFO* list_find(DWORD id) {
  for (THREAD_INFO* t = g_head; t != nullptr; t = t->next)
    if (t->id == id) return t;
  return nullptr;
}

// Takes the calling thread's entry off the list; nullptr when thread_kill
// took it already.
THREAD_INFO* list_take_self() {
  EnterCriticalSection(&lib_locks().list);
  THREAD_INFO* info = list_find(GetCurrentThreadId());
  if (info != nullptr) list_unlink(info);
  LeaveCriticalSection(&lib_locks().list);
  return info;
}

// The entry is found by thread id under the list lock, never through the
// start argument: thread_kill may free the entry at any time, and a live
// thread's id cannot belong to another thread.
unsigned thread_start(void*) {
  void (*routine)(void*) = nullptr;
  void* argument = nullptr;
  EnterCriticalSection(&lib_locks().list);
  THREAD_INFO* info = list_find(GetCurrentThreadId());
  if (info != nullptr) {
    routine = info->routine;
    argument = info->argument;
  }
  LeaveCriticalSection(&lib_locks().list);
  if (routine == nullptr) return 0;
  routine(argument);
  info = list_take_self();
  if (info != nullptr) {
    CloseHandle(info->handle);
    free(info);
  }
  return 0;
}

// The system's text for a Win32 code, without its line end.
void system_text(DWORD code, char* buffer, size_t size) {
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           0, buffer, static_cast<DWORD>(size), nullptr);
  if (n == 0) {
    snprintf(buffer, size, "error %u", code);
    return;
  }
  size_t len = strnlen(buffer, size - 1);
  buffer[len] = '\0';
  while (len > 0 && (buffer[len - 1] == '\r' || buffer[len - 1] == '\n' || buffer[len - 1] == ' '))
    buffer[--len] = '\0';
}

// Saves the thread's last error as the saved system error and logs a 401
// line with the system's text for it.
void log_primitive_failure(const char* format) {
  DWORD code = GetLastError();
  char text[512];
  system_text(code, text, sizeof text);
  nt_map_error(code);
  log_numbered(format, text);
}

int load_kind(MUTEX* mutex) { return __atomic_load_n(&mutex->kind, __ATOMIC_ACQUIRE); }

}  // namespace

// ---------------------------------------------------------------- threads

void thread_lib_init() { lib_locks(); }

DWORD thread_create(void (*routine)(void*), void* argument, int flags) {
  return thread_create_sized(routine, argument, flags, 0);
}

DWORD thread_create_sized(void (*routine)(void*), void* argument, int flags, size_t stack_size) {
  thread_lib_init();
  auto* info = static_cast<THREAD_INFO*>(calloc(1, sizeof(THREAD_INFO)));
  if (info == nullptr) {
    log_numbered("401 Internal error: out of memory");
    return 0;
  }
  info->routine = routine;
  info->argument = argument;
  info->flags = flags;
  unsigned id = 0;
  SetLastError(0);
  uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_start, info, CREATE_SUSPENDED, &id);
  if (handle == 0) {
    DWORD code = GetLastError();
    if (code != 0) nt_map_error(code);
    log_numbered("401 Internal error: cannot create thread (%m)");
    free(info);
    return 0;
  }
  info->id = id;
  info->handle = reinterpret_cast<HANDLE>(handle);
  EnterCriticalSection(&lib_locks().list);
  info->previous = g_tail;
  if (g_tail) g_tail->next = info;
  else g_head = info;
  g_tail = info;
  LeaveCriticalSection(&lib_locks().list);
  if (!(flags & THREAD_SUSPENDED)) ResumeThread(info->handle);
  return id;
}

DWORD thread_self() { return GetCurrentThreadId(); }

void thread_exit(int status) {
  THREAD_INFO* info = list_take_self();
  if (info == nullptr) return;
  CloseHandle(info->handle);
  free(info);
  _endthreadex(static_cast<unsigned>(status));
  ExitThread(static_cast<DWORD>(status));
}

int thread_kill(DWORD id) {
  EnterCriticalSection(&lib_locks().list);
  THREAD_INFO* info = list_find(id);
  if (info != nullptr) list_unlink(info);
  LeaveCriticalSection(&lib_locks().list);
  if (info == nullptr) return -1;
  TerminateThread(info->handle, 0);
  CloseHandle(info->handle);
  free(info);
  return 1;
}

int thread_resume(DWORD id) {
  EnterCriticalSection(&lib_locks().list);
  THREAD_INFO* info = list_find(id);
  if (info != nullptr) ResumeThread(info->handle);
  LeaveCriticalSection(&lib_locks().list);
  return info != nullptr ? 1 : -1;
}

int thread_suspend(DWORD id) {
  EnterCriticalSection(&lib_locks().list);
  THREAD_INFO* info = list_find(id);
  if (info != nullptr) SuspendThread(info->handle);
  LeaveCriticalSection(&lib_locks().list);
  return info != nullptr ? 1 : -1;
}

// ---------------------------------------------------------------- MUTEX

int mutex_init(MUTEX* mutex, int kind) {
  if (kind == 1) {
    InitializeCriticalSection(&mutex->cs);
    mutex->handle = nullptr;
    __atomic_store_n(&mutex->kind, 1, __ATOMIC_RELEASE);
    return 0;
  }
  HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr);
  if (handle == nullptr) {
    nt_map_error(GetLastError());
    log_numbered("401 Internal error: mutex init failed (%m)");
    return 1;
  }
  mutex->handle = handle;
  __atomic_store_n(&mutex->kind, 2, __ATOMIC_RELEASE);
  return 0;
}

int mutex_adopt(MUTEX* mutex, HANDLE handle) {
  mutex->handle = handle;
  __atomic_store_n(&mutex->kind, 2, __ATOMIC_RELEASE);
  return 0;
}

int mutex_lock(MUTEX* mutex) {
  int kind = load_kind(mutex);
  if (kind == 0) {
    CRITICAL_SECTION* lazy = &lib_locks().mutex_init;
    EnterCriticalSection(lazy);
    if (mutex->kind == 0) {
      InitializeCriticalSection(&mutex->cs);
      __atomic_store_n(&mutex->kind, 1, __ATOMIC_RELEASE);
    }
    LeaveCriticalSection(lazy);
    kind = load_kind(mutex);
  }
  if (kind == 1) {
    EnterCriticalSection(&mutex->cs);
    return 0;
  }
  DWORD result = WaitForSingleObject(mutex->handle, INFINITE);
  // An abandoned mutex is owned by the caller all the same: reporting it as a
  // failure would leave it held forever, since callers do not unlock after a
  // failed lock.
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) return 0;
  log_primitive_failure("401 Internal error: mutex lock failed: %s");
  return 1;
}

int mutex_unlock(MUTEX* mutex) {
  int kind = load_kind(mutex);
  if (kind == 1) {
    LeaveCriticalSection(&mutex->cs);
    return 0;
  }
  if (kind == 2 && !ReleaseMutex(mutex->handle)) {
    log_primitive_failure("401 Internal error: mutex unlock failed: %s");
    return 1;
  }
  return 0;
}

int mutex_destroy(MUTEX* mutex) {
  int kind = load_kind(mutex);
  if (kind == 1) {
    DeleteCriticalSection(&mutex->cs);
  } else if (kind == 2) {
    if (!CloseHandle(mutex->handle)) {
      log_primitive_failure("401 Internal error: mutex release failed: %s");
      return 1;
    }
    mutex->handle = nullptr;
  }
  __atomic_store_n(&mutex->kind, 0, __ATOMIC_RELEASE);
  return 0;
}

MUTEX* library_lock() {
  static MUTEX lock{};
  return &lock;
}

// ---------------------------------------------------------------- COND

int cond_init(COND* cond) {
  if (__atomic_load_n(&cond->flags, __ATOMIC_ACQUIRE) & 1) return 0;
  CRITICAL_SECTION* lock = &lib_locks().cond_init;
  EnterCriticalSection(lock);
  int rc = 0;
  if (!(cond->flags & 1)) {
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 64, nullptr);
    if (semaphore == nullptr) {
      nt_map_error(GetLastError());
      rc = -1;
    } else {
      cond->semaphore = semaphore;
      __atomic_or_fetch(&cond->flags, 1, __ATOMIC_RELEASE);
    }
  }
  LeaveCriticalSection(lock);
  return rc;
}

int cond_wait(COND* cond, MUTEX* mutex) {
  if (cond_init(cond) != 0) return -1;
  mutex_unlock(mutex);
  DWORD result = WaitForSingleObject(cond->semaphore, INFINITE);
  DWORD code = GetLastError();
  mutex_lock(mutex);
  if (result != WAIT_OBJECT_0) {
    nt_map_error(code);
    return -1;
  }
  return 0;
}

int cond_signal(COND* cond) {
  if (cond_init(cond) != 0) return -1;
  if (!ReleaseSemaphore(cond->semaphore, 1, nullptr)) {
    nt_map_error(GetLastError());
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- RWLOCK

int RWLOCK_init(RWLOCK* lock) {
  lock->readers_may_enter = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  if (lock->readers_may_enter == nullptr) {
    nt_map_error(GetLastError());
    log_numbered("401 Internal error: RWLOCK_init: CreateEvent failed (%m)");
    ExitProcess(1);
  }
  lock->owner = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  if (lock->owner == nullptr) {
    nt_map_error(GetLastError());
    log_numbered("401 Internal error: RWLOCK_init: CreateSemaphore failed (%m)");
    ExitProcess(1);
  }
  InitializeCriticalSection(&lock->writers);
  InitializeCriticalSection(&lock->readers_guard);
  lock->readers = -1;
  return 0;
}

int RWLOCK_rdlock(RWLOCK* lock) {
  // Behind a waiting writer; then join the group. The first reader holds the
  // guard until the group owns the semaphore, so later readers cannot pass
  // it while a writer still holds the semaphore.
  WaitForSingleObject(lock->readers_may_enter, INFINITE);
  EnterCriticalSection(&lock->readers_guard);
  if (InterlockedIncrement(&lock->readers) == 0) WaitForSingleObject(lock->owner, INFINITE);
  LeaveCriticalSection(&lock->readers_guard);
  return 0;
}

int RWLOCK_wrlock(RWLOCK* lock) {
  EnterCriticalSection(&lock->writers);
  ResetEvent(lock->readers_may_enter);
  WaitForSingleObject(lock->owner, INFINITE);
  return 0;
}

int RWLOCK_unlock(RWLOCK* lock, void* ignored, int mode) {
  if (mode == 1) {
    EnterCriticalSection(&lock->readers_guard);
    if (InterlockedDecrement(&lock->readers) < 0) ReleaseSemaphore(lock->owner, 1, nullptr);
    LeaveCriticalSection(&lock->readers_guard);
    return 0;
  }
  SetEvent(lock->readers_may_enter);
  ReleaseSemaphore(lock->owner, 1, nullptr);
  LeaveCriticalSection(&lock->writers);
  return 0;
}

// ---------------------------------------------------------------- worker pools

namespace {

// Takes one wake-up, sleeping until there is one.
void queue_sleep(THREAD_QUEUE* queue) {
  for (;;) {
    uint32_t n = __atomic_load_n(&queue->wakeups, __ATOMIC_ACQUIRE);
    if (n == 0) {
      WaitOnAddress(&queue->wakeups, &n, sizeof n, INFINITE);
      continue;
    }
    if (__atomic_compare_exchange_n(&queue->wakeups, &n, n - 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  }
}

void queue_wake(THREAD_QUEUE* queue) {
  __atomic_add_fetch(&queue->wakeups, 1, __ATOMIC_RELEASE);
  WakeByAddressSingle(&queue->wakeups);
}

// The queue's MUTEX is held for a few stores at a time: a thread that finds
// it taken tries again for a moment before it sleeps on it, as sleeping and
// waking cost far more than the hold.
void queue_lock(THREAD_QUEUE* queue) {
  if (load_kind(&queue->mutex) == 1) {
    for (int i = 0; i < 100; ++i) {
      if (TryEnterCriticalSection(&queue->mutex.cs)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  mutex_lock(&queue->mutex);
}

void queue_worker(void* argument) {
  auto* queue = static_cast<THREAD_QUEUE*>(argument);
  queue_lock(queue);
  for (;;) {
    while (queue->jobs == nullptr) {
      if (queue->idle >= queue->max_idle) {
        queue->workers--;
        mutex_unlock(&queue->mutex);
        return;
      }
      queue->idle++;
      mutex_unlock(&queue->mutex);
      queue_sleep(queue);
      queue_lock(queue);
    }
    THREAD_JOB* job = queue->jobs;  // the newest
    queue->jobs = job->next;
    mutex_unlock(&queue->mutex);
    queue->routine(job->argument);
    free(job);
    queue_lock(queue);
  }
}

}  // namespace

int thread_queue_init(THREAD_QUEUE* queue, const char* name, void (*routine)(void*),
                      int default_max_idle) {
  memset(queue, 0, sizeof *queue);
  mutex_init(&queue->mutex, 1);
  queue->routine = routine;
  char setting[256];
  snprintf(setting, sizeof setting, "%s.max_idle_threads", name != nullptr ? name : "default");
  queue->max_idle = static_cast<int>(config_get_int(setting, default_max_idle));
  return queue->max_idle;
}

int thread_queue_add(THREAD_QUEUE* queue, void* argument) {
  auto* job = static_cast<THREAD_JOB*>(calloc(1, sizeof(THREAD_JOB)));
  if (job == nullptr) return -1;
  job->argument = argument;
  bool start_worker = false;
  bool wake = false;
  queue_lock(queue);
  job->next = queue->jobs;
  queue->jobs = job;
  if (queue->idle > 0) {
    wake = true;
    queue->idle--;
  } else {
    queue->workers++;
    start_worker = true;
  }
  mutex_unlock(&queue->mutex);
  // Woken after the unlock, the worker does not find the MUTEX still held.
  if (wake) queue_wake(queue);
  // A worker that cannot start is not reported; the job waits for the next
  // worker that comes free.
  if (start_worker && thread_create_sized(queue_worker, queue, 0, queue->stack_size) == 0) {
    mutex_lock(&queue->mutex);
    queue->workers--;
    mutex_unlock(&queue->mutex);
  }
  return 0;
}

void thread_queue_yield(THREAD_QUEUE* queue) {
  // On one processor the busy workers get the turn, so that one of them may
  // finish and take the next job; with more, they run beside the caller and
  // the yield would only delay it (on a loaded host by a whole time slice).
  static const bool one_processor = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors <= 1;
  }();
  if (one_processor && __atomic_load_n(&queue->idle, __ATOMIC_RELAXED) == 0) Sleep(0);
}

}  // namespace ostrel
