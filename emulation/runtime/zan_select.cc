// select over descriptors of every file type. Each file type that a call
// touches has one select thread per process that runs the type's select
// operation over the union of all pending requests of that type; a call
// posts one request to each involved type and waits on its own event. The
// first type to answer cancels the others' parts (internal cancels); a
// time-out or a signal cancels every part. Each posted request or cancel
// counts one unit of the call's pending counter, and the event is set when
// the last unit is dealt with, so the call's requests (on its stack) are
// never touched after it returns.
#include <atomic>
#include <climits>
#include <cstring>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/sync/handlewait.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr int kSlots = 32;
// select's own sets are 256 bits; poll's calls reach every descriptor, so
// the requests and the merged sets hold that many.
constexpr int kSelectDescriptors = 256;
constexpr int kSetWords = (ZAN_DESCRIPTOR_LIMIT + 31) / 32;
constexpr LONG kSemaphoreMaximum = 20;
constexpr DWORD kConsumeWaitMs = 40;
// Waits longer than this are waited in slices of it (32-bit milliseconds).
constexpr DWORD kLongestSlice = 0x7FFFFFFFu;

constexpr DWORD kEventSemaphoreFailed = 0xC0000FD8;
constexpr DWORD kEventSetEventFailed = 0xC0000FA6;
constexpr DWORD kEventCancelWaitFailed = 0xC0000FA7;
constexpr DWORD kEventPendingBroken = 0xC0000FD4;
constexpr DWORD kEventBadRequest = 0xC0000FD5;
constexpr DWORD kEventEmptyMerge = 0xC0000FD6;
constexpr DWORD kEventShortCount = 0xC0000FD7;
constexpr DWORD kEventCloseFailed = 0x80000BC0;
constexpr DWORD kEventSelectPosted = 0x400007DC;
constexpr DWORD kEventCancelPosted = 0x400007DE;
constexpr DWORD kEventSelectCompleted = 0x400007DD;
constexpr DWORD kEventCancelCompleted = 0x400007DF;
constexpr DWORD kEventInternalFreed = 0x400007E1;
constexpr DWORD kEventInternalSent = 0x400007E0;
constexpr DWORD kEventCancelDeferred = 0x400007E2;

enum Kind { kSelect = 1, kCancel = 2, kInternalCancel = 3 };
enum State { kPending = -1, kAnswered = 1, kCancelled = 2 };

struct Completion;

struct Set {
  int flag;
  uint32_t bits[kSetWords];
};

struct Request {
  Completion* completion;
  int kind;
  int count;  // nfds on the way in, the result on the way out
  Set sets[3];  // read, write, except
  int error;
  Request* next;
  int state;
  Request* active_next;  // the select thread's own list
  int looked;            // a select operation has looked at it once
};

struct Completion {
  int types;
  int slots[kSlots];
  volatile LONG pending;
  HANDLE event;
};

struct Slot {
  DWORD thread_id;
  HANDLE semaphore;
  // Set after every release of the semaphore (manual reset, never reset
  // here): a select operation that waits in another process hands it on
  // as its cancel event.
  HANDLE wake_event;
  ZanSelectFunction select;
  std::atomic<Request*> head;
  int number;
  int wait_flag;
};

Slot g_slots[kSlots];
CRITICAL_SECTION g_cs OSTREL_FORK_STATE;

int pid_value() { return static_cast<int>(GetCurrentProcessId()); }

void push(Slot& s, Request* r) {
  // Linked before it is published: a reader never meets a missing link.
  Request* old = s.head.load(std::memory_order_relaxed);
  do {
    r->next = old;
  } while (!s.head.compare_exchange_weak(old, r, std::memory_order_release, std::memory_order_relaxed));
}

void release_slot(Slot& s) {
  if (!ReleaseSemaphore(s.semaphore, 1, nullptr)) {
    ZAN_LOG_EVENT(kEventSemaphoreFailed, kLogInt, s.number, kLogInt, pid_value(), kLogInt,
                  static_cast<int>(GetLastError()));
  }
  if (s.wake_event) SetEvent(s.wake_event);
}

