// The control daemon's server: the query port's listener, the records of
// open descriptors and the poll loop that serves them, the timer, the
// signals and the fault line. Request lines are framed in query_proto.cc;
// the program starts in program.cc.
#include "wardhub/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "lib/daemon/sysio.h"
#include "lib/daemon/config.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/flavour.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "platform/base/descriptors.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"
#include "wardhub/conntable.h"
#include "wardhub/handlers.h"
#include "wardhub/memstat.h"
#include "wardhub/runner.h"
#include "wardhub/server_internal.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

std::list<std::unique_ptr<fddesc>> g_fds;  // newest first; fd_close frees
unsigned long g_serial = 0;
int g_listener = -1;
bool g_accept_failed = false;
int g_signal_pipe[2] = {-1, -1};

time_t (*g_clock)() = nullptr;
void (*g_exit_hook)(int) = nullptr;

bool g_timer_started = false;
time_t g_last_tick = 0;
time_t g_last_check = 0;

int g_partial_seconds = PARTIAL_LINE_SECONDS;
// Open query connections of each untrusted peer user.
std::map<long, int> g_clients_of_uid;

// Refused query connections of one kind: the first of an interval is logged
// at once, the others are counted and reported when the interval is over.
struct REFUSALS {
  int count = 0;
  time_t next_log = 0;
  long uid = -1;  // the last refused user, for the per-user kind
};
REFUSALS g_table_full;
REFUSALS g_uid_full;

void log_refusals(REFUSALS* r, bool per_uid) {
  if (per_uid) {
    wh_log("301 Internal warning: too many query connections from uid %ld (%d), query connections refused: %d", r->uid,
           QUERY_CLIENTS_PER_UID, r->count);
  } else {
    wh_log("301 Internal warning: too many open connections (%d), query connections closed: %d", FDDESC_MAX,
           r->count);
  }
  r->count = 0;
  r->next_log = wh_now() + REFUSAL_LOG_SECONDS;
}

void note_refusal(REFUSALS* r, bool per_uid) {
  r->count++;
  if (wh_now() >= r->next_log) log_refusals(r, per_uid);
}

void flush_refusals() {
  time_t now = wh_now();
  if (g_table_full.count && now >= g_table_full.next_log) log_refusals(&g_table_full, false);
  if (g_uid_full.count && now >= g_uid_full.next_log) log_refusals(&g_uid_full, true);
}

// ---- the fault line ----------------------------------------------------------

// Everything of the 607 line that does not change, made before any fault so
// that the handler only formats numbers and calls write(2).
struct FATAL_LINE {
  bool ready = false;
  char path[1024] = {};
  char prefix[512] = {};  // "host ident[pid]: 607 Daemon exited on signal ("
  size_t prefix_length = 0;
  long utc_offset = 0;  // seconds east of UTC when last prepared
};
FATAL_LINE g_fatal;

long local_utc_offset() {
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return 0;
  return local.tm_gmtoff;
}

char* put_digits(char* p, unsigned long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < 20);
  while (n < width) digits[n++] = '0';
  while (n) *p++ = digits[--n];
  return p;
}

// ---- signals ---------------------------------------------------------------

// The handler only notes the signal; the loop acts on it between its steps.
void note_signal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  if (g_signal_pipe[1] >= 0) (void)!write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void act_on_signal(int sig) {
  switch (sig) {
    case SIGUSR1:
      wh_dump_memstat();
      break;
    case SIGCHLD:
      wh_reap_children();
      break;
    case SIGTERM:
      wh_log("607 Daemon exited on signal (%d)", sig);
      wh_exit(1);
    case SIGINT:
    case SIGQUIT:
      wh_log("607 Daemon exited on signal (%d)", sig);
      closelog();
      signal(SIGABRT, SIG_DFL);
      abort();
    default:
      break;
  }
}

void drain_signals() {
  if (g_signal_pipe[0] < 0) return;
  unsigned char bytes[64];
  for (int rounds = 0; rounds < 64; rounds++) {
    ssize_t n = read(g_signal_pipe[0], bytes, sizeof bytes);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; i++) act_on_signal(bytes[i]);
  }
}

