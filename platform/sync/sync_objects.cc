// The calls on the table's objects: events, mutexes, semaphores and their
// duplication into other processes. Sections of the paging file are in
// sync_section.cc, the process-local calls in sync_local.cc.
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
#include "platform/process/inherit.h"
#include "platform/sync/section.h"
#include "platform/base/paths.h"
#include "platform/sync/section_table.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync_table.h"
namespace ostrel {

using namespace sync_table;

namespace {
// A creation with an inheritable security attribute makes an inheritable
// handle (platform/process/inherit.h); the already-existed error stays.
HANDLE inherit_if(const SECURITY_ATTRIBUTES* sa, HANDLE h) {
  if (h && sa && sa->bInheritHandle) {
    DWORD error = GetLastError();
    HandleInfo info;
    if (handle_lookup(h, &info)) {
      info.flags |= 0x1u;  // HANDLE_FLAG_INHERIT
      handle_update(h, info);
    }
    SetLastError(error);
  }
  return h;
}

// A process of another user meets the owner's side's named objects
// through the broker (sync_broker.h). True when the broker decided.
bool brokered(uint32_t type, const char* name, DWORD access, bool create, HANDLE* out) {
  if (!sync_broker_named(type, name, access, out)) return false;
  if (*out && create) SetLastError(ERROR_ALREADY_EXISTS);
  return true;
}

// A call on a handle that the table does not know may be one on a handle
// held through the broker.
BOOL or_brokered(BOOL ok, HANDLE handle, BrokerOp op, LONG count = 0, LONG* previous = nullptr) {
  if (ok || GetLastError() != ERROR_INVALID_HANDLE || !sync_broker_handle(handle)) return ok;
  return sync_broker_change(handle, op, count, previous);
}
}  // namespace

// ---- events -----------------------------------------------------------

HANDLE CreateEventA(SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, const char* name) {
  HANDLE b;
  if (brokered(kBrokerEvent, name, EVENT_ALL_ACCESS, true, &b)) return b;
  return inherit_if(sa, create_object("CreateEventA", kEventObject, name, EVENT_ALL_ACCESS, [&](Object& o, const Self&, Segment* seg) {
    keep_security(seg->h, o, sa);
    o.manual = manual_reset ? 1 : 0;
    o.signaled = initial_state ? 1 : 0;
  }));
}

HANDLE OpenEventA(DWORD access, BOOL, const char* name) {
  HANDLE b;
  if (brokered(kBrokerEvent, name, access, false, &b)) return b;
  return open_object("OpenEventA", kEventObject, name, access);
}

BOOL SetEvent(HANDLE event) {
  BOOL ok = change_object("SetEvent", event, kEventObject, [](Header* h, Object& o) -> DWORD {
    o.signaled = 1;
    if (o.manual) {
      // Every thread waiting now is released even when the event is reset
      // before it runs.
      o.manual_release = ++o.pulse_seq;
    }
    bump(h, o);
    return 0;
  });
  return or_brokered(ok, event, BrokerOp::kSetEvent);
}

BOOL ResetEvent(HANDLE event) {
  BOOL ok = change_object("ResetEvent", event, kEventObject, [](Header*, Object& o) -> DWORD {
    o.signaled = 0;
    return 0;
  });
  return or_brokered(ok, event, BrokerOp::kResetEvent);
}

BOOL PulseEvent(HANDLE event) {
  BOOL ok = change_object("PulseEvent", event, kEventObject, [](Header* h, Object& o) -> DWORD {
    ++o.pulse_seq;
    if (o.manual) {
      o.manual_release = o.pulse_seq;
    } else if (o.waiters) {
      o.auto_release = o.pulse_seq;
      if (o.auto_tokens < o.waiters) ++o.auto_tokens;
    }
    o.signaled = 0;
    bump(h, o);
    return 0;
  });
  return or_brokered(ok, event, BrokerOp::kPulseEvent);
}

// ---- mutexes ----------------------------------------------------------

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* sa, BOOL initial_owner, const char* name) {
  HANDLE b;
  if (brokered(kBrokerMutex, name, MUTEX_ALL_ACCESS, true, &b)) return b;
  return inherit_if(sa, create_object("CreateMutexA", kMutexObject, name, MUTEX_ALL_ACCESS, [&](Object& o, const Self& me, Segment* seg) {
    keep_security(seg->h, o, sa);
    if (initial_owner) {
      o.owner_pid = me.pid;
      o.owner_tid = self_tid();
      o.owner_start = me.start;
      o.owner_ns = me.ns;
      o.recursion = 1;
    }
  }));
}