bool consume_slot(Slot& s, DWORD ms) {
  DWORD w = WaitForSingleObject(s.semaphore, ms);
  if (w == WAIT_FAILED) {
    ZAN_LOG_EVENT(kEventSemaphoreFailed, kLogInt, s.number, kLogInt, pid_value(), kLogInt,
                  static_cast<int>(GetLastError()));
  }
  return w == WAIT_OBJECT_0;
}

// One unit of the call's pending counter is done; the last sets its event.
// The caller holds the select critical section. The completion must not be
// touched afterwards.
void lower_pending(Completion* c) {
  LONG left = InterlockedDecrement(&c->pending);
  if (left < 0) {
    ZAN_LOG_EVENT(kEventPendingBroken, kLogInt, static_cast<int>(left), kLogInt, pid_value());
  } else if (left == 0 && !SetEvent(c->event)) {
    ZAN_LOG_EVENT(kEventSetEventFailed, kLogInt, pid_value(), kLogInt, static_cast<int>(GetLastError()));
  }
}

int bit_count(const Set& s, int nfds) {
  int n = 0;
  // Counted by hand: the compiler's count for processors without a
  // counting instruction is a routine of the shared gcc library, one more
  // name to bind at every start.
  for (int w = 0; w < (nfds + 31) / 32; ++w)
    for (auto bits = s.bits[w]; bits != 0; bits &= bits - 1) ++n;
  return n;
}

// The select thread's own state: its active requests.
struct ThreadState {
  Slot* slot;
  Request* active = nullptr;
  Request* deferred = nullptr;  // cancels run after the operation looked
  int nfds = 0;
  Set merged[3];
};

void remove_active(ThreadState& t, Request* r) {
  for (Request** p = &t.active; *p; p = &(*p)->active_next) {
    if (*p == r) {
      *p = r->active_next;
      return;
    }
  }
}

void complete(ThreadState& t, Request* r, int result, int error) {
  int nfds = r->count;
  int count = 0;
  for (int k = 0; k < 3; ++k) {
    for (int w = 0; w < kSetWords; ++w) r->sets[k].bits[w] &= t.merged[k].bits[w];
    count += bit_count(r->sets[k], nfds);
  }
  if (result < 1) {
    r->count = result;
    r->error = error;
  } else {
    r->count = count;
    r->error = 0;
  }
  Completion* c = r->completion;
  if (c->types > 1) {
    EnterCriticalSection(&g_cs);
    for (int i = 0; i < c->types; ++i) {
      Slot& other = g_slots[c->slots[i]];
      if (other.thread_id == GetCurrentThreadId()) continue;
      auto* cancel = static_cast<Request*>(ZanMalloc(sizeof(Request)));
      if (!cancel) continue;
      memset(cancel, 0, sizeof *cancel);
      cancel->completion = c;
      cancel->kind = kInternalCancel;
      cancel->state = kPending;
      InterlockedIncrement(&c->pending);
      push(other, cancel);
      release_slot(other);
      ZAN_LOG_EVENT(kEventInternalSent, kLogInt, other.number, kLogInt, pid_value());
    }
    LeaveCriticalSection(&g_cs);
  }
  remove_active(t, r);
  ZAN_LOG_EVENT(kEventSelectCompleted, kLogInt, t.slot->number, kLogInt, r->count);
  EnterCriticalSection(&g_cs);
  r->state = kAnswered;
  lower_pending(c);
  LeaveCriticalSection(&g_cs);
}

// A cancel: the same call's active request ends with EINTR; then the cancel
// itself is done (an internal one freed). A request that no select
// operation has looked at yet gets that one look first (a zero time-out
// still sees what is ready): its cancel is deferred when may_defer.
// Returns false when deferred.
bool run_cancel(ThreadState& t, Request* cancel, bool may_defer) {
  Completion* c = cancel->completion;
  for (Request* r = t.active; r; r = r->active_next) {
    if (r->completion != c) continue;
    if (may_defer && !r->looked) {
      cancel->next = t.deferred;
      t.deferred = cancel;
      ZAN_LOG_EVENT(kEventCancelDeferred, kLogInt, t.slot->number, kLogInt, pid_value());
      return false;
    }
    remove_active(t, r);
    r->count = -1;
    r->error = ZAN_EINTR;
    EnterCriticalSection(&g_cs);
    r->state = kCancelled;
    lower_pending(c);
    LeaveCriticalSection(&g_cs);
    break;
  }
  bool internal = cancel->kind == kInternalCancel;
  if (internal) {
    ZanFree(cancel);
    ZAN_LOG_EVENT(kEventInternalFreed, kLogInt, t.slot->number, kLogInt, pid_value());
  } else {
    ZAN_LOG_EVENT(kEventCancelCompleted, kLogInt, t.slot->number, kLogInt, pid_value());
  }
  EnterCriticalSection(&g_cs);
  if (!internal) cancel->state = kCancelled;
  lower_pending(c);
  LeaveCriticalSection(&g_cs);
  return true;
}

