// The log writer: appends finished lines to the shared log file, which
// stays open between lines, under the log-file mutex; the threads of one
// process write theirs in batches. Lines the file could not take are
// counted and reported.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "lib/daemon/log.h"
#include "lib/daemon/log_internal.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/process/loader.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

// Lines that the log file could not take since the last line it took; the
// next line that is written is preceded by a line giving the count.
std::atomic<unsigned> lost_lines{0};

void syslog_report_lost_lines_at_exit();

// Counts lost lines (a write of several lines that failed loses them all). A process may end before any later line gets
// through (a short-lived one on a full log disk): the first loss arranges
// for the count still owed at exit to go to the event log instead, both
// for exit() and for ExitProcess, which skips the exit handlers.
void count_lost_line(unsigned lines = 1) {
  static std::once_flag arranged;
  std::call_once(arranged, [] {
    atexit(syslog_report_lost_lines_at_exit);
    loader_register([](DWORD reason) {
      if (reason == DLL_PROCESS_DETACH) syslog_report_lost_lines_at_exit();
    });
  });
  lost_lines.fetch_add(lines);
}

void syslog_report_lost_lines_at_exit() {
  unsigned lost = lost_lines.exchange(0);
  if (lost == 0) return;
  char text[128];
  snprintf(text, sizeof text, "301 Internal warning: %u log line%s could not be written", lost, lost == 1 ? "" : "s");
  syslog_event_report(nullptr, text, LOG_WARNING);
}

// The log file stays open between lines, in append mode: a line costs a
// check of its path and one write, not an open and a close. Each write of a
// line lands whole at the end of the file whatever other threads and
// processes write meanwhile, so lines are written without the log-file
// mutex while no one holds it, no rotation is under way and the path still
// names the kept file. The mutex is taken when a rotation may be under way:
// while another thread holds it, while the rotation gate (log_gate.cc) is
// raised, or when the path names another file than the one kept; and also
// when a line must be cut back or lost lines are to be counted. A writer
// without the mutex holds a slot of the gate from the look at the path to
// the end of its write, so a rotation, which waits for the slots to empty
// before it moves, copies or removes the file, never loses its line. A line
// whose writer looked just before someone renamed the file without the
// gate may still land at the end of the renamed file. The line queue's
// file lock (below) is held shared around a write and alone to open or
// close the kept file.
HANDLE kept_file = nullptr;
std::string kept_path;
DWORD kept_pid = 0;
FILE_IDENTITY kept_identity{};
LogGate* kept_gate = nullptr;
// The kept path's directory, opened with the file: a look at the path then
// finds only its last component (null: the whole path is looked up).
FILE_PATH_WATCH* kept_watch = nullptr;

bool kept_identity_known() { return kept_identity.device != 0 || kept_identity.index != 0; }

// Whether the path still names the kept file. The file lock held.
bool kept_file_is_named(const char* path) {
  return kept_watch != nullptr ? file_path_watch_has_identity(kept_watch, &kept_identity)
                               : file_path_has_identity(path, &kept_identity);
}

// The gate of the drive root, opened once per root and never closed: a
// writer's slot stays valid while the kept file is opened anew. Null when
// it cannot be had (it is asked for again with the next file). The file
// lock held alone.
LogGate* gate_of_drive_root() {
  struct RootGate {
    std::string root;
    LogGate* gate;
  };
  static auto* gates = new std::vector<RootGate>;
  std::string root = drive_root();
  for (const RootGate& known : *gates) {
    if (known.root == root) return known.gate;
  }
  LogGate* gate = log_gate_open();
  if (gate != nullptr) gates->push_back(RootGate{root, gate});
  return gate;
}

// The open log file for path: opened anew when path names another file
// than the one kept (renamed, replaced or removed) or the process is a
// forked copy; null (error set) when it cannot be opened. The file lock
// held alone.
HANDLE kept_log_file(const char* path, DWORD pid) {
  if (kept_file != nullptr && kept_pid != pid) kept_file = nullptr;  // the parent's
  if (kept_file != nullptr && (kept_path != path || (kept_identity_known() && !kept_file_is_named(path)))) {
    CloseHandle(kept_file);
    kept_file = nullptr;
  }
  if (kept_file == nullptr) {
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return nullptr;
    // Without its identity the file would be opened for every line; that
    // costs time, never a line.
    if (!file_identity(file, &kept_identity)) kept_identity = FILE_IDENTITY{};
    // Without append mode, lines are written under the mutex only.
    if (!file_set_append(file)) kept_identity = FILE_IDENTITY{};
    kept_file = file;
    kept_path = path;
    kept_pid = pid;
    kept_gate = gate_of_drive_root();
    file_path_watch_close(kept_watch);
    kept_watch = file_path_watch_open(path);
  }
  return kept_file;
}