// ---- query clients -----------------------------------------------------------

// Whether what listens on the query port is a copy of this daemon: a group
// request with no name is answered by one at once ("GNO" or "GOK *ALL*")
// and changes nothing.
bool answers_as_wardhub(int s) {
  if (send(s, "G\n", 2, MSG_NOSIGNAL) != 2) return false;
  pollfd p{s, POLLIN, 0};
  char reply[8];
  for (int waited = 0; waited < 20; waited++) {
    int r = poll(&p, 1, 100);
    if (r > 0) return recv(s, reply, sizeof reply, MSG_DONTWAIT) > 0 && reply[0] == 'G';
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

void set_socket_options(int s) {
  linger lg{1, 0};
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int read_side(fddesc* d) {
  if (d->type == FD_RULES) return reread_read(d);
  return d->type == FD_QUERY_CLIENT ? query_read(d) : csvr_read(d);
}
int write_side(fddesc* d) { return d->type == FD_QUERY_CLIENT ? query_write(d) : csvr_write(d); }

// Applies a side's result: 0 close, 1 read, 2 write, 3 neither; anything
// else means the side already set the record's state (or closed it).
void apply(fddesc* d, int result) {
  switch (result) {
    case 0:
      fd_close(d);
      break;
    case WANT_READ:
    case WANT_WRITE:
      fd_set_want(d, result);
      break;
    case 3:
      fd_set_want(d, WANT_NONE);
      break;
    default:
      break;
  }
}

bool still_there(fddesc* d, unsigned long serial) {
  for (const auto& x : g_fds) {
    if (x.get() == d) return x->serial == serial;
  }
  return false;
}

void accept_client() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int s;
  do {
    s = sys_accept(g_listener, reinterpret_cast<sockaddr*>(&peer), &len);
  } while (s < 0 && errno == EINTR);
  if (s < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    wh_log("301 Internal warning: accept failed (%s)", strerror(errno));
    g_accept_failed = true;
    return;
  }
  if (!thissystem_local_peer(s)) {
    close(s);
    return;
  }
  // The user owning the peer's socket: root and the daemon's own user are
  // trusted; any other user holds at most QUERY_CLIENTS_PER_UID connections.
  long uid = -1;
  bool trusted = thissystem_trusted_peer(s, &uid);
  auto held = g_clients_of_uid.find(uid);
  if (!trusted && held != g_clients_of_uid.end() && held->second >= QUERY_CLIENTS_PER_UID) {
    g_uid_full.uid = uid;
    note_refusal(&g_uid_full, true);
    close(s);
    return;
  }
  set_socket_options(s);
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  fddesc* d = fd_add(s, FD_QUERY_CLIENT, WANT_READ);
  if (!d) {
    note_refusal(&g_table_full, false);
    close(s);
    return;
  }
  d->peer_uid = uid;
  d->trusted = trusted;
  if (!trusted) g_clients_of_uid[uid]++;
}

// Closes query connections that have held a partial request line for too
// long; one line reports how many.
bool stalled(const fddesc* d, time_t now) {
  return d->type == FD_QUERY_CLIENT && d->want == WANT_READ && d->partial_since != 0 &&
         now - d->partial_since >= g_partial_seconds;
}

void close_stalled_clients(time_t now) {
  // Looked at after every wait: most turns find no stalled line, and then
  // nothing is copied or called.
  if (std::none_of(g_fds.begin(), g_fds.end(), [now](const auto& d) { return stalled(d.get(), now); })) return;
  int closed = 0;
  fd_each([&](fddesc* d) {
    if (stalled(d, now)) {
      fd_close(d);
      closed++;
    }
  });
  if (closed) {
    wh_log("301 Internal warning: query connections closed after %d seconds with a partial request line: %d",
           g_partial_seconds, closed);
  }
}

}  // namespace

// ---- clock -------------------------------------------------------------------

time_t wh_now() { return g_clock ? g_clock() : time(nullptr); }
void wh_set_clock(time_t (*now)()) { g_clock = now; }
void wh_set_partial_line_seconds(int seconds) { g_partial_seconds = seconds > 0 ? seconds : PARTIAL_LINE_SECONDS; }

// ---- descriptor records --------------------------------------------------------

fddesc* fd_add(int fd, int type, int want) {
  if (g_fds.size() >= static_cast<size_t>(FDDESC_MAX)) return nullptr;
  auto d = std::make_unique<fddesc>();
  d->fd = fd;
  d->serial = ++g_serial;
  d->type = type;
  d->want = want;
  g_fds.push_front(std::move(d));
  return g_fds.front().get();
}

void fd_set_want(fddesc* d, int want) { d->want = want; }

void fd_apply(fddesc* d, int result) { apply(d, result); }

void fd_close(fddesc* d) {
  auto it = std::find_if(g_fds.begin(), g_fds.end(), [d](const auto& x) { return x.get() == d; });
  if (it == g_fds.end()) return;
  std::unique_ptr<fddesc> owned = std::move(*it);  // freed on return
  g_fds.erase(it);
  if (d->linked >= 0) {
    fddesc* other = fd_find(d->linked);
    if (other && other->linked == d->fd) other->linked = -1;
  }
  if (d->type == FD_CONTROL) csvr_forget(d);
  if (d->type == FD_QUERY_CLIENT && !d->trusted) {
    auto count = g_clients_of_uid.find(d->peer_uid);
    if (count != g_clients_of_uid.end() && --count->second <= 0) g_clients_of_uid.erase(count);
  }
  if (d->fd >= 0) close(d->fd);
}

fddesc* fd_find(int fd) {
  for (const auto& d : g_fds) {
    if (d->fd == fd) return d.get();
  }
  return nullptr;
}

void fd_each(const std::function<void(fddesc*)>& f) {
  std::vector<std::pair<fddesc*, unsigned long>> all;
  for (const auto& d : g_fds) all.emplace_back(d.get(), d->serial);
  for (auto& [d, serial] : all) {
    if (still_there(d, serial)) f(d);
  }
}


// ---- the server ----------------------------------------------------------------

int wh_open_listener() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(QUERY_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A copy that already serves the port answers this connect.
  bool running = true;
  std::string why;  // what holds the port, when it is not a copy of ours
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    linger lg{1, 0};
    int one = 1;
    if (setsockopt(probe, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0 &&
        setsockopt(probe, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) {
      running = connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      // The 303 line is logged for every failure here; this says when
      // the holder is not a copy of wardhub at all.
      if (running && !answers_as_wardhub(probe))
        why = "another program holds it, not a running wardhub (it does not answer as wardhub)";
    } else {
      why = std::string("socket options failed (") + strerror(errno) + ")";
    }
    close(probe);
  } else {
    why = std::string("socket failed (") + strerror(errno) + ")";
  }
  int s = -1;
  if (!running) {
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets a restart bind while old connections sit in
    // TIME_WAIT; the connect above still finds a running copy.
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(s, 60) < 0) {
      why = strerror(errno);
      if (s >= 0) close(s);
      s = -1;
    }
  }
  if (s < 0) {
    wh_log("303 %s is already running", "wardhub");
    // The line above is all a second copy says; anything else gets its
    // reason, so that the exit is never left unexplained.
    if (!why.empty()) wh_log("301 Internal warning: can't listen on 127.0.0.1:%d: %s", QUERY_PORT, why.c_str());
    return -1;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  g_listener = s;
  return s;
}

void wardhub_timer() {
  time_t now = wh_now();
  if (!g_timer_started) {
    g_timer_started = true;
    g_last_tick = now;
    g_last_check = now;
  }
  if (!listing_cycle_running() && now >= g_last_tick - listing_cycle_duration() + 10) listing_cycle_start();
  if (now - g_last_tick >= 10) {
    g_last_tick = now;
    check_deadlines();
    sweep_dead_connections();
  }
  if (now - g_last_check >= 60) {
    g_last_check = now;
    check_time_windows();
    // A change of summer time reaches the fault line's time stamp.
    g_fatal.utc_offset = local_utc_offset();
  }
  close_stalled_clients(now);
  reread_timer(now);
  flush_refusals();
  reap_detached();
}

void wh_loop_once(int max_wait_ms) {
  // Kept from turn to turn, so that a turn allocates nothing.
  static std::vector<pollfd> fds;
  static std::vector<std::pair<fddesc*, unsigned long>> records;
  static std::vector<fddesc*> sorted;
  fds.clear();
  records.clear();
  sorted.clear();
  bool listen_now = g_listener >= 0 && !g_accept_failed;
  int wait_ms = g_accept_failed ? std::min(max_wait_ms, 1000) : max_wait_ms;
  g_accept_failed = false;
  if (listen_now) fds.push_back({g_listener, POLLIN, 0});
  size_t signal_slot = fds.size();
  if (g_signal_pipe[0] >= 0) fds.push_back({g_signal_pipe[0], POLLIN, 0});
  size_t watch_slot = fds.size();
  int watch = users_watch_fd();
  if (watch >= 0) fds.push_back({watch, POLLIN, 0});
  size_t first_record = fds.size();
  // Served from the lowest descriptor upward.
  for (const auto& d : g_fds) sorted.push_back(d.get());
  std::sort(sorted.begin(), sorted.end(), [](fddesc* a, fddesc* b) { return a->fd < b->fd; });
  for (fddesc* d : sorted) {
    if (d->want == WANT_NONE) continue;
    // A partial line and a rules fetch are given up in time even when
    // nothing else happens.
    if (d->partial_since != 0 || d->type == FD_RULES) wait_ms = std::min(wait_ms, 1000);
    fds.push_back({d->fd, static_cast<short>(d->want == WANT_WRITE ? POLLOUT : POLLIN), 0});
    records.emplace_back(d, d->serial);
  }
  int ready = poll(fds.data(), fds.size(), wait_ms);
  if (ready < 0) {
    if (errno != EINTR && errno != EAGAIN) {
      wh_log("301 Internal warning: select failed (%s)", strerror(errno));
      sleep(1);
    }
    drain_signals();
    return;
  }
  wardhub_timer();
  // The self-pipe is read only when a signal wrote to it.
  if (signal_slot < first_record && fds[signal_slot].revents) drain_signals();
  if (ready == 0) return;
  reread_users_next_turn(watch >= 0 && fds[watch_slot].revents != 0);
  if (listen_now && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) accept_client();
  for (size_t i = 0; i < records.size(); i++) {
    short revents = fds[first_record + i].revents;
    if (!revents) continue;
    auto [d, serial] = records[i];
    if (!still_there(d, serial)) continue;
    if (d->want == WANT_READ && (revents & (POLLIN | POLLERR | POLLHUP))) {
      int r = read_side(d);
      if (r == WANT_WRITE) {
        // A query client's answers go out as soon as its requests read
        // here are handled: they do not wait for the other clients'.
        fd_set_want(d, WANT_WRITE);
        if (d->type == FD_QUERY_CLIENT) apply(d, write_side(d));
      } else {
        apply(d, r);
      }
    } else if (d->want == WANT_WRITE && (revents & (POLLOUT | POLLERR | POLLHUP))) {
      apply(d, write_side(d));
    }
  }
}

void wh_serve() {
  for (;;) wh_loop_once(10000);
}

void wh_signals_init() {
  if (g_signal_pipe[0] < 0) {
    if (sys_pipe(g_signal_pipe, true) < 0) g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  const int ignored[] = {SIGHUP,  SIGPIPE,   SIGALRM, SIGUSR2, SIGWINCH, SIGURG,  SIGPOLL,
                         SIGTSTP, SIGTTIN,   SIGTTOU, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
  for (int sig : ignored) signal(sig, SIG_IGN);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGCHLD}) set_handler(sig, note_signal);
#if !defined(__SANITIZE_ADDRESS__)
  // In a sanitizer build the sanitizer's own report of a fault is kept.
  for (int sig : {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGSYS}) set_handler(sig, wh_fatal_signal);
#endif
}

void wh_fatal_prepare() {
  FATAL_LINE& f = g_fatal;
  f.ready = false;
  const char* log_path = log_file_path();
  if (!log_path[0]) return;
  std::string path = sys_path(log_path);
  if (path.size() >= sizeof f.path) return;
  memcpy(f.path, path.c_str(), path.size() + 1);
  // The host, ident and process id as the log routine writes them.
  char host[257] = {};
  if (!flavour_is_native() || gethostname(host, sizeof host) != 0) {
    DWORD n = sizeof host;
    if (!GetComputerNameA(host, &n)) host[0] = '\0';
  }
  host[sizeof host - 1] = '\0';
  const char* ident = syslog_state()->ident ? syslog_state()->ident : "wardhub";
  int n = snprintf(f.prefix, sizeof f.prefix, "%s %s[%d]: 607 Daemon exited on signal (", host, ident,
                   static_cast<int>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= sizeof f.prefix) return;
  f.prefix_length = static_cast<size_t>(n);
  f.utc_offset = local_utc_offset();
  f.ready = true;
}

// Faults cannot wait for the loop: the line is written here, with
// async-signal-safe calls only, and the process aborts.
void wh_fatal_signal(int sig) {
  signal(sig, SIG_DFL);
  const FATAL_LINE& f = g_fatal;
  if (f.ready) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char line[sizeof f.prefix + 64];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long t = static_cast<long long>(now.tv_sec) + f.utc_offset;
    long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    long long seconds = t - days * 86400;
    // The civil date of a day count since 1970-01-01.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    char* p = line;
    memcpy(p, months + (month - 1) * 3, 3);
    p += 3;
    *p++ = ' ';
    p = put_digits(p, static_cast<unsigned long>(day), 2);
    *p++ = ' ';
    p = put_digits(p, static_cast<unsigned long>(seconds / 3600), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<unsigned long>(seconds / 60 % 60), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<unsigned long>(seconds % 60), 2);
    *p++ = ' ';
    memcpy(p, f.prefix, f.prefix_length);
    p += f.prefix_length;
    p = put_digits(p, static_cast<unsigned long>(sig), 1);
    *p++ = ')';
    *p++ = '\n';
    int fd = open(f.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, line, static_cast<size_t>(p - line));
      close(fd);
    }
  }
  abort();
}

