// Events, mutexes and semaphores, and the waits over every waitable handle.
//
// All such objects (named or not) live in one shared-memory table per drive
// root: a POSIX shared-memory segment whose name derives from a hash of the
// canonical root. A robust process-shared mutex guards the table. Every
// process that holds handles of an object has a holder record (pid and
// process start time, so a reused pid is not mistaken for the holder); the
// records of dead processes are dropped whenever a name is looked up or the
// table runs full, and an object whose last holder is gone is freed. Records
// also carry the holder's pid namespace: a process can tell only whether
// processes of its own namespace live, so records of another namespace are
// left to the processes of that one (a process of a fresh pid namespace once
// took every holder outside it for dead and freed their objects). A mutex
// owner is recorded as pid, thread id and process start time; a waiter that
// finds the owner gone takes the mutex and gets WAIT_ABANDONED_0.
//
// Waiters sleep on futex words in the segment: each object has its own,
// bumped on every change of its state, and the table has one bumped on every
// change of any object (waits over several handles sleep on that one). Where
// a wait also depends on something that cannot bump a word (a mutex owner
// that may die, a process or thread handle), it sleeps in bounded slices and
// looks again.
//
// When the last object of a segment is freed the segment is unlinked under
// the table lock and marked; a process that still maps it notices the mark
// and maps a fresh one. A segment is never unlinked while a caller is on its
// way to its lock: every caller enters the segment's gate (a count of such
// callers, closed for good by the unlink) before it locks and leaves it once
// it holds the lock, and the unlink closes the gate only when the count is
// zero. So a caller that entered holds a live table, however often other
// threads empty and replace tables meanwhile; a caller that finds the gate
// closed maps the replacement, which the replacer has already made or the
// caller makes itself.
//
// Within a process each mapping has a Segment record with a reference
// count: the list of mapped segments holds one on the current segment of a
// root, every handle of an object in it holds one, and so does every call
// that uses the segment across a lock (from lock_current or handle_acquire
// until after its last unlock). A replaced segment is unmapped when its
// last reference goes, so mapping fresh segments again and again costs no
// memory.
#include "platform/sync.h"
#include "platform/procstat.h"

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

namespace ostrel {
namespace {

constexpr uint32_t kMaxObjects = 4096;
constexpr uint32_t kMaxHolders = 16384;
constexpr size_t kMaxName = 260;
constexpr uint32_t kMagic = 0x4f534f42;  // "OSOB"
constexpr uint32_t kVersion = 3;
// The gate word: callers on their way to the lock, and this bit once the
// segment is unlinked.
constexpr uint32_t kGateUnlinked = 0x80000000u;

// Slice of a wait that must also watch mutex owners, processes or threads.
constexpr DWORD kOwnerSliceMs = 50;
constexpr DWORD kPollSliceMs = 10;

enum ObjType : uint32_t { kNoObject = 0, kEventObject = 1, kMutexObject = 2, kSemaphoreObject = 3, kSectionObject = 4 };

struct Holder {
  uint32_t next;  // index + 1 of the next record (same object, or free list)
  int32_t pid;
  uint64_t start_time;
  uint32_t count;  // handles of the object that this process holds
  uint32_t object;
  uint64_t ns;     // pid namespace of the holder
};

struct Object {
  uint32_t type;
  uint32_t generation;
  uint32_t seq;      // futex word: bumped on every change
  uint32_t holders;  // index + 1 of the first holder record
  uint32_t waiters;  // threads registered in a wait on it
  char name[kMaxName + 1];
  // Event.
  uint32_t manual;
  uint32_t signaled;
  uint64_t pulse_seq;         // bumped by every set/pulse
  uint64_t manual_release;    // waiters registered before this are released
  uint64_t auto_release;      // auto-reset pulse: waiters registered before...
  uint32_t auto_tokens;       // ...may take one of these
  // Mutex.
  int32_t owner_pid;
  int32_t owner_tid;
  uint64_t owner_start;
  uint64_t owner_ns;
  uint32_t recursion;
  // Semaphore.
  int32_t count;
  int32_t maximum;
  // Section: its backing file, removed when the object is freed.
  uint64_t section_size;
  char backing[128];
};

struct Header {
  std::atomic<uint32_t> magic;
  uint32_t version;
  uint32_t unlinked;
  std::atomic<uint32_t> gate;
  uint32_t objects_in_use;
  pthread_mutex_t lock;
  uint32_t seq;  // futex word: bumped on every change of any object
  uint32_t holder_free;
  uint32_t holders_used;
  Holder holders[kMaxHolders];
  Object objects[kMaxObjects];
};

struct Segment {
  std::string root;
  std::string shm_name;
  Header* h = nullptr;
  std::atomic<long> refs{0};
};

// ---- process identity -------------------------------------------------

// Start time (clock ticks since boot) of a process or thread from its stat
// file; 0 when it is gone or a zombie.
uint64_t stat_start_time(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  char* p = strrchr(buf, ')');
  if (!p || p[1] != ' ') return 0;
  p += 2;
  char state = *p;
  if (state == 'Z' || state == 'X' || state == 'x') return 0;
  // Fields after the command: state is field 3, starttime field 22.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (!p) return 0;
    ++p;
  }
  return strtoull(p, nullptr, 10);
}

}  // namespace

