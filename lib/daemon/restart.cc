// Restart checks and the hand-over of listening sockets to a successor.
#include "lib/daemon/restart.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/listen.h"
#include "lib/daemon/log.h"
#include "lib/daemon/threads.h"
#include "platform/base/error.h"
#include "platform/files/pipe.h"
#include "platform/process/procinfo.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/net/winsock.h"

namespace ostrel {

namespace {

struct Watched {
  std::string path;
  FILECHANGE state;
};

MUTEX restart_mutex;
bool restartable = false;
std::vector<std::string> saved_args;  // argv[0], slot 1 (restart argument), the rest
std::string saved_cwd;
std::string program;                  // the running program (Linux path)
std::string listen_info;
bool have_listen_info = false;
long max_time = 28800, max_wait_time = 7200, max_connections = 1000000;
long fork_level = 30, limit_level = 50;
time_t deadline = 0;
time_t first_deadline = 0;  // of this process's own run
time_t handed_over = 0;
time_t started = 0;
time_t idle_since = 0;      // when the active count last reached 0
// This process was started for load beside a predecessor that accepts on.
bool load_successor = false;
// That predecessor, opened while it handed the sockets over: while it runs,
// load is shared by the two and this process starts no successor for load
// of its own (each would otherwise start one, a chain of copies that all
// accept under one mutex).
HANDLE predecessor = nullptr;
// The successor this process started for load while it was not due; its
// end gives the sockets back to this process alone.
HANDLE load_child = nullptr;
// The last hand-over attempt failed; the restart thread tries again later.
bool spawn_failed = false;
// A successor started for load has ended since the active count was last
// at the fork level or below: the next is started only when connections
// wait that this process has no room for, not again by the count alone
// (else a process holding more than the fork level would start an idle copy
// each time the last one ended).
bool load_child_ended = false;
// Marks the cookie of a successor started for load.
constexpr const char* kLoadMark = " -started-for-load";
bool due = false;
bool draining = false;
// This process leaves the connections to the others for now: not counted
// as room of theirs (csvr_daemon_step_back).
bool stepped_back = false;
bool thread_started = false;
// Connections counted, and all counted since the start. Changed under
// restart_mutex, except by a place taken for an accept and given back when
// the accept found none (csvr_daemon_take_room, csvr_daemon_give_back),
// which the loops do without the lock.
std::atomic<long> active{0};
std::atomic<long> total{0};
time_t last_watch = 0;
std::vector<Watched> watched;

// Counts the connections that ended, so that a daemon at its limit waits
// for the next end rather than for a fixed time.
std::mutex ended_lock;
std::condition_variable ended_signal;
unsigned long ended_count = 0;

// A successor started for load that has had no connection for this long
// (or a quarter of max_wait_time, when that is shorter) ends; sooner, after
// kLoadIdleShortSeconds, while the processes older than it have room for a
// process's worth of connections.
constexpr long kLoadIdleSeconds = 10;
constexpr long kLoadIdleShortSeconds = 2;
// The elders' room whatever their loops' busy share (which is at most 1).
constexpr double kAnyBusy = 2.0;

// When the handles of the load successor and of the predecessor were last
// looked at.
constexpr int kHandleLookMs = 100;
std::chrono::steady_clock::time_point last_handle_look{};

time_t (*clock_now)() = nullptr;
int (*hand_over_hook)() = nullptr;

time_t now_time() { return clock_now ? clock_now() : time(nullptr); }

constexpr int kCookieSize = 1024;
constexpr int kMaxPassed = 64;

[[noreturn]] void init_fail(const char* format, const std::string& name) {
  nt_map_error(GetLastError());
  log_numbered(format, name.c_str());
  exit(1);
}

// Replaces the handle numbers of the cookie's items, in order, with the
// descriptors that came with it. Items without a descriptor get -1, so that
// no number of the old process is taken for one of ours.
std::string rewrite_cookie(const char* text, const int* fds, int nfds) {
  const char* p = strstr(text, "-listen-cookie=");
  if (!p) return text;
  p += strlen("-listen-cookie=");
  char* end;
  long announced = strtol(p, &end, 10);
  std::string out(text, end - text);
  p = end;
  for (long i = 0; i < announced; ++i) {
    long h, port, type;
    int used = 0;
    if (sscanf(p, ",%ld/%ld/%ld%n", &h, &port, &type, &used) != 3 || used == 0) break;
    char item[64];
    snprintf(item, sizeof item, ",%d/%ld/%ld", i < nfds ? fds[i] : -1, port, type);
    out += item;
    p += used;
  }
  out += p;
  return out;
}

// Connects to the predecessor's pipe, which tells it to pass the sockets
// on; ends the process with status 1 when that fails.
HANDLE open_pipe(const std::string& name) {
  if (!WaitNamedPipeA(name.c_str(), 30000))
    init_fail("401 Internal error: WaitNamedPipe failed for named pipe %s. Exiting. (%m)", name);
  HANDLE pipe = pipe_open(name.c_str(), GENERIC_READ);
  if (pipe == INVALID_HANDLE_VALUE)
    init_fail("401 Internal error: Failed to open named pipe %s. Exiting. (%m)", name);
  return pipe;
}

// Reads the listen information from the predecessor's pipe; ends the
// process with status 1 when that fails.
void read_pipe_info(HANDLE pipe, const std::string& name, const char* argv0) {
  char buf[kCookieSize];
  DWORD n = 0;
  int fds[kMaxPassed];
  int nfds = 0;
  BOOL ok = pipe_read(pipe, buf, kCookieSize - 1, &n, fds, kMaxPassed, &nfds);
  if (!ok || n == 0) {
    for (int i = 0; i < nfds; ++i) close(fds[i]);
    if (ok) SetLastError(ERROR_BROKEN_PIPE);
    init_fail("401 Internal error: Failed to read from named pipe %s. Exiting. (%m)", name);
  }
  buf[n] = '\0';
  CloseHandle(pipe);
  listen_info = rewrite_cookie(buf, fds, nfds);
  if (strstr(listen_info.c_str(), kLoadMark)) {
    load_successor = true;
    // The pipe's name ends with the predecessor's process id.
    std::string prefix = csvr_pipe_name(argv0, 0);
    prefix.pop_back();
    if (name.compare(0, prefix.size(), prefix) == 0) {
      unsigned long pid = strtoul(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && pid <= INT_MAX) predecessor = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    }
  }
  have_listen_info = true;
}

long setting(const std::string& base, const char* name, long def) {
  std::string key = base + ".csvr." + name;
  return config_get_int(key.c_str(), def);
}

void restart_thread() {
  while (csvr_daemon_spawn() != 0) Sleep(20000);
}

// Starts the restart thread once; restart lock held. The caller, an event
// loop at its busiest when load calls for a successor, goes on at once: it
// does not wait until the new thread has run, as it would for a thread of
// the library's (which starts suspended and is then resumed), and the
// thread takes no signal meant for the process.
void start_thread_locked() {
  if (thread_started) return;
  thread_started = true;
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    std::thread(restart_thread).detach();
  } catch (const std::system_error& e) {
    thread_started = false;
    errno = e.code().value();
    log_numbered("401 Internal error: cannot create thread (%m)");
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

std::string csvr_base_name(const char* argv0) {
  const char* p = argv0 ? argv0 : "";
  for (const char* q = p; *q; ++q)
    if (*q == '/' || *q == '\\') p = q + 1;
  std::string base(p, strcspn(p, "."));
  if (base.size() > 127) base.resize(127);
  return base;
}

std::string csvr_pipe_name(const char* argv0, unsigned pid) {
  // Path separators of either kind end the directory part: the pipe name
  // must be a single component.
  const char* p = argv0 ? argv0 : "";
  for (const char* q = p; *q; ++q)
    if (*q == '\\' || *q == '/') p = q + 1;
  return std::string(PIPE_PREFIX) + p + std::to_string(pid);
}

int csvr_daemon_init(int argc, char** argv) {
  // A successor connects to its predecessor's pipe first, so that the
  // predecessor passes the sockets on while this process sets itself up,
  // and reads them once it is ready for them.
  std::string pipe_name;
  HANDLE pipe = nullptr;
  if (argc > 1 && strncmp(argv[1], "-restart", 8) == 0) {
    if (strncmp(argv[1], "-restart-pipe=", 14) == 0) {
      pipe_name = argv[1] + 14;
      pipe = open_pipe(pipe_name);
    } else {
      listen_info = argv[1];
      have_listen_info = true;
    }
  }
  thread_lib_init();
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
    log_numbered("610 Internal error: WSAStartup failed!");
    exit(1);
  }
  mutex_lock(&restart_mutex);
  saved_args.clear();
  saved_args.push_back(argc > 0 ? argv[0] : "");
  saved_args.push_back("");
  for (int i = (argc > 1 && strncmp(argv[1], "-restart", 8) == 0) ? 2 : 1; i < argc; ++i)
    saved_args.push_back(argv[i]);
  char cwd[PATH_MAX];
  saved_cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
  program = process_own_program();
  if (program.empty()) program = saved_args[0];
  std::string base = csvr_base_name(saved_args[0].c_str());
  restartable = true;
  mutex_unlock(&restart_mutex);
  // config.cf is loaded once and watched: its change restarts the daemon.
  config_set_restartable(csvr_daemon_watch_file);
  csvr_daemon_watch_file(CONFIG_CF_PATH);

  long t = setting(base, "max_time", 28800);
  long w = setting(base, "max_wait_time", 7200);
  long c = setting(base, "max_connections", 1000000);
  long f = setting(base, "fork_level", 30);
  long l = setting(base, "limit_level", 50);
  mutex_lock(&restart_mutex);
  max_time = t;
  max_wait_time = w;
  max_connections = c;
  fork_level = f;
  limit_level = l;
  time_t now = now_time();
  deadline = now + max_time;
  first_deadline = deadline;
  started = now;
  idle_since = now;
  last_watch = now;
  mutex_unlock(&restart_mutex);
  // The other processes that share the sockets learn this one's room; it
  // leaves its slot on every way out through exit.
  if (csvr_room_join(base, csvr_room_clock_ms())) atexit(csvr_room_leave);
  if (pipe != nullptr) read_pipe_info(pipe, pipe_name, saved_args[0].c_str());
  return have_listen_info ? 1 : 0;
}

const char* csvr_daemon_listen_info() { return have_listen_info ? listen_info.c_str() : nullptr; }

bool csvr_daemon_restartable() {
  mutex_lock(&restart_mutex);
  bool r = restartable;
  mutex_unlock(&restart_mutex);
  return r;
}

time_t csvr_daemon_handed_over() {
  mutex_lock(&restart_mutex);
  time_t t = handed_over;
  mutex_unlock(&restart_mutex);
  return t;
}

bool csvr_daemon_draining() {
  mutex_lock(&restart_mutex);
  bool d = draining;
  mutex_unlock(&restart_mutex);
  return d;
}

void csvr_daemon_set_restart_arg(const char* cookie) {
  mutex_lock(&restart_mutex);
  if (saved_args.size() < 2) saved_args.resize(2);
  saved_args[1] = std::string("-restart") + (cookie ? cookie : "");
  mutex_unlock(&restart_mutex);
}

void csvr_daemon_watch_file(const char* path) {
  if (!path) return;
  mutex_lock(&restart_mutex);
  for (const Watched& w : watched) {
    if (w.path == path) {
      mutex_unlock(&restart_mutex);
      return;
    }
  }
  Watched w{path, {}};
  file_changed(path, &w.state, 0);  // the file's state now
  watched.push_back(w);
  mutex_unlock(&restart_mutex);
}

void csvr_daemon_count(int delta) {
  mutex_lock(&restart_mutex);
  active += delta;
  if (delta > 0) total += delta;
  if (active <= 0 && delta < 0) idle_since = now_time();
  csvr_room_publish_count(active);
  mutex_unlock(&restart_mutex);
  if (delta < 0) {
    {
      std::lock_guard<std::mutex> hold(ended_lock);
      ++ended_count;
    }
    ended_signal.notify_all();
  }
}

bool csvr_daemon_has_room() {
  mutex_lock(&restart_mutex);
  bool room = active < limit_level;
  mutex_unlock(&restart_mutex);
  return room;
}

// A place is taken below the limit in one step on the count itself, so
// loops that accept side by side never pass the limit; the limit level is
// set at the start, before any loop accepts.
bool csvr_daemon_take_room() {
  long n = active.load();
  do {
    if (n >= limit_level) return false;
  } while (!active.compare_exchange_weak(n, n + 1));
  total++;
  csvr_room_publish_count(active.load());
  return true;
}

void csvr_daemon_give_back() {
  // The place was never a connection: neither an end nor a start.
  active--;
  total--;
  csvr_room_publish_count(active.load());
}

long csvr_daemon_room() {
  mutex_lock(&restart_mutex);
  long room = std::max(0L, limit_level - active);
  mutex_unlock(&restart_mutex);
  return room;
}

void csvr_daemon_wait_for_room(int ms) {
  std::unique_lock<std::mutex> hold(ended_lock);
  unsigned long seen = ended_count;
  ended_signal.wait_for(hold, std::chrono::milliseconds(ms), [&] { return ended_count != seen; });
}

int csvr_daemon_check() {
  mutex_lock(&restart_mutex);
  time_t now = now_time();
  // The end of the load successor or of the predecessor is looked for at
  // most every kHandleLookMs: the accept loop calls this for every round,
  // and each look at a process handle takes the host's object table.
  auto steady = std::chrono::steady_clock::now();
  bool look = steady - last_handle_look >= std::chrono::milliseconds(kHandleLookMs);
  if (look) last_handle_look = steady;
  if (look && load_child && WaitForSingleObject(load_child, 0) == WAIT_OBJECT_0) {
    // The successor started for load has ended: this process keeps the
    // sockets and its own deadline, and starts another when load returns.
    CloseHandle(load_child);
    load_child = nullptr;
    load_child_ended = true;
    if (!draining) {
      thread_started = false;
      handed_over = 0;
      if (!due) deadline = first_deadline;
    }
  }
  // A successor started for load that has drained ends while its
  // predecessor still accepts: it has been idle for kLoadIdleSeconds (a
  // quarter of max_wait_time at most), well before the predecessor's own
  // time with it is up. A successor it started for load of its own is no
  // reason to stay (each link of a chain ends when it is idle), but one
  // being started is.
  if (load_successor && !due && (!thread_started || load_child) && active <= 0 && now < started + max_wait_time - 2) {
    long idle = now - idle_since;
    // The elders' room is read only once a short wait is over.
    long elder_room = idle >= std::min(kLoadIdleShortSeconds, max_wait_time / 4)
                          ? csvr_room_older_spare(csvr_room_clock_ms(), kAnyBusy)
                          : 0;
    if (csvr_load_copy_leaves(idle, max_wait_time, elder_room, limit_level)) {
      mutex_unlock(&restart_mutex);
      exit(0);
    }
  }
  if (!due) {
    if (now >= deadline || total > max_connections) {
      due = true;
    } else if (now - last_watch >= 15) {
      last_watch = now;
      for (Watched& w : watched)
        if (file_changed(w.path.c_str(), &w.state, 0)) due = true;
    }
  }
  if (due && load_child && !draining && handed_over && now < handed_over + max_wait_time) {
    // Due for a change while a successor started for load may still end
    // when idle: hand over to a successor of its own, which stays.
    CloseHandle(load_child);
    load_child = nullptr;
    thread_started = false;
    handed_over = 0;
  }
  int result;
  if (look && predecessor && WaitForSingleObject(predecessor, 0) == WAIT_OBJECT_0) {
    CloseHandle(predecessor);
    predecessor = nullptr;
  }
  if (!due) {
    // Past the fork level a successor is started to share the load. One
    // that was itself started for load, while its predecessor accepts,
    // starts the next past its own fork level only when connections wait
    // that it cannot take at once (csvr_daemon_start_for_load): load that
    // two processes can carry breeds no chain, and load beyond them grows
    // it one process at a time, as far as the machine allows.
    if (active <= fork_level) load_child_ended = false;
    if (active > fork_level && !predecessor && !load_child_ended) start_thread_locked();
    result = active < limit_level ? 1 : 0;
  } else {
    start_thread_locked();
    csvr_room_publish_leaving();
    if (!handed_over || now - handed_over < 10) {
      // Until the successor owns the sockets this process serves them.
      result = active < limit_level ? 1 : 0;
    } else {
      draining = true;
      if (active <= 0) {
        mutex_unlock(&restart_mutex);
        exit(0);
      }
      result = -1;
    }
  }
  csvr_room_publish_state(active, limit_level, result >= 0 && !stepped_back, csvr_room_clock_ms());
  mutex_unlock(&restart_mutex);
  return result;
}

bool csvr_load_copy_leaves(long idle_seconds, long max_wait_time, long elder_room, long limit_level) {
  if (idle_seconds >= std::min(kLoadIdleSeconds, max_wait_time / 4)) return true;
  // The older processes would take all it could take itself: waiting the
  // long time would only keep a process that load starts again if needed.
  return idle_seconds >= std::min(kLoadIdleShortSeconds, max_wait_time / 4) && elder_room >= limit_level &&
         limit_level > 0;
}

long csvr_daemon_room_elsewhere() { return csvr_room_elsewhere(csvr_room_clock_ms()); }

bool csvr_daemon_surplus(long elsewhere) {
  mutex_lock(&restart_mutex);
  // Only the last of a chain of copies started for load (none of its own
  // started) steps back, so the chain shrinks from its end, one process at
  // a time. It steps back while the others could take all it holds and a
  // process's worth more, and comes back once their room falls below half
  // a process's: the gap keeps it from turning at every look.
  bool surplus = load_successor && !due && !draining && !thread_started &&
                 (stepped_back ? elsewhere >= limit_level / 2 : elsewhere >= limit_level + active);
  mutex_unlock(&restart_mutex);
  return surplus;
}

void csvr_daemon_step_back(bool back) {
  mutex_lock(&restart_mutex);
  stepped_back = back;
  mutex_unlock(&restart_mutex);
}

bool csvr_daemon_leaving() {
  mutex_lock(&restart_mutex);
  bool leaving = due || draining || stepped_back;
  mutex_unlock(&restart_mutex);
  return leaving;
}

bool csvr_daemon_load_successor_wanted() {
  mutex_lock(&restart_mutex);
  bool wanted = !due && !thread_started && active > fork_level;
  mutex_unlock(&restart_mutex);
  return wanted;
}

bool csvr_daemon_start_for_load() {
  mutex_lock(&restart_mutex);
  if (!due && !thread_started && active > fork_level) start_thread_locked();
  bool coming = thread_started && !spawn_failed;
  mutex_unlock(&restart_mutex);
  return coming;
}

bool csvr_daemon_successor_coming() {
  mutex_lock(&restart_mutex);
  bool coming = thread_started && !spawn_failed;
  mutex_unlock(&restart_mutex);
  return coming;
}

void csvr_daemon_restart() {
  mutex_lock(&restart_mutex);
  start_thread_locked();
  mutex_unlock(&restart_mutex);
}

namespace {

// Starts the successor and passes it the listening sockets; 0 on success.
int hand_over() {
  mutex_lock(&restart_mutex);
  std::vector<std::string> args = saved_args;
  std::string cwd = saved_cwd, exe = program;
  bool for_load = !due;
  mutex_unlock(&restart_mutex);
  if (args.size() < 2) args.resize(2);
  std::string cookie_arg = args[1];

  std::string name = csvr_pipe_name(args[0].c_str(), static_cast<unsigned>(getpid()));
  HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 255,
                                 kCookieSize, kCookieSize, 30000, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    nt_map_error(GetLastError());
    log_numbered("301 Internal warning: Unable to create named pipe '%s' (%m)", name.c_str());
    return -1;
  }
  args[1] = "-restart-pipe=" + name;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!process_create(exe.c_str(), args, DETACHED_PROCESS, cwd.c_str(), &si, &pi)) {
    nt_map_error(GetLastError());
    log_numbered("605 Can't execute %s (%m)", args[0].c_str());
    CloseHandle(pipe);
    return -1;
  }

