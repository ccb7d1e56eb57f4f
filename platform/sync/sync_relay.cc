// Process ends for the waits that sleep on futex words. A wait for table
// objects and processes together sleeps on the objects' words, and the end
// of a process touches no word: it was seen only at the wait's next look,
// up to a slice later. One host thread per process (the relay, started with
// the first such wait) keeps the process descriptors of those waits in an
// epoll set and bumps and wakes a word of the waiter's own when one of them
// ends; the waiter sleeps on that word beside the objects' words.
//
// The words lie in a static table that is never freed: the relay may bump
// a slot that its waiter has just given up, which at worst wakes the slot's
// next user for one more look. A copy of the process (fork) has no relay
// thread: it drops what it inherited and starts its own when it needs one.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/process/thread.h"
#include "platform/sync/sync_table.h"

namespace ostrel::sync_table {
namespace {

constexpr unsigned kRelaySlots = 256;

struct RelaySlot {
  uint32_t word;
  bool used;
};

RelaySlot g_slots[kRelaySlots];
int g_epoll = -1;
DWORD g_owner = 0;  // the process whose relay g_epoll serves
bool g_failed = false;

// Guards the slots and the set among this process's threads (the platform
// lock only keeps a thread from being stopped inside). The word holds the
// pid of the process whose thread holds it: a copy made by fork while
// another thread held it, a thread the copy does not have, takes it over.
std::atomic<DWORD> g_guard{0};

void guard_enter() {
  platform_lock_enter();
  DWORD me = GetCurrentProcessId();
  for (;;) {
    DWORD held = g_guard.load(std::memory_order_relaxed);
    if (held != me && g_guard.compare_exchange_weak(held, me, std::memory_order_acquire)) return;
    sched_yield();
  }
}

void guard_leave() {
  g_guard.store(0, std::memory_order_release);
  platform_lock_leave();
}

void* relay_main(void* argument) {
  int set = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  struct epoll_event events[16];
  for (;;) {
    int n = epoll_wait(set, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    for (int i = 0; i < n; ++i) {
      uint32_t* word = &g_slots[events[i].data.u32 % kRelaySlots].word;
      __atomic_add_fetch(word, 1, __ATOMIC_RELEASE);
      futex_wake_all(word);
    }
  }
}

// The relay of this process, started when there is none; false when it
// cannot run (the wait then looks again every slice).
bool relay_running() {
  DWORD me = GetCurrentProcessId();
  if (g_owner != me) {
    // Inherited from the process this one is a copy of: that process's set,
    // and registrations of threads this one does not have.
    if (g_epoll >= 0) close(g_epoll);
    g_epoll = -1;
    g_failed = false;
    for (RelaySlot& s : g_slots) s.used = false;
    g_owner = me;
  }
  if (g_epoll >= 0) return true;
  if (g_failed) return false;
  g_failed = true;
  int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return false;
  if (thread_start_detached_quiet(relay_main, reinterpret_cast<void*>(static_cast<intptr_t>(set))) != 0) {
    close(set);
    return false;
  }
  g_epoll = set;
  g_failed = false;
  return true;
}

}  // namespace

bool relay_watch_begin(RelayWatch* watch, const int* fds, unsigned count) {
  watch->slot = -1;
  watch->count = 0;
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return false;
  guard_enter();
  bool ok = relay_running();
  if (ok) {
    ok = false;
    for (unsigned i = 0; i < kRelaySlots; ++i) {
      if (g_slots[i].used) continue;
      g_slots[i].used = true;
      watch->slot = static_cast<int>(i);
      ok = true;
      break;
    }
  }
  if (ok) {
    watch->word = &g_slots[watch->slot].word;
    // Read before the descriptors join the set: an end from then on
    // changes the word from this value.
    watch->seen = load_word(watch->word);
    for (unsigned i = 0; i < count && ok; ++i) {
      // A copy of its own: one descriptor may be in several waits at once,
      // and the set takes each descriptor once.
      int fd = fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        ok = false;
        break;
      }
      struct epoll_event event = {};
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.u32 = static_cast<uint32_t>(watch->slot);
      if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(fd);
        ok = false;
        break;
      }
      watch->fds[watch->count++] = fd;
    }
  }
  guard_leave();
  if (!ok) relay_watch_end(watch);
  return ok;
}

void relay_watch_end(RelayWatch* watch) {
  guard_enter();
  for (unsigned i = 0; i < watch->count; ++i) {
    if (g_owner == GetCurrentProcessId() && g_epoll >= 0) epoll_ctl(g_epoll, EPOLL_CTL_DEL, watch->fds[i], nullptr);
    close(watch->fds[i]);
  }
  watch->count = 0;
  if (watch->slot >= 0) g_slots[watch->slot].used = false;
  watch->slot = -1;
  guard_leave();
}

}  // namespace ostrel::sync_table