uint64_t process_start_time(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  return stat_start_time(path);
}

namespace {

struct Self {
  int pid = 0;
  uint64_t start = 0;
  uint64_t ns = 0;  // pid namespace (inode of its /proc entry; 0 when unknown)
};

uint64_t pid_namespace() {
  struct stat st;
  return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Bumped in the child of every fork(), so that the process and thread
// identities below are looked up again there instead of on every call.
std::atomic<uint32_t> g_fork_generation{1};

void note_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_acq_rel); }

Self self() {
  static std::atomic<uint32_t> cached_generation{0};
  static std::atomic<int> cached_pid{0};
  static std::atomic<uint64_t> cached_start{0};
  static std::atomic<uint64_t> cached_ns{0};
  uint32_t generation = g_fork_generation.load(std::memory_order_acquire);
  if (cached_generation.load(std::memory_order_acquire) != generation) {
    int pid = getpid();
    cached_start.store(process_start_time(pid), std::memory_order_relaxed);
    cached_ns.store(pid_namespace(), std::memory_order_relaxed);
    cached_pid.store(pid, std::memory_order_relaxed);
    cached_generation.store(generation, std::memory_order_release);
  }
  return {cached_pid.load(std::memory_order_relaxed), cached_start.load(std::memory_order_relaxed),
          cached_ns.load(std::memory_order_relaxed)};
}

int self_tid() {
  thread_local uint32_t cached_generation = 0;
  thread_local int cached_tid = 0;
  uint32_t generation = g_fork_generation.load(std::memory_order_acquire);
  if (cached_generation != generation) {
    cached_tid = static_cast<int>(syscall(SYS_gettid));
    cached_generation = generation;
  }
  return cached_tid;
}

bool process_alive(int pid, uint64_t start) {
  if (pid <= 0) return false;
  Self me = self();
  if (pid == me.pid) return start == me.start;
  return process_start_time(pid) == start && start != 0;
}

// Whether a holder record's process lives; one of another pid namespace
// counts as alive, since its pid means nothing here.
bool holder_alive(const Holder& r) {
  if (r.ns != self().ns) return true;
  return process_alive(r.pid, r.start_time);
}

// Whether the recorded owner thread of a mutex still runs.
bool owner_alive(const Object& o) {
  Self me = self();
  if (o.owner_ns != me.ns) return true;
  if (o.owner_pid == me.pid) {
    if (o.owner_start != me.start) return false;
    return syscall(SYS_tgkill, me.pid, o.owner_tid, 0) == 0;
  }
  if (!process_alive(o.owner_pid, o.owner_start)) return false;
  char path[96];
  snprintf(path, sizeof path, "/proc/%d/task/%d/stat", o.owner_pid, o.owner_tid);
  return stat_start_time(path) != 0;
}

// ---- futexes ----------------------------------------------------------

void futex_wait(uint32_t* word, uint32_t seen, DWORD ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  syscall(SYS_futex, word, FUTEX_WAIT, seen, ms == INFINITE ? nullptr : &ts, nullptr, 0);
}