void run_deferred(ThreadState& t) {
  Request* list = t.deferred;
  t.deferred = nullptr;
  while (list) {
    Request* next = list->next;
    run_cancel(t, list, false);
    list = next;
  }
}

// Takes what was posted: select requests join the active list (oldest
// first), cancels run at once. The result tells whether anything is to be
// waited for; the merged sets are then ready.
bool gather(ThreadState& t) {
  Slot& s = *t.slot;
  bool first = true;
  for (;;) {
    Request* taken = s.head.exchange(nullptr, std::memory_order_acquire);
    if (!taken) break;
    // The list is newest first: turn it round.
    Request* ordered = nullptr;
    while (taken) {
      Request* next = taken->next;
      taken->next = ordered;
      ordered = taken;
      taken = next;
    }
    while (ordered) {
      Request* r = ordered;
      ordered = r->next;
      // Every posted request released the semaphore once; the wait flag
      // says the first count was taken already.
      if (!(first && s.wait_flag)) consume_slot(s, kConsumeWaitMs);
      first = false;
      if (r->kind == kSelect) {
        if (r->count < 1) ZAN_LOG_EVENT(kEventBadRequest, kLogInt, s.number, kLogInt, r->count);
        Request** tail = &t.active;
        while (*tail) tail = &(*tail)->active_next;
        r->active_next = nullptr;
        *tail = r;
      } else {
        run_cancel(t, r, true);
      }
    }
  }
  t.nfds = 0;
  memset(t.merged, 0, sizeof t.merged);
  for (Request* r = t.active; r; r = r->active_next) {
    if (r->count > t.nfds) t.nfds = r->count;
    for (int k = 0; k < 3; ++k) {
      if (!r->sets[k].flag) continue;
      for (int w = 0; w < kSetWords; ++w) t.merged[k].bits[w] |= r->sets[k].bits[w];
    }
  }
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    t.merged[k].flag = bit_count(t.merged[k], kSetWords * 32) > 0;
    any = any || t.merged[k].flag;
  }
  if (t.active && !any) ZAN_LOG_EVENT(kEventEmptyMerge, kLogInt, s.number, kLogInt, pid_value());
  if (t.nfds < 1 || !any) return false;
  // The operation returns at once after its look, so the cancels run.
  if (t.deferred) release_slot(s);
  return true;
}

void finish(ThreadState& t, int result) {
  for (Request* r = t.active; r; r = r->active_next) r->looked = 1;
  if (t.slot->wait_flag) {
    // Ended by the semaphore: new requests come with the next gathering.
    // The count it took was the one released for deferred cancels, when
    // there are any.
    if (t.deferred) {
      t.slot->wait_flag = 0;
      run_deferred(t);
    }
    return;
  }
  int error = ZanQueryErrno();
  int ready = 0;
  for (int k = 0; k < 3; ++k) ready += bit_count(t.merged[k], t.nfds);
  if (result > ready) ZAN_LOG_EVENT(kEventShortCount, kLogInt, t.slot->number, kLogInt, result, kLogInt, ready);
  Request* r = t.active;
  while (r) {
    Request* next = r->active_next;
    bool wants = false;
    for (int k = 0; k < 3 && !wants; ++k) {
      for (int w = 0; w < kSetWords; ++w) wants = wants || (r->sets[k].bits[w] & t.merged[k].bits[w]) != 0;
    }
    // An operation that failed answers every caller, else they would wait
    // on a type that fails again at once.
    if (wants || result < 0) complete(t, r, result, error);
    r = next;
  }
  if (t.deferred) {
    // The count released for the deferred cancels is still there.
    consume_slot(*t.slot, kConsumeWaitMs);
    run_deferred(t);
  }
}