  // Every listening socket goes over, or none: a socket that stays behind
  // would be closed with the rest when this process stops accepting.
  LISTENER* entries = nullptr;
  int count = user_listen_parse_cookie(&entries, cookie_arg.c_str(), 1);
  bool complete = count >= 0;
  std::string items;
  int passed = 0;
  for (int i = 0; i < count; ++i) {
    // The accept mutex orders the accepts of this process's threads; it is
    // not a handle another process can hold, and the successor makes its
    // own when none comes with the sockets.
    if (entries[i].type == LISTENER_MUTEX) continue;
    BOOL ok = duplicate_socket_to_process(pi.hProcess, entries[i].sock, nullptr);
    if (!ok) complete = false;
    if (!ok) {
      nt_map_error(GetLastError());
      log_numbered("301 Internal warning: unable to duplicate handle %d (%m)", entries[i].sock);
      continue;
    }
    char item[64];
    snprintf(item, sizeof item, ",%d/%d/%d", entries[i].sock, entries[i].port, entries[i].type);
    items += item;
    ++passed;
  }
  free(entries);
  std::vector<int> fds = process_take_queued_fds(pi.dwProcessId);
  std::string cookie = "-listen-cookie=" + std::to_string(passed) + items;
  if (for_load) cookie += kLoadMark;