void futex_wake_all(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

uint32_t load_word(uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

// ---- the gate ---------------------------------------------------------

// Counts the caller as on its way to the table lock; false when the segment
// is unlinked.
bool gate_enter(Header* h) {
  uint32_t v = h->gate.load(std::memory_order_acquire);
  do {
    if (v & kGateUnlinked) return false;
  } while (!h->gate.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

void gate_leave(Header* h) { h->gate.fetch_sub(1, std::memory_order_acq_rel); }

// ---- segments ---------------------------------------------------------

std::mutex& segments_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, Segment*>& segments() {
  static auto* m = new std::map<std::string, Segment*>;
  return *m;
}

// References. Only a holder of a reference may take another, so a segment
// whose count reaches zero (which needs it gone from the list) can be
// reached by no one and is unmapped.
void segment_retain(Segment* seg) { seg->refs.fetch_add(1, std::memory_order_relaxed); }

void segment_release(Segment* seg) {
  if (seg->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  munmap(seg->h, sizeof(Header));
  delete seg;
}

void segment_retain_data(void* data) { segment_retain(static_cast<Segment*>(data)); }
void segment_release_data(void* data) { segment_release(static_cast<Segment*>(data)); }

std::string segment_name(const std::string& root) {
  uint64_t hash = 1469598103934665603ull;
  std::string key = root.empty() ? "/" : root;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[64];
  // The layout version is part of the name, so programs built with another
  // layout never meet this table.
  snprintf(name, sizeof name, "/ostrel-objects-v%u-%016llx", kVersion, static_cast<unsigned long long>(hash));
  return name;
}

bool init_header(Header* h) {
  h->version = kVersion;
  h->unlinked = 0;
  // The creator is on its way to the lock.
  h->gate.store(1, std::memory_order_relaxed);
  h->objects_in_use = 0;
  h->seq = 0;
  h->holder_free = 0;
  h->holders_used = 0;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int rc = pthread_mutex_init(&h->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return false;
  h->magic.store(kMagic, std::memory_order_release);
  return true;
}

// Maps the segment of a root, creating it when it does not exist.
Header* map_segment(const std::string& shm_name, bool* created_out) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    bool created = true;
    int fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0 && errno == ENOENT) continue;  // unlinked meanwhile
    }
    if (fd < 0) {
      set_last_error_from_errno(errno);
      return nullptr;
    }
    if (created && ftruncate(fd, sizeof(Header)) != 0) {
      set_last_error_from_errno(errno);
      close(fd);
      shm_unlink(shm_name.c_str());
      return nullptr;
    }
    if (!created) {
      // The creator may still be sizing it.
      struct stat st;
      if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(Header)) {
        close(fd);
        usleep(1000);
        continue;
      }
    }
    void* p = mmap(nullptr, sizeof(Header), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
      set_last_error_from_errno(errno);
      return nullptr;
    }
    auto* h = static_cast<Header*>(p);
    *created_out = created;
    if (created) {
      if (!init_header(h)) {
        munmap(p, sizeof(Header));
        shm_unlink(shm_name.c_str());
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
      }
      return h;
    }
    for (int wait = 0; wait < 2000 && h->magic.load(std::memory_order_acquire) != kMagic; ++wait) usleep(1000);
    if (h->magic.load(std::memory_order_acquire) == kMagic && h->version == kVersion) return h;
    munmap(p, sizeof(Header));
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  SetLastError(ERROR_NOT_READY);
  return nullptr;
}

bool lock_table(Header* h);
void unlock_table(Header* h);
void reap_all(Header* h);
void maybe_unlink_named(Header* h, const std::string& shm_name);

// Segments of drive roots whose processes all ended without closing their
// handles stay behind; whoever creates a segment looks through the others
// and removes those that no live process holds anything in.
void sweep_stale_segments(const std::string& keep) {
  DIR* dir = opendir("/dev/shm");
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (strncmp(e->d_name, "ostrel-objects-", 15) == 0 && names.size() < 4096) names.push_back(std::string("/") + e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    if (name == keep) continue;
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != sizeof(Header)) {
      close(fd);
      continue;
    }
    void* p = mmap(nullptr, sizeof(Header), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) continue;
    auto* h = static_cast<Header*>(p);
    if (h->magic.load(std::memory_order_acquire) == kMagic && h->version == kVersion && lock_table(h)) {
      // An empty segment may be one that its creator is about to use.
      if (!h->unlinked && h->objects_in_use > 0) {
        reap_all(h);
        maybe_unlink_named(h, name);
      }
      unlock_table(h);
    }
    munmap(p, sizeof(Header));
  }
}

// The mapped segment of a root, with a reference for the caller (release
// it with segment_release) and the caller inside its gate (leave it with
// gate_leave once the table is locked).
Segment* segment_for_root(const std::string& root) {
  std::lock_guard<std::mutex> g(segments_lock());
  auto& m = segments();
  auto it = m.find(root);
  if (it != m.end() && gate_enter(it->second->h)) {
    segment_retain(it->second);
    return it->second;
  }
  auto* seg = new (std::nothrow) Segment;
  if (!seg) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  seg->root = root;
  seg->shm_name = segment_name(root);
  bool created = false;
  // A segment opened by name may be unlinked before the caller enters its
  // gate; its replacer has then removed the name, so the next open finds
  // the replacement or creates it (a created segment counts its creator).
  for (;;) {
    seg->h = map_segment(seg->shm_name, &created);
    if (!seg->h) {
      delete seg;
      return nullptr;
    }
    if (created || gate_enter(seg->h)) break;
    munmap(seg->h, sizeof(Header));
    sched_yield();
  }
  if (created) sweep_stale_segments(seg->shm_name);
  // The list's reference and the caller's.
  seg->refs.store(2, std::memory_order_relaxed);
  // A replaced (unlinked) segment loses the list's reference; it stays
  // mapped while handles or calls of other threads still use it.
  if (it != m.end()) segment_release(it->second);
  m[root] = seg;
  return seg;
}

// Locks the table of a segment. False (last error set) when it cannot.
bool lock_table(Header* h) {
  int rc = pthread_mutex_lock(&h->lock);
  if (rc == EOWNERDEAD) {
    // A process died inside the table lock; the table holds only small
    // updates, so it is taken over as it stands.
    pthread_mutex_consistent(&h->lock);
    rc = 0;
  }
  if (rc != 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return false;
  }
  return true;
}

void unlock_table(Header* h) { pthread_mutex_unlock(&h->lock); }

// Locks the current root's table, mapping a fresh segment when the mapped
// one was unlinked. The caller holds a reference on the segment: after
// unlock_table it calls segment_release.
Segment* lock_current() {
  Segment* seg = segment_for_root(drive_root());
  if (!seg) return nullptr;
  bool locked = lock_table(seg->h);
  // Holding the lock (or giving up) the caller leaves the gate: nobody can
  // unlink the table while the lock is held.
  gate_leave(seg->h);
  if (!locked) {
    segment_release(seg);
    return nullptr;
  }
  return seg;
}

void bump(Header* h, Object& o) {
  __atomic_add_fetch(&o.seq, 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&h->seq, 1, __ATOMIC_RELEASE);
  // Every sleeper on either word is registered in the objects it waits for
  // (under the table lock, which the caller holds), so a change of an
  // object that nobody waits for needs no wake-up call.
  if (o.waiters == 0) return;
  futex_wake_all(&o.seq);
  futex_wake_all(&h->seq);
}

// ---- holders ----------------------------------------------------------

uint32_t holder_alloc(Header* h) {
  if (h->holder_free) {
    uint32_t i = h->holder_free;
    h->holder_free = h->holders[i - 1].next;
    return i;
  }
  if (h->holders_used < kMaxHolders) return ++h->holders_used;
  return 0;
}

void holder_free(Header* h, uint32_t index1) {
  Holder& r = h->holders[index1 - 1];
  r = Holder{};
  r.next = h->holder_free;
  h->holder_free = index1;
}

void object_free(Header* h, uint32_t slot) {
  Object& o = h->objects[slot];
  if (o.type == kSectionObject && o.backing[0]) unlink(o.backing);
  uint32_t generation = o.generation + 1;
  for (uint32_t i = o.holders; i;) {
    uint32_t next = h->holders[i - 1].next;
    holder_free(h, i);
    i = next;
  }
  uint32_t seq = o.seq + 1;
  memset(&o, 0, sizeof o);
  o.generation = generation;
  o.seq = seq;
  futex_wake_all(&o.seq);
  if (h->objects_in_use) --h->objects_in_use;
}

// After the last object of a segment is gone it is unlinked, so drive roots
// that are no longer used leave nothing behind.
void maybe_unlink_named(Header* h, const std::string& shm_name) {
  if (h->objects_in_use != 0) return;
  // Callers on their way to the lock keep the table; the last of them to
  // leave it empty unlinks it.
  uint32_t idle = 0;
  if (!h->gate.compare_exchange_strong(idle, kGateUnlinked, std::memory_order_acq_rel)) return;
  shm_unlink(shm_name.c_str());
  __atomic_store_n(&h->unlinked, 1, __ATOMIC_RELEASE);
}

void maybe_unlink(Segment* seg) { maybe_unlink_named(seg->h, seg->shm_name); }

// Drops the holder records of dead processes; frees the object when none
// is left. True when the object still exists.
bool reap_object(Header* h, uint32_t slot) {
  Object& o = h->objects[slot];
  if (o.type == kNoObject) return false;
  uint32_t* link = &o.holders;
  while (*link) {
    Holder& r = h->holders[*link - 1];
    if (holder_alive(r)) {
      link = &r.next;
    } else {
      uint32_t dead = *link;
      *link = r.next;
      holder_free(h, dead);
    }
  }
  if (o.holders == 0) {
    object_free(h, slot);
    return false;
  }
  return true;
}

void reap_all(Header* h) {
  for (uint32_t i = 0; i < kMaxObjects; ++i)
    if (h->objects[i].type != kNoObject) reap_object(h, i);
}

// Counts one more handle of a process (of this pid namespace) on the object.
bool holder_add(Header* h, uint32_t slot, int pid, uint64_t start) {
  Object& o = h->objects[slot];
  uint64_t ns = self().ns;
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    Holder& r = h->holders[i - 1];
    if (r.pid == pid && r.start_time == start && r.ns == ns) {
      ++r.count;
      return true;
    }
  }
  uint32_t i = holder_alloc(h);
  if (!i) {
    reap_all(h);
    i = holder_alloc(h);
    if (!i || o.type == kNoObject) {
      SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return false;
    }
  }
  Holder& r = h->holders[i - 1];
  r.pid = pid;
  r.start_time = start;
  r.ns = ns;
  r.count = 1;
  r.object = slot;
  r.next = o.holders;
  o.holders = i;
  return true;
}

