// The object table of events, mutexes, semaphores and sections: how it
// works, and here the identities of processes, the futex words and the
// gate. Its segments are in sync_segment.cc, the holder records and their
// reaping in sync_holder.cc, the handles of its objects in sync_handle.cc,
// the waits in sync_wait.cc, the calls on the objects in sync_objects.cc
// (sections in sync_section.cc).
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
#include "platform/sync/sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cstdio>
#include <cstdlib>

#include "platform/base/decimal.h"
#include "platform/base/forklock.h"
#include "platform/sync/handles.h"
#include "platform/base/procstat.h"
#include "platform/sync/sync_table.h"

namespace ostrel::sync_table {

// ---- process identity -------------------------------------------------

// Start time (clock ticks since boot) of a process or thread from its stat
// file; 0 when it is gone or a zombie. *known (when given): the answer is
// what the file says, or that there is no such file, rather than a read
// that failed for another reason.
uint64_t stat_start_time(const char* path, bool* known) {
  char buf[1024];
  const char* fields = proc_stat_fields(path, buf, sizeof buf);
  if (known) *known = fields || errno == ENOENT || errno == ESRCH;
  if (!fields) return 0;
  char state = fields[0];
  if (state == 'Z' || state == 'X' || state == 'x') return 0;
  // The start time is field 22.
  // Its digits read by hand: a fork child reads its own here in its set-up,
  // and the C library's number parsing is code nothing else there reaches.
  const char* start = proc_stat_field(fields, 22);
  uint64_t ticks = 0;
  for (const char* c = start; c && *c >= '0' && *c <= '9'; ++c) ticks = ticks * 10 + static_cast<uint64_t>(*c - '0');
  return ticks;
}

// "/proc/PID/stat" written by hand: a fork child reads its own start time
// here in its set-up, and the formatted-print code this would otherwise run
// is pages of the C library that nothing else in the child reaches.
void stat_path(int pid, char (&path)[32]) {
  char* out = path;
  for (const char* c = "/proc/"; *c; ++c) *out++ = *c;
  if (pid < 0) *out++ = '-';
  // Negated as unsigned: INT_MIN has no positive int.
  out = write_decimal(out, pid < 0 ? 0u - static_cast<unsigned>(pid) : static_cast<unsigned>(pid));
  for (const char* c = "/stat"; *c; ++c) *out++ = *c;
  *out = '\0';
}

uint64_t process_start_time(int pid, bool* known) {
  char path[32];
  stat_path(pid, path);
  return stat_start_time(path, known);
}

uint64_t pid_namespace() {
  struct stat st;
  return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Bumped in the child of every fork(), so that the process and thread
// identities below are looked up again there instead of on every call.
std::atomic<uint32_t> g_fork_generation{1};

// The forking process as it knew itself just before the copy, and, in a
// child, the process it was copied from (pid 0: none). The host names a
// process's parent only while that parent lives (an ended parent's
// children go to another at once), so while it names this one the child
// knows it alive without reading its stat file: a fork child's set-up and
// end close handles whose objects its parent holds, and each close looks
// at every holder.
thread_local Self t_forking_self;
std::atomic<int> g_forked_from_pid OSTREL_FORK_STATE{0};
std::atomic<uint64_t> g_forked_from_start OSTREL_FORK_STATE{0};
std::atomic<uint64_t> g_forked_from_ns OSTREL_FORK_STATE{0};

void note_fork_prepare() { t_forking_self = self(); }

// Several handlers of one fork note it (whichever runs first): the
// identities are looked up once in each child.
void note_fork_child() {
  static std::atomic<int> noted_pid OSTREL_FORK_STATE{0};
  int pid = process_own_pid();
  if (noted_pid.exchange(pid, std::memory_order_acq_rel) != pid) {
    g_forked_from_pid.store(0, std::memory_order_relaxed);
    g_forked_from_start.store(t_forking_self.start, std::memory_order_relaxed);
    g_forked_from_ns.store(t_forking_self.ns, std::memory_order_relaxed);
    g_forked_from_pid.store(t_forking_self.pid, std::memory_order_release);
    g_fork_generation.fetch_add(1, std::memory_order_acq_rel);
  }
}

namespace {
// Whether pid and start are the process this one was copied from, and the
// host still names it as this process's parent.
bool forked_from_alive(int pid, uint64_t start) {
  return pid == g_forked_from_pid.load(std::memory_order_acquire) &&
         start == g_forked_from_start.load(std::memory_order_relaxed) && getppid() == pid;
}

// The pid namespace of a fork child. A child is in its parent's namespace
// or in one below it (after the parent's unshare or setns of the namespace
// for its children), where the parent is not visible and getppid() gives
// 0: a parent that the host still names by the pid it knew itself by
// shares its namespace, whose inode it noted, and the child reads no path
// under /proc for it.
uint64_t own_pid_namespace() {
  int parent = g_forked_from_pid.load(std::memory_order_acquire);
  uint64_t ns = g_forked_from_ns.load(std::memory_order_relaxed);
  if (parent > 0 && ns != 0 && getppid() == parent) return ns;
  return pid_namespace();
}
}  // namespace

Self self() {
  static std::atomic<uint32_t> cached_generation OSTREL_FORK_STATE{0};
  static std::atomic<int> cached_pid OSTREL_FORK_STATE{0};
  static std::atomic<uint64_t> cached_start OSTREL_FORK_STATE{0};
  static std::atomic<uint64_t> cached_ns OSTREL_FORK_STATE{0};
  uint32_t generation = g_fork_generation.load(std::memory_order_acquire);
  if (cached_generation.load(std::memory_order_acquire) != generation) {
    int pid = process_own_pid();
    // A start time that an earlier read of the own stat file noted is
    // the one a read now gives: it stays while the process lives.
    OwnStatNote noted;
    uint64_t start = process_own_stat_noted(pid, &noted) ? noted.start : process_start_time(pid);
    cached_start.store(start, std::memory_order_relaxed);
    cached_ns.store(own_pid_namespace(), std::memory_order_relaxed);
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

// ---- the liveness memo ------------------------------------------------

// Processes of this pid namespace that this thread has seen alive within
// its liveness scopes (SyncLivenessScope, and the sweeps below).
namespace {
struct LivenessMemo {
  int depth = 0;
  int count = 0;
  struct Seen {
    int pid;
    uint64_t start;
  } alive[16];
};
thread_local LivenessMemo t_memo;

bool memo_alive(int pid, uint64_t start) {
  for (int i = 0; i < t_memo.count; ++i)
    if (t_memo.alive[i].pid == pid && t_memo.alive[i].start == start) return true;
  return false;
}

void memo_forget() { t_memo.count = 0; }

// What a reading of pid's state found: the start time of the process that
// has pid now, 0 for none. Any other process remembered under pid has
// ended.
void memo_note(int pid, uint64_t now) {
  if (t_memo.depth == 0) return;
  bool known = false;
  for (int i = 0; i < t_memo.count;) {
    LivenessMemo::Seen& e = t_memo.alive[i];
    if (e.pid == pid && e.start != now) {
      e = t_memo.alive[--t_memo.count];
      continue;
    }
    known |= e.pid == pid;
    ++i;
  }
  if (now != 0 && !known && t_memo.count < static_cast<int>(std::size(t_memo.alive)))
    t_memo.alive[t_memo.count++] = {pid, now};
}

// Processes found ended, for the whole process and for good: a process of
// a pid and a start time never runs again, so the holder records that a
// process left behind are not looked up again by every later creation
// that passes them. A few entries, replaced in turn; pid and start time
// packed into one word (a pid takes at most 22 bits).
std::atomic<uint64_t> g_gone[8];
std::atomic<uint32_t> g_gone_next{0};

uint64_t gone_key(int pid, uint64_t start) { return start << 22 | static_cast<uint64_t>(pid); }

bool known_gone(int pid, uint64_t start) {
  uint64_t key = gone_key(pid, start);
  for (const auto& e : g_gone)
    if (e.load(std::memory_order_relaxed) == key) return true;
  return false;
}

void note_gone(int pid, uint64_t start) {
  if (pid >= (1 << 22) || start >= (uint64_t{1} << 42)) return;
  g_gone[g_gone_next.fetch_add(1, std::memory_order_relaxed) % std::size(g_gone)].store(gone_key(pid, start),
                                                                                       std::memory_order_relaxed);
}

// The state read afresh, and noted; a process other than the one of start
// that the reading shows (none, or another under the same pid) is noted
// as gone.
uint64_t start_time_now(int pid, uint64_t start) {
  bool known = false;
  uint64_t now = process_start_time(pid, &known);
  memo_note(pid, now);
  if (known && now != start) note_gone(pid, start);
  return now;
}
}  // namespace

FreshSweep::FreshSweep() {
  // What an enclosing scope remembers alive is not trusted here; what the
  // sweep reads is, and stays remembered after it. An ended process stays
  // ended (known_gone).
  ++t_memo.depth;
  t_memo.count = 0;
}

FreshSweep::~FreshSweep() {
  if (--t_memo.depth == 0) memo_forget();
}

bool process_alive(int pid, uint64_t start) {
  if (pid <= 0) return false;
  Self me = self();
  if (pid == me.pid) return start == me.start;
  if (start == 0) return false;
  if (t_memo.depth > 0 && memo_alive(pid, start)) return true;
  if (known_gone(pid, start)) return false;
  if (forked_from_alive(pid, start)) {
    memo_note(pid, start);
    return true;
  }
  return start_time_now(pid, start) == start;
}

bool process_alive_now(int pid, uint64_t start) {
  if (pid <= 0) return false;
  Self me = self();
  if (pid == me.pid) return start == me.start;
  if (start == 0 || known_gone(pid, start)) return false;
  return start_time_now(pid, start) == start;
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
  // A waiter takes the mutex as abandoned only from what it reads now.
  if (!process_alive_now(o.owner_pid, o.owner_start)) return false;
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

std::atomic<bool> futex_waitv_missing{false};

bool futex_wait_any(uint32_t* const* words, const uint32_t* seen, unsigned count, DWORD ms) {
  std::atomic<bool>& missing = futex_waitv_missing;
  if (missing.load(std::memory_order_relaxed) || count > FUTEX_WAITV_MAX) return false;
  struct futex_waitv waiters[FUTEX_WAITV_MAX] = {};
  for (unsigned i = 0; i < count; ++i) {
    waiters[i].val = seen[i];
    waiters[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
    waiters[i].flags = FUTEX_32;
  }
  // The call takes an end in time, not a length.
  struct timespec end;
  if (ms != INFINITE) {
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
      end.tv_sec += 1;
      end.tv_nsec -= 1000000000L;
    }
  }
  if (syscall(SYS_futex_waitv, waiters, count, 0, ms == INFINITE ? nullptr : &end, CLOCK_MONOTONIC) >= 0) return true;
  if (errno == ENOSYS || errno == EPERM) {
    missing.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;  // a word already changed, a time-out or a signal
}

void futex_wake_all(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// A sleeper counts itself under the table lock before it reads the word it
// sleeps on, and takes itself off only once awake. A change is made under
// the lock too, and its wake is made after it: a count read then as 0 means
// that every thread counted before the change is awake already (and looks
// again), while one counted after it read the changed word.
void wake_object_word(Header* h, uint32_t slot) {
  Object& o = h->objects[slot];
  if (__atomic_load_n(&o.sleepers, __ATOMIC_ACQUIRE) != 0) futex_wake_all(&o.seq);
}

void wake_table_word(Header* h) {
  if (__atomic_load_n(&h->seq_sleepers, __ATOMIC_ACQUIRE) != 0) futex_wake_all(&h->seq);
}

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

void (*owed_wakes_pause)() = nullptr;

namespace {
// The wake-ups this thread owes for the changes of its hold of a table
// lock, made once it has let the lock go (unlock_table): a sleeper woken
// under the lock would find it held and sleep on it once more, a wait and
// a wake more per change. They are recorded in the table as well, under
// the lock and stamped with this hold, so a process that dies between its
// unlock and its wakes leaves them there: the next thread to take the lock
// (the sweep of an ended process takes it too) takes them over and makes
// them after its own unlock. A wake made twice is harmless: a sleeper
// looks again. The words stay mapped until the wakes: the caller holds its
// segment past the unlock.
struct OwedWakes {
  Header* h = nullptr;  // the table whose lock this thread holds and owes wakes in
  uint32_t stamp = 0;
  uint32_t count = 0;
  uint32_t slots[kOwedWakes];
  // Taken over from a former holder: its stamp, and the slots owed only
  // for its changes (bit i for slots[i]), left to it while it lives.
  uint32_t former = 0;
  uint32_t former_only = 0;
};
thread_local OwedWakes t_owed;

uint32_t new_stamp(Header* h) {
  uint32_t stamp = ++h->owed_stamps;
  return stamp ? stamp : ++h->owed_stamps;
}

// Under the lock of h: the wake of the sleepers of the object at slot (and
// of h->seq) is owed.
void owe_wake(Header* h, uint32_t slot) {
  OwedWakes& t = t_owed;
  if (t.h && t.h != h) {
    // Wakes are owed in another table whose lock this thread holds too (a
    // wait across roots): this table's are made at once, under its lock.
    wake_object_word(h, slot);
    wake_table_word(h);
    return;
  }
  if (!t.h) {
    t.h = h;
    t.stamp = new_stamp(h);
    t.count = 0;
    h->owed_count = 0;
    h->owed_stamp.store(t.stamp, std::memory_order_relaxed);
  }
  for (uint32_t i = 0; i < t.count; ++i) {
    if (t.slots[i] == slot) {
      t.former_only &= ~(1u << i);
      return;
    }
  }
  if (t.count == kOwedWakes) {
    wake_object_word(h, slot);
    wake_table_word(h);
    return;
  }
  t.slots[t.count] = slot;
  h->owed_slots[t.count] = slot;
  h->owed_count = ++t.count;
}
}  // namespace

void owed_wakes_take_over(Header* h) {
  // The common take: nothing is owed.
  if (h->owed_stamp.load(std::memory_order_relaxed) == 0) return;
  // Read as they stand: a holder that died inside the lock may have left
  // the record half written, which costs at worst a needless wake.
  uint32_t count = h->owed_count < kOwedWakes ? h->owed_count : kOwedWakes;
  OwedWakes& t = t_owed;
  if (t.h) {
    for (uint32_t i = 0; i < count; ++i)
      if (h->owed_slots[i] < kMaxObjects) wake_object_word(h, h->owed_slots[i]);
    wake_table_word(h);
    h->owed_stamp.store(0, std::memory_order_relaxed);
    return;
  }
  t.h = h;
  t.former = h->owed_stamp.load(std::memory_order_relaxed);
  t.stamp = new_stamp(h);
  t.count = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (h->owed_slots[i] < kMaxObjects) t.slots[t.count++] = h->owed_slots[i];
  t.former_only = (1u << t.count) - 1;
  for (uint32_t i = 0; i < t.count; ++i) h->owed_slots[i] = t.slots[i];
  h->owed_count = t.count;
  // The former holder's clearing (a compare with its own stamp) now fails.
  h->owed_stamp.store(t.stamp, std::memory_order_relaxed);
}

void owed_wakes_make(Header* h) {
  OwedWakes& t = t_owed;
  if (t.h != h) return;
  if (owed_wakes_pause) owed_wakes_pause();
  uint32_t stamp = t.stamp;
  uint32_t count = t.count;
  // The wakes of a former holder that has made them since are not made
  // again (when it is still on its way they are: twice is harmless).
  uint32_t skip = 0;
  if (t.former && h->owed_done.load(std::memory_order_acquire) == t.former) skip = t.former_only;
  // Taken off first, so the list is empty whatever the calls do.
  t.h = nullptr;
  t.stamp = 0;
  t.count = 0;
  t.former = 0;
  t.former_only = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (!(skip & (1u << i))) wake_object_word(h, t.slots[i]);
  if (count == 0 || skip != (1u << count) - 1) wake_table_word(h);
  // Cleared only while the record is still this hold's: a later holder
  // that took it over (or owes wakes of its own) keeps its record, and
  // learns that these wakes are made.
  uint32_t expected = stamp;
  if (!h->owed_stamp.compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_relaxed))
    h->owed_done.store(stamp, std::memory_order_release);
}

void bump(Header* h, Object& o) {
  __atomic_add_fetch(&o.seq, 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&h->seq, 1, __ATOMIC_RELEASE);
  // Every sleeper on either word is registered in the objects it waits for
  // (under the table lock, which the caller holds), so a change of an
  // object that nobody waits for needs no wake-up call. A sleeper reads the
  // words under the lock before it sleeps, so a wake after the unlock finds
  // it asleep or finds the word changed.
  if (o.waiters == 0) return;
  owe_wake(h, static_cast<uint32_t>(&o - h->objects));
}

struct ForkHookInstaller {
  ForkHookInstaller() {
    handle_set_fork_child_hook(fork_child_hook);
    pthread_atfork(note_fork_prepare, nullptr, nullptr);
    pthread_atfork(segments_fork_prepare, segments_fork_release, segments_fork_child);
  }
} g_fork_hook_installer;

}  // namespace ostrel::sync_table

namespace ostrel {

uint64_t process_start_time(int pid) {
  // The calling process's own is the one noted at its start (or its fork).
  sync_table::Self me = sync_table::self();
  if (pid == me.pid && me.start != 0 && pid == process_own_pid()) return me.start;
  return sync_table::process_start_time(pid);
}

SyncLivenessScope::SyncLivenessScope() { ++sync_table::t_memo.depth; }

SyncLivenessScope::~SyncLivenessScope() {
  if (--sync_table::t_memo.depth == 0) sync_table::memo_forget();
}

}  // namespace ostrel
