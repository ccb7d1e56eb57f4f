// The push of the configuration to the managed units: fledgels, the push
// list, one push in a child process, and the reaper of those children.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "lib/daemon/unixio.h"
#include "remote/rulekeeper.h"
#include "remote/stream.h"
#include "remote/writeskerrow.h"

namespace ostrel {
namespace {

constexpr int kUnitPort = 415;

// The signed set, in push order.
constexpr const char* kSignedSet[] = {
    "gateway.cf",  "addrmap.cf",  "authrule.cf", "ccsecret",       "cryptocards",  "entgroup.cf", "filter.cf",
    "gwgroup",     "burrowd.cf",  "httpexts",    "httpurls",       "httpmime",     "httpcaps",    "httpproxies",
    "httprating.tag", "httprating.db", "interfaces.cf", "machine.cf", "notify.cf", "gsp.cf",    "stats.cf",
    "gwpasswd",    "spoof.cf",    "vpn.cf",      "vpn.tmpl",       "nomad.addr"};

PUSH_ENTRY* g_list = nullptr;

// Children that rulekeeper killed itself: their end is not reported.
std::vector<pid_t> g_killed;

int g_reaper_pipe[2] = {-1, -1};

struct CHILD_END {
  pid_t pid;
  int status;
};

void reaper(int) {
  int saved = errno;
  CHILD_END end;
  while ((end.pid = waitpid(-1, &end.status, WNOHANG)) > 0) {
    if (g_reaper_pipe[1] >= 0) (void)!write(g_reaper_pipe[1], &end, sizeof end);
  }
  errno = saved;
}

std::string local_path(const char* name) { return std::string(CONFIG_DIR) + "/" + name; }

void log_failed(const char* unit, const char* why) {
  char safe[300];
  strsafe(safe, unit, sizeof safe);
  log_numbered("440 Config load of OstrelLAN %s FAILED (%s)", safe, why);
}

void end_session(int s) {
  if (rm_has_session(s)) rm_close_session(s);
}

int command(int s, const char* format, const std::string& a, const std::string& b = "") {
  std::vector<char> line(a.size() + b.size() + 32);
  snprintf(line.data(), line.size(), format, a.c_str(), b.c_str());
  return rm_command(s, line.data());
}

bool is_missing_stat(int s, const std::string& path, struct stat* st) { return rm_stat(s, path.c_str(), st) != 0; }

// ---- the remote file operations ------------------------------------------------

int backup_remote_file(int s, const std::string& dir, const char* name, const std::string& backup) {
  struct stat st;
  if (is_missing_stat(s, backup, &st)) {
    if (!rm_has_session(s) || command(s, "mkdir %s \n", backup) < 0) return -1;
  } else if ((st.st_mode & 0xF000) != 0x4000) {
    if (command(s, "rm -f %s \n", backup) < 0 || command(s, "mkdir %s \n", backup) < 0) return -1;
  }
  std::string source = dir + "/" + name, target = backup + "/" + name;
  if (!is_missing_stat(s, target, &st)) return 0;  // the oldest backup wins
  if (!rm_has_session(s)) return -1;
  if (is_missing_stat(s, source, &st)) return rm_has_session(s) ? 0 : -1;
  if ((st.st_mode & 0xF000) != 0x8000 || st.st_size == 0) return 0;
  return command(s, "cp %s %s \n", source, target) < 0 ? -1 : 0;
}

// Sends all of data with letter F, the rest again after a short count.
bool write_all(int s, const char* data, int length) {
  int done = 0;
  while (done < length) {
    int r = rm_write(s, data + done, length - done);
    if (r <= 0) return false;
    done += r;
  }
  return true;
}

int copy_remote_file(int s, const char* local, const std::string& dir, const char* name) {
  std::string linux_path = sys_path(local);
  struct stat st;
  if (stat(linux_path.c_str(), &st) != 0 && errno == ENOENT) return 0;
  int fd = open(linux_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    log_numbered("434 Error reading config file: %s", local);
    return -1;
  }
  std::string remote = dir + "/" + name;
  if (rm_open_file(s, remote.c_str(), O_CREAT | O_RDWR | O_TRUNC, static_cast<int>((st.st_mode & 0777) | 0200)) <
      0) {
    close(fd);
    return -1;
  }
  char block[1024];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_numbered("434 Error reading config file: %s", local);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(s, block, static_cast<int>(n))) {
      ok = false;
      break;
    }
  }
  close(fd);
  if (!ok) {
    if (rm_has_session(s)) rm_close_file(s);
    return -1;
  }
  return rm_close_file(s) < 0 ? -1 : 0;
}

