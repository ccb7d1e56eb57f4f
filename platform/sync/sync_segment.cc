// The segments of the object table: this process's list of mapped
// segments and their references, the table files (made whole before they
// get their name, mapped only after the checks of sync_trust.cc), the
// sweep of stale tables, and the table lock (see sync.cc).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/base/decimal.h"
#include "platform/base/forklock.h"
#include "platform/base/error.h"
#include "platform/base/euid.h"
#include "platform/base/paths.h"
#include "platform/sync/sync_table.h"
#include "platform/process/thread.h"

namespace ostrel::sync_table {

// ---- segments ---------------------------------------------------------

// Taken by every fork: on the fork's page. Its destructor does nothing, so
// threads may still take it while the process exits.
static std::mutex g_segments_lock OSTREL_FORK_LOCK;
std::mutex& segments_lock() { return g_segments_lock; }
SegmentsLocked::SegmentsLocked() {
  platform_lock_enter();
  segments_lock().lock();
}
SegmentsLocked::~SegmentsLocked() {
  segments_lock().unlock();
  platform_lock_leave();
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
  // The layout version is part of the name, so programs built with another
  // layout never meet this table: prefix, 'v', version, '-', the hash in 16
  // hexadecimal digits.
  char name[64];
  size_t prefix = strlen(kTablePrefix);
  memcpy(name, kTablePrefix, prefix);
  char* out = name + prefix;
  *out++ = 'v';
  out = write_decimal(out, kVersion);
  *out++ = '-';
  out = write_hex(out, hash, 16);
  return std::string(name, out);
}

bool init_header(Header* h) {
  h->version = kVersion;
  h->unlinked = 0;
  // The creator is on its way to the lock.
  h->gate.store(1, std::memory_order_relaxed);
  h->objects_in_use = 0;
  h->objects_high = 0;
  h->seq = 0;
  h->seq_sleepers = 0;
  h->holder_free = 0;
  h->holders_used = 0;
  h->owed_stamp.store(0, std::memory_order_relaxed);
  h->owed_done.store(0, std::memory_order_relaxed);
  h->owed_stamps = 0;
  h->owed_count = 0;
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


// Makes a table whole in a file without a name and then gives it its name,
// so that whoever finds the name finds a finished table. EEXIST when the
// name was taken meanwhile.
Header* create_table(const Folder& folder, const std::string& file, int* err_out, int* keep) {
  *err_out = 0;
  int fd = openat(folder.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err_out = errno;
    return nullptr;
  }
  // Root makes the table of a user's drive root for that user.
  if ((platform_geteuid() == 0 && folder.owner != 0 && fchown(fd, folder.owner, static_cast<gid_t>(-1)) != 0) ||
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
  if (keep) *keep = fd;
  else close(fd);
  return h;
}

}  // namespace

Header* map_table_fd(int fd, const Folder& folder, const std::string& file, const struct stat& st, int* keep) {
  if (static_cast<size_t>(st.st_size) != sizeof(Header)) {
    close(fd);
    trust_refusal(folder.path + "/" + file, "object table", "has the wrong size for an object table");
    return nullptr;
  }
  void* p = map_table_memory(fd);
  int err = errno;
  if (p == MAP_FAILED) {
    close(fd);
    set_last_error_from_errno(err);
    return nullptr;
  }
  auto* h = static_cast<Header*>(p);
  // The parts in use, which a process's first calls read and write, in one
  // call each rather than a fault per page; the header first, before the
  // check below reads it. A file of another layout (owner and size checked
  // above) only has some of its pages mapped in before it is refused.
  populate_in_use(h, true);
  if (h->magic.load(std::memory_order_acquire) != kMagic || h->version != kVersion) {
    close(fd);
    munmap(p, sizeof(Header));
    trust_refusal(folder.path + "/" + file, "object table", "is not an object table of this layout");
    return nullptr;
  }
  if (keep) *keep = fd;
  else close(fd);
  return h;
}

// Maps the table of a root from its folder, creating it when it does not
// exist. A table file that fails the owner check is refused, not replaced:
// the caller fails closed.
Header* map_segment(const Folder& folder, const std::string& file, bool* created_out, int* keep) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    struct stat st;
    int fd = folder_open_file(folder, file, O_RDWR, "object table", &st);
    if (fd >= 0) {
      *created_out = false;
      return map_table_fd(fd, folder, file, st, keep);
    }
    if (errno != ENOENT) return nullptr;
    int err = 0;
    Header* h = create_table(folder, file, &err, keep);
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
    platform_lock_enter();
    int rc = pthread_mutex_trylock(&h->lock);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&h->lock);
      rc = 0;
    }
    ok = rc == 0;
    if (ok) owed_wakes_take_over(h);
    else platform_lock_leave();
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
  int dfd = fcntl(folder.fd, F_DUPFD, 0);  // dup, by a call the runtime binds already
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
      char* backing = h->backings[i];
      if (h->objects[i].type == kSectionObject && backing[0]) {
        unlink_section_file(h, backing);
        backing[0] = '\0';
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
  SegmentsLocked g;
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
  bool created = false;
  if (!folder_open(root, true, &seg->folder)) {
    delete seg;
    return nullptr;
  }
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

namespace {

// Tries of the table lock before a thread sleeps on it, and the pauses
// between two tries. Each hold of the lock is a few small updates: the
// holder, nearly always running on another processor, lets it go within
// microseconds. Two processes that take it in turns (a fork child that
// ends while its parent waits for it, each with its own run of calls) put
// each other to sleep and woke each other at nearly every turn when each
// slept at once.
constexpr int kLockTries = 64;
constexpr int kPausesPerTry = 8;

int take_table_lock(pthread_mutex_t* lock) {
  for (int i = 0; i < kLockTries; ++i) {
    int rc = pthread_mutex_trylock(lock);
    if (rc != EBUSY) return rc;
    for (int j = 0; j < kPausesPerTry; ++j) __builtin_ia32_pause();
  }
  return pthread_mutex_lock(lock);
}

}  // namespace

// Locks the table of a segment. False (last error set) when it cannot.
bool lock_table(Header* h) {
  platform_lock_enter();
  int rc = take_table_lock(&h->lock);
  if (rc == EOWNERDEAD) {
    // A process died inside the table lock; the table holds only small
    // updates, so it is taken over as it stands.
    pthread_mutex_consistent(&h->lock);
    rc = 0;
  }
  if (rc != 0) {
    platform_lock_leave();
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return false;
  }
  owed_wakes_take_over(h);
  return true;
}

void unlock_table(Header* h) {
  pthread_mutex_unlock(&h->lock);
  owed_wakes_make(h);
  platform_lock_leave();
}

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

// The list of mapped segments must not be inherited locked by a child.
void segments_fork_prepare() { segments_lock().lock(); }
void segments_fork_release() { segments_lock().unlock(); }
void segments_fork_child() {
  note_fork_child();
  segments_fork_release();
}

}  // namespace ostrel::sync_table
