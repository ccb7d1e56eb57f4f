// The line builder and the UNIX logging interface: openlog, syslog and
// their siblings build a line (time, host, ident, message) and hand it to
// the log writer (log_writer.cc).

#include "lib/daemon/log.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "lib/daemon/config.h"
#include "lib/daemon/dacl.h"
#include "lib/daemon/flavour.h"
#include "lib/daemon/log_internal.h"
#include "lib/daemon/threads.h"
#include "platform/base/error.h"
#include "platform/system/eventlog.h"
#include "platform/process/loader.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"
#include "platform/net/winsock.h"

namespace ostrel {

namespace {

constexpr const char* LOG_MUTEX_NAME = "OstrelLogFile";
constexpr size_t LINE_SIZE = 1024;
constexpr size_t SMALL_FORMAT_SIZE = 256;

// "<logdir>/logfile"; the native build keeps 260 bytes, the UNIX build 256.
char log_path[260];
// Set once log_path holds a path.
std::atomic<bool> log_path_known{false};
// Moved on each time log_path is written, so that held lines can tell that
// the path they were held for is still the one in log_path without
// comparing the text.
std::atomic<unsigned> log_path_generation{0};

size_t log_path_limit() { return flavour_is_native() ? 260 : 256; }

void set_log_path(const char* path) {
  snprintf(log_path, log_path_limit(), "%s", path);
  log_path_generation.fetch_add(1, std::memory_order_relaxed);
}

// The lines a thread holds (log_hold_begin): finished lines for one file
// and mutex, written together when the hold ends. A line is built straight
// into the held text when it joins it.
constexpr size_t HELD_BYTES_MAX = 64 * 1024;
struct HeldLines {
  int depth = 0;
  // The process that began the hold; a forked child's is none. Read by the
  // thread that ends the process (close_holds).
  std::atomic<DWORD> pid{0};
  std::unique_ptr<char[]> text{new char[HELD_BYTES_MAX]};
  size_t used = 0;
  unsigned lines = 0;
  size_t prefix = 0;  // of the first line
  SYSLOG_STATE* state = nullptr;
  HANDLE mutex = nullptr;
  std::string path;
  // Whether path was taken from log_path, and log_path's generation then.
  bool path_from_log_path = false;
  unsigned path_generation = 0;
  // Set from the first line held to their write: the end of the process
  // waits for it to clear.
  std::atomic<bool> pending{false};
  HeldLines* next = nullptr;  // in all_held
};
// Made at a thread's first hold and kept for its next ones; a thread that
// never holds pays one look at the pointer per line.
thread_local HeldLines* held_lines = nullptr;
// Every thread's record, newest first; records are never freed, so the
// end of the process walks the list without a lock.
std::atomic<HeldLines*> all_held{nullptr};
// Set when the process ends (close_holds): lines are written at once from
// then on, and the holds that have lines are waited for.
std::atomic<bool> holds_closed{false};
// How long the end of the process waits for the other threads' held lines:
// a loop's wake-up is far shorter; a thread that cannot go on (the ending
// one holds what it needs) is not waited for longer.
constexpr DWORD HOLD_CLOSE_WAIT_MS = 1000;

bool holding() {
  return held_lines && held_lines->depth > 0 &&
         held_lines->pid.load(std::memory_order_relaxed) == GetCurrentProcessId();
}

void write_held_lines() {
  HeldLines& h = *held_lines;
  if (h.lines != 0 && h.pid.load(std::memory_order_relaxed) == GetCurrentProcessId())
    log_write_line(h.state, h.mutex, h.path.c_str(), h.text.get(), h.used, h.prefix, h.lines);
  h.used = 0;
  h.lines = 0;
  h.pending.store(false, std::memory_order_release);
}

// Room for a finished line of length bytes at the end of the held text,
// when this thread holds its lines and the line can join them (the lines
// held so far are written first when it cannot); null when the line is to
// be written now. The caller fills all length bytes.
char* held_room(SYSLOG_STATE* state, HANDLE mutex, const char* path, size_t length, size_t prefix) {
  if (!holding()) return nullptr;
  HeldLines& h = *held_lines;
  // A line for log_path as it was when the path was taken needs no look at
  // the text (the usual case: every line of a hold).
  bool from_log_path = path == log_path;
  unsigned generation = log_path_generation.load(std::memory_order_relaxed);
  bool same_path = (from_log_path && h.path_from_log_path && h.path_generation == generation) || h.path == path;
  if (h.lines != 0 && (h.mutex != mutex || !same_path || h.used + length > HELD_BYTES_MAX)) write_held_lines();
  if (h.lines == 0) {
    // Marked before the look at the end, which sets its flag before it
    // looks at the marks: either this line is waited for or it is written
    // at once.
    h.pending.store(true, std::memory_order_seq_cst);
    if (holds_closed.load(std::memory_order_seq_cst)) {
      h.pending.store(false, std::memory_order_release);
      return nullptr;
    }
    h.state = state;
    h.mutex = mutex;
    if (!same_path) h.path = path;
    h.path_from_log_path = from_log_path;
    h.path_generation = generation;
    h.prefix = prefix;
  }
  char* room = h.text.get() + h.used;
  h.used += length;
  h.lines++;
  return room;
}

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

// Replaces every "%m" of format by text ("%%" pairs stay as they are).
// Writes into small when it fits, else allocates; returns null when out of
// memory. *allocated tells whether the caller must free the result.
char* replace_every_m(const char* format, const char* text, char* small, size_t small_size,
                      bool* allocated) {
  *allocated = false;
  size_t text_len = log_escaped_length(text);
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
      w = log_append_escaped(w, text);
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

// Copies text into buffer as snprintf's "%s" does, cut to size - 1 bytes
// and ended by a zero, without its formatting (a line costs several).
void copy_text(char* buffer, size_t size, const char* text) {
  if (size == 0) return;
  size_t n = strnlen(text, size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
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
  copy_text(buffer, size, kept.text);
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
  copy_text(buffer, size, kept.text);
}

// The start of a line, "Mon dd hh:mm:ss host ident[pid]: ", kept per thread
// for the second it was made in: a busy thread starts every line of that
// second with one copy. Made again when the second, the ident, the process
// id option or the process changes. Zero-initialised, so that a thread
// that never logs pays nothing for it.
struct LinePrefix {
  bool made;
  bool with_pid;
  time_t second;
  DWORD pid;
  size_t ident_length;
  char ident[LINE_SIZE];
  size_t length;
  char text[LINE_SIZE];
};
thread_local LinePrefix line_prefix;

// Takes the ident of the shared state into the thread's prefix (under the
// library lock): copied only when it differs from the one the prefix has.
void prefix_take_ident(const char* ident, bool with_pid) {
  LinePrefix& p = line_prefix;
  size_t n = strnlen(ident, LINE_SIZE - 1);
  if (n != p.ident_length || memcmp(p.ident, ident, n) != 0) {
    memcpy(p.ident, ident, n);
    p.ident[n] = '\0';
    p.ident_length = n;
    p.made = false;
  }
  if (with_pid != p.with_pid) {
    p.with_pid = with_pid;
    p.made = false;
  }
}

// The thread's line prefix as of now.
const LinePrefix& prefix_now() {
  LinePrefix& p = line_prefix;
  time_t now = time(nullptr);
  DWORD pid = p.with_pid ? GetCurrentProcessId() : 0;
  if (p.made && now == p.second && now != static_cast<time_t>(-1) && pid == p.pid) return p;
  char* line = p.text;
  size_t pos = 0;
  line[0] = '\0';
  char stamp[64];
  time_stamp(stamp, sizeof stamp);
  line_append(line, &pos, stamp);
  char host[257];
  host_name(host, sizeof host);
  line_append(line, &pos, host);
  line_append(line, &pos, " ");
  line_append(line, &pos, p.ident);
  if (p.with_pid) {
    char digits[32] = "[";
    char* end = std::to_chars(digits + 1, digits + sizeof digits - 2, static_cast<int>(pid)).ptr;
    end[0] = ']';
    end[1] = '\0';
    line_append(line, &pos, digits);
  }
  line_append(line, &pos, p.ident[0] != '\0' ? ": " : " ");
  p.length = pos;
  p.second = now;
  p.pid = pid;
  p.made = true;
  return p;
}

// Finishes a line whose message (message_length bytes) stands at message:
// a line feed in it would start a line of its own and becomes a blank; the
// line's own line feed follows it.
void finish_message(char* message, size_t message_length) {
  char* end = message + message_length;
  for (char* p = message; (p = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr;)
    *p++ = ' ';
  *end = '\n';
}

}  // namespace

SYSLOG_STATE* syslog_state() {
  static SYSLOG_STATE state = {nullptr, 127, LOG_USER, 0, nullptr, nullptr, false};
  return &state;
}

const char* log_file_path() { return log_path; }

namespace {

// Builds the line of a message and writes it: the message is format with
// *args, or, when args is null, the finished text format (never read as a
// format) of text_length bytes when that is given.
int log_message(int priority, const char* format, va_list* args, size_t text_length = static_cast<size_t>(-1)) {
  int captured_errno = errno;
  // A process that logs before openlog writes to the configured log file
  // (the configuration cache is read before the library lock is taken; a
  // line that its load logs finds the default).
  // The fallback is filled only while no path is known (it is unused after).
  char fallback[260];
  fallback[0] = '\0';
  static thread_local bool finding_path = false;
  if (!log_path_known.load()) {
    snprintf(fallback, sizeof fallback, "%s", "/Velmor/Ostrel/sg/logfile");
    if (!finding_path) {
      finding_path = true;
      config_logfile(fallback, log_path_limit());
      finding_path = false;
    }
  }
  LibraryLock lock;
  SYSLOG_STATE* state = syslog_state();
  if (!log_path_known.load() && !finding_path && fallback[0] != '\0') {
    set_log_path(fallback);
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
  prefix_take_ident(state->ident != nullptr ? state->ident : "", (state->options & LOG_PID) != 0);
  lock.release();
  const LinePrefix& prefix = prefix_now();
  size_t pos = prefix.length;
  size_t room = LINE_SIZE - pos;  // at least 1

  if (args == nullptr) {
    // A finished text: as vsnprintf with "%s" would, what fits of it is
    // copied (nothing of a text too long for an int), straight into the
    // held lines when it joins them.
    size_t length = text_length != static_cast<size_t>(-1) ? text_length : strlen(format);
    size_t message_length = length > static_cast<size_t>(INT_MAX) ? 0 : std::min(length, room - 1);
    size_t line_length = pos + message_length + 1;
    char line[LINE_SIZE];
    char* out = temporary ? nullptr : held_room(state, mutex, path, line_length, pos);
    bool held = out != nullptr;
    if (!held) out = line;
    memcpy(out, prefix.text, pos);
    memcpy(out + pos, format, message_length);
    finish_message(out + pos, message_length);
    if (!held) log_write_line(state, mutex, path, line, line_length, pos);
    if (temporary) CloseHandle(mutex);
    errno = captured_errno;
    return 0;
  }

  char line[LINE_SIZE];
  memcpy(line, prefix.text, pos);
  line[pos] = '\0';
  // The message: every "%m" stands for the text of the captured errno.
  char small[SMALL_FORMAT_SIZE];
  bool allocated = false;
  const char* message_format = format;
  char* expanded = nullptr;
  if (strstr(format, "%m") != nullptr) {
    expanded = replace_every_m(format, log_errno_text(captured_errno), small, sizeof small, &allocated);
    if (expanded != nullptr) message_format = expanded;
  }
  va_list copy;
  va_copy(copy, *args);
  int n = vsnprintf(line + pos, room, message_format, copy);
  va_end(copy);
  if (allocated) free(expanded);
  if (n < 0) {
    line[pos] = '\0';
    n = 0;
  }
  // A message cut at the end of the line keeps room for its line feed.
  size_t message_length = std::min(static_cast<size_t>(n), room - 1);
  finish_message(line + pos, message_length);
  size_t length = pos + message_length + 1;
  char* held = temporary ? nullptr : held_room(state, mutex, path, length, pos);
  if (held) {
    memcpy(held, line, length);
  } else {
    log_write_line(state, mutex, path, line, length, pos);
  }
  if (temporary) CloseHandle(mutex);
  errno = captured_errno;
  return 0;
}

}  // namespace

int vsyslog(int priority, const char* format, va_list args) {
  // A va_list parameter may be an array turned pointer: a copy has the type.
  va_list copy;
  va_copy(copy, args);
  int r = log_message(priority, format, &copy);
  va_end(copy);
  return r;
}

int syslog_text(int priority, const char* text) { return log_message(priority, text, nullptr); }

int syslog_text_length(int priority, const char* text, size_t length) {
  return log_message(priority, text, nullptr, length);
}

int syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = vsyslog(priority, format, args);
  va_end(args);
  return r;
}

namespace {

// The end of the process (exit, or ExitProcess, which skips the exit
// handlers): what this thread holds is written, no line is held from now
// on, and the threads that hold lines (a loop within its wake-up) are given
// the time to end their holds, whose ends write them.
void close_holds() {
  holds_closed.store(true, std::memory_order_seq_cst);
  if (holding()) write_held_lines();
  DWORD me = GetCurrentProcessId();
  DWORD began = GetTickCount();
  for (HeldLines* h = all_held.load(std::memory_order_acquire); h != nullptr; h = h->next) {
    if (h == held_lines || h->pid.load(std::memory_order_relaxed) != me) continue;
    while (h->pending.load(std::memory_order_seq_cst) && GetTickCount() - began < HOLD_CLOSE_WAIT_MS) Sleep(1);
  }
}

void close_holds_at_detach(DWORD reason) {
  if (reason == DLL_PROCESS_DETACH) close_holds();
}

}  // namespace

void log_hold_begin() {
  if (!held_lines) {
    static std::once_flag arranged;
    std::call_once(arranged, [] {
      atexit(close_holds);
      loader_register(close_holds_at_detach);
    });
    auto* made = new HeldLines;
    made->next = all_held.load(std::memory_order_relaxed);
    while (!all_held.compare_exchange_weak(made->next, made, std::memory_order_release, std::memory_order_relaxed)) {
    }
    held_lines = made;
  }
  HeldLines& h = *held_lines;
  if (h.pid.load(std::memory_order_relaxed) != GetCurrentProcessId()) {
    // A forked child's record: what the parent held is not its own.
    h.depth = 0;
    h.used = 0;
    h.lines = 0;
    h.pending.store(false, std::memory_order_relaxed);
    h.pid.store(GetCurrentProcessId(), std::memory_order_relaxed);
  }
  h.depth++;
}

void log_hold_end() {
  if (!held_lines) return;
  HeldLines& h = *held_lines;
  if (h.depth == 0 || h.pid.load(std::memory_order_relaxed) != GetCurrentProcessId()) return;
  if (--h.depth == 0) write_held_lines();
}

void openlog(const char* ident, int options, int facility) {
  // Held lines belong to the log as it was opened.
  if (holding()) write_held_lines();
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
        log_report_failure(state, "301 Internal error: unable to open mutex", LOG_MUTEX_NAME, GetLastError());
      }
    } else {
      log_report_failure(state, "301 Internal error: unable to create mutex", LOG_MUTEX_NAME, code);
    }
  }
  state->mutex = mutex;

  if (flavour_is_native()) {
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
  }
  set_log_path(path);
  log_path_known = true;
}

void closelog() {
  if (holding()) write_held_lines();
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

}  // namespace ostrel
