// Numbered messages, the line writer of the shared log file, event-log
// reports, escaping of untrusted text and the error-code tables.

#include "lib/daemon/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "lib/daemon/config.h"
#include "lib/daemon/dacl.h"
#include "lib/daemon/flavour.h"
#include "lib/daemon/threads.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/file.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/winsock.h"

namespace ostrel {

namespace {

constexpr const char* LOG_MUTEX_NAME = "OstrelLogFile";
constexpr size_t LINE_SIZE = 1024;
constexpr size_t NUMBERED_SIZE = 2048;
constexpr size_t SMALL_FORMAT_SIZE = 256;

// The saved system error: the raw Win32 code of the calling thread's last
// failed system call.
thread_local DWORD saved_error = 0;

bool echo_on = false;
log_sink_fn log_sink = nullptr;

// "<logdir>/logfile"; the native build keeps 260 bytes, the UNIX build 256.
char log_path[260];
// Set once log_path holds a path.
std::atomic<bool> log_path_known{false};

size_t log_path_limit() { return flavour_is_native() ? 260 : 256; }

// The library lock of the native build; the UNIX build has none.
class LibraryLock {
 public:
  LibraryLock() : held_(flavour_is_native()) {
    if (held_) mutex_lock(library_lock());
  }
  ~LibraryLock() { release(); }
  // Ends the hold early (the destructor then does nothing).
  void release() {
    if (held_) mutex_unlock(library_lock());
    held_ = false;
  }
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;