// Drops one handle of this process; frees the object after its last one.
void holder_drop(Header* h, uint32_t slot) {
  Object& o = h->objects[slot];
  Self me = self();
  for (uint32_t* link = &o.holders; *link; link = &h->holders[*link - 1].next) {
    Holder& r = h->holders[*link - 1];
    if (r.pid == me.pid && r.start_time == me.start && r.ns == me.ns) {
      if (--r.count == 0) {
        uint32_t i = *link;
        *link = r.next;
        holder_free(h, i);
      }
      break;
    }
  }
  // Holders that died without closing (killed, or exited without closing)
  // must not keep the object alive once the live ones are gone.
  if (o.holders == 0) object_free(h, slot);
  else reap_object(h, slot);
}

// ---- handles of objects -----------------------------------------------

HandleKind kind_of(uint32_t type) {
  switch (type) {
    case kEventObject: return HandleKind::kEvent;
    case kMutexObject: return HandleKind::kMutex;
    case kSectionObject: return HandleKind::kSection;
    default: return HandleKind::kSemaphore;
  }
}

uint32_t type_of(HandleKind kind) {
  switch (kind) {
    case HandleKind::kEvent: return kEventObject;
    case HandleKind::kMutex: return kMutexObject;
    case HandleKind::kSemaphore: return kSemaphoreObject;
    default: return kNoObject;
  }
}