  bool ok = complete && static_cast<int>(fds.size()) == passed && cookie.size() < kCookieSize;
  if (ok && !ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    nt_map_error(GetLastError());
    log_numbered("301 Internal warning: child did not phone in to get listen info (%m)");
    ok = false;
  }
  if (ok && pipe_peer_pid(pipe) != pi.dwProcessId) {
    // Only the program started here may take the sockets.
    SetLastError(ERROR_ACCESS_DENIED);
    nt_map_error(ERROR_ACCESS_DENIED);
    log_numbered("301 Internal warning: child did not phone in to get listen info (%m)");
    ok = false;
  }
  DWORD written = 0;
  if (ok && !pipe_write(pipe, cookie.c_str(), static_cast<DWORD>(cookie.size()), &written, fds.data(),
                        static_cast<int>(fds.size()))) {
    nt_map_error(GetLastError());
    log_numbered("301 Internal warning: unable to write down pipe to child (%m)");
    ok = false;
  }
  for (int fd : fds) close(fd);
  // Without its cookie the successor reads the end of the pipe and exits.
  CloseHandle(pipe);
  if (ok && for_load) {
    mutex_lock(&restart_mutex);
    if (load_child) CloseHandle(load_child);
    load_child = pi.hProcess;
    mutex_unlock(&restart_mutex);
  } else {
    CloseHandle(pi.hProcess);
  }
  return ok ? 0 : -1;
}

}  // namespace

int csvr_daemon_spawn() {
  if ((hand_over_hook ? hand_over_hook() : hand_over()) != 0) {
    mutex_lock(&restart_mutex);
    spawn_failed = true;
    mutex_unlock(&restart_mutex);
    return -1;
  }
  mutex_lock(&restart_mutex);
  spawn_failed = false;
  time_t now = now_time();
  handed_over = now;
  deadline = now + max_wait_time;
  mutex_unlock(&restart_mutex);
  return 0;
}

void csvr_daemon_set_clock(time_t (*now)()) { clock_now = now; }
void csvr_daemon_set_hand_over(int (*hook)()) { hand_over_hook = hook; }

}  // namespace ostrel