 private:
  bool held_;
};

// Length of text once every '%' is doubled.
size_t escaped_length(const char* text) {
  size_t n = 0;
  for (const char* p = text; *p; ++p) n += (*p == '%') ? 2 : 1;
  return n;
}

// Appends text with every '%' doubled, so that it reads literally when the
// result is used as a format.
char* append_escaped(char* out, const char* text) {
  for (const char* p = text; *p; ++p) {
    *out++ = *p;
    if (*p == '%') *out++ = '%';
  }
  return out;
}

// Error text of an errno value: the C library's below 10000, the Winsock
// texts above.
const char* errno_text(int err) { return err < 10000 ? strerror(err) : wsastrerror(err); }

// The text that "%m" stands for in a numbered message.
const char* numbered_error_text(int captured_errno, DWORD captured_saved, char* buffer, size_t size) {
  if (!flavour_is_native()) return strerror(captured_errno);
  if (captured_saved != 0) {
    nt_map_error(captured_saved);
    if (errno == captured_errno) {
      DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               captured_saved, 0, buffer, static_cast<DWORD>(size), nullptr);
      if (n > 0) {
        buffer[size - 1] = '\0';
        buffer[strcspn(buffer, "\r")] = '\0';
        buffer[strcspn(buffer, "\n")] = '\0';
        return buffer;
      }
    } else {
      errno = captured_errno;
    }
  }
  return errno_text(captured_errno);
}

// Builds a copy of format with its first "%m" (or "%%m") replaced by text.
// Returns null when there is no "%m" or no memory; the caller frees.
char* replace_first_m(const char* format, const char* text) {
  const char* m = strstr(format, "%m");
  if (m == nullptr) return nullptr;
  // Count the run of '%' that ends with the one of "%m": an even run means
  // "%%m" (replaced whole); an odd run is literal "%%" pairs before "%m".
  size_t at = static_cast<size_t>(m - format);
  size_t run = 1;
  while (run <= at && format[at - run] == '%') ++run;
  const char* start = (run % 2 == 0) ? m - 1 : m;
  const char* end = m + 2;
  size_t head = static_cast<size_t>(start - format);
  size_t total = head + escaped_length(text) + strlen(end) + 1;
  char* out = static_cast<char*>(malloc(total));
  if (out == nullptr) return nullptr;
  memcpy(out, format, head);
  char* p = append_escaped(out + head, text);
  strcpy(p, end);
  return out;
}

// Replaces every "%m" of format by text ("%%" pairs stay as they are).
// Writes into small when it fits, else allocates; returns null when out of
// memory. *allocated tells whether the caller must free the result.
char* replace_every_m(const char* format, const char* text, char* small, size_t small_size,
                      bool* allocated) {
  *allocated = false;
  size_t text_len = escaped_length(text);
  size_t need = 1;
  for (const char* p = format; *p;) {
    if (p[0] == '%' && p[1] == 'm') {
      need += text_len;
      p += 2;
    } else if (p[0] == '%' && p[1] == '%') {
      need += 2;
      p += 2;
    } else {
      need += 1;
      p += 1;
    }
  }
  char* out = small;
  if (need > small_size) {
    out = static_cast<char*>(malloc(need));
    if (out == nullptr) return nullptr;
    *allocated = true;
  }
  char* w = out;
  for (const char* p = format; *p;) {
    if (p[0] == '%' && p[1] == 'm') {
      w = append_escaped(w, text);
      p += 2;
    } else if (p[0] == '%' && p[1] == '%') {
      *w++ = *p++;
      *w++ = *p++;
    } else {
      *w++ = *p++;
    }
  }
  *w = '\0';
  return out;
}

// Priority of a numbered message from its first character.
int numbered_priority(char c) {
  switch (c) {
    case '1': return LOG_INFO;
    case '2': return LOG_NOTICE;
    case '3': return LOG_WARNING;
    case '4': return LOG_ERR;
    case '5': return LOG_ALERT;
    case '6': return LOG_CRIT;
    case '7': return LOG_EMERG;
    default: return LOG_DEBUG;
  }
}

// Ident taken from the program's own file: its base name without
// extension; "velmor" when the module name cannot be had.
void derive_ident(SYSLOG_STATE* state) {
  char module[260];
  char base[260];
  const char* ident = "velmor";
  DWORD n = GetModuleFileNameA(nullptr, module, sizeof module);
  if (n > 0 && n < sizeof module) {
    const char* b = module;
    for (const char* p = module; *p; ++p) {
      if (*p == '/' || *p == '\\') b = p + 1;
    }
    snprintf(base, sizeof base, "%s", b);
    base[strcspn(base, ".")] = '\0';
    if (base[0] != '\0') ident = base;
  }
  state->ident = strdup(ident);
}

// Bounded append into the line buffer; pos never passes LINE_SIZE - 1.
void line_append(char* line, size_t* pos, const char* text) {
  size_t room = LINE_SIZE - 1 - *pos;
  size_t n = strlen(text);
  if (n > room) n = room;
  memcpy(line + *pos, text, n);
  *pos += n;
  line[*pos] = '\0';
}

// "Mon dd hh:mm:ss " of the local time now. The text of the last second is
// kept per thread: the C library converts the local time under a lock of
// its own, which every logging thread of a busy process would queue on.
void time_stamp(char* buffer, size_t size) {
  struct Kept {
    time_t second;
    char text[32];
  };
  static thread_local Kept kept{static_cast<time_t>(-1), ""};
  time_t now = time(nullptr);
  if (now != kept.second || now == static_cast<time_t>(-1)) {
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(kept.text, sizeof kept.text, "%b %d %H:%M:%S ", &local) == 0) kept.text[0] = '\0';
    kept.second = now;
  }
  snprintf(buffer, size, "%s", kept.text);
}

// The host part of a line. Kept per thread and asked for again once a
// second, as the time stamp is: asking costs a system call, and a busy
// process would make it for every line.
void host_name(char* buffer, size_t size) {
  struct Kept {
    time_t second;
    char text[257];
  };
  static thread_local Kept kept{static_cast<time_t>(-1), ""};
  time_t now = time(nullptr);
  if (now != kept.second || now == static_cast<time_t>(-1)) {
    kept.text[0] = '\0';
    DWORD n = static_cast<DWORD>(sizeof kept.text);
    if (!(flavour_is_native() && gethostname(kept.text, static_cast<int>(sizeof kept.text)) == 0) &&
        !GetComputerNameA(kept.text, &n)) {
      kept.text[0] = '\0';
    }
    kept.text[sizeof kept.text - 1] = '\0';
    kept.second = now;
  }
  snprintf(buffer, size, "%s", kept.text);
}

