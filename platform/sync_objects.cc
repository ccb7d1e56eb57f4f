// The calls on the table's objects: events, mutexes, semaphores, their
// duplication into other processes, sections of the paging file; and the
// process-local critical sections, interlocked calls and time.
#include "platform/sync.h"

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

#include "platform/error.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/section_table.h"
#include "platform/sync_table.h"
namespace ostrel {

using namespace sync_table;

namespace {
// A creation with an inheritable security attribute makes an inheritable
// handle (platform/inherit.h); the already-existed error stays.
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
}  // namespace

// ---- events -----------------------------------------------------------

HANDLE CreateEventA(SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, const char* name) {
  return inherit_if(sa, create_object("CreateEventA", kEventObject, name, EVENT_ALL_ACCESS, [&](Object& o, const Self&) {
    o.manual = manual_reset ? 1 : 0;
    o.signaled = initial_state ? 1 : 0;
  }));
}

HANDLE OpenEventA(DWORD access, BOOL, const char* name) {
  return open_object("OpenEventA", kEventObject, name, access);
}

BOOL SetEvent(HANDLE event) {
  return change_object("SetEvent", event, kEventObject, [](Header* h, Object& o) -> DWORD {
    o.signaled = 1;
    if (o.manual) {
      // Every thread waiting now is released even when the event is reset
      // before it runs.
      o.manual_release = ++o.pulse_seq;
    }
    bump(h, o);
    return 0;
  });
}

BOOL ResetEvent(HANDLE event) {
  return change_object("ResetEvent", event, kEventObject, [](Header*, Object& o) -> DWORD {
    o.signaled = 0;
    return 0;
  });
}

BOOL PulseEvent(HANDLE event) {
  return change_object("PulseEvent", event, kEventObject, [](Header* h, Object& o) -> DWORD {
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
}

// ---- mutexes ----------------------------------------------------------

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* sa, BOOL initial_owner, const char* name) {
  return inherit_if(sa, create_object("CreateMutexA", kMutexObject, name, MUTEX_ALL_ACCESS, [&](Object& o, const Self& me) {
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
  return open_object("OpenMutexA", kMutexObject, name, access);
}

BOOL ReleaseMutex(HANDLE mutex) {
  return change_object("ReleaseMutex", mutex, kMutexObject, [](Header* h, Object& o) -> DWORD {
    Self me = self();
    if (o.owner_tid == 0 || o.owner_pid != me.pid || o.owner_start != me.start || o.owner_tid != self_tid())
      return ERROR_NOT_OWNER;
    if (--o.recursion == 0) {
      o.owner_pid = 0;
      o.owner_tid = 0;
      o.owner_start = 0;
      o.owner_ns = 0;
      bump(h, o);
    }
    return 0;
  });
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
  return inherit_if(sa, create_object("CreateSemaphoreA", kSemaphoreObject, name, SEMAPHORE_ALL_ACCESS,
                       [&](Object& o, const Self&) {
                         o.count = initial;
                         o.maximum = maximum;
                       }));
}

HANDLE OpenSemaphoreA(DWORD access, BOOL, const char* name) {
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
  if (!lock_object(semaphore, kSemaphoreObject, &seg, &o)) return FALSE;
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
  if (!handle_acquire(object_handle, &info)) return nullptr;
  if (type_of(info.kind) == kNoObject || !info.data) {
    handle_release(info);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* seg = static_cast<Segment*>(info.data);
  if (!lock_table(seg->h)) {
    segment_release(seg);
    return nullptr;
  }
  HANDLE result = nullptr;
  Object& o = seg->h->objects[info.object];
  Self me = self();
  if (o.type == type_of(info.kind) && o.generation == info.generation) {
    if (holder_add(seg->h, info.object, me.pid, me.start)) {
      result = insert_object_handle(info);
      if (!result) holder_drop(seg->h, info.object);
    }
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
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
  if (type_of(kind) == kNoObject || object >= kMaxObjects) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Segment* seg = lock_current();
  if (!seg) return nullptr;
  HANDLE result = nullptr;
  Object& o = seg->h->objects[object];
  if (o.type == type_of(kind) && o.generation == generation) {
    result = make_handle(seg, object, 0x001F0003u);
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  maybe_unlink(seg);
  unlock_object(seg);
  return result;
}

// ---- tokens: objects handed to another process -------------------------

namespace {

uint32_t object_type_of(HandleKind kind) {
  return kind == HandleKind::kSection ? static_cast<uint32_t>(kSectionObject) : type_of(kind);
}

// 12 bits of slot and the low 19 bits of the generation, plus one: never 0
// and never -1.
constexpr uint32_t kTokenGenerationMask = 0x7FFFFu;
uint32_t token_of(uint32_t object, uint32_t generation) {
  return (((generation & kTokenGenerationMask) << 12) | object) + 1;
}

bool holds(Header* h, const Object& o, int pid) {
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    const Holder& r = h->holders[i - 1];
    if (r.pid == pid && r.count > 0 && holder_alive(r)) return true;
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

HANDLE sync_open_token(uint32_t token, int source_pid) {
  uint32_t raw = token - 1;
  uint32_t object = raw & 0xFFFu, generation = raw >> 12;
  if (token == 0 || object >= kMaxObjects || generation > kTokenGenerationMask) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Segment* seg = lock_current();
  if (!seg) return nullptr;
  HANDLE result = nullptr;
  Object& o = seg->h->objects[object];
  Self me = self();
  if (o.type == kNoObject || (o.generation & kTokenGenerationMask) != generation ||
      (source_pid > 0 && !holds(seg->h, o, source_pid)) || (source_pid <= 0 && !holds(seg->h, o, me.pid))) {
    SetLastError(ERROR_INVALID_HANDLE);
  } else if (source_pid <= 0 || holder_add(seg->h, object, me.pid, me.start)) {
    result = make_handle(seg, object, 0x001F0003u);
    if (!result && source_pid > 0) holder_drop(seg->h, object);
  }
  maybe_unlink(seg);
  unlock_object(seg);
  return result;
}

// ---- sections ---------------------------------------------------------

// Sections of the paging file are table objects too, so they live while any
// process holds a handle or a view of one (a view counts as one more handle
// of its process, and dead holders are reaped like any other). The memory
// is a file in the table's own folder, which only the drive root's owner
// may enter (sync_trust.cc); the table holds only the file's name, and
// freeing the object removes the file.

namespace {

std::atomic<uint64_t> g_section_counter{0};

}  // namespace

HANDLE sync_section_create(const char* name, uint64_t size, uint32_t access) {
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD init_error = ERROR_SUCCESS;
  HANDLE result = create_object("CreateFileMappingA", kSectionObject, name, access,
                                [&](Object& o, const Self& me, Segment* seg) {
    snprintf(o.backing, sizeof o.backing, "%s%d-%llu-%llu", kSectionPrefix, me.pid,
             static_cast<unsigned long long>(me.start),
             static_cast<unsigned long long>(g_section_counter.fetch_add(1, std::memory_order_relaxed)));
    o.section_size = size;
    int fd = openat(seg->folder.fd, o.backing, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Root makes the sections of a user's drive root for that user.
    if (fd < 0 || (geteuid() == 0 && seg->folder.owner != 0 &&
                   fchown(fd, seg->folder.owner, static_cast<gid_t>(-1)) != 0) ||
        ftruncate(fd, static_cast<off_t>(size)) != 0) {
      init_error = set_last_error_from_errno(errno);
      if (init_error == ERROR_SUCCESS) init_error = ERROR_NOT_ENOUGH_MEMORY;
      // A name that stood there already is not this section's to remove.
      if (fd < 0) o.backing[0] = '\0';
    }
    if (fd >= 0) close(fd);
  });
  if (result && init_error != ERROR_SUCCESS) {
    CloseHandle(result);
    SetLastError(init_error);
    return nullptr;
  }
  return result;
}

HANDLE sync_section_open(const char* name, uint32_t access) {
  return open_object("OpenFileMappingA", kSectionObject, name, access);
}

bool sync_section_hold(HANDLE section, SectionHold* out) {
  HandleInfo info;
  if (!handle_acquire(section, &info)) return false;
  if (info.kind != HandleKind::kSection || !info.data) {
    handle_release(info);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  auto* seg = static_cast<Segment*>(info.data);
  if (!lock_table(seg->h)) {
    segment_release(seg);
    return false;
  }
  Object& o = seg->h->objects[info.object];
  Self me = self();
  bool ok = false;
  if (o.type != kSectionObject || o.generation != info.generation) {
    SetLastError(ERROR_INVALID_HANDLE);
  } else if (holder_add(seg->h, info.object, me.pid, me.start)) {
    out->segment = seg;
    out->object = info.object;
    out->generation = info.generation;
    out->size = o.section_size;
    out->backing = o.backing;
    ok = true;
  }
  unlock_table(seg->h);
  // A hold keeps the reference that handle_acquire took.
  if (!ok) segment_release(seg);
  return ok;
}

int sync_section_open_file(const SectionHold& hold, bool writable) {
  auto* seg = static_cast<Segment*>(hold.segment);
  if (!seg || !entry_name_ok(hold.backing.c_str(), kSectionPrefix)) {
    trust_refusal(seg ? seg->folder.path : std::string("?"), "section file", "the table names no plain file name");
    return -1;
  }
  struct stat st;
  int fd = folder_open_file(seg->folder, hold.backing, writable ? O_RDWR : O_RDONLY, "section file", &st);
  if (fd < 0) return -1;
  if (static_cast<uint64_t>(st.st_size) < hold.size) {
    close(fd);
    trust_refusal(seg->folder.path + "/" + hold.backing, "section file", "is shorter than its section");
    return -1;
  }
  return fd;
}

void sync_section_unhold(const SectionHold& hold) {
  HandleInfo info;
  info.kind = HandleKind::kSection;
  info.object = hold.object;
  info.generation = hold.generation;
  info.data = hold.segment;
  object_handle_close(info);
}
std::string sync_table_name() {
  Folder folder;
  if (!folder_open(drive_root(), false, &folder)) return std::string();
  std::string path = folder.path + "/" + segment_name(drive_root());
  folder_close(&folder);
  return path;
}

std::string sync_object_folder() {
  Folder folder;
  if (!folder_open(drive_root(), true, &folder)) return std::string();
  folder_close(&folder);
  return folder.path;
}

bool sync_table_remove() { return remove_segment(drive_root()); }

// ---- critical sections ------------------------------------------------

namespace {
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque), "critical section storage");

pthread_mutex_t* cs_mutex(CRITICAL_SECTION* cs) { return reinterpret_cast<pthread_mutex_t*>(cs->opaque); }
}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(cs_mutex(cs), &attr);
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_lock(cs_mutex(cs)); }

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) { return pthread_mutex_trylock(cs_mutex(cs)) == 0; }

void LeaveCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_unlock(cs_mutex(cs)); }

void DeleteCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_destroy(cs_mutex(cs)); }

// ---- interlocked, time ------------------------------------------------

LONG InterlockedIncrement(volatile LONG* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  LONG expected = comparand;
  __atomic_compare_exchange_n(target, &expected, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

DWORD GetTickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace ostrel