// Runs after the handle left the table; drops the handle's reference last.
// The last handle of this process in a table also drops the records of
// holders that died without closing theirs (a killed daemon), so the table
// of a stopped system is removed instead of staying behind for them.
void object_handle_close(const HandleInfo& info) {
  auto* seg = static_cast<Segment*>(info.data);
  if (!seg) return;
  if (lock_table(seg->h)) {
    Object& o = seg->h->objects[info.object];
    if (o.type != kNoObject && o.generation == info.generation) {
      holder_drop(seg->h, info.object);
      // This handle's reference and the list's: no other handle of this
      // process is left in the table.
      if (seg->refs.load(std::memory_order_acquire) <= 2) reap_all(seg->h);
      maybe_unlink(seg);
    }
    unlock_table(seg->h);
  }
  segment_release(seg);
}

// Inserts a handle entry that holds its own reference on info.data (the
// caller holds one too, so a failed insertion never drops the last).
HANDLE insert_object_handle(const HandleInfo& info) {
  segment_retain(static_cast<Segment*>(info.data));
  HANDLE result = handle_insert(info);
  if (!result) segment_release(static_cast<Segment*>(info.data));
  return result;
}

HANDLE make_handle(Segment* seg, uint32_t slot, uint32_t access) {
  HandleInfo info;
  info.kind = kind_of(seg->h->objects[slot].type);
  info.object = slot;
  info.generation = seg->h->objects[slot].generation;
  info.access = access;
  info.data = seg;
  info.on_close = object_handle_close;
  info.retain = segment_retain_data;
  info.release = segment_release_data;
  return insert_object_handle(info);
}

long find_named(Header* h, const char* name) {
  for (uint32_t i = 0; i < kMaxObjects; ++i) {
    Object& o = h->objects[i];
    if (o.type != kNoObject && o.name[0] && strcmp(o.name, name) == 0) {
      if (reap_object(h, i)) return i;
    }
  }
  return -1;
}

long find_free(Header* h) {
  for (uint32_t i = 0; i < kMaxObjects; ++i)
    if (h->objects[i].type == kNoObject) return i;
  reap_all(h);
  for (uint32_t i = 0; i < kMaxObjects; ++i)
    if (h->objects[i].type == kNoObject) return i;
  return -1;
}

bool valid_name(const char* name) {
  if (strlen(name) > kMaxName) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// Creates (or, for a name that exists, opens) an object. init fills a new
// object's state. Last error ERROR_ALREADY_EXISTS when it existed.
template <typename Init>
HANDLE create_object(const char* function, uint32_t type, const char* name, uint32_t access, Init init) {
  if (platform_should_fail(function)) return nullptr;
  if (name && !*name) name = nullptr;
  if (name && !valid_name(name)) return nullptr;
  Segment* seg = lock_current();
  if (!seg) return nullptr;
  Header* h = seg->h;
  Self me = self();
  HANDLE result = nullptr;
  DWORD error = ERROR_SUCCESS;
  long slot = name ? find_named(h, name) : -1;
  if (slot >= 0) {
    if (h->objects[slot].type != type) {
      error = ERROR_INVALID_HANDLE;
    } else if (holder_add(h, slot, me.pid, me.start)) {
      result = make_handle(seg, slot, access);
      if (!result) {
        error = GetLastError();
        holder_drop(h, slot);
      } else {
        error = ERROR_ALREADY_EXISTS;
      }
    } else {
      error = GetLastError();
    }
  } else {
    slot = find_free(h);
    if (slot < 0) {
      error = ERROR_NO_SYSTEM_RESOURCES;
    } else {
      Object& o = h->objects[slot];
      uint32_t generation = o.generation;
      uint32_t seq = o.seq;
      memset(&o, 0, sizeof o);
      o.generation = generation;
      o.seq = seq;
      o.type = type;
      if (name) snprintf(o.name, sizeof o.name, "%s", name);
      init(o, me);
      ++h->objects_in_use;
      if (!holder_add(h, slot, me.pid, me.start)) {
        error = GetLastError();
        object_free(h, slot);
      } else {
        result = make_handle(seg, slot, access);
        if (!result) {
          error = GetLastError();
          holder_drop(h, slot);
        }
      }
    }
  }
  maybe_unlink(seg);
  unlock_table(h);
  segment_release(seg);
  SetLastError(error);
  return result;
}

HANDLE open_object(const char* function, uint32_t type, const char* name, uint32_t access) {
  if (platform_should_fail(function)) return nullptr;
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!valid_name(name)) return nullptr;
  Segment* seg = lock_current();
  if (!seg) return nullptr;
  Header* h = seg->h;
  Self me = self();
  HANDLE result = nullptr;
  DWORD error = ERROR_SUCCESS;
  long slot = find_named(h, name);
  if (slot < 0) {
    error = ERROR_FILE_NOT_FOUND;
  } else if (h->objects[slot].type != type) {
    error = ERROR_INVALID_HANDLE;
  } else if (holder_add(h, slot, me.pid, me.start)) {
    result = make_handle(seg, slot, access);
    if (!result) {
      error = GetLastError();
      holder_drop(h, slot);
    }
  } else {
    error = GetLastError();
  }
  maybe_unlink(seg);
  unlock_table(h);
  segment_release(seg);
  SetLastError(error);
  return result;
}