void report_failure(SYSLOG_STATE* state, const char* what, const char* object, DWORD code) {
  char text[512];
  snprintf(text, sizeof text, "%s: %s GetLastError = %d", what, object[0] != '\0' ? object : "(no path)",
           static_cast<int>(code));
  syslog_event_report(state, text, LOG_ERR);
}

// Lines that the log file could not take since the last line it took; the
// next line that is written is preceded by a line giving the count.
std::atomic<unsigned> lost_lines{0};

void syslog_report_lost_lines_at_exit();

// Counts a lost line. A process may end before any later line gets
// through (a short-lived one on a full log disk): the first loss arranges
// for the count still owed at exit to go to the event log instead, both
// for exit() and for ExitProcess, which skips the exit handlers.
void count_lost_line() {
  static std::once_flag arranged;
  std::call_once(arranged, [] {
    atexit(syslog_report_lost_lines_at_exit);
    loader_register([](DWORD reason) {
      if (reason == DLL_PROCESS_DETACH) syslog_report_lost_lines_at_exit();
    });
  });
  lost_lines.fetch_add(1);
}

void syslog_report_lost_lines_at_exit() {
  unsigned lost = lost_lines.exchange(0);
  if (lost == 0) return;
  char text[128];
  snprintf(text, sizeof text, "301 Internal warning: %u log line%s could not be written", lost, lost == 1 ? "" : "s");
  syslog_event_report(nullptr, text, LOG_WARNING);
}

// The log file stays open between lines: a line costs a check of its path
// and one write, not an open and a close. Used under the log-file mutex,
// which the log writer holds while it renames the file, so a line never
// goes to the renamed (archived) file. The line queue's file lock (below)
// keeps two threads of this process apart when the mutex could not be had.
HANDLE kept_file = nullptr;
std::string kept_path;
DWORD kept_pid = 0;
FILE_IDENTITY kept_identity{};

// The open log file for path, opened anew when path names another file than
// the one kept (renamed, replaced or removed) or the process is a forked
// copy; null (error set) when it cannot be opened. The file lock held.
HANDLE kept_log_file(const char* path, DWORD pid) {
  if (kept_file != nullptr && kept_pid != pid) kept_file = nullptr;  // the parent's
  if (kept_file != nullptr && (kept_path != path || !file_path_has_identity(path, &kept_identity))) {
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
    kept_file = file;
    kept_path = path;
    kept_pid = pid;
  }
  return kept_file;
}

// Appends one finished line to the log file while the caller holds the
// log-file mutex (prefix: the length of its time, host and ident part). A
// line is written whole or not at all: after a short write (a full disk)
// the file is cut back to where the line began, so the next line never
// continues a torn one.
std::mutex& kept_file_lock();