HANDLE OpenMutexA(DWORD access, BOOL, const char* name) {
  HANDLE b;
  if (brokered(kBrokerMutex, name, access, false, &b)) return b;
  return open_object("OpenMutexA", kMutexObject, name, access);
}

namespace {
// Under the table lock: gives up one hold of the calling thread on o, or
// all of them; ERROR_NOT_OWNER when the thread holds none.
DWORD release_holds(Header* h, Object& o, bool all) {
  Self me = actor();
  if (o.owner_tid == 0 || o.owner_pid != me.pid || o.owner_start != me.start || o.owner_tid != actor_tid())
    return ERROR_NOT_OWNER;
  if (all) o.recursion = 0;
  else --o.recursion;
  if (o.recursion == 0) {
    o.owner_pid = 0;
    o.owner_tid = 0;
    o.owner_start = 0;
    o.owner_ns = 0;
    bump(h, o);
  }
  return 0;
}
}  // namespace

BOOL ReleaseMutex(HANDLE mutex) {
  BOOL ok = change_object("ReleaseMutex", mutex, kMutexObject,
                          [](Header* h, Object& o) { return release_holds(h, o, false); });
  return or_brokered(ok, mutex, BrokerOp::kReleaseMutex);
}

BOOL mutex_release_all(HANDLE mutex) {
  BOOL ok = change_object("ReleaseMutex", mutex, kMutexObject,
                          [](Header* h, Object& o) { return release_holds(h, o, true); });
  if (ok || GetLastError() != ERROR_INVALID_HANDLE || !sync_broker_handle(mutex)) return ok;
  // Held through the broker, which releases one hold at a time.
  if (!sync_broker_change(mutex, BrokerOp::kReleaseMutex, 0, nullptr)) return FALSE;
  while (sync_broker_change(mutex, BrokerOp::kReleaseMutex, 0, nullptr)) {
  }
  return TRUE;
}

BOOL mutex_may_be_owned(HANDLE mutex) {
  HandleInfo info;
  if (!handle_acquire(mutex, &info)) return TRUE;
  BOOL owned = TRUE;
  if (type_of(info.kind) == kMutexObject && info.data) {
    auto* seg = static_cast<Segment*>(info.data);
    Object& o = seg->h->objects[info.object];
    // The fields are changed under the table lock; one aligned word is read
    // whole without it.
    if (__atomic_load_n(&o.generation, __ATOMIC_ACQUIRE) == info.generation &&
        __atomic_load_n(&o.type, __ATOMIC_RELAXED) == kMutexObject) {
      owned = __atomic_load_n(&o.owner_tid, __ATOMIC_ACQUIRE) != 0 ? TRUE : FALSE;
    }
  }
  handle_release(info);
  return owned;
}

// ---- semaphores -------------------------------------------------------

HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum, const char* name) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE b;
  if (brokered(kBrokerSemaphore, name, SEMAPHORE_ALL_ACCESS, true, &b)) return b;
  return inherit_if(sa, create_object("CreateSemaphoreA", kSemaphoreObject, name, SEMAPHORE_ALL_ACCESS,
                       [&](Object& o, const Self&, Segment* seg) {
                         keep_security(seg->h, o, sa);
                         o.count = initial;
                         o.maximum = maximum;
                       }));
}

HANDLE OpenSemaphoreA(DWORD access, BOOL, const char* name) {
  HANDLE b;
  if (brokered(kBrokerSemaphore, name, access, false, &b)) return b;
  return open_object("OpenSemaphoreA", kSemaphoreObject, name, access);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) {
  if (platform_should_fail("ReleaseSemaphore")) return FALSE;
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Segment* seg;
  Object* o;
  if (!lock_object(semaphore, kSemaphoreObject, &seg, &o))
    return or_brokered(FALSE, semaphore, BrokerOp::kReleaseSemaphore, count, previous);
  if (count > o->maximum - o->count) {
    unlock_object(seg);
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previous) *previous = o->count;
  o->count += count;
  bump(seg->h, *o);
  unlock_object(seg);
  return TRUE;
}