// Looks up an object handle of the given type, takes a reference on its
// segment and locks its table. On success the caller must call
// unlock_object(seg), which keeps the segment mapped against a concurrent
// CloseHandle of the same handle.
bool lock_object(HANDLE handle, uint32_t type, Segment** seg_out, Object** obj_out) {
  HandleInfo info;
  if (!handle_acquire(handle, &info)) return false;
  if (type_of(info.kind) != type || !info.data) {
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
  if (o.type != type || o.generation != info.generation) {
    unlock_table(seg->h);
    segment_release(seg);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *seg_out = seg;
  *obj_out = &o;
  return true;
}

void unlock_object(Segment* seg) {
  unlock_table(seg->h);
  segment_release(seg);
}

// The body of the calls that change one object: change(header, object)
// runs under the table lock and returns 0, or the error code that makes
// the call fail.
template <class Change>
BOOL change_object(const char* call, HANDLE handle, uint32_t type, Change change) {
  if (platform_should_fail(call)) return FALSE;
  Segment* seg;
  Object* o;
  if (!lock_object(handle, type, &seg, &o)) return FALSE;
  DWORD error = change(seg->h, *o);
  unlock_object(seg);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

void fork_child_hook_entry(HANDLE, const HandleInfo& info, void* context) {
  auto* list = static_cast<std::vector<HandleInfo>*>(context);
  if ((type_of(info.kind) != kNoObject || info.kind == HandleKind::kSection) && info.data) list->push_back(info);
}

// The child of a fork() inherits the parent's handle table; it becomes a
// holder of each inherited object so the objects live as long as it does.
void fork_child_hook() {
  note_fork_child();
  std::vector<HandleInfo> list;
  handle_for_each(fork_child_hook_entry, &list);
  Self me = self();
  for (const HandleInfo& info : list) {
    auto* seg = static_cast<Segment*>(info.data);
    if (!lock_table(seg->h)) continue;
    Object& o = seg->h->objects[info.object];
    if (o.type != kNoObject && o.generation == info.generation) holder_add(seg->h, info.object, me.pid, me.start);
    unlock_table(seg->h);
  }
}

// The list of mapped segments must not be inherited locked by a child.
void segments_fork_prepare() { segments_lock().lock(); }
void segments_fork_release() { segments_lock().unlock(); }
void segments_fork_child() {
  note_fork_child();
  segments_fork_release();
}

struct ForkHookInstaller {
  ForkHookInstaller() {
    handle_set_fork_child_hook(fork_child_hook);
    pthread_atfork(segments_fork_prepare, segments_fork_release, segments_fork_child);
  }
} g_fork_hook_installer;

// ---- waits ------------------------------------------------------------

struct Target {
  HandleKind kind = HandleKind::kFree;
  HandleInfo info;
  Segment* seg = nullptr;
  uint64_t registered_seq = 0;  // event: pulse_seq when the wait began
  bool after_mode = false;      // event: only a set after registered_seq counts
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
      Self me = self();
      if (o.owner_pid == me.pid && o.owner_start == me.start && o.owner_tid == self_tid()) return Ready::kYes;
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
      Self me = self();
      int tid = self_tid();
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

// after: for the first handle, a manual-reset event, only a set after that
// set count releases the wait (null: an ordinary wait).
DWORD wait_common(DWORD count, const HANDLE* handles, bool wait_all, DWORD ms, const char* function,
                  const uint64_t* after = nullptr) {
  if (platform_should_fail(function)) return WAIT_FAILED;
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<Target> targets(count);
  if (after) targets[0].after_mode = true;
  DWORD result = WAIT_FAILED;
  DWORD error = ERROR_SUCCESS;
  Header* single_header = nullptr;  // all objects in one segment: its header
  bool mixed_segments = false;
  bool need_slice = false;

  auto release_all = [&]() {
    for (Target& t : targets) {
      if (t.registered && t.seg && lock_table(t.seg->h)) {
        Object& o = t.seg->h->objects[t.info.object];
        if (o.type != kNoObject && o.generation == t.info.generation && o.waiters) {
          if (--o.waiters == 0) o.auto_tokens = 0;
        }
        unlock_table(t.seg->h);
      }
      handle_release(t.info);
    }
  };

  for (DWORD i = 0; i < count; ++i) {
    Target& t = targets[i];
    if (handle_is_pseudo(handles[i])) {
      t.never = true;
      need_slice = true;
      continue;
    }
    if (!handle_acquire(handles[i], &t.info)) {
      error = ERROR_INVALID_HANDLE;
      break;
    }
    t.kind = t.info.kind;
    if (type_of(t.kind) != kNoObject && t.info.data) {
      t.seg = static_cast<Segment*>(t.info.data);
      if (!single_header) single_header = t.seg->h;
      else if (single_header != t.seg->h) mixed_segments = true;
    } else if (t.kind == HandleKind::kProcess || t.kind == HandleKind::kThread) {
      need_slice = true;
    } else {
      error = ERROR_INVALID_HANDLE;
      break;
    }
  }
  if (error == ERROR_SUCCESS && wait_all) {
    for (DWORD i = 0; i < count && error == ERROR_SUCCESS; ++i)
      for (DWORD j = i + 1; j < count; ++j) {
        bool same = targets[i].seg && targets[i].seg == targets[j].seg &&
                    targets[i].info.object == targets[j].info.object;
        bool same_other = !targets[i].seg && !targets[i].never && handles[i] == handles[j];
        if (same || same_other) {
          error = ERROR_INVALID_PARAMETER;
          break;
        }
      }
  }
  // A single object that is free right now is taken under one lock of the
  // table, without registering as a waiter.
  if (error == ERROR_SUCCESS && count == 1 && targets[0].seg) {
    Target& t = targets[0];
    Header* th = t.seg->h;
    if (lock_table(th)) {
      Object& o = th->objects[t.info.object];
      bool taken = false;
      if (o.type == type_of(t.kind) && o.generation == t.info.generation) {
        t.registered_seq = t.after_mode ? *after : o.pulse_seq;
        if (object_ready(t, o, false) == Ready::kYes) {
          object_take(th, t, o);
          taken = true;
        }
      }
      unlock_table(th);
      if (taken) {
        release_all();
        return WAIT_OBJECT_0;
      }
    }
  }
  // Register in every object: the time of registration decides which pulses
  // release this wait.
  if (error == ERROR_SUCCESS) {
    for (Target& t : targets) {
      if (!t.seg) continue;
      if (!lock_table(t.seg->h)) {
        error = GetLastError();
        break;
      }
      Object& o = t.seg->h->objects[t.info.object];
      if (o.type != type_of(t.kind) || o.generation != t.info.generation) {
        unlock_table(t.seg->h);
        error = ERROR_INVALID_HANDLE;
        break;
      }
      t.registered_seq = t.after_mode ? *after : o.pulse_seq;
      ++o.waiters;
      t.registered = true;
      unlock_table(t.seg->h);
    }
  }
  if (error != ERROR_SUCCESS) {
    release_all();
    SetLastError(error);
    return WAIT_FAILED;
  }
  if (mixed_segments) need_slice = true;

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool check_owner = true;
  Header* h = single_header;
  for (;;) {
    uint32_t* word = nullptr;
    uint32_t seen = 0;
    bool owner_elsewhere = false;
    bool invalid = false;
    if (h) {
      if (!lock_table(h)) {
        error = GetLastError();
        break;
      }
      // With objects of more than one root (rare) only the first root's
      // table is locked; the others are read under their own lock below.
      auto object_of = [&](Target& t) -> Object* {
        Object& o = t.seg->h->objects[t.info.object];
        if (o.type != type_of(t.kind) || o.generation != t.info.generation) return nullptr;
        return &o;
      };
      std::vector<Ready> ready(count, Ready::kNo);
      for (DWORD i = 0; i < count; ++i) {
        Target& t = targets[i];
        if (t.seg) {
          bool foreign = t.seg->h != h;
          if (foreign && !lock_table(t.seg->h)) continue;
          Object* o = object_of(t);
          if (!o) {
            invalid = true;
          } else {
            ready[i] = object_ready(t, *o, check_owner);
            if (o->type == kMutexObject && ready[i] == Ready::kNo) owner_elsewhere = true;
          }
          if (foreign) unlock_table(t.seg->h);
        } else {
          ready[i] = other_ready(t) ? Ready::kYes : Ready::kNo;
        }
        if (invalid) break;
        if (!wait_all && ready[i] != Ready::kNo) break;
      }
      if (!invalid) {
        if (wait_all) {
          bool all = true;
          for (DWORD i = 0; i < count; ++i) all = all && ready[i] != Ready::kNo;
          if (all) {
            DWORD abandoned = count;
            for (DWORD i = 0; i < count; ++i) {
              Target& t = targets[i];
              if (ready[i] == Ready::kAbandoned && abandoned == count) abandoned = i;
              if (t.seg) take_target(h, t);
            }
            result = abandoned < count ? WAIT_ABANDONED_0 + abandoned : WAIT_OBJECT_0;
          }
        } else {
          for (DWORD i = 0; i < count; ++i) {
            if (ready[i] == Ready::kNo) continue;
            Target& t = targets[i];
            if (t.seg) take_target(h, t);
            result = (ready[i] == Ready::kAbandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
            break;
          }
        }
      }
      if (count == 1 && targets[0].seg) {
        word = &targets[0].seg->h->objects[targets[0].info.object].seq;
      } else {
        word = &h->seq;
      }
      seen = load_word(word);
      unlock_table(h);
      if (result != WAIT_FAILED) break;
      if (invalid) {
        error = ERROR_INVALID_HANDLE;
        break;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (other_ready(targets[i])) {
          result = WAIT_OBJECT_0 + i;
          break;
        }
      }
      if (wait_all) {
        bool all = true;
        for (DWORD i = 0; i < count; ++i) all = all && other_ready(targets[i]);
        result = all ? WAIT_OBJECT_0 : WAIT_FAILED;
      }
      if (result != WAIT_FAILED) break;
    }

    // Time left.
    DWORD remaining = INFINITE;
    if (ms != INFINITE) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed >= static_cast<int64_t>(ms)) {
        result = WAIT_TIMEOUT;
        break;
      }
      remaining = static_cast<DWORD>(ms - elapsed);
    }
    DWORD slice = remaining;
    if (need_slice && slice > kPollSliceMs) slice = kPollSliceMs;
    if (owner_elsewhere && slice > kOwnerSliceMs) slice = kOwnerSliceMs;

    if (word) {
      struct timespec before;
      clock_gettime(CLOCK_MONOTONIC, &before);
      futex_wait(word, seen, slice);
      struct timespec after;
      clock_gettime(CLOCK_MONOTONIC, &after);
      int64_t slept = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
      // Look at mutex owners again only when a slice ran out without any
      // change: their death bumps no word.
      check_owner = slice != INFINITE && slept + 1 >= static_cast<int64_t>(slice);
    } else if (count == 1 && targets[0].kind == HandleKind::kProcess) {
      struct pollfd p = {targets[0].info.fd, POLLIN, 0};
      poll(&p, 1, slice == INFINITE ? -1 : static_cast<int>(slice));
    } else if (count == 1 && targets[0].kind == HandleKind::kThread) {
      uint32_t* tw = thread_record_futex(targets[0].info.data);
      uint32_t tseen = load_word(tw);
      if (!thread_record_ended(targets[0].info.data)) futex_wait(tw, tseen, remaining);
    } else {
      struct timespec ts = {0, static_cast<long>(slice == INFINITE ? kPollSliceMs : slice) * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
  release_all();
  if (result == WAIT_FAILED) {
    SetLastError(error);
  }
  return result;
}

}  // namespace

// ---- events -----------------------------------------------------------

HANDLE CreateEventA(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, const char* name) {
  return create_object("CreateEventA", kEventObject, name, EVENT_ALL_ACCESS, [&](Object& o, const Self&) {
    o.manual = manual_reset ? 1 : 0;
    o.signaled = initial_state ? 1 : 0;
  });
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

HANDLE CreateMutexA(SECURITY_ATTRIBUTES*, BOOL initial_owner, const char* name) {
  return create_object("CreateMutexA", kMutexObject, name, MUTEX_ALL_ACCESS, [&](Object& o, const Self& me) {
    if (initial_owner) {
      o.owner_pid = me.pid;
      o.owner_tid = self_tid();
      o.owner_start = me.start;
      o.owner_ns = me.ns;
      o.recursion = 1;
    }
  });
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

// ---- semaphores -------------------------------------------------------

HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES*, LONG initial, LONG maximum, const char* name) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return create_object("CreateSemaphoreA", kSemaphoreObject, name, SEMAPHORE_ALL_ACCESS,
                       [&](Object& o, const Self&) {
                         o.count = initial;
                         o.maximum = maximum;
                       });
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

// ---- waits ------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return wait_common(1, &handle, false, milliseconds, "WaitForSingleObject");
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  return wait_common(count, handles, wait_all != FALSE, milliseconds, "WaitForMultipleObjects");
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

// ---- sections ---------------------------------------------------------

// Sections of the paging file are table objects too, so they live while any
// process holds a handle or a view of one (a view counts as one more handle
// of its process, and dead holders are reaped like any other). The memory
// is a file in a directory that only its owner may enter; freeing the
// object removes the file.

namespace {

const char* section_dir() { return "/dev/shm/ostrel-sections"; }

std::atomic<uint64_t> g_section_counter{0};

}  // namespace

HANDLE sync_section_create(const char* name, uint64_t size, uint32_t access) {
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (mkdir(section_dir(), 0700) != 0 && errno != EEXIST) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  struct stat st;
  if (lstat(section_dir(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  DWORD init_error = ERROR_SUCCESS;
  HANDLE result = create_object("CreateFileMappingA", kSectionObject, name, access, [&](Object& o, const Self& me) {
    snprintf(o.backing, sizeof o.backing, "%s/%d-%llu-%llu", section_dir(), me.pid,
             static_cast<unsigned long long>(me.start),
             static_cast<unsigned long long>(g_section_counter.fetch_add(1, std::memory_order_relaxed)));
    o.section_size = size;
    int fd = open(o.backing, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      init_error = set_last_error_from_errno(errno);
      if (init_error == ERROR_SUCCESS) init_error = ERROR_NOT_ENOUGH_MEMORY;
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

void sync_section_unhold(const SectionHold& hold) {
  HandleInfo info;
  info.kind = HandleKind::kSection;
  info.object = hold.object;
  info.generation = hold.generation;
  info.data = hold.segment;
  object_handle_close(info);
}
std::string sync_table_name() { return segment_name(drive_root()); }

bool sync_table_remove() { return shm_unlink(sync_table_name().c_str()) == 0; }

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