unsigned long select_thread(void* parameter) {
  Slot& s = g_slots[static_cast<int>(reinterpret_cast<intptr_t>(parameter))];
  const ZanFileTypeOperationsEx* record = ZanFileTypeRecord(s.number);
  s.select = record ? record->select : nullptr;
  s.wait_flag = 0;
  ThreadState t;
  t.slot = &s;
  for (;;) {
    ZanSetErrno(0);
    if (!t.active && !s.wait_flag) {
      if (WaitForSingleObject(s.semaphore, INFINITE) != WAIT_OBJECT_0) {
        ZAN_LOG_EVENT(kEventSemaphoreFailed, kLogInt, s.number, kLogInt, pid_value(), kLogInt,
                      static_cast<int>(GetLastError()));
        Sleep(kConsumeWaitMs);
        continue;
      }
      s.wait_flag = 1;
    }
    if (!gather(t)) {
      s.wait_flag = 0;
      continue;
    }
    s.wait_flag = 0;
    Set sets[3];
    memcpy(sets, t.merged, sizeof sets);
    int result = s.select ? s.select(s.semaphore, t.nfds, sets[0].flag ? sets[0].bits : nullptr,
                                     sets[1].flag ? sets[1].bits : nullptr, sets[2].flag ? sets[2].bits : nullptr,
                                     nullptr)
                          : (ZanSetErrno(ZAN_EBADF), -1);
    for (int k = 0; k < 3; ++k) {
      if (!t.merged[k].flag) continue;
      memcpy(t.merged[k].bits, sets[k].bits, sizeof sets[k].bits);
    }
    finish(t, result);
  }
  return 0;
}

// Waits up to ms (INFINITE: no limit), in slices a 32-bit wait can take;
// ZanWaitForMultipleHandles' results.
int wait_event(HANDLE event, uint64_t ms, bool infinite) {
  for (;;) {
    DWORD slice = infinite ? INFINITE : static_cast<DWORD>(ms > kLongestSlice ? kLongestSlice : ms);
    int r = event ? ZanWaitForMultipleHandles(slice, 1, event) : ZanWaitForMultipleHandles(slice, 0);
    if (r != -2 || infinite || ms <= kLongestSlice) return r;
    ms -= kLongestSlice;
  }
}

void fill_set(Set& out, const uint32_t* given, int nfds, int type, const int* types) {
  memset(&out, 0, sizeof out);
  if (!given) return;
  out.flag = 1;
  for (int fd = 0; fd < nfds; ++fd) {
    if ((given[fd / 32] >> (fd % 32)) & 1u && types[fd] == type) out.bits[fd / 32] |= 1u << (fd % 32);
  }
}

}  // namespace

HANDLE ZanGetSelectWakeEvent(int type) { return type >= 0 && type < kSlots ? g_slots[type].wake_event : nullptr; }

