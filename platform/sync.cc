// The object table of events, mutexes, semaphores and sections, its holder
// records and their reaping. The waits are in sync_wait.cc, the calls on
// the objects in sync_objects.cc (sections in sync_section.cc).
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
#include "platform/sync_table.h"
namespace ostrel::sync_table {

// ---- process identity -------------------------------------------------

// Start time (clock ticks since boot) of a process or thread from its stat
// file; 0 when it is gone or a zombie.
uint64_t stat_start_time(const char* path) {
  char buf[1024];
  const char* fields = proc_stat_fields(path, buf, sizeof buf);
  if (!fields) return 0;
  char state = fields[0];
  if (state == 'Z' || state == 'X' || state == 'x') return 0;
  // The start time is field 22.
  const char* start = proc_stat_field(fields, 22);
  return start ? strtoull(start, nullptr, 10) : 0;
}

uint64_t process_start_time(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  return stat_start_time(path);
}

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

namespace {
// Set (tid non-zero) while the thread acts for another process's thread.
thread_local Self t_acting_who;
thread_local int t_acting_tid = 0;
}  // namespace

Self actor() { return t_acting_tid ? t_acting_who : self(); }
int actor_tid() { return t_acting_tid ? t_acting_tid : self_tid(); }

ActingFor::ActingFor(const Self& who, int tid) {
  t_acting_who = who;
  t_acting_tid = tid;
}

ActingFor::~ActingFor() { t_acting_tid = 0; }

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
  folder_forget(seg->h);
  munmap(seg->h, sizeof(Header));
  folder_close(&seg->folder);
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
  snprintf(name, sizeof name, "%sv%u-%016llx", kTablePrefix, kVersion, static_cast<unsigned long long>(hash));
  return name;
}

bool init_header(Header* h) {
  h->version = kVersion;
  h->unlinked = 0;
  // The creator is on its way to the lock.
  h->gate.store(1, std::memory_order_relaxed);
  h->objects_in_use = 0;
  h->objects_high = 0;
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

namespace {

// Maps a table file. Only the first slots of a table are in use, so the
// pages are faulted in one by one: read-ahead would fill megabytes of a
// fresh, empty table at every replacement.
void* map_table_memory(int fd) {
  void* p = mmap(nullptr, sizeof(Header), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p != MAP_FAILED) madvise(p, sizeof(Header), MADV_RANDOM);
  return p;
}

// Maps an opened table file that passed the owner check; null (last error
// set, the refusal logged) when it is not a table of this layout.
Header* map_table_fd(int fd, const Folder& folder, const std::string& file, const struct stat& st) {
  if (static_cast<size_t>(st.st_size) != sizeof(Header)) {
    close(fd);
    trust_refusal(folder.path + "/" + file, "object table", "has the wrong size for an object table");
    return nullptr;
  }
  void* p = map_table_memory(fd);
  int err = errno;
  close(fd);
  if (p == MAP_FAILED) {
    set_last_error_from_errno(err);
    return nullptr;
  }
  auto* h = static_cast<Header*>(p);
  if (h->magic.load(std::memory_order_acquire) != kMagic || h->version != kVersion) {
    munmap(p, sizeof(Header));
    trust_refusal(folder.path + "/" + file, "object table", "is not an object table of this layout");
    return nullptr;
  }
  return h;
}

// Makes a table whole in a file without a name and then gives it its name,
// so that whoever finds the name finds a finished table. EEXIST when the
// name was taken meanwhile.
Header* create_table(const Folder& folder, const std::string& file, int* err_out) {
  *err_out = 0;
  int fd = openat(folder.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err_out = errno;
    return nullptr;
  }
  // Root makes the table of a user's drive root for that user.
  if ((geteuid() == 0 && folder.owner != 0 && fchown(fd, folder.owner, static_cast<gid_t>(-1)) != 0) ||
      ftruncate(fd, sizeof(Header)) != 0) {
    *err_out = errno;
    close(fd);
    return nullptr;
  }
  void* p = map_table_memory(fd);
  if (p == MAP_FAILED) {
    *err_out = errno;
    close(fd);
    return nullptr;
  }
  auto* h = static_cast<Header*>(p);
  if (!init_header(h)) {
    *err_out = ENOMEM;
    munmap(p, sizeof(Header));
    close(fd);
    return nullptr;
  }
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  int rc = linkat(AT_FDCWD, proc, folder.fd, file.c_str(), AT_SYMLINK_FOLLOW);
  if (rc != 0 && errno == ENOENT) rc = linkat(fd, "", folder.fd, file.c_str(), AT_EMPTY_PATH);  // no /proc
  if (rc != 0) {
    *err_out = errno;
    munmap(p, sizeof(Header));
    close(fd);
    return nullptr;
  }
  close(fd);
  return h;
}

}  // namespace

// Maps the table of a root from its folder, creating it when it does not
// exist. A table file that fails the owner check is refused, not replaced:
// the caller fails closed.
Header* map_segment(const Folder& folder, const std::string& file, bool* created_out) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    struct stat st;
    int fd = folder_open_file(folder, file, O_RDWR, "object table", &st);
    if (fd >= 0) {
      *created_out = false;
      return map_table_fd(fd, folder, file, st);
    }
    if (errno != ENOENT) return nullptr;
    int err = 0;
    Header* h = create_table(folder, file, &err);
    if (h) {
      *created_out = true;
      return h;
    }
    if (err != EEXIST) {
      set_last_error_from_errno(err);
      return nullptr;
    }
  }
  SetLastError(ERROR_NOT_READY);
  return nullptr;
}