void append_line(SYSLOG_STATE* state, const char* path, const char* line, size_t length, size_t prefix) {
  std::unique_lock<std::mutex> kept(kept_file_lock());
  HANDLE file = kept_log_file(path, GetCurrentProcessId());
  if (file == nullptr) {
    DWORD code = GetLastError();
    kept.unlock();
    count_lost_line();
    report_failure(state, "301 Internal error: unable to open logfile", path, code);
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
  // One call moves to the end and writes the whole line there.
  DWORD done = 0;
  uint64_t start = UINT64_MAX;
  file_append(file, line, static_cast<DWORD>(length), &done, &start);
  if (done < length) {
    if (done > 0 && start != UINT64_MAX) {
      LONG high = static_cast<LONG>(start >> 32);
      if (SetFilePointer(file, static_cast<LONG>(start & 0xffffffffu), &high, FILE_BEGIN) !=
              INVALID_SET_FILE_POINTER ||
          GetLastError() == ERROR_SUCCESS) {
        SetEndOfFile(file);
      }
    }
    count_lost_line();
  } else if (lost > 0) {
    lost_lines.fetch_sub(lost);
  }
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
  std::mutex file_lock;  // around the kept log file
  LineQueue* previous = nullptr;
};
LineQueue* line_queue = new LineQueue;
std::once_flag line_queue_fork_once;

std::mutex& kept_file_lock() { return line_queue->file_lock; }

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
      append_line(batch[i]->state, batch[i]->path, batch[i]->line, batch[i]->length, batch[i]->prefix);
    }
    // Out of the queue, a written line's thread needs no lock to be told.
    for (size_t i = 0; i < count; ++i) {
      if (batch[i] != mine) job_signal(batch[i], JOB_DONE);
    }
    held.lock();
    if (++rounds >= WRITER_ROUNDS) break;
  }
  held.unlock();
  if (owned) ReleaseMutex(mutex);
  held.lock();
  if (q->jobs.empty()) {
    q->writing = false;
  } else {
    job_signal(q->jobs.front(), JOB_WRITE);
  }
  held.unlock();
}

// Writes one line under the log-file mutex through the queue. Returns once
// the line is written.
void write_line(SYSLOG_STATE* state, HANDLE mutex, const char* path, const char* line, size_t length,
                size_t prefix) {
  watch_forks();
  LineQueue* q = line_queue;
  LineJob mine{state, mutex, path, line, length, prefix};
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
        append_line(state, path, line, length, prefix);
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

}  // namespace

SYSLOG_STATE* syslog_state() {
  static SYSLOG_STATE state = {nullptr, 127, LOG_USER, 0, nullptr, nullptr, false};
  return &state;
}

void log_set_echo(bool on) { echo_on = on; }

void log_set_sink(log_sink_fn sink) { log_sink = sink; }

const char* log_file_path() { return log_path; }

DWORD nt_saved_error() { return saved_error; }

void nt_clear_saved_error() { saved_error = 0; }

int vlog_numbered(const char* format, va_list args) {
  int captured_errno = errno;
  DWORD captured_saved = saved_error;

  if (echo_on) {
    va_list echo;
    va_copy(echo, args);
    vfprintf(stderr, format, echo);
    va_end(echo);
    fputc('\n', stderr);
  }

  char* expanded = nullptr;
  if (strstr(format, "%m") != nullptr) {
    char system_text[257];
    const char* text = numbered_error_text(captured_errno, captured_saved, system_text, 256);
    expanded = replace_first_m(format, text);  // null when out of memory: "%m" stays
  }
  const char* use = expanded != nullptr ? expanded : format;
  int priority = numbered_priority(use[0]);

  char message[NUMBERED_SIZE];
  va_list copy;
  va_copy(copy, args);
  if (vsnprintf(message, sizeof message, use, copy) < 0) message[0] = '\0';
  va_end(copy);
  free(expanded);

  errno = captured_errno;
  if (log_sink != nullptr) {
    log_sink(message);
    return 0;
  }
  return syslog(priority | LOG_LOCAL0, "%s", message);
}

int log_numbered(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = vlog_numbered(format, args);
  va_end(args);
  return r;
}

int log_numbered_line(const char* line) {
  if (echo_on) {
    fputs(line, stderr);
    fputc('\n', stderr);
  }
  return syslog(numbered_priority(line[0]) | LOG_LOCAL0, "%s", line);
}