// ---- duplication ------------------------------------------------------

HANDLE sync_duplicate_local(HANDLE object_handle) {
  HandleInfo info;
  Segment* seg;
  Object* o;
  handle_reserve();  // the handle goes in under the table lock
  if (!lock_handle(object_handle, kNoObject, &info, &seg, &o)) return nullptr;
  HANDLE result = nullptr;
  Self me = self();
  if (holder_add(seg->h, info.object, me.pid, me.start)) {
    result = insert_object_handle(info);
    if (!result) holder_drop(seg->h, info.object);
  }
  unlock_object(seg);
  return result;
}

bool sync_grant_holder(const HandleInfo& info, int target_pid) {
  auto* seg = static_cast<Segment*>(info.data);
  if (type_of(info.kind) == kNoObject || !seg) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  uint64_t start = process_start_time(target_pid);
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!lock_table(seg->h)) return false;
  bool ok = false;
  Object& o = seg->h->objects[info.object];
  if (o.type == type_of(info.kind) && o.generation == info.generation) {
    ok = holder_add(seg->h, info.object, target_pid, start);
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  unlock_table(seg->h);
  return ok;
}

HANDLE sync_adopt_object(HandleKind kind, uint32_t object, uint32_t generation) {
  if (object_type_of(kind) == kNoObject || object >= kMaxObjects) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  handle_reserve();  // the handle goes in under the table lock
  Segment* seg = lock_current();
  if (!seg) return nullptr;
  HANDLE result = nullptr;
  Object& o = seg->h->objects[object];
  if (o.type == object_type_of(kind) && o.generation == generation) {
    result = make_handle(seg, object, 0x001F0003u);
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  maybe_unlink(seg);
  unlock_object(seg);
  return result;
}

// ---- holds an exec leaves behind ----------------------------------------

namespace {

struct ReplacedContext {
  ReplacedHolds* list;
  std::string root;
};

void collect_replaced(HANDLE, const HandleInfo& info, void* context) {
  auto* c = static_cast<ReplacedContext*>(context);
  if (object_type_of(info.kind) == kNoObject || !info.data || (info.flags & HANDLE_FLAG_INHERIT)) return;
  // Only objects of the drive root's table: the new image ends them there.
  if (static_cast<Segment*>(info.data)->root != c->root || c->list->holds.size() >= 4096) return;
  ReplacedHold h;
  h.kind = info.kind;
  h.object = info.object;
  h.generation = info.generation;
  c->list->holds.push_back(h);
}

// A mapped view holds its section as a handle does; its mapping goes with
// the old image too.
void collect_view(const SectionHold& hold, void* context) {
  auto* c = static_cast<ReplacedContext*>(context);
  if (!hold.segment || static_cast<Segment*>(hold.segment)->root != c->root || c->list->holds.size() >= 4096) return;
  ReplacedHold h;
  h.kind = HandleKind::kSection;
  h.object = hold.object;
  h.generation = hold.generation;
  c->list->holds.push_back(h);
}

// This process's own holder record of an object, or null.
Holder* own_holder(Header* h, const Object& o, const Self& me) {
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    Holder& r = h->holders[i - 1];
    if (r.pid == me.pid && r.start_time == me.start && r.ns == me.ns) return &r;
  }
  return nullptr;
}

}  // namespace

ReplacedHolds sync_replaced_holds() {
  ReplacedHolds list;
  Self me = self();
  list.pid = me.pid;
  list.start = me.start;
  ReplacedContext c{&list, drive_root()};
  handle_for_each(collect_replaced, &c);
  section_for_each_view_hold(collect_view, &c);
  return list;
}

