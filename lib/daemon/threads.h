// Threads, locks and worker pools of the native daemons.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sync/sync.h"
#include "platform/base/types.h"

namespace ostrel {

struct THREAD_INFO {
  THREAD_INFO* next;
  THREAD_INFO* previous;
  DWORD id;
  HANDLE handle;
  void (*routine)(void*);
  void* argument;
  int flags;
};

constexpr int THREAD_SUSPENDED = 4;

void thread_lib_init();
void initlibuser();
DWORD thread_create(void (*routine)(void*), void* argument, int flags);
// The same with the thread's stack size (0 = the system's default).
DWORD thread_create_sized(void (*routine)(void*), void* argument, int flags, size_t stack_size);
DWORD thread_self();
void thread_exit(int status);
int thread_kill(DWORD id);
int thread_resume(DWORD id);
int thread_suspend(DWORD id);

// A zero-filled MUTEX is valid and becomes kind 1 at its first lock.
struct MUTEX {
  CRITICAL_SECTION cs;
  HANDLE handle;
  int kind;  // 0 not initialised, 1 critical section, 2 Win32 mutex
};
int mutex_init(MUTEX* mutex, int kind);
int mutex_adopt(MUTEX* mutex, HANDLE handle);
int mutex_lock(MUTEX* mutex);
int mutex_unlock(MUTEX* mutex);
int mutex_destroy(MUTEX* mutex);

struct COND {
  HANDLE semaphore;
  volatile LONG flags;  // 1 = created
};
int cond_init(COND* cond);
int cond_wait(COND* cond, MUTEX* mutex);
int cond_signal(COND* cond);

// Readers-writer lock. The semaphore is held either by one writer or by the
// group of readers inside; the reader count changes only under
// readers_guard, and the first reader of a group keeps that guard while it
// waits for the semaphore, so no reader gets in beside a writer. A waiting
// writer resets the event so that new readers wait behind it.
struct RWLOCK {
  HANDLE readers_may_enter;  // manual-reset event
  HANDLE owner;              // semaphore (1, 1)
  CRITICAL_SECTION writers;
  volatile LONG readers;     // starts at -1
  CRITICAL_SECTION readers_guard;
};
int RWLOCK_init(RWLOCK* lock);
int RWLOCK_rdlock(RWLOCK* lock);
int RWLOCK_wrlock(RWLOCK* lock);
int RWLOCK_unlock(RWLOCK* lock, void* ignored, int mode);  // mode 1: read unlock

struct THREAD_JOB {
  THREAD_JOB* next;
  void* argument;
};

// A pool of workers for jobs. Idle workers sleep on a count of wake-ups
// within the process (as on a semaphore): handing a job to one costs no
// kernel object.
struct THREAD_QUEUE {
  uint32_t wakeups;  // waited on by address
  MUTEX mutex;
  THREAD_JOB* jobs;
  void (*routine)(void*);
  int max_idle;
  int idle;
  int workers;
  size_t stack_size;  // of each worker; 0 = the system's default
};
int thread_queue_init(THREAD_QUEUE* queue, const char* name, void (*routine)(void*), int default_max_idle);
int thread_queue_add(THREAD_QUEUE* queue, void* argument);
void thread_queue_yield(THREAD_QUEUE* queue);

// The library lock that serialises the log state and the config cache users.
MUTEX* library_lock();

}  // namespace ostrel