bool lock_table(Header* h);
void unlock_table(Header* h);
void reap_all(Header* h);

// Maps an existing table of the folder and runs fn with it locked. False
// when there is no such table, it fails the checks, or (with try_only) its
// lock is taken.
template <typename Fn>
bool with_locked_segment(const Folder& folder, const std::string& file, bool try_only, Fn fn) {
  struct stat st;
  int fd = folder_open_file(folder, file, O_RDWR, "object table", &st);
  if (fd < 0) return false;
  Header* h = map_table_fd(fd, folder, file, st);
  if (!h) return false;
  bool ok;
  if (try_only) {
    int rc = pthread_mutex_trylock(&h->lock);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&h->lock);
      rc = 0;
    }
    ok = rc == 0;
  } else {
    ok = lock_table(h);
  }
  if (ok) {
    folder_register(h, folder);
    fn(h);
    unlock_table(h);
    folder_forget(h);
  }
  munmap(h, sizeof(Header));
  return ok;
}

// Tables of drive roots whose processes all ended without closing their
// handles stay behind; a process that creates a table looks once through
// the other tables of its folder and removes those that no live process
// holds anything in. A table in use elsewhere right now (its lock taken) is
// left for a later sweep rather than waited for.
void sweep_stale_segments(const Folder& folder, const std::string& keep) {
  static int swept_by = 0;  // the pid that swept; a fork child sweeps anew
  static std::vector<std::string>* swept = new std::vector<std::string>;
  if (swept_by != getpid()) {
    swept->clear();
    swept_by = getpid();
  }
  for (const std::string& done : *swept)
    if (done == folder.path) return;
  swept->push_back(folder.path);
  int dfd = dup(folder.fd);
  if (dfd < 0) return;
  DIR* dir = fdopendir(dfd);
  if (!dir) {
    close(dfd);
    return;
  }
  rewinddir(dir);
  // Only tables of this layout: another layout's tables belong to programs
  // of another build, which sweep them themselves.
  const std::string layout = std::string(kTablePrefix) + "v" + std::to_string(kVersion) + "-";
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (entry_name_ok(e->d_name, kTablePrefix) && strncmp(e->d_name, layout.c_str(), layout.size()) == 0 &&
        names.size() < 4096)
      names.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    if (name == keep) continue;
    with_locked_segment(folder, name, true, [&](Header* h) {
      // An empty table may be one that its creator is about to use.
      if (!h->unlinked && h->objects_in_use > 0) {
        reap_all(h);
        maybe_unlink_named(h, folder, name);
      }
    });
  }
}

// Removes a root's table whatever it still holds. The files behind its
// sections go with it: once the table is gone nothing would free them.
bool remove_segment(const std::string& root) {
  Folder folder;
  if (!folder_open(root, false, &folder)) return false;
  std::string file = segment_name(root);
  with_locked_segment(folder, file, false, [&](Header* h) {
    for (uint32_t i = 0; i < h->objects_high && i < kMaxObjects; ++i) {
      Object& o = h->objects[i];
      if (o.type == kSectionObject && o.backing[0]) {
        unlink_section_file(h, o.backing);
        o.backing[0] = '\0';
      }
    }
  });
  bool removed = unlinkat(folder.fd, file.c_str(), 0) == 0;
  folder_close(&folder);
  return removed;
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
  seg->file = segment_name(root);
  if (!folder_open(root, true, &seg->folder)) {
    delete seg;
    return nullptr;
  }
  bool created = false;
  // A segment opened by name may be unlinked before the caller enters its
  // gate; its replacer has then removed the name, so the next open finds
  // the replacement or creates it (a created segment counts its creator).
  for (;;) {
    seg->h = map_segment(seg->folder, seg->file, &created);
    if (!seg->h) {
      DWORD error = GetLastError();
      folder_close(&seg->folder);
      delete seg;
      SetLastError(error);
      return nullptr;
    }
    if (created || gate_enter(seg->h)) break;
    munmap(seg->h, sizeof(Header));
    sched_yield();
  }
  folder_register(seg->h, seg->folder);
  if (created) sweep_stale_segments(seg->folder, seg->file);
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
  if (o.type == kSectionObject && o.backing[0]) unlink_section_file(h, o.backing);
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
  while (h->objects_high > 0 && h->objects[h->objects_high - 1].type == kNoObject) --h->objects_high;
}