int sync_end_replaced_holds(const ReplacedHolds& list) {
  Self me = self();
  if (list.pid != me.pid || list.start != me.start || list.holds.empty()) return 0;
  Segment* seg = lock_current();
  if (!seg) return 0;
  Header* h = seg->h;
  int ended = 0;
  for (const ReplacedHold& hold : list.holds) {
    if (hold.object >= kMaxObjects) continue;
    Object& o = h->objects[hold.object];
    if (o.type == kNoObject || o.type != object_type_of(hold.kind) || o.generation != hold.generation) continue;
    if (!own_holder(h, o, me)) continue;
    holder_drop(h, hold.object);
    ++ended;
  }
  maybe_unlink(seg);
  unlock_object(seg);
  return ended;
}

// ---- tokens: objects handed to another process -------------------------

namespace sync_table {

// 12 bits of slot and the low 19 bits of the generation, plus one: never 0
// and never -1.
constexpr uint32_t kTokenGenerationMask = 0x7FFFFu;

uint32_t token_of(uint32_t object, uint32_t generation) {
  return (((generation & kTokenGenerationMask) << 12) | object) + 1;
}

bool token_parts(uint32_t token, uint32_t* object, uint32_t* generation_bits) {
  uint32_t raw = token - 1;
  *object = raw & 0xFFFu;
  *generation_bits = raw >> 12;
  return token != 0 && *object < kMaxObjects && *generation_bits <= kTokenGenerationMask;
}

bool token_names(const Object& o, uint32_t generation_bits) {
  return o.type != kNoObject && (o.generation & kTokenGenerationMask) == generation_bits;
}

}  // namespace sync_table

namespace {

// Whether process pid holds object o (with itself: by a hold of its own,
// not one the broker keeps for it).
bool holds(Header* h, const Object& o, int pid, bool itself = false) {
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    const Holder& r = h->holders[i - 1];
    if (r.pid == pid && r.count > 0 && (!itself || r.brokered_access == 0) && holder_alive(r)) return true;
  }
  return false;
}

}  // namespace

bool sync_grant_token(HANDLE handle, int target_pid, uint32_t* token) {
  static_assert(kMaxObjects <= 4096, "a token keeps 12 bits of slot");
  HandleInfo info;
  if (!handle_acquire(handle, &info)) return false;
  auto* seg = static_cast<Segment*>(info.data);
  if (object_type_of(info.kind) == kNoObject || !seg) {
    handle_release(info);
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  uint64_t start = process_start_time(target_pid);
  bool ok = false;
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else if (lock_table(seg->h)) {
    Object& o = seg->h->objects[info.object];
    if (o.type == object_type_of(info.kind) && o.generation == info.generation) {
      ok = holder_add(seg->h, info.object, target_pid, start);
      if (ok && token) *token = token_of(info.object, info.generation);
    } else {
      SetLastError(ERROR_INVALID_HANDLE);
    }
    unlock_table(seg->h);
  }
  handle_release(info);
  return ok;
}

bool sync_token_held_by(uint32_t token, int pid, bool itself) {
  uint32_t object, generation;
  if (!token_parts(token, &object, &generation) || pid <= 0) return false;
  Segment* seg = lock_current();
  if (!seg) return false;
  const Object& o = seg->h->objects[object];
  bool held = token_names(o, generation) && holds(seg->h, o, pid, itself);
  unlock_object(seg);
  return held;
}

HANDLE sync_open_token(uint32_t token, int source_pid) {
  uint32_t object, generation;
  if (!token_parts(token, &object, &generation)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  handle_reserve();  // the handle goes in under the table lock
  Segment* seg = lock_current();
  if (!seg) return nullptr;
  HANDLE result = nullptr;
  Object& o = seg->h->objects[object];
  Self me = self();
  if (!token_names(o, generation) ||
      (source_pid > 0 && !holds(seg->h, o, source_pid)) || (source_pid <= 0 && !holds(seg->h, o, me.pid))) {
    SetLastError(ERROR_INVALID_HANDLE);
  } else if (source_pid <= 0 || holder_add(seg->h, object, me.pid, me.start)) {
    result = make_handle(seg, object, 0x001F0003u);
    if (!result && source_pid > 0) holder_drop(seg->h, object);
    if (result && o.type == kSectionObject) take_shared_memory(seg->h, object);
  }
  maybe_unlink(seg);
  unlock_object(seg);
  return result;
}

}  // namespace ostrel