[[noreturn]] void wh_exit(int status) {
  if (g_exit_hook) {
    g_exit_hook(status);
    abort();  // a hook must not return
  }
  closelog();
  closeallfds(nullptr);
  _exit(status);
}

void wh_set_exit_hook(void (*hook)(int status)) { g_exit_hook = hook; }

void wh_server_reset() {
  std::vector<fddesc*> all;
  for (const auto& d : g_fds) all.push_back(d.get());
  for (fddesc* d : all) fd_close(d);
  if (g_listener >= 0) close(g_listener);
  g_listener = -1;
  g_accept_failed = false;
  g_timer_started = false;
  g_last_tick = g_last_check = 0;
  g_clients_of_uid.clear();
  g_table_full = REFUSALS{};
  g_uid_full = REFUSALS{};
  g_partial_seconds = PARTIAL_LINE_SECONDS;
  reread_reset();
}

void wh_dump_memstat() {
  int saved = errno;
  for (int i = 0; i < MS_COUNT; i++) {
    wh_log("301 Internal warning: memstat.%-13s = %d", memstat_names[i], memstat[i]);
  }
  wh_log("301 Internal warning: sbrk(0)               = %08lx",
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sbrk(0))));
  errno = saved;
}

void wh_reap_children() {
  int saved = errno;
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    // A program started detached: whoever waits for it gets its status.
    if (detached_reaped(pid, status)) continue;
    if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      wh_log("%d Child process (%d) killed, signal %d", sig == SIGKILL || sig == SIGTERM ? 341 : 601, pid, sig);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      wh_log("602 Child process (%d) exited (%d)", pid, WEXITSTATUS(status));
    }
  }
  errno = saved;
}

}  // namespace ostrel