int vsyslog(int priority, const char* format, va_list args) {
  int captured_errno = errno;
  // A process that logs before openlog writes to the configured log file
  // (the configuration cache is read before the library lock is taken; a
  // line that its load logs finds the default).
  char fallback[260] = "/Velmor/Ostrel/sg/logfile";
  static thread_local bool finding_path = false;
  if (!log_path_known.load() && !finding_path) {
    finding_path = true;
    config_logfile(fallback, log_path_limit());
    finding_path = false;
  }
  LibraryLock lock;
  SYSLOG_STATE* state = syslog_state();
  if (!log_path_known.load() && !finding_path && fallback[0] != '\0') {
    snprintf(log_path, log_path_limit(), "%s", fallback);
    log_path_known = true;
  }
  const char* path = log_path_known.load() ? log_path : fallback;

  int level = priority & LOG_PRIMASK;
  if ((state->mask & (1 << level)) == 0) {
    errno = captured_errno;
    return -1;
  }
  int facility = priority & ~LOG_PRIMASK;
  if (facility == 0) facility = state->facility;
  if (static_cast<unsigned>(facility) > static_cast<unsigned>(LOG_LOCAL7)) {
    errno = captured_errno;
    return -1;
  }

  HANDLE mutex = state->mutex;
  bool temporary = false;
  if (mutex == nullptr) {
    mutex = CreateMutexA(nullptr, FALSE, LOG_MUTEX_NAME);
    if (mutex == nullptr) {
      errno = captured_errno;
      return -1;
    }
    temporary = true;
  }
  if (state->ident == nullptr) derive_ident(state);
  // What the line needs of the shared state is copied; the line is built
  // without the library lock.
  char ident[LINE_SIZE];
  snprintf(ident, sizeof ident, "%s", state->ident != nullptr ? state->ident : "");
  bool with_pid = (state->options & LOG_PID) != 0;
  lock.release();

  char line[LINE_SIZE];
  size_t pos = 0;
  line[0] = '\0';
  char stamp[64];
  time_stamp(stamp, sizeof stamp);
  line_append(line, &pos, stamp);
  char host[257];
  host_name(host, sizeof host);
  line_append(line, &pos, host);
  line_append(line, &pos, " ");
  line_append(line, &pos, ident);
  if (with_pid) {
    char pid[32];
    snprintf(pid, sizeof pid, "[%d]", static_cast<int>(GetCurrentProcessId()));
    line_append(line, &pos, pid);
  }
  line_append(line, &pos, ident[0] != '\0' ? ": " : " ");

  // The message: every "%m" stands for the text of the captured errno.
  char small[SMALL_FORMAT_SIZE];
  bool allocated = false;
  const char* message_format = format;
  char* expanded = nullptr;
  if (strstr(format, "%m") != nullptr) {
    expanded = replace_every_m(format, errno_text(captured_errno), small, sizeof small, &allocated);
    if (expanded != nullptr) message_format = expanded;
  }
  size_t room = LINE_SIZE - pos;  // at least 1
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(line + pos, room, message_format, copy);
  va_end(copy);
  if (allocated) free(expanded);
  if (n < 0) {
    line[pos] = '\0';
    n = 0;
  }
  bool cut = static_cast<size_t>(n) >= room;
  size_t message_length = cut ? room - 1 : static_cast<size_t>(n);
  for (size_t i = pos; i < pos + message_length; ++i) {
    if (line[i] == '\n') line[i] = ' ';
  }
  size_t length;
  if (cut) {
    line[LINE_SIZE - 1] = '\n';
    length = LINE_SIZE;
  } else {
    line[pos + message_length] = '\n';
    length = pos + message_length + 1;
  }
  write_line(state, mutex, path, line, length, pos);
  if (temporary) CloseHandle(mutex);
  errno = captured_errno;
  return 0;
}

int syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = vsyslog(priority, format, args);
  va_end(args);
  return r;
}

