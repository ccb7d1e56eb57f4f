// The waits over every waitable handle: objects of the table (events,
// mutexes, semaphores), processes and threads, one or all of them, with a
// time-out.
#include "platform/sync/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/sync/section_table.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync_table.h"
#include "platform/process/thread.h"
namespace ostrel {

using namespace sync_table;

namespace {

// ---- waits ------------------------------------------------------------

struct Target {
  HandleKind kind = HandleKind::kFree;
  HandleInfo info;
  Segment* seg = nullptr;
  uint64_t registered_seq = 0;  // event: pulse_seq when the wait began
  bool after_mode = false;      // event: only a set after after_point counts
  uint64_t after_point = 0;
  bool registered = false;
  bool never = false;           // pseudo handle: never signalled
};

enum class Ready { kNo, kYes, kAbandoned };

Ready object_ready(Target& t, Object& o, bool check_owner) {
  switch (o.type) {
    case kEventObject:
      if (t.after_mode) return t.registered_seq < o.manual_release ? Ready::kYes : Ready::kNo;
      if (o.signaled) return Ready::kYes;
      if (t.registered_seq < o.manual_release) return Ready::kYes;
      if (!o.manual && o.auto_tokens && t.registered_seq < o.auto_release) return Ready::kYes;
      return Ready::kNo;
    case kMutexObject: {
      if (o.owner_tid == 0) return Ready::kYes;
      Self me = actor();
      if (o.owner_pid == me.pid && o.owner_start == me.start && o.owner_tid == actor_tid()) return Ready::kYes;
      if (check_owner && !owner_alive(o)) return Ready::kAbandoned;
      return Ready::kNo;
    }
    case kSemaphoreObject: return o.count > 0 ? Ready::kYes : Ready::kNo;
  }
  return Ready::kNo;
}

void object_take(Header* h, Target& t, Object& o) {
  switch (o.type) {
    case kEventObject:
      if (!o.manual) {
        if (o.signaled) {
          o.signaled = 0;
        } else if (o.auto_tokens) {
          --o.auto_tokens;
        }
      }
      break;
    case kMutexObject: {
      Self me = actor();
      int tid = actor_tid();
      if (o.owner_tid != 0 && o.owner_pid == me.pid && o.owner_start == me.start && o.owner_tid == tid) {
        ++o.recursion;
      } else {
        o.owner_pid = me.pid;
        o.owner_tid = tid;
        o.owner_start = me.start;
        o.owner_ns = me.ns;
        o.recursion = 1;
      }
      break;
    }
    case kSemaphoreObject: --o.count; break;
  }
  __atomic_add_fetch(&o.seq, 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&h->seq, 1, __ATOMIC_RELEASE);
}

bool other_ready(Target& t) {
  if (t.never) return false;
  if (t.kind == HandleKind::kProcess) {
    struct pollfd p = {t.info.fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  if (t.kind == HandleKind::kThread) return thread_record_ended(t.info.data);
  return false;
}

// Takes an object of a wait whose table h is locked; an object of another
// root is taken under its own lock.
void take_target(Header* h, Target& t) {
  Header* oh = t.seg->h;
  bool foreign = oh != h;
  if (foreign && !lock_table(oh)) return;
  Object& o = oh->objects[t.info.object];
  if (o.type == type_of(t.kind) && o.generation == t.info.generation) object_take(oh, t, o);
  if (foreign) unlock_table(oh);
}

// The targets of one wait: a wait for a few handles (nearly every wait)
// keeps them on the stack, so a wait allocates nothing.
class TargetList {
 public:
  explicit TargetList(DWORD count) : count_(count) {
    if (count > kInline) {
      more_.resize(count);
      data_ = more_.data();
    }
  }
  TargetList(const TargetList&) = delete;
  TargetList& operator=(const TargetList&) = delete;
  Target& operator[](DWORD i) { return data_[i]; }
  const Target& operator[](DWORD i) const { return data_[i]; }
  Target* begin() { return data_; }
  Target* end() { return data_ + count_; }

 private:
  static constexpr DWORD kInline = 4;
  DWORD count_;
  Target inline_[kInline];
  std::vector<Target> more_;
  Target* data_ = inline_;
};

// One wait in progress: its targets and what the engine learned of them.
struct Wait {
  DWORD count;
  const HANDLE* handles;
  bool wait_all;
  TargetList targets;
  Header* single_header = nullptr;  // all objects in one segment: its header
  bool mixed_segments = false;
  bool need_slice = false;
  bool alertable = false;  // an alert of the thread ends it (WAIT_IO_COMPLETION)
  // The thread's alert word and its value read before the last look for an
  // alert (an alertable wait of a thread with a record).
  uint32_t* alert_word = nullptr;
  uint32_t alert_seen = 0;
  // Process handles among the targets, and whether any other target
  // (a thread, a pseudo handle) needs looking at every slice.
  unsigned processes = 0;
  bool others = false;
  RelayWatch relay = {};  // the processes' ends, while the wait sleeps
};

// Leaves every object the wait registered in and releases its handles.
void release_targets(Wait& w) {
  for (Target& t : w.targets) {
    if (t.registered && t.seg && lock_table(t.seg->h)) {
      Object& o = t.seg->h->objects[t.info.object];
      if (o.type != kNoObject && o.generation == t.info.generation && o.waiters) {
        if (--o.waiters == 0) o.auto_tokens = 0;
      }
      unlock_table(t.seg->h);
    }
    handle_release(t.info);
  }
}

// What a wait in progress holds, given back when its thread leaves it for
// good (thread_abandon_calls): its record lies on the wait's own frame.
struct AbandonedWait {
  AbandonRecord record;
  Wait* wait;
};

void undo_abandoned_wait(AbandonRecord* record) {
  platform_lock_enter();
  Wait& w = *reinterpret_cast<AbandonedWait*>(record)->wait;
  if (w.relay.slot >= 0) relay_watch_end(&w.relay);
  release_targets(w);
  platform_lock_leave();
}

// Looks up every handle of the wait; the error, or ERROR_SUCCESS.
DWORD acquire_targets(Wait& w) {
  for (DWORD i = 0; i < w.count; ++i) {
    Target& t = w.targets[i];
    if (handle_is_pseudo(w.handles[i])) {
      t.never = true;
      w.need_slice = true;
      w.others = true;
      continue;
    }
    if (!handle_acquire(w.handles[i], &t.info)) return ERROR_INVALID_HANDLE;
    t.kind = t.info.kind;
    if (type_of(t.kind) != kNoObject && t.info.data) {
      t.seg = static_cast<Segment*>(t.info.data);
      if (!w.single_header) w.single_header = t.seg->h;
      else if (w.single_header != t.seg->h) w.mixed_segments = true;
    } else if (t.kind == HandleKind::kProcess || t.kind == HandleKind::kThread) {
      w.need_slice = true;
      if (t.kind == HandleKind::kProcess) ++w.processes;
      else w.others = true;
    } else {
      return ERROR_INVALID_HANDLE;
    }
  }
  return ERROR_SUCCESS;
}

// A wait for all may not name one object twice.
DWORD check_distinct(const Wait& w) {
  for (DWORD i = 0; i < w.count; ++i)
    for (DWORD j = i + 1; j < w.count; ++j) {
      const Target& a = w.targets[i];
      bool same = a.seg && a.seg == w.targets[j].seg && a.info.object == w.targets[j].info.object;
      bool same_other = !a.seg && !a.never && w.handles[i] == w.handles[j];
      if (same || same_other) return ERROR_INVALID_PARAMETER;
    }
  return ERROR_SUCCESS;
}

// A single object that is free right now is taken under one lock of the
// table, without registering as a waiter. True when it was taken.
bool take_free_single(Wait& w) {
  Target& t = w.targets[0];
  Header* th = t.seg->h;
  if (!lock_table(th)) return false;
  Object& o = th->objects[t.info.object];
  bool taken = false;
  if (o.type == type_of(t.kind) && o.generation == t.info.generation) {
    t.registered_seq = t.after_mode ? t.after_point : o.pulse_seq;
    if (object_ready(t, o, false) == Ready::kYes) {
      object_take(th, t, o);
      taken = true;
    }
  }
  unlock_table(th);
  return taken;
}

// Registers in every object: the time of registration decides which pulses
// release this wait. The error, or ERROR_SUCCESS.
DWORD register_targets(Wait& w) {
  for (Target& t : w.targets) {
    if (!t.seg) continue;
    if (!lock_table(t.seg->h)) return GetLastError();
    Object& o = t.seg->h->objects[t.info.object];
    if (o.type != type_of(t.kind) || o.generation != t.info.generation) {
      unlock_table(t.seg->h);
      return ERROR_INVALID_HANDLE;
    }
    t.registered_seq = t.after_mode ? t.after_point : o.pulse_seq;
    ++o.waiters;
    t.registered = true;
    unlock_table(t.seg->h);
  }
  return ERROR_SUCCESS;
}

// A wait for at most this many handles (nearly every wait: the runtime's
// waits name its interrupt event and one or two handles) looks and sleeps
// with arrays of this size; a larger one with arrays for the most a wait
// may name. The large arrays (some 4 kB) pushed the stack of every wait
// over pages it never used otherwise, each a page copied after a fork.
constexpr DWORD kFewObjects = 8;

// What one look at the objects of a wait for at most kMost handles found.
template <DWORD kMost>
struct Look {
  static constexpr DWORD kObjects = kMost;
  DWORD result = WAIT_FAILED;  // WAIT_FAILED: nothing taken yet
  DWORD error = ERROR_SUCCESS; // set: the wait fails with it
  uint32_t* word = nullptr;    // futex word to sleep on, and its value seen
  uint32_t seen = 0;
  // A wait for several objects of one table sleeps on their own words
  // where the host can: the table's word wakes it at every change of any
  // object that anyone waits for, in every process of the drive root.
  // Room for the relay's word and the thread's alert word after them.
  uint32_t* words[kMost + 2];
  uint32_t seens[kMost + 2];
  unsigned word_count = 0;
  bool owner_elsewhere = false;
  // The counts of sleepers this look is counted in (the words it may sleep
  // on), taken off once its sleep is over; whether the table's is one.
  uint32_t* counted[kMost + 1];
  unsigned counted_count = 0;
  bool table_counted = false;
};

// Counts the look among the sleepers of a word (the table is locked).
template <class Look>
void count_sleeper(Look& look, uint32_t* count) {
  __atomic_add_fetch(count, 1, __ATOMIC_RELAXED);
  look.counted[look.counted_count++] = count;
}

// The look's sleep is over (or it will not sleep): it leaves the counts.
template <class Look>
void uncount_sleeper(Look& look) {
  for (unsigned i = 0; i < look.counted_count; ++i) __atomic_sub_fetch(look.counted[i], 1, __ATOMIC_RELEASE);
  look.counted_count = 0;
}

// Looks at the objects under the lock of table h (with objects of more than
// one root, rare, the others are read under their own lock) and takes what
// the wait is satisfied by.
template <class Look>
Look look_at_objects(Wait& w, Header* h, bool check_owner) {
  Look look;
  if (!lock_table(h)) {
    look.error = GetLastError();
    return look;
  }
  bool invalid = false;
  auto object_of = [&](Target& t) -> Object* {
    Object& o = t.seg->h->objects[t.info.object];
    if (o.type != type_of(t.kind) || o.generation != t.info.generation) return nullptr;
    return &o;
  };
  // On the stack: nothing is allocated under the table lock. An allocation
  // there may end the process (a program's allocator that finds its heap
  // damaged), and the way out waits for this very lock.
  Ready ready[Look::kObjects];
  for (DWORD i = 0; i < w.count; ++i) ready[i] = Ready::kNo;
  for (DWORD i = 0; i < w.count; ++i) {
    Target& t = w.targets[i];
    if (t.seg) {
      bool foreign = t.seg->h != h;
      if (foreign && !lock_table(t.seg->h)) continue;
      Object* o = object_of(t);
      if (!o) {
        invalid = true;
      } else {
        ready[i] = object_ready(t, *o, check_owner);
        if (o->type == kMutexObject && ready[i] == Ready::kNo) look.owner_elsewhere = true;
      }
      if (foreign) unlock_table(t.seg->h);
    } else {
      ready[i] = other_ready(t) ? Ready::kYes : Ready::kNo;
    }
    if (invalid) break;
    if (!w.wait_all && ready[i] != Ready::kNo) break;
  }
  if (!invalid) {
    if (w.wait_all) {
      bool all = true;
      for (DWORD i = 0; i < w.count; ++i) all = all && ready[i] != Ready::kNo;
      if (all) {
        DWORD abandoned = w.count;
        for (DWORD i = 0; i < w.count; ++i) {
          Target& t = w.targets[i];
          if (ready[i] == Ready::kAbandoned && abandoned == w.count) abandoned = i;
          if (t.seg) take_target(h, t);
        }
        look.result = abandoned < w.count ? WAIT_ABANDONED_0 + abandoned : WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < w.count; ++i) {
        if (ready[i] == Ready::kNo) continue;
        Target& t = w.targets[i];
        if (t.seg) take_target(h, t);
        look.result = (ready[i] == Ready::kAbandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        break;
      }
    }
  }
  if (w.count == 1 && w.targets[0].seg) {
    look.word = &w.targets[0].seg->h->objects[w.targets[0].info.object].seq;
  } else {
    look.word = &h->seq;
    // Every change that may make one of them ready bumps its word (and
    // wakes it, the wait being registered there) under this lock.
    if (look.result == WAIT_FAILED && !invalid && !w.mixed_segments) {
      for (DWORD i = 0; i < w.count; ++i) {
        Target& t = w.targets[i];
        if (!t.seg) continue;
        uint32_t* word = &h->objects[t.info.object].seq;
        look.words[look.word_count] = word;
        look.seens[look.word_count++] = load_word(word);
      }
    }
  }
  look.seen = load_word(look.word);
  // A look that sleeps next is counted on each word it may sleep on before
  // the lock is let go (sync.cc, wake_object_word): the object words, and
  // the table's word when it sleeps on that one instead.
  if (look.result == WAIT_FAILED && !invalid) {
    if (w.count == 1) {
      Target& t = w.targets[0];
      count_sleeper(look, &t.seg->h->objects[t.info.object].sleepers);
    } else {
      for (DWORD i = 0; i < w.count && look.word_count > 0; ++i)
        if (w.targets[i].seg) count_sleeper(look, &h->objects[w.targets[i].info.object].sleepers);
      if (look.word_count == 0 || futex_waitv_missing.load(std::memory_order_relaxed)) {
        count_sleeper(look, &h->seq_sleepers);
        look.table_counted = true;
      }
    }
  }
  unlock_table(h);
  if (look.result == WAIT_FAILED && invalid) look.error = ERROR_INVALID_HANDLE;
  return look;
}

// Looks at a wait with no table objects (processes, threads, pseudo
// handles): WAIT_FAILED while it is not satisfied.
DWORD look_at_others(Wait& w) {
  DWORD result = WAIT_FAILED;
  for (DWORD i = 0; i < w.count; ++i) {
    if (other_ready(w.targets[i])) {
      result = WAIT_OBJECT_0 + i;
      break;
    }
  }
  if (w.wait_all) {
    bool all = true;
    for (DWORD i = 0; i < w.count; ++i) all = all && other_ready(w.targets[i]);
    result = all ? WAIT_OBJECT_0 : WAIT_FAILED;
  }
  return result;
}

int64_t ms_between(const struct timespec& from, const struct timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

// The descriptors of the wait's processes, for a sleep that watches them
// all; 0 when another target needs a look every slice, or for a wait for
// all (a process that ended already would end every sleep at once).
unsigned process_fds(const Wait& w, int* fds) {
  if (w.others || w.processes == 0 || w.wait_all) return 0;
  unsigned n = 0;
  for (DWORD i = 0; i < w.count; ++i)
    if (w.targets[i].kind == HandleKind::kProcess) fds[n++] = w.targets[i].info.fd;
  return n;
}

// Sleeps on the futex words of the look, and on the relay's word for the
// wait's processes when it has some: true when the relay watched them.
template <class Look>
bool sleep_on_words(Wait& w, Look& look, DWORD slice, DWORD* slept_slice) {
  int fds[Look::kObjects];
  unsigned nfds = look.word_count > 0 && !w.mixed_segments ? process_fds(w, fds) : 0;
  bool relayed = false;
  if (nfds > 0 && look.word_count < Look::kObjects) {
    platform_lock_enter();
    relayed = relay_watch_begin(&w.relay, fds, nfds);
    platform_lock_leave();
  }
  if (relayed) {
    look.words[look.word_count] = w.relay.word;
    look.seens[look.word_count++] = w.relay.seen;
  } else if (w.need_slice && slice > kPollSliceMs) {
    slice = kPollSliceMs;
  }
  // An alertable wait sleeps on its thread's alert word beside the others,
  // so an alert wakes it at once; without the word it looks every slice.
  bool alert_slept = false;
  if (w.alert_word) {
    if (look.word_count == 0) {
      look.words[0] = look.word;
      look.seens[0] = look.seen;
      look.word_count = 1;
    }
    look.words[look.word_count] = w.alert_word;
    look.seens[look.word_count++] = w.alert_seen;
    alert_slept = true;
  }
  if (w.alertable && !alert_slept && slice > kPollSliceMs) slice = kPollSliceMs;
  if (look.owner_elsewhere && slice > kOwnerSliceMs) slice = kOwnerSliceMs;
  *slept_slice = slice;
  if (look.word_count == 1) {
    futex_wait(look.words[0], look.seens[0], slice);
  } else if (look.word_count == 0 || !futex_wait_any(look.words, look.seens, look.word_count, slice)) {
    // Without the host's wait for several words neither the relay's word
    // nor the alert word is slept on: the processes and the alert are
    // looked at every slice.
    if ((relayed || alert_slept) && slice > kPollSliceMs) slice = kPollSliceMs;
    // Not counted on the table's word (the host's lack of the call was
    // learnt only now): no change wakes the sleep, which looks again soon.
    if (look.word_count > 0 && !look.table_counted && slice > kPollSliceMs) slice = kPollSliceMs;
    *slept_slice = slice;
    futex_wait(look.word, look.seen, slice);
  }
  if (relayed) {
    platform_lock_enter();
    relay_watch_end(&w.relay);
    platform_lock_leave();
  }
  return relayed;
}

// Sleeps until a change, the slice or the time left runs out. Returns
// whether mutex owners are to be looked at again: only when a slice ran out
// without any change, since their death bumps no word.
template <class Look>
bool sleep_a_slice(Wait& w, Look& look, DWORD remaining, bool check_owner) {
  DWORD slice = remaining;
  if (look.word) {
    struct timespec before;
    clock_gettime(CLOCK_MONOTONIC, &before);
    sleep_on_words(w, look, remaining, &slice);
    struct timespec after;
    clock_gettime(CLOCK_MONOTONIC, &after);
    return slice != INFINITE && ms_between(before, after) + 1 >= static_cast<int64_t>(slice);
  }
  if ((w.need_slice || w.alertable) && slice > kPollSliceMs) slice = kPollSliceMs;
  int fds[Look::kObjects];
  unsigned nfds = w.alertable ? 0 : process_fds(w, fds);
  if (nfds == w.count) {
    // Processes only: their descriptors are ready when they end.
    struct pollfd p[Look::kObjects];
    for (unsigned i = 0; i < nfds; ++i) p[i] = {fds[i], POLLIN, 0};
    poll(p, nfds, remaining == INFINITE ? -1 : static_cast<int>(remaining));
  } else if (w.count == 1 && w.targets[0].kind == HandleKind::kProcess) {
    struct pollfd p = {w.targets[0].info.fd, POLLIN, 0};
    poll(&p, 1, slice == INFINITE ? -1 : static_cast<int>(slice));
  } else if (w.count == 1 && w.targets[0].kind == HandleKind::kThread) {
    uint32_t* tw = thread_record_futex(w.targets[0].info.data);
    uint32_t tseen = load_word(tw);
    if (!thread_record_ended(w.targets[0].info.data)) futex_wait(tw, tseen, w.alertable ? slice : remaining);
  } else {
    struct timespec ts = {0, static_cast<long>(slice == INFINITE ? kPollSliceMs : slice) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return check_owner;
}

// The looks and sleeps of a wait whose handles are taken and registered,
// with arrays for Look::kObjects handles; its result, and the error of a
// WAIT_FAILED. Each size on its own frame, so that a wait for a few
// handles never reaches the large arrays' stack.
template <class Look>
__attribute__((noinline)) DWORD wait_until_done(Wait& w, DWORD ms, DWORD* error) {
  // The time counts from the first look that found the wait unsatisfied:
  // a wait satisfied at once, or one without a timeout, reads no clock
  // (a process's first read of it faults the clock's pages in).
  struct timespec start = {};
  bool started = false;
  bool check_owner = true;
  DWORD result = WAIT_FAILED;
  for (;;) {
    Look look;
    // The word before the alert: an alert after this look changes it.
    if (w.alert_word) w.alert_seen = __atomic_load_n(w.alert_word, __ATOMIC_SEQ_CST);
    if (w.alertable && thread_take_alert()) {
      result = WAIT_IO_COMPLETION;
      break;
    }
    if (w.single_header) {
      look = look_at_objects<Look>(w, w.single_header, check_owner);
      result = look.result;
      if (result != WAIT_FAILED) break;
      if (look.error != ERROR_SUCCESS) {
        *error = look.error;
        break;
      }
    } else {
      result = look_at_others(w);
      if (result != WAIT_FAILED) break;
    }
    DWORD remaining = INFINITE;
    if (ms != INFINITE) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (!started) {
        start = now;
        started = true;
      }
      int64_t elapsed = ms_between(start, now);
      if (elapsed >= static_cast<int64_t>(ms)) {
        uncount_sleeper(look);
        result = WAIT_TIMEOUT;
        break;
      }
      remaining = static_cast<DWORD>(ms - elapsed);
    }
    check_owner = sleep_a_slice(w, look, remaining, check_owner);
    uncount_sleeper(look);
  }
  return result;
}

// after: for the first handle, a manual-reset event, only a set after that
// set count releases the wait (null: an ordinary wait).
DWORD wait_common(DWORD count, const HANDLE* handles, bool wait_all, DWORD ms, const char* function,
                  const uint64_t* after = nullptr, bool alertable = false) {
  if (platform_should_fail(function)) return WAIT_FAILED;
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (alertable && thread_take_alert()) return WAIT_IO_COMPLETION;
  Wait w{count, handles, wait_all, TargetList(count)};
  w.alertable = alertable;
  if (alertable) w.alert_word = thread_alert_word();
  if (after) {
    w.targets[0].after_mode = true;
    w.targets[0].after_point = *after;
  }
  // The thread is not stopped between taking its handles and recording
  // them, nor between giving them back and dropping the record: a long jump
  // out of the wait then finds exactly what it holds.
  AbandonedWait abandon{{undo_abandoned_wait, nullptr}, &w};
  platform_lock_enter();
  DWORD error = acquire_targets(w);
  if (error == ERROR_INVALID_HANDLE && !after) {
    // Handles held through the broker are waited for by the broker.
    bool brokered = false;
    for (DWORD i = 0; i < count && !brokered; ++i) brokered = sync_broker_handle(handles[i]);
    if (brokered) {
      release_targets(w);
      platform_lock_leave();
      return sync_broker_wait(count, handles, wait_all, ms, alertable);
    }
  }
  if (error == ERROR_SUCCESS && wait_all) error = check_distinct(w);
  if (error == ERROR_SUCCESS && count == 1 && w.targets[0].seg && take_free_single(w)) {
    release_targets(w);
    platform_lock_leave();
    return WAIT_OBJECT_0;
  }
  if (error == ERROR_SUCCESS) error = register_targets(w);
  if (error != ERROR_SUCCESS) {
    release_targets(w);
    platform_lock_leave();
    SetLastError(error);
    return WAIT_FAILED;
  }
  thread_push_abandon(&abandon.record);
  platform_lock_leave();
  if (w.mixed_segments) w.need_slice = true;

  DWORD result = w.count <= kFewObjects ? wait_until_done<Look<kFewObjects>>(w, ms, &error)
                                         : wait_until_done<Look<MAXIMUM_WAIT_OBJECTS>>(w, ms, &error);
  platform_lock_enter();
  thread_pop_abandon(&abandon.record);
  release_targets(w);
  platform_lock_leave();
  if (result == WAIT_FAILED) SetLastError(error);
  return result;
}

}  // namespace

// ---- waits ------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return wait_common(1, &handle, false, milliseconds, "WaitForSingleObject");
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  return wait_common(count, handles, wait_all != FALSE, milliseconds, "WaitForMultipleObjects");
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return wait_common(1, &handle, false, milliseconds, "WaitForSingleObjectEx", nullptr, alertable != FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                               BOOL alertable) {
  return wait_common(count, handles, wait_all != FALSE, milliseconds, "WaitForMultipleObjectsEx", nullptr,
                     alertable != FALSE);
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  if (!alertable) {
    Sleep(milliseconds);
    return 0;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Asleep on the alert word where the thread has one, else in slices.
  uint32_t* word = thread_alert_word();
  for (;;) {
    uint32_t seen = word ? __atomic_load_n(word, __ATOMIC_SEQ_CST) : 0;
    if (thread_take_alert()) return WAIT_IO_COMPLETION;
    DWORD slice = word ? INFINITE : kPollSliceMs;
    if (milliseconds != INFINITE) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t elapsed = ms_between(start, now);
      if (elapsed >= static_cast<int64_t>(milliseconds)) return 0;
      if (static_cast<int64_t>(milliseconds) - elapsed < slice) slice = static_cast<DWORD>(milliseconds - elapsed);
    }
    if (word) {
      futex_wait(word, seen, slice);
    } else {
      struct timespec ts = {0, static_cast<long>(slice) * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
}

BOOL GetEventSetCount(HANDLE event, uint64_t* count) {
  uint64_t seen = 0;
  BOOL ok = change_object("GetEventSetCount", event, kEventObject, [&](Header*, Object& o) -> DWORD {
    seen = o.manual ? o.manual_release : o.pulse_seq;
    return 0;
  });
  if (ok && count) *count = seen;
  return ok;
}

DWORD WaitForEventSetAfter(HANDLE event, uint64_t point, HANDLE other, DWORD milliseconds) {
  HANDLE handles[2] = {event, other};
  return wait_common(other ? 2 : 1, handles, false, milliseconds, "WaitForEventSetAfter", &point);
}

}  // namespace ostrel