std::shared_mutex& kept_file_lock();

// Cuts back the DONE bytes of a short write that end at END (a full disk),
// so that the next line never continues a torn one. The caller holds the
// log-file mutex. Writers that take no mutex may append meanwhile: the file
// is cut only while it still ends with the torn bytes, so a line of theirs
// written after them is kept (the torn bytes then stay).
void cut_back(HANDLE file, DWORD done, uint64_t end) {
  if (done == 0 || end == UINT64_MAX) return;
  DWORD high = 0;
  DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return;
  if ((static_cast<uint64_t>(high) << 32 | low) != end) return;
  uint64_t start = end - done;
  LONG start_high = static_cast<LONG>(start >> 32);
  if (SetFilePointer(file, static_cast<LONG>(start & 0xffffffffu), &start_high, FILE_BEGIN) !=
          INVALID_SET_FILE_POINTER ||
      GetLastError() == ERROR_SUCCESS) {
    SetEndOfFile(file);
  }
}

// Appends one finished line to the log file while the caller holds the
// log-file mutex (owned) or a slot of the gate (prefix: the length of its
// time, host and ident part). A line is written whole or not at all: a
// short write is cut back.
void append_line(SYSLOG_STATE* state, const char* path, const char* line, size_t length, size_t prefix,
                 bool owned, unsigned lines) {
  std::unique_lock<std::shared_mutex> kept(kept_file_lock());
  HANDLE file = kept_log_file(path, GetCurrentProcessId());
  if (owned) log_gate_clear_stale(kept_gate);
  if (file == nullptr) {
    DWORD code = GetLastError();
    kept.unlock();
    count_lost_line(lines);
    log_report_failure(state, "301 Internal error: unable to open logfile", path, code);
    return;
  }
  unsigned lost = lost_lines.load();
  std::string joined;
  if (lost > 0) {
    char note[128];
    snprintf(note, sizeof note, "301 Internal warning: %u log line%s could not be written\n", lost,
             lost == 1 ? "" : "s");
    joined.assign(line, prefix);
    joined += note;
    joined.append(line, length);
    line = joined.data();
    length = joined.size();
  }
  // One write puts the whole line at the end.
  DWORD done = 0;
  uint64_t end = UINT64_MAX;
  file_append_whole(file, line, static_cast<DWORD>(length), &done, &end);
  if (done < length) {
    cut_back(file, done, end);
    count_lost_line(lines);
  } else if (lost > 0) {
    lost_lines.fetch_sub(lost);
  }
}

// For a holder of the log-file mutex: a slot of the gate when the kept file
// is the one the path names now and no lost lines wait to be counted, so
// that lines can be written without the mutex; null otherwise. A rotation
// word left by a process that died holding the mutex is lowered first.
uint32_t* enter_gate_if_current(const char* path) {
  if (lost_lines.load(std::memory_order_relaxed) != 0) return nullptr;
  std::shared_lock<std::shared_mutex> kept(kept_file_lock());
  if (kept_file == nullptr || kept_pid != GetCurrentProcessId() || kept_path != path) return nullptr;
  log_gate_clear_stale(kept_gate);
  uint32_t* slot = log_gate_enter(kept_gate);
  if (slot != nullptr && !kept_file_is_named(path)) {
    log_gate_leave(slot);
    slot = nullptr;
  }
  return slot;
}

// A line waiting to be written by whichever thread of this process is
// writing for the others. Its state word is where its thread sleeps.
enum : uint32_t {
  JOB_QUEUED,    // in the queue, its thread running
  JOB_SLEEPING,  // in the queue, its thread asleep on the word
  JOB_DONE,      // written (or counted as lost)
  JOB_WRITE,     // handed the writer's part: its thread writes next
  JOB_RECHECK,   // the writer waits for the mutex: its thread looks again
};
struct LineJob {
  SYSLOG_STATE* state;
  HANDLE mutex;
  const char* path;
  const char* line;
  size_t length;
  size_t prefix;
  unsigned lines;  // whole lines in line
  std::atomic<uint32_t> word{JOB_QUEUED};
};