void openlog(const char* ident, int options, int facility) {
  // The log directory comes from the configuration cache, whose lock must
  // never be taken while the library lock is held (loading the cache logs).
  char path[260];
  config_logfile(path, log_path_limit());

  LibraryLock lock;
  SYSLOG_STATE* state = syslog_state();
  set_default_dacl();
  state->mask = 127;
  state->options = options & 15;
  state->facility = facility;

  if (ident != nullptr && ident[0] != '\0') {
    free(state->ident);
    state->ident = strdup(ident);
    if (state->event_source != nullptr) DeregisterEventSource(state->event_source);
    state->event_source = RegisterEventSourceA(nullptr, ident);
  }

  if (state->mutex != nullptr) CloseHandle(state->mutex);
  state->mutex = nullptr;
  state->open = true;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, LOG_MUTEX_NAME);
  if (mutex == nullptr) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
      mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, LOG_MUTEX_NAME);
      if (mutex == nullptr) {
        report_failure(state, "301 Internal error: unable to open mutex", LOG_MUTEX_NAME, GetLastError());
      }
    } else {
      report_failure(state, "301 Internal error: unable to create mutex", LOG_MUTEX_NAME, code);
    }
  }
  state->mutex = mutex;

  if (flavour_is_native()) {
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
  }
  snprintf(log_path, log_path_limit(), "%s", path);
  log_path_known = true;
}

void closelog() {
  LibraryLock lock;
  SYSLOG_STATE* state = syslog_state();
  free(state->ident);
  state->ident = nullptr;
  if (state->event_source != nullptr) DeregisterEventSource(state->event_source);
  state->event_source = nullptr;
  if (state->mutex != nullptr) CloseHandle(state->mutex);
  state->mutex = nullptr;
  state->open = false;
  if (flavour_is_native()) WSACleanup();
}

int setlogmask(int mask) {
  LibraryLock lock;
  SYSLOG_STATE* state = syslog_state();
  int previous = state->mask;
  if (mask != 0) state->mask = mask;
  return previous;
}