int write_remote_signature(int s, const std::string& dir) {
  std::string cf = sys_path(RK_GATEWAY_CF);
  struct stat st;
  if (stat(cf.c_str(), &st) != 0) return 0;
  char digest[33];
  if (!config_signature(cf.c_str(), digest)) {
    log_numbered("434 Error reading config file: %s", RK_GATEWAY_CF);
    return -1;
  }
  std::string remote = dir + "/gateway.sig";
  if (rm_open_file(s, remote.c_str(), O_CREAT | O_RDWR | O_TRUNC, static_cast<int>((st.st_mode & 0777) | 0200)) < 0)
    return -1;
  if (rm_write(s, digest, 32) != 32) {
    if (rm_has_session(s)) rm_close_file(s);
    return -1;
  }
  return rm_close_file(s) < 0 ? -1 : 0;
}

// The second blank-separated word of the directories answer.
bool second_word(const char* answer, std::string* word) {
  const char* p = strchr(answer, ' ');
  if (p == nullptr) return false;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
  size_t n = strcspn(p, " ");
  if (n == 0) return false;
  if (n > 256) n = 256;
  word->assign(p, n);
  return true;
}

// One pass of a push: 0 done or abandoned, PUSH_REPEAT or PUSH_REPEAT_LATE
// to be repeated after 60 or 900 seconds. The pause before a repeat is
// rulekeeper's (the push list's retry time), not the push's own, so that a
// later request can bring the repeat forward.
int run_push(const char* unit, int connection, int type, time_t since) {
  auto failed = [&](int s, const char* why) {
    log_failed(unit, why);
    end_session(s);
    return PUSH_REPEAT;
  };
  char phrase[GETPASS_KEY_SIZE] = {0};
  if (getpassfledgel(unit, phrase) < 0) {
    log_failed(unit, "no key for OstrelLAN");
    return 0;
  }
  int s = rm_open_session(unit, kUnitPort, phrase, sizeof phrase);
  if (s < 0) {
    log_failed(unit, "connect to remote skerrowd daemon failed");
    return PUSH_REPEAT_LATE;
  }
  char answer[4097];
  std::string dir;
  if (rm_directories(s, answer) <= 0 || !second_word(answer, &dir)) {
    log_failed(unit, "error determining path on OstrelLAN");
    end_session(s);
    return 0;
  }
  std::string backup = dir + "/old";
  if (type == PUSH_MOBILE) {
    if (copy_remote_file(s, local_path("vpn.tmpl").c_str(), dir, "vpn.tmpl") != 0)
      return failed(s, "error writing Ostrel Mobile template file on OstrelLAN");
    if (copy_remote_file(s, local_path("nomad.addr").c_str(), dir, "nomad.addr") != 0)
      return failed(s, "error writing Ostrel Mobile dynamic address file on OstrelLAN");
    end_session(s);
    return 0;
  }
  if (backup_remote_file(s, dir, "gateway.sig", backup) != 0)
    return failed(s, "error performing backup on OstrelLAN");
  command(s, "rm -f %s/%s \n", dir, "gateway.sig");
  time_t oldest = since <= 1 ? 0 : since - rk_window_seconds();
  for (const char* name : kSignedSet) {
    std::string local = local_path(name);
    // A file this unit does not have is skipped; with type 2 also one
    // that has not changed since the unit fell out of date.
    struct stat st;
    if (stat(sys_path(local).c_str(), &st) != 0) continue;
    if (type == PUSH_CHANGED && st.st_mtime < oldest) continue;
    if (!rm_has_session(s)) return failed(s, "error performing backup on OstrelLAN");
    if (backup_remote_file(s, dir, name, backup) != 0) return failed(s, "error performing backup on OstrelLAN");
    if (copy_remote_file(s, local.c_str(), dir, name) != 0) {
      std::string why = std::string("error writing '") + name + "' on OstrelLAN";
      return failed(s, why.c_str());
    }
  }
  if (write_remote_signature(s, dir) != 0) return failed(s, "error writing signature file on OstrelLAN");
  if (command(s, "rm -f %s/* \n", backup) < 0) return failed(s, "error removing backup on OstrelLAN");
  end_session(s);
  if (connection >= 0) {
    close(connection);
    return 0;
  }
  char error[256];
  int poke = rm_connect(unit, RULES_PORT, error, sizeof error);
  if (poke < 0) {
    log_failed(unit, error);
    return PUSH_REPEAT;
  }
  close(poke);
  return 0;
}

PUSH_ENTRY* find_entry(const char* unit) {
  for (PUSH_ENTRY* e = g_list; e != nullptr; e = e->next)
    if (strcmp(e->unit, unit) == 0) return e;
  return nullptr;
}