// The threads of one process write their lines in batches: a line joins
// this queue and one thread, the writer, takes the log-file mutex once for
// every line queued with the same mutex and file, in their order. The other
// threads sleep each on its own line's word and are woken once, when their
// line is written or when the writer's part passes to them (the oldest
// waiting line's thread writes next). A thread that itself holds the
// log-file mutex (the log writer logs while it holds it for a rotation)
// must not wait for a writer that waits for that mutex: once the writer
// has waited for it a while, every queued thread tries the mutex once and,
// when it gets it, writes its own line itself.
// The queue's lock is held for a few stores at a time: a thread that finds
// it taken tries again for a moment before it sleeps on it, as sleeping and
// waking cost far more than the hold.
class QueueLock {
 public:
  void lock() {
    for (int i = 0; i < 100; ++i) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

struct LineQueue {
  QueueLock lock;
  std::vector<LineJob*> jobs;
  bool writing = false;  // a thread has the writer's part
  bool blocked = false;  // the writer waits for a mutex held elsewhere
  std::shared_mutex file_lock;  // around the kept log file
  LineQueue* previous = nullptr;
};
LineQueue* line_queue = new LineQueue;
std::once_flag line_queue_fork_once;

std::shared_mutex& kept_file_lock() { return line_queue->file_lock; }

// A child of fork has only the forking thread: a queue or file lock held by
// another thread would never be given back there, so the child starts a
// queue of its own. The old one is left as it is (its lines belong to the
// parent) and stays linked.
void line_queue_after_fork() {
  auto* fresh = new LineQueue;
  fresh->previous = line_queue;
  line_queue = fresh;
}
void watch_forks() {
  std::call_once(line_queue_fork_once, [] { pthread_atfork(nullptr, nullptr, line_queue_after_fork); });
}

// Sets a queued line's word and wakes its thread when it sleeps.
void job_signal(LineJob* job, uint32_t value) {
  if (job->word.exchange(value) == JOB_SLEEPING) WakeByAddressSingle(&job->word);
}

// Sleeps until the word of a queued line leaves JOB_QUEUED/JOB_SLEEPING;
// returns what it became.
uint32_t job_wait(LineJob* job) {
  for (;;) {
    uint32_t seen = job->word.load();
    if (seen == JOB_QUEUED) {
      if (!job->word.compare_exchange_strong(seen, JOB_SLEEPING)) continue;
      seen = JOB_SLEEPING;
    }
    if (seen != JOB_SLEEPING) return seen;
    WaitOnAddress(&job->word, &seen, sizeof seen, INFINITE);
  }
}

// How long the writer waits for the log-file mutex before the queued
// threads look whether one of them holds it. Another process's batch gives
// it back well within this; a hold that lasts longer may be by a thread
// of this process that waits in the queue (the log writer's rotation).
constexpr DWORD WRITER_PATIENCE_MS = 50;
// Batches a writer writes under one hold of the mutex at most.
constexpr int WRITER_ROUNDS = 8;

// The writer's part, for the thread of mine (queued, q->writing set by it,
// the queue lock held on entry and released on return): takes the mutex of
// its line, then writes the lines queued for the same mutex and file, in
// their order, and passes the part on when lines remain.
void write_as_writer(LineQueue* q, std::unique_lock<QueueLock>& held, LineJob* mine) {
  HANDLE mutex = mine->mutex;
  held.unlock();
  DWORD wait = WaitForSingleObject(mutex, WRITER_PATIENCE_MS);
  if (wait == WAIT_TIMEOUT) {
    held.lock();
    q->blocked = true;
    for (LineJob* job : q->jobs) {
      if (job != mine) job_signal(job, JOB_RECHECK);
    }
    held.unlock();
    wait = WaitForSingleObject(mutex, INFINITE);
    held.lock();
    q->blocked = false;
    held.unlock();
  }
  bool owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0;
  // Holding the mutex, no rotation is under way. When the path still names
  // the kept file, the batch needs the mutex no longer: it takes a slot of
  // the gate and gives the mutex back at once, so that other processes,
  // which see it held and wait for it, are not kept waiting while the lines
  // are written. After a rotation the first batch is written under it, into
  // the new file.
  uint32_t* slot = owned ? enter_gate_if_current(mine->path) : nullptr;
  if (slot != nullptr) {
    ReleaseMutex(mutex);
    owned = false;
  }
  // Lines that come while a batch is written are written in the same hold
  // of the mutex, while their threads sleep: passing the part on would cost
  // a wake-up before anything is written. The rounds are bounded so that
  // neither the writer's own caller nor other processes wait long.
  LineJob* batch[64];
  int rounds = 0;
  held.lock();
  for (;;) {
    size_t count = 0;
    auto keep = q->jobs.begin();
    for (auto it = q->jobs.begin(); it != q->jobs.end(); ++it) {
      LineJob* job = *it;
      if (count < std::size(batch) && job->mutex == mutex && strcmp(job->path, mine->path) == 0) {
        batch[count++] = job;
      } else {
        *keep++ = job;
      }
    }
    q->jobs.erase(keep, q->jobs.end());
    if (count == 0) break;
    held.unlock();
    for (size_t i = 0; i < count; ++i) {
      append_line(batch[i]->state, batch[i]->path, batch[i]->line, batch[i]->length, batch[i]->prefix, owned,
                  batch[i]->lines);
    }
    // Out of the queue, a written line's thread needs no lock to be told.
    for (size_t i = 0; i < count; ++i) {
      if (batch[i] != mine) job_signal(batch[i], JOB_DONE);
    }
    held.lock();
    if (++rounds >= WRITER_ROUNDS) break;
  }
  held.unlock();
  log_gate_leave(slot);
  if (owned) ReleaseMutex(mutex);
  held.lock();
  if (q->jobs.empty()) {
    q->writing = false;
  } else {
    job_signal(q->jobs.front(), JOB_WRITE);
  }
  held.unlock();
}

// Writes one line without the log-file mutex while no rotation is under
// way, the path still names the kept file and no lost lines wait to be
// counted. False when the line needs the mutex; true when it was written,
// or cut back and counted as lost.
bool append_line_unlocked(HANDLE mutex, const char* path, const char* line, size_t length, unsigned lines) {
  if (lost_lines.load(std::memory_order_relaxed) != 0 || mutex_may_be_owned(mutex)) return false;
  std::shared_lock<std::shared_mutex> kept(kept_file_lock());
  if (kept_file == nullptr || kept_pid != GetCurrentProcessId() || kept_path != path) return false;
  HANDLE file = kept_file;
  // Held from before the look at the path: a rotation moves, copies and
  // removes the file only once no writer holds a slot.
  uint32_t* slot = log_gate_enter(kept_gate);
  if (slot == nullptr) return false;
  if (!kept_file_is_named(path)) {
    log_gate_leave(slot);
    return false;
  }
  DWORD done = 0;
  uint64_t end = UINT64_MAX;
  file_append_whole(file, line, static_cast<DWORD>(length), &done, &end);
  log_gate_leave(slot);
  if (done == length) return true;
  kept.unlock();
  DWORD wait = WaitForSingleObject(mutex, INFINITE);
  bool owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0;
  {
    std::unique_lock<std::shared_mutex> alone(kept_file_lock());
    if (owned && kept_file == file) cut_back(file, done, end);
  }
  if (owned) ReleaseMutex(mutex);
  count_lost_line(lines);
  return true;
}

}  // namespace

// Writes one line (or several whole lines in one write): at once while no
// rotation may be under way, else under the log-file mutex through the
// queue. Returns once the line is written.
void log_write_line(SYSLOG_STATE* state, HANDLE mutex, const char* path, const char* line, size_t length,
                    size_t prefix, unsigned lines) {
  watch_forks();
  if (append_line_unlocked(mutex, path, line, length, lines)) return;
  LineQueue* q = line_queue;
  LineJob mine{state, mutex, path, line, length, prefix, lines};
  bool tried = false;
  std::unique_lock<QueueLock> held(q->lock);
  for (;;) {
    if (!q->writing) {
      q->writing = true;
      q->jobs.push_back(&mine);
      write_as_writer(q, held, &mine);
      return;
    }
    if (q->blocked && !tried) {
      // The writer waits for the mutex, which may be this thread's.
      tried = true;
      held.unlock();
      DWORD wait = WaitForSingleObject(mutex, 0);
      if (wait != WAIT_TIMEOUT) {
        bool owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0;
        append_line(state, path, line, length, prefix, owned, lines);
        if (owned) ReleaseMutex(mutex);
        return;
      }
      held.lock();
      continue;
    }
    mine.word.store(JOB_QUEUED);
    q->jobs.push_back(&mine);
    held.unlock();
    uint32_t became = job_wait(&mine);
    while (became == JOB_RECHECK) {
      held.lock();
      auto at = std::find(q->jobs.begin(), q->jobs.end(), &mine);
      if (at != q->jobs.end() && mine.word.load() == JOB_RECHECK) {
        q->jobs.erase(at);
        tried = false;
        break;  // back to the top with the queue lock held
      }
      // Already in a batch being written, or its word changed: wait on.
      uint32_t expected = JOB_RECHECK;
      mine.word.compare_exchange_strong(expected, JOB_QUEUED);
      held.unlock();
      became = job_wait(&mine);
    }
    if (became == JOB_DONE) return;
    if (became == JOB_WRITE) {
      held.lock();
      write_as_writer(q, held, &mine);
      return;
    }
    // JOB_RECHECK: taken out of the queue, the queue lock held.
  }
}

}  // namespace ostrel