void syslog_event_report(SYSLOG_STATE* state, const char* text, int kind) {
  if (kind > 7) return;
  WORD type = EVENTLOG_ERROR_TYPE;
  if (kind == 4 || kind == 5) type = EVENTLOG_WARNING_TYPE;
  if (kind == 6 || kind == 7) type = EVENTLOG_INFORMATION_TYPE;
  if (state == nullptr) state = syslog_state();
  HANDLE source = state->event_source;
  bool temporary = false;
  if (source == nullptr) {
    if (state->ident != nullptr) {
      source = RegisterEventSourceA(nullptr, state->ident);
      state->event_source = source;
    } else {
      source = RegisterEventSourceA(nullptr, "Ostrel");
      temporary = true;
    }
  }
  if (source == nullptr) return;
  const char* strings[1] = {text};
  ReportEventA(source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
  if (temporary) DeregisterEventSource(source);
}

char* strnsafe(char* destination, const char* source, size_t destination_size, size_t source_length) {
  if (destination == nullptr || destination_size == 0) return destination;
  // Stop 5 bytes before the end: room for the widest escape and the NUL.
  size_t limit = destination_size > 5 ? destination_size - 5 : 0;
  size_t out = 0;
  for (size_t i = 0; i < source_length && source[i] != '\0' && out < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(source[i]);
    const char* esc = nullptr;
    switch (c) {
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\v': esc = "\\v"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      default: break;
    }
    if (esc != nullptr) {
      destination[out++] = esc[0];
      destination[out++] = esc[1];
    } else if (c >= ' ' && c <= '~') {
      destination[out++] = static_cast<char>(c);
    } else {
      snprintf(destination + out, 5, "\\%03o", c);
      out += 4;
    }
  }
  destination[out] = '\0';
  return destination;
}

char* strsafe(char* destination, const char* source, size_t destination_size) {
  return strnsafe(destination, source, destination_size, strlen(source));
}

const char* wsastrerror(int code) {
  struct Entry {
    int code;
    const char* text;
  };
  static const Entry table[] = {
      {6, "Specified event object handle is invalid."},
      {8, "Insufficient memory available."},
      {87, "One or more parameters are invalid."},
      {995, "Overlapped operation aborted."},
      {996, "Overlapped I/O event object not in signaled state."},
      {997, "Overlapped operations will complete later."},
      {10004, "Interrupted function call."},
      {10013, "Permission denied."},
      {10014, "Bad address."},
      {10022, "Invalid argument."},
      {10024, "Too many open files."},
      {10035, "Resource temporarily unavailable."},
      {10036, "Operation now in progress."},
      {10037, "Operation already in progress."},
      {10038, "Socket operation on non-socket."},
      {10039, "Destination address required."},
      {10040, "Message too long."},
      {10041, "Protocol wrong type for socket."},
      {10042, "Bad protocol option."},
      {10043, "Protocol not supported."},
      {10044, "Socket type not supported."},
      {10045, "Operation not supported."},
      {10046, "Protocol family not supported."},
      {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."},
      {10049, "Cannot assign requested address."},
      {10050, "Network is down."},
      {10051, "Network is unreachable."},
      {10052, "Network dropped connection on reset."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10055, "No buffer space available."},
      {10056, "Socket is already connected."},
      {10057, "Socket is not connected."},
      {10058, "Cannot send after socket shutdown."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10064, "Host is down."},
      {10065, "No route to host."},
      {10067, "Too many processes."},
      {10091, "Network subsystem is unavailable."},
      {10092, "WINSOCK.DLL version out of range."},
      {10093, "Successful WSAStartup not yet performed."},
      {10101, "Graceful shutdown in progress."},
      {10104, "Invalid procedure table from service provider."},
      {10105, "Invalid service provider version number."},
      {10106, "Unable to initialize a service provider."},
      {10107, "System call failure."},
      {11001, "Host not found."},
      {11002, "Non-authoritative host not found."},
      {11003, "This is a non-recoverable error."},
      {11004, "Valid name, no data record of requested type."},
  };
  for (const Entry& e : table) {
    if (e.code == code) return e.text;
  }
  static char unknown[64];
  snprintf(unknown, sizeof unknown, "Unknown error: %d", code);
  return unknown;
}

void nt_map_error(DWORD code) {
  struct Pair {
    DWORD win32;
    int err;
  };
  // Searched in order; the second entry for 6 is never reached.
  static const Pair table[] = {
      {1, EINVAL},    {2, ENOENT},    {3, ENOENT},     {4, EMFILE},    {5, EACCES},   {6, EBADF},
      {7, ENOMEM},    {8, ENOMEM},    {9, ENOMEM},     {10, E2BIG},    {11, ENOEXEC}, {12, EINVAL},
      {13, EINVAL},   {15, ENOENT},   {16, EACCES},    {17, EXDEV},    {18, ENOENT},  {33, EACCES},
      {53, ENOENT},   {65, EACCES},   {67, ENOENT},    {80, EEXIST},   {82, EACCES},  {83, EACCES},
      {87, EINVAL},   {89, EAGAIN},   {108, EACCES},   {109, EPIPE},   {112, ENOSPC}, {114, EBADF},
      {6, EINVAL},    {128, ECHILD},  {129, ECHILD},   {130, EBADF},   {131, EINVAL}, {132, EACCES},
      {145, ENOTEMPTY}, {158, EACCES}, {161, ENOENT},  {164, EAGAIN},  {167, EACCES}, {183, EEXIST},
      {206, ENOENT},  {215, EAGAIN},  {1816, ENOMEM},
  };
  static_assert(sizeof table / sizeof table[0] == 45);
  saved_error = code;
  if (code >= 10000) {
    errno = static_cast<int>(code);
    return;
  }
  for (const Pair& p : table) {
    if (p.win32 == code) {
      errno = p.err;
      return;
    }
  }
  if (code >= 19 && code <= 36) {
    errno = EACCES;
  } else if (code >= 188 && code <= 202) {
    errno = ENOEXEC;
  } else {
    errno = EINVAL;
  }
}

}  // namespace ostrel