// After the last object of a segment is gone it is unlinked, so drive roots
// that are no longer used leave nothing behind.
void maybe_unlink_named(Header* h, const Folder& folder, const std::string& file) {
  if (h->objects_in_use != 0) return;
  // Callers on their way to the lock keep the table; the last of them to
  // leave it empty unlinks it.
  uint32_t idle = 0;
  if (!h->gate.compare_exchange_strong(idle, kGateUnlinked, std::memory_order_acq_rel)) return;
  unlinkat(folder.fd, file.c_str(), 0);
  __atomic_store_n(&h->unlinked, 1, __ATOMIC_RELEASE);
}

void maybe_unlink(Segment* seg) { maybe_unlink_named(seg->h, seg->folder, seg->file); }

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
  for (uint32_t i = 0; i < h->objects_high && i < kMaxObjects; ++i)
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
  Self me = self();
  holder_drop_for(h, slot, me.pid, me.start);
}

void holder_drop_for(Header* h, uint32_t slot, int pid, uint64_t start) {
  Object& o = h->objects[slot];
  uint64_t ns = self().ns;
  for (uint32_t* link = &o.holders; *link; link = &h->holders[*link - 1].next) {
    Holder& r = h->holders[*link - 1];
    if (r.pid == pid && r.start_time == start && r.ns == ns) {
      if (--r.count == 0) {
        drop_shared_memory(o, r);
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

// Objects live in the lowest free slots, so the lookups scan only up to the
// highest slot in use: a table of a few objects is a few lines of memory,
// not the whole table (a scan of every slot of a fresh table faulted in
// megabytes under the table lock at every replacement).
long find_named(Header* h, const char* name) {
  for (uint32_t i = 0; i < h->objects_high && i < kMaxObjects; ++i) {
    Object& o = h->objects[i];
    if (o.type != kNoObject && o.name[0] && strcmp(o.name, name) == 0) {
      if (reap_object(h, i)) return i;
    }
  }
  return -1;
}

long find_free(Header* h) {
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) reap_all(h);
    for (uint32_t i = 0; i < kMaxObjects; ++i) {
      if (h->objects[i].type != kNoObject) continue;
      if (i >= h->objects_high) h->objects_high = i + 1;
      return i;
    }
  }
  return -1;
}

bool valid_name(const char* name) {
  if (strlen(name) > kMaxName) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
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
    } else if (type == kSectionObject) {
      take_shared_memory(h, slot);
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

uint32_t object_type_of(HandleKind kind) {
  return kind == HandleKind::kSection ? static_cast<uint32_t>(kSectionObject) : type_of(kind);
}

bool lock_handle(HANDLE handle, uint32_t type, HandleInfo* info, Segment** seg_out, Object** obj_out) {
  if (!handle_acquire(handle, info)) return false;
  bool kind_ok = type == kNoObject ? type_of(info->kind) != kNoObject : object_type_of(info->kind) == type;
  if (!kind_ok || !info->data) {
    handle_release(*info);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  auto* seg = static_cast<Segment*>(info->data);
  if (!lock_table(seg->h)) {
    segment_release(seg);
    return false;
  }
  Object& o = seg->h->objects[info->object];
  if (o.type != object_type_of(info->kind) || o.generation != info->generation) {
    unlock_table(seg->h);
    segment_release(seg);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *seg_out = seg;
  *obj_out = &o;
  return true;
}

bool lock_object(HANDLE handle, uint32_t type, Segment** seg_out, Object** obj_out) {
  HandleInfo info;
  return lock_handle(handle, type, &info, seg_out, obj_out);
}

void unlock_object(Segment* seg) {
  unlock_table(seg->h);
  segment_release(seg);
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
    if (o.type != kNoObject && o.generation == info.generation && holder_add(seg->h, info.object, me.pid, me.start) &&
        o.memfd_ino != 0)
      inherit_shared_memory(seg->h, info.object);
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

}  // namespace ostrel::sync_table

namespace ostrel {

uint64_t process_start_time(int pid) { return sync_table::process_start_time(pid); }

}  // namespace ostrel