// Ends a running push of the entry before a new one starts; the new push
// waits for its end (push_unit), so that rulekeeper's loop never does.
void stop_running(PUSH_ENTRY* e) {
  e->previous = 0;
  if (e->pid <= 0) return;
  kill(e->pid, SIGKILL);
  g_killed.push_back(e->pid);
  e->previous = e->pid;
  e->pid = 0;
}

// Milliseconds of the monotonic clock.
long long now_ms() { return rm_deadline(0); }

// The repeat of a failed push: after the given seconds (as the push's
// sleeps are measured).
void repeat_after(PUSH_ENTRY* e, unsigned seconds) {
  e->pid = -1;
  e->retry_at = now_ms() + rk_sleep_ms(seconds);
}

PUSH_ENTRY* new_entry(const char* unit, int type) {
  PUSH_ENTRY* e = new (std::nothrow) PUSH_ENTRY{};
  if (e == nullptr) return nullptr;
  snprintf(e->unit, sizeof e->unit, "%s", unit);
  e->type = type;
  e->next = g_list;
  g_list = e;
  return e;
}

void hold_connection(PUSH_ENTRY* e, int s) {
  if (e->held.size() >= PUSH_HELD_MAX) return;
  int kept = fcntl(s, F_DUPFD_CLOEXEC, 0);
  if (kept >= 0) e->held.push_back(kept);
}

void release_held(PUSH_ENTRY* e) {
  for (int s : e->held) close(s);
  e->held.clear();
}

// Waits, at most 2 seconds, until the process is gone.
void wait_for_end(pid_t pid) {
  long long deadline = now_ms() + 2000;
  while (kill(pid, 0) == 0 && now_ms() < deadline) usleep(10 * 1000);
}

// Opens fledgels; none when it is missing (silently) or unreadable (333).
FILE* open_fledgels() {
  FILE* f = fopen(sys_path(FLEDGELS_PATH).c_str(), "r");
  if (f == nullptr && errno != ENOENT) log_numbered("333 Warning: can't open OstrelLANs file %s", FLEDGELS_PATH);
  return f;
}

// since: the moment the unit fell out of date; the files modified from the
// window before it on are owed. A full push owes everything (1), also when
// a push of changed files replaces it before it ended.
void start_push(PUSH_ENTRY* e, int connection, int type) {
  if (type == PUSH_FULL || type == PUSH_CONNECTED)
    e->since = 1;
  else if (type == PUSH_CHANGED && e->since == 0)
    e->since = time(nullptr);
  e->started = now_ms();
  e->running = type;
  pid_t previous = e->previous;
  e->previous = 0;
  e->pid = push_unit(e->unit, connection, type, e->since, previous);
  if (e->pid < 0) repeat_after(e, 60);
}

}  // namespace

PUSH_ENTRY* push_list() { return g_list; }

std::string signed_set_state() {
  std::string state;
  for (const char* name : kSignedSet) {
    struct stat st;
    if (stat(sys_path(local_path(name)).c_str(), &st) != 0) continue;
    char line[160];
    snprintf(line, sizeof line, "%s %llu %lld %s\n", name, static_cast<unsigned long long>(st.st_ino),
             static_cast<long long>(st.st_size), sys_times_text(st).c_str());
    state += line;
  }
  return state;
}

void push_all_units(int type) {
  FILE* f = open_fledgels();
  if (f == nullptr) return;
  char name[257];
  while (fledgels_next_unit(f, name)) {
    PUSH_ENTRY* e = find_entry(name);
    if (e != nullptr) {
      stop_running(e);
      e->type = type;
    } else if ((e = new_entry(name, type)) == nullptr) {
      log_numbered("701 FATAL: can't allocate memory");
      break;
    }
    start_push(e, -1, type);
  }
  fclose(f);
}

void unit_connected(int s, uint32_t peer) {
  FILE* f = open_fledgels();
  if (f == nullptr) return;
  char name[257];
  bool found = false;
  while (fledgels_next_unit(f, name)) {
    NETDB_HOST host;
    if (!netdb_gethostbyname(name, &host, nullptr) || host.count < 1) continue;
    if (host.addresses[0] != peer) continue;
    found = true;
    PUSH_ENTRY* e = find_entry(name);
    if (e != nullptr && e->pid > 0 && (e->running == PUSH_FULL || e->running == PUSH_CONNECTED)) {
      // The whole set is on its way already: this connection ends with that
      // push, instead of a new push in its place for every connection.
      hold_connection(e, s);
      break;
    }
    if (e != nullptr) {
      stop_running(e);
    } else if ((e = new_entry(name, PUSH_CONNECTED)) == nullptr) {
      log_numbered("701 FATAL: can't allocate memory");
      break;
    }
    start_push(e, s, PUSH_FULL);
    break;
  }
  fclose(f);
  if (!found) {
    char address[INET_ADDRSTRLEN] = "";
    in_addr a;
    a.s_addr = peer;
    inet_ntop(AF_INET, &a, address, sizeof address);
    log_numbered("504 Unknown entity %s connected to rulekeeper", address);
  }
}