void ZanInitSelectThreads() {
  for (int i = 0; i < kSlots; ++i) {
    // A fork child finds nearly every slot as it would make it: those are
    // left unwritten, their pages shared with the parent.
    const Slot& now = g_slots[i];
    if (!now.thread_id && !now.semaphore && !now.wake_event && !now.select && !now.head.load() && now.number == i &&
        !now.wait_flag)
      continue;
    g_slots[i].thread_id = 0;
    g_slots[i].semaphore = nullptr;
    g_slots[i].wake_event = nullptr;
    g_slots[i].select = nullptr;
    g_slots[i].head.store(nullptr);
    g_slots[i].number = i;
    g_slots[i].wait_flag = 0;
  }
  InitializeCriticalSection(&g_cs);
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int* ZanGetSelectWaitFlag(int type) { return type >= 0 && type < kSlots ? &g_slots[type].wait_flag : nullptr; }

void* ZanGetSelectSemaphore(int type) { return type >= 0 && type < kSlots ? g_slots[type].semaphore : nullptr; }

unsigned long ZanGetSelectThreadId(int type) { return type >= 0 && type < kSlots ? g_slots[type].thread_id : 0; }

int ZanWaitForDescriptorsOrSemaphore(void* semaphore, int count, const int* fds, const unsigned* wanted,
                                      unsigned* ready, unsigned long milliseconds) {
  if (count < 0 || count > ZAN_DESCRIPTOR_LIMIT) {
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  HANDLE_READINESS items[ZAN_DESCRIPTOR_LIMIT];
  for (int i = 0; i < count; ++i) items[i] = {nullptr, wanted[i], 0};
  DWORD r = WaitForDescriptorsOrObject(fds, items, static_cast<DWORD>(count), semaphore,
                                       static_cast<DWORD>(milliseconds));
  for (int i = 0; i < count; ++i) ready[i] = items[i].ready;
  if (r == WAIT_OBJECT_0) return 0;
  if (r == WAIT_OBJECT_0 + 1) return 1;
  if (r == WAIT_TIMEOUT) return -2;
  ZanSetErrnoFromLastError();
  return -1;
}

int zan_select(int nfds, void* readfds, void* writefds, void* exceptfds, const ZanTimeval* timeout) {
  // 1: the set size.
  if (nfds < 0 || nfds > kSelectDescriptors) {
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  return ZanSelectDescriptors(nfds == 0 ? kSelectDescriptors : nfds, readfds, writefds, exceptfds, timeout);
}

}  // extern "C"

namespace ostrel::zan {

int ZanSelectDescriptors(int nfds, void* readfds, void* writefds, void* exceptfds, const ZanTimeval* timeout) {
  if (nfds < 1 || nfds > ZAN_DESCRIPTOR_LIMIT) {
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  // 2: the time-out.
  bool infinite = timeout == nullptr;
  uint64_t ms = 0;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_sec > 100000000 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000) {
      ZanSetErrno(ZAN_EINVAL);
      return -1;
    }
    ms = static_cast<uint64_t>(timeout->tv_sec) * 1000 + static_cast<uint64_t>(timeout->tv_usec) / 1000;
  }
  uint32_t* sets_in[3] = {static_cast<uint32_t*>(readfds), static_cast<uint32_t*>(writefds),
                          static_cast<uint32_t*>(exceptfds)};
  int words = (nfds + 31) / 32;
  // 3: every wanted descriptor open and of a type with a select operation.
  int types[ZAN_DESCRIPTOR_LIMIT];
  bool involved[kSlots] = {};
  Completion c{};
  for (int fd = 0; fd < nfds; ++fd) {
    types[fd] = -1;
    bool wanted = false;
    for (uint32_t* s : sets_in) wanted = wanted || (s && ((s[fd / 32] >> (fd % 32)) & 1u));
    if (!wanted) continue;
    ZAN_FILE_MAP e;
    const ZanFileTypeOperationsEx* record = nullptr;
    if (ZanCachedEntry(fd, &e)) record = ZanFileTypeRecord(static_cast<int>(e.type));
    if (!record || !record->select) {
      ZanSetErrno(ZAN_EBADF);
      return -1;
    }
    types[fd] = static_cast<int>(e.type);
    if (!involved[e.type]) {
      involved[e.type] = true;
      c.slots[c.types++] = static_cast<int>(e.type);
    }
  }
  // 5: nothing to wait for but the time.
  if (c.types == 0) {
    int r = wait_event(nullptr, ms, infinite);
    if (r == -1) {
      ZanSetErrno(ZAN_EINTR);
      return -1;
    }
    for (uint32_t* s : sets_in) {
      if (s) memset(s, 0, static_cast<size_t>(words) * 4);
    }
    return 0;
  }
  // 4: one request and one cancel per involved type; each request holds
  // only its own type's descriptors.
  Request requests[kSlots];
  Request cancels[kSlots];
  for (int i = 0; i < c.types; ++i) {
    Request& r = requests[i];
    memset(&r, 0, sizeof r);
    r.completion = &c;
    r.kind = kSelect;
    r.count = nfds;
    for (int k = 0; k < 3; ++k) fill_set(r.sets[k], sets_in[k], nfds, c.slots[i], types);
    r.state = kPending;
    Request& x = cancels[i];
    memset(&x, 0, sizeof x);
    x.completion = &c;
    x.kind = kCancel;
    x.count = nfds;
    x.state = kPending;
  }
  // 6: post.
  c.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!c.event) {
    ZanSetErrnoFromLastError();
    return -1;
  }
  c.pending = c.types;
  EnterCriticalSection(&g_cs);
  // A type's first select makes its semaphore and starts its thread.
  for (int i = 0; i < c.types; ++i) {
    Slot& s = g_slots[c.slots[i]];
    if (s.semaphore) continue;
    HANDLE sem = CreateSemaphoreA(nullptr, 0, kSemaphoreMaximum, nullptr);
    // Without its wake event a slot still works: its operation then waits
    // in bounded slices.
    s.wake_event = sem ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    // The thread waits on the semaphore from its first step: it is in
    // place before the thread starts.
    s.head.store(nullptr);
    s.semaphore = sem;
    unsigned long id = 0;
    HANDLE thread =
        sem ? ZanCreateThread(nullptr, 0, select_thread, reinterpret_cast<void*>(static_cast<intptr_t>(s.number)), 0, &id)
            : nullptr;
    if (!thread) {
      DWORD e = GetLastError();
      ZAN_LOG_EVENT(kEventSemaphoreFailed, kLogInt, s.number, kLogInt, pid_value(), kLogInt, static_cast<int>(e));
      s.semaphore = nullptr;
      if (sem) CloseHandle(sem);
      if (s.wake_event) CloseHandle(s.wake_event);
      s.wake_event = nullptr;
      LeaveCriticalSection(&g_cs);
      CloseHandle(c.event);
      ZanSetErrno(ZAN_ENOMEM);
      return -1;
    }
    CloseHandle(thread);
    s.thread_id = static_cast<DWORD>(id);
  }
  for (int i = 0; i < c.types; ++i) {
    Slot& s = g_slots[c.slots[i]];
    push(s, &requests[i]);
    release_slot(s);
    ZAN_LOG_EVENT(kEventSelectPosted, kLogInt, s.number, kLogInt, pid_value());
  }
  LeaveCriticalSection(&g_cs);
  Sleep(0);
  // 7: the first answer, the time-out or a signal.
  int w = wait_event(c.event, ms, infinite);
  bool interrupted = w == -1;
  if (w != 0) {
    // 8: cancel every part and wait until all are dealt with.
    EnterCriticalSection(&g_cs);
    ResetEvent(c.event);
    for (int i = 0; i < c.types; ++i) {
      Slot& s = g_slots[c.slots[i]];
      InterlockedIncrement(&c.pending);
      push(s, &cancels[i]);
      release_slot(s);
      ZAN_LOG_EVENT(kEventCancelPosted, kLogInt, s.number, kLogInt, pid_value());
    }
    LeaveCriticalSection(&g_cs);
    Sleep(0);
    if (WaitForSingleObject(c.event, INFINITE) != WAIT_OBJECT_0) {
      ZAN_LOG_EVENT(kEventCancelWaitFailed, kLogString, "select", kLogInt, pid_value(), kLogInt,
                    static_cast<int>(GetLastError()));
    }
    bool answered = false;
    for (int i = 0; i < c.types; ++i) answered = answered || (requests[i].state == kAnswered && requests[i].count != -1);
    if (!answered) {
      if (!CloseHandle(c.event)) ZAN_LOG_EVENT(kEventCloseFailed, kLogInt, pid_value());
      if (interrupted) {
        ZanSetErrno(ZAN_EINTR);
        return -1;
      }
      for (uint32_t* s : sets_in) {
        if (s) memset(s, 0, static_cast<size_t>(words) * 4);
      }
      return 0;
    }
  }
  if (c.pending != 0) ZAN_LOG_EVENT(kEventPendingBroken, kLogInt, static_cast<int>(c.pending), kLogInt, pid_value());
  // 9: the answers.
  for (uint32_t* s : sets_in) {
    if (s) memset(s, 0, static_cast<size_t>(words) * 4);
  }
  int total = -1, error = 0;
  for (int i = 0; i < c.types; ++i) {
    Request& r = requests[i];
    if (r.count == -1) {
      error = r.error;
      continue;
    }
    if (r.count < 0) continue;
    total = total < 0 ? r.count : total + r.count;
    for (int k = 0; k < 3; ++k) {
      if (!sets_in[k]) continue;
      for (int wd = 0; wd < words; ++wd) sets_in[k][wd] |= r.sets[k].bits[wd];
    }
  }
  if (!CloseHandle(c.event)) ZAN_LOG_EVENT(kEventCloseFailed, kLogInt, pid_value());
  if (total < 0) ZanSetErrno(error);
  return total;
}

}  // namespace ostrel::zan