pid_t push_unit(const char* unit, int connection, int type, time_t since, pid_t previous) {
  pid_t pid = fork();
  if (pid > 0) return pid;
  if (pid < 0) {
    log_numbered("401 Internal error: fork failed (%s)", strerror(errno));
    if (previous > 0) wait_for_end(previous);
    return run_push(unit, connection, type, since) == 0 ? 0 : -1;
  }
  signal(SIGCHLD, SIG_DFL);
  closelog();
  unsigned char keep[32] = {0};
  keep[2 / 8] |= 1u << 2;
  if (connection >= 0 && connection < 256) keep[connection / 8] |= static_cast<unsigned char>(1u << (connection % 8));
  closeallfds(keep);
  std::string ident = std::string("rulekeeper-") + unit;
  openlog(ident.c_str(), 5, LOG_LOCAL0);
  // The push this one replaces was killed: it is gone once rulekeeper has
  // collected it, at most a moment later.
  if (previous > 0) wait_for_end(previous);
  _exit(run_push(unit, connection, type, since));
}

void walk_push_list() {
  PUSH_ENTRY** link = &g_list;
  while (*link != nullptr) {
    PUSH_ENTRY* e = *link;
    if (e->pid == 0) {
      *link = e->next;
      release_held(e);
      delete e;
      continue;
    }
    if (e->pid < 0 && now_ms() >= e->retry_at) start_push(e, -1, e->type == PUSH_CONNECTED ? PUSH_FULL : e->type);
    link = &e->next;
  }
}

long long push_retry_wait_ms() {
  long long next = -1;
  long long now = now_ms();
  for (PUSH_ENTRY* e = g_list; e != nullptr; e = e->next) {
    if (e->pid >= 0) continue;
    long long wait = e->retry_at > now ? e->retry_at - now : 0;
    if (next < 0 || wait < next) next = wait;
  }
  return next;
}

void retry_failed_pushes() {
  long long now = now_ms();
  for (PUSH_ENTRY* e = g_list; e != nullptr; e = e->next) {
    // Every attempt with a wrong key is a wrong answer at the unit, which
    // refuses a peer after five within a minute: attempts stay apart.
    if (e->pid >= 0 || now - e->started < rk_sleep_ms(PUSH_RETRY_SPACING)) continue;
    start_push(e, -1, e->type == PUSH_CONNECTED ? PUSH_FULL : e->type);
  }
}

void install_push_reaper() {
  if (g_reaper_pipe[0] < 0 && sys_pipe(g_reaper_pipe, true) != 0) g_reaper_pipe[0] = -1;
  struct sigaction action = {};
  action.sa_handler = reaper;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
}

int push_reaper_fd() { return g_reaper_pipe[0]; }

void push_reaper_drain() {
  if (g_reaper_pipe[0] < 0) return;
  CHILD_END end;
  while (read(g_reaper_pipe[0], &end, sizeof end) == static_cast<ssize_t>(sizeof end)) {
    bool killed_here = false;
    for (size_t i = 0; i < g_killed.size(); i++) {
      if (g_killed[i] == end.pid) {
        g_killed.erase(g_killed.begin() + static_cast<long>(i));
        killed_here = true;
        break;
      }
    }
    if (killed_here && WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL) continue;
    PUSH_ENTRY* e = g_list;
    while (e != nullptr && e->pid != end.pid) e = e->next;
    if (e == nullptr) {
      if (WIFSIGNALED(end.status))
        log_numbered("601 Child process (%d) killed, signal %d", static_cast<int>(end.pid), WTERMSIG(end.status));
      continue;
    }
    release_held(e);
    if (WIFSIGNALED(end.status)) {
      log_numbered("341 Child process (%d) killed, signal %d", static_cast<int>(end.pid), WTERMSIG(end.status));
      e->pid = 0;
    } else if (WEXITSTATUS(end.status) == 0) {
      e->pid = 0;
      if (e->type != PUSH_MOBILE) e->since = 0;
    } else if (WEXITSTATUS(end.status) == PUSH_REPEAT_LATE) {
      repeat_after(e, 900);
    } else {
      repeat_after(e, 60);
      if (WEXITSTATUS(end.status) != PUSH_REPEAT)
        log_numbered("342 Child process (%d) exited (%d)", static_cast<int>(end.pid), WEXITSTATUS(end.status));
    }
  }
}

}  // namespace ostrel
