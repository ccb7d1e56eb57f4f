// ostrelctl: the outside controller. "run" creates the stop event, starts the
// daemons with argument vectors (no shell), holds the event until it is
// signalled ("ostrelctl stop", SIGINT or SIGTERM), then waits for the daemons
// to end and kills what is left after a grace period. "stop" signals the
// event of a running controller.
#include "platform/tools/ostrelctl.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/console/console_events.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/process/procinfo.h"
#include "platform/sync/sync.h"
#include "platform/base/usage.h"
#include "platform/net/peer.h"
#include "platform/net/rpc.h"
#include "platform/system/service.h"

extern char** environ;

namespace ostrel {

namespace {

constexpr int kDefaultGraceMs = 5000;
constexpr int kMaxGraceMs = 600000;
constexpr size_t kMaxPrograms = 64;
constexpr DWORD kPollMs = 50;

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_reload_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }
void on_reload_signal(int) { g_reload_signal = 1; }

int cmd_reload();
std::string check_program();

// A program that ends within this time of its start did not come up: its
// end is reported as "at start" and makes the controller's status 1.
constexpr long long kStartMs = 10000;
// How much of the log's end is searched for a program's last line.
constexpr off_t kLogTail = 256 * 1024;

// A program that dies (a signal, or an exit status other than 0) is started
// again after a pause that doubles with each death of the last minute; the
// kMaxDeaths-th death within a minute leaves it down.
constexpr int kMaxDeaths = 5;
constexpr long long kDeathWindowMs = 60000;
constexpr long long kFirstPauseMs = 250;

struct Program {
  std::vector<std::string> argv;
  std::string name;  // the base name of argv[0], as reports show it
  pid_t pid = -1;
  bool running = false;
  long long started_ms = 0;
  time_t started_at = 0;       // wall clock, for the uptime in the status
  int restarts = 0;
  std::vector<long long> deaths;  // within the last minute
  long long restart_at_ms = 0;    // a restart is due then (0: none)
  bool down = false;              // died too often; stays down
  std::string last_end;           // how it ended last ("exited with status 2")
};

// Set once the stop event was signalled: a program that ends afterwards with
// the status of the daemons' stop (1, or 0) was stopped, not failed.
bool g_stopping = false;
// The stop event while it is held: a program that ends after someone else
// signalled it ("ostrelctl stop") was stopped as well.
HANDLE g_event = nullptr;
// A program ended at start with a failure, or could not be started.
bool g_start_failed = false;

void print_usage(FILE* out) {
  fprintf(out,
          "usage: ostrelctl run [-n] [-k MS] PROGRAM [ARGS...] [-- PROGRAM [ARGS...]]...\n"
          "       ostrelctl run [-n] [-k MS] -f FILE   (one \"PROGRAM [ARGS...]\" a line; bare names are the system's)\n"
          "         (run checks the configuration first and starts nothing when the check fails; -n skips it;\n"
          "          programs in a folder named zan run over the emulation runtime: its kernel service zankeeper\n"
          "          is started before them and stopped after them, unless one serves the drive root already)\n"
          "       ostrelctl stop\n"
          "       ostrelctl status        (each program of the running controller: pid, uptime, restarts)\n"
          "       ostrelctl check [DIR]   (the configuration of this drive root, or of the drive root DIR)\n"
          "       ostrelctl check -rules [OPTIONS] DIR [REQUEST...]   (the rules of DIR and their answers)\n"
          "       ostrelctl reload        (the check, then wardhub and webwardd re-read and what stayed down\n"
          "                               starts again; also SIGHUP to run)\n"
          "       ostrelctl service start [-can-uninstall] [-can-pause] NAME PROGRAM [ARGS...]\n"
          "       ostrelctl service query|stop|pause|continue|interrogate NAME\n"
          "       ostrelctl console-event ctrl-c|break|logoff|shutdown PID   (that console event to PID)\n");
}

void usage() { print_usage(stderr); }

const char* root_text() { return drive_root().empty() ? "/" : drive_root().c_str(); }

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The log file of the drive root: "logfile" in the folder that config.cf's
// "logdir" names when that folder exists, in sg/ otherwise.
std::string log_file() {
  std::string dir = "/Velmor/Ostrel/sg";
  FILE* f = fopen(map_path("/Velmor/Ostrel/sg/config.cf").c_str(), "r");
  if (f != nullptr) {
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
      std::string l = line;
      size_t eq = l.find('=');
      if (eq == std::string::npos) continue;
      auto trim = [](std::string t) {
        size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
        return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
      };
      if (trim(l.substr(0, eq)) != "logdir") continue;
      std::string value = trim(l.substr(eq + 1));
      for (char& c : value)
        if (c == '\\') c = '/';
      while (value.size() > 1 && value.back() == '/') value.pop_back();
      struct stat st;
      if (!value.empty() && value[0] == '/' && stat(map_path(value).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        dir = value;
    }
    fclose(f);
  }
  return map_path(dir + "/logfile");
}

// The last numbered line that process pid wrote to the log ("420 webwardd:
// can't open config file ..."), "" when there is none.
std::string last_log_line(pid_t pid) {
  int fd = open(log_file().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t from = st.st_size > kLogTail ? st.st_size - kLogTail : 0;
    text.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = pread(fd, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  const std::string mark = "[" + std::to_string(pid) + "]: ";
  std::string found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t m = text.find(mark, at);
    if (m != std::string::npos && m < end) {
      size_t msg = m + mark.size();
      if (end - msg > 4 && isdigit(static_cast<unsigned char>(text[msg])) &&
          isdigit(static_cast<unsigned char>(text[msg + 1])) && isdigit(static_cast<unsigned char>(text[msg + 2])) &&
          text[msg + 3] == ' ')
        found = text.substr(msg, end - msg);
    }
    at = end + 1;
  }
  // The line goes to a terminal: no control characters from the log.
  for (char& c : found)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return found;
}

void report_exit(Program* p, pid_t pid, int status) {
  const char* name = p ? p->name.c_str() : "descendant";
  char end[64];
  if (WIFEXITED(status)) snprintf(end, sizeof end, "exited with status %d", WEXITSTATUS(status));
  else snprintf(end, sizeof end, "killed by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (p) p->last_end = end;
  if (!g_stopping && g_event != nullptr && WaitForSingleObject(g_event, 0) == WAIT_OBJECT_0) g_stopping = true;
  if (g_stopping && WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) {
    // The daemons end with status 1 when the stop event is signalled.
    fprintf(stderr, "ostrelctl: %s (pid %d) stopped\n", name, static_cast<int>(pid));
    return;
  }
  bool at_start = p != nullptr && !g_stopping && now_ms() - p->started_ms < kStartMs;
  bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (at_start && failed) g_start_failed = true;
  std::string why = g_stopping ? "" : last_log_line(pid);
  if (!why.empty()) why = ": " + why;
  const char* when = at_start ? " at start" : "";
  if (WIFEXITED(status))
    fprintf(stderr, "ostrelctl: %s (pid %d) exited with status %d%s%s\n", name, static_cast<int>(pid),
            WEXITSTATUS(status), when, why.c_str());
  else if (WIFSIGNALED(status))
    fprintf(stderr, "ostrelctl: %s (pid %d) killed by signal %d%s%s\n", name, static_cast<int>(pid),
            WTERMSIG(status), when, why.c_str());
}

// Writes a file whole under a temporary name and renames it into place, so
// that a reader never sees half of it; on failure the old file stays.
void write_whole(const std::string& path, const std::string& text) {
  std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

// The controller's status file: one line a program, "NAME PID STARTED
// RESTARTS STATE [HOW IT ENDED]", for "ostrelctl status", written whole.
std::string status_path() { return map_path("/ostrelctl.status"); }

void write_status(const std::vector<Program>& programs) {
  std::string text;
  for (const Program& p : programs) {
    const char* state = p.running ? "running" : p.down ? "down" : p.restart_at_ms ? "restarting" : "ended";
    text += p.name + " " + std::to_string(p.running ? p.pid : 0) + " " +
            std::to_string(static_cast<long long>(p.started_at)) + " " + std::to_string(p.restarts) + " " + state;
    if (!p.running && !p.last_end.empty()) text += " " + p.last_end;
    text += "\n";
  }
  write_whole(status_path(), text);
}

// After an end that was no stop: a restart after a pause, or down for good
// once it died kMaxDeaths times within a minute.
void after_death(Program* p, int status) {
  if (g_stopping) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;  // it ended of its own accord
  long long now = now_ms();
  std::vector<long long> recent;
  for (long long t : p->deaths)
    if (now - t < kDeathWindowMs) recent.push_back(t);
  recent.push_back(now);
  p->deaths = recent;
  if (static_cast<int>(recent.size()) >= kMaxDeaths) {
    p->down = true;
    fprintf(stderr, "ostrelctl: %s died %d times within a minute; it stays down\n", p->name.c_str(), kMaxDeaths);
    return;
  }
  long long pause = kFirstPauseMs << (recent.size() - 1);
  p->restart_at_ms = now + pause;
  fprintf(stderr, "ostrelctl: restarting %s in %lld ms\n", p->name.c_str(), pause);
}

// After a reload whose check passed: the programs that died too often are
// started again at once, with their deaths forgotten (the fault may have
// been the configuration just mended).
void revive_down(std::vector<Program>* programs) {
  bool any = false;
  for (Program& p : *programs) {
    if (!p.down) continue;
    p.down = false;
    p.deaths.clear();
    p.restart_at_ms = now_ms();
    fprintf(stderr, "ostrelctl: reload: starting %s again\n", p.name.c_str());
    any = true;
  }
  if (any) write_status(*programs);
}

// Reaps every ended child (our programs and descendants that were handed to
// us as subreaper). Returns false once no child is left.
bool reap(std::vector<Program>* programs) {
  while (true) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0) return true;
    if (pid < 0) {
      if (errno == EINTR) continue;
      return false;  // ECHILD: nothing left
    }
    Program* found = nullptr;
    for (Program& p : *programs)
      if (p.running && p.pid == pid) found = &p;
    if (found) found->running = false;
    // Descendants that outlived their parent are reaped silently.
    if (found) {
      report_exit(found, pid, status);
      after_death(found, status);
      write_status(*programs);
    }
  }
}

// A program of the system given by its bare name: in lib/ostrel/bin beside
// the sbin/ folder that holds this program (an installation), else in this
// program's own folder (a build). "" when this program's path is unknown.
std::string program_path(const std::string& name) {
  std::string dir = process_own_program();
  if (dir.empty()) {
    fprintf(stderr, "ostrelctl: cannot find its own program: %s\n", strerror(errno));
    return "";
  }
  dir = dir.substr(0, dir.rfind('/') + 1);
  std::string installed = dir + "../lib/ostrel/bin/" + name;
  if (access(installed.c_str(), X_OK) == 0) return installed;
  return dir + name;
}

constexpr size_t kMaxListBytes = 65536;

// "ostrelctl run -f FILE": one program a line, "PROGRAM [ARGS...]" split at
// blanks (no shell), '#' lines and empty lines skipped; a bare program name
// is one of the system's (program_path). False with a message on a bad file.
bool read_program_list(const char* path, std::vector<Program>* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "ostrelctl: cannot open %s: %s\n", path, strerror(errno));
    return false;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxListBytes)
    text.append(buffer, static_cast<size_t>(n));
  close(fd);
  if (n < 0 || text.size() > kMaxListBytes) {
    fprintf(stderr, "ostrelctl: cannot read %s (or it is larger than %zu bytes)\n", path, kMaxListBytes);
    return false;
  }
  size_t at = 0;
  int line_number = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    Program p;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) p.argv.push_back(line.substr(i, j - i));
      i = j;
    }
    if (p.argv.empty() || p.argv[0][0] == '#') continue;
    if (out->size() == kMaxPrograms) {
      fprintf(stderr, "ostrelctl: %s:%d: at most %zu programs\n", path, line_number, kMaxPrograms);
      return false;
    }
    p.name = p.argv[0].substr(p.argv[0].rfind('/') + 1);
    if (p.argv[0].find('/') == std::string::npos) p.argv[0] = program_path(p.argv[0]);
    out->push_back(p);
  }
  if (out->empty()) {
    fprintf(stderr, "ostrelctl: %s names no program\n", path);
    return false;
  }
  return true;
}

// Splits "PROGRAM [ARGS...] [-- PROGRAM [ARGS...]]..." into programs.
bool parse_programs(int argc, char** argv, int first, std::vector<Program>* out) {
  Program cur;
  for (int i = first; i <= argc; ++i) {
    if (i == argc || strcmp(argv[i], "--") == 0) {
      if (cur.argv.empty()) return false;
      if (out->size() == kMaxPrograms) {
        fprintf(stderr, "ostrelctl: at most %zu programs\n", kMaxPrograms);
        return false;
      }
      size_t slash = cur.argv[0].rfind('/');
      cur.name = slash == std::string::npos ? cur.argv[0] : cur.argv[0].substr(slash + 1);
      out->push_back(cur);
      cur = Program();
      continue;
    }
    cur.argv.emplace_back(argv[i]);
  }
  return !out->empty();
}

bool emulation_program(const Program& p);

// A program over the runtime that has a controlling terminal takes it
// through a console server of its own, which reads the terminal's keys
// (Ctrl-C among them, meant for the controller); the runtime's console is
// its first program and that one's descendants, so siblings cannot share
// one. Daemons own no terminal: the emulation programs run detached, in a
// session of their own without a terminal and so without a console server;
// what they write goes where the controller's output goes, file or
// terminal.
bool spawn(Program* p) {
  bool detached = emulation_program(*p);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Each program leads its own process group, so what it leaves behind can
  // be killed with it; signals blocked or caught here are reset.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own makes it the leader of its own group as well.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      (detached ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
  std::vector<char*> args;
  for (std::string& a : p->argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "ostrelctl: cannot start %s: %s\n", p->argv[0].c_str(), strerror(rc));
    return false;
  }
  p->pid = pid;
  p->running = true;
  p->started_ms = now_ms();
  p->started_at = time(nullptr);
  fprintf(stderr, "ostrelctl: started %s (pid %d)\n", p->name.c_str(), static_cast<int>(pid));
  return true;
}

// The configuration folder's files as a start or reload last saw them
// ("NAME SIZE MTIME-NS" a line), so that reload can say what changed.
std::string files_path() { return map_path("/ostrelctl.files"); }

std::vector<std::string> config_files() {
  std::vector<std::string> out;
  std::string dir = map_path("/Velmor/Ostrel/sg");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The log and its archives change by themselves.
    if (name == "logfile" || name.rfind("logfile.", 0) == 0 || name[0] == '.') continue;
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out.push_back(name + " " + std::to_string(static_cast<long long>(st.st_size)) + " " + std::to_string(ns));
    if (out.size() >= 4096) break;
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void save_config_files() {
  std::string text;
  for (const std::string& line : config_files()) text += line + "\n";
  write_whole(files_path(), text);
}

// Who takes a changed file, as reload reports it.
const char* taken_by(const std::string& name) {
  if (name == "gateway.cf") return "wardhub re-reads it when told, below";
  if (name == "gwpasswd" || name == "gwgroup") return "wardhub re-reads it by itself at its next request";
  if (name == "gsp.cf") return "streamward and dgramward re-read it by themselves";
  if (name.rfind("http", 0) == 0) return "webwardd re-reads it by itself";
  if (name == "config.cf") return "each program reads it at its start";
  return "its program reads it at its next use";
}

// Prints each file of the configuration folder that changed (or came or
// went) since the last start or reload.
void report_changed_files() {
  int fd = open(files_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    fprintf(stderr, "ostrelctl: no record of the files at the last start or reload; changes are not listed\n");
    return;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20)) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  std::map<std::string, std::string> before, now;
  auto add = [](std::map<std::string, std::string>* m, const std::string& line) {
    size_t blank = line.find(' ');
    if (blank != std::string::npos) (*m)[line.substr(0, blank)] = line.substr(blank + 1);
  };
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    add(&before, text.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& line : config_files()) add(&now, line);
  int changed = 0;
  for (const auto& [name, stamp] : now) {
    auto it = before.find(name);
    if (it != before.end() && it->second == stamp) continue;
    fprintf(stderr, "ostrelctl: %s %s (%s)\n", name.c_str(), it == before.end() ? "is new" : "changed",
            taken_by(name));
    ++changed;
  }
  for (const auto& [name, stamp] : before) {
    if (now.count(name) != 0) continue;
    fprintf(stderr, "ostrelctl: %s was removed (%s)\n", name.c_str(), taken_by(name));
    ++changed;
  }
  if (changed == 0) fprintf(stderr, "ostrelctl: no file of the configuration changed since the last start or reload\n");
}

// The emulation programs (a build's bin/zan/, an installation's
// lib/ostrel/bin/zan/) run over the runtime, which needs its kernel service
// serving the drive root: a program is one when the folder of its file is
// named "zan".
constexpr const char* kEmulationFolder = "zan";
constexpr const char* kKernelService = "Zantrix Kernel";
constexpr const char* kKernelProgram = "zankeeper";
// How long the kernel service has to start and serve its interface.
constexpr long long kKernelStartMs = 30000;
constexpr DWORD kKernelStopMs = 10000;
// How often the controller looks whether the kernel service it started
// still runs.
constexpr long long kKernelWatchMs = 1000;

bool emulation_program(const Program& p) {
  const std::string& file = p.argv[0];
  if (file.find('/') == std::string::npos) return false;  // found on PATH: a host program
  char resolved[PATH_MAX];
  std::string path = realpath(file.c_str(), resolved) != nullptr ? resolved : file;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  size_t before = path.rfind('/', slash - 1);
  std::string folder = path.substr(before == std::string::npos ? 0 : before + 1,
                                   slash - (before == std::string::npos ? 0 : before + 1));
  return folder == kEmulationFolder;
}

// Whether a kernel service answers on its interface's endpoint under this
// drive root (at most a few seconds).
bool kernel_serves() {
  RPC_BINDING_HANDLE binding = nullptr;
  std::string text = std::string("ncalrpc:[") + kKernelService + "]";
  if (RpcBindingFromStringBindingA(text.c_str(), &binding) != RPC_S_OK) return false;
  bool serves = RpcMgmtIsServerListening(binding) == RPC_S_OK;
  RpcBindingFree(&binding);
  return serves;
}

// The kernel service of the drive root while emulation programs run: the
// one that serves already (it stays as it is), or one that the controller
// starts as a service of the drive root before the programs and stops
// after them.
struct Kernel {
  bool ours = false;     // started here, stopped here
  int pid = 0;
  long long next_look_ms = 0;
};

// Stops the kernel service that the controller started; a service that
// does not stop in time is killed.
void kernel_stop(Kernel* k) {
  if (!k->ours) return;
  k->ours = false;
  ServiceRecord r;
  DWORD err = service_control(kKernelService, SERVICE_CONTROL_STOP, kKernelStopMs, &r);
  if (err == ERROR_SERVICE_NOT_ACTIVE || (err == 0 && r.status.dwCurrentState == SERVICE_STOPPED)) {
    fprintf(stderr, "ostrelctl: %s (pid %d) stopped\n", kKernelProgram, k->pid);
    return;
  }
  // The record still names the process it started (a reused pid reads as
  // stopped), so the kill reaches the service and nothing else.
  if (service_table_read(kKernelService, &r) && r.status.dwCurrentState != SERVICE_STOPPED && r.pid == k->pid) {
    fprintf(stderr, "ostrelctl: %s (pid %d) did not stop (error %u), killing it\n", kKernelProgram, k->pid,
            static_cast<unsigned>(err));
    kill(r.pid, SIGKILL);
  }
}

// The kernel service's installation in the drive root, before it starts
// there: "zankeeper install" writes its registry key with the limits that
// are not set yet at their defaults (values already set stay), so its start
// finds the key. A failed one is told and the start goes on: the service
// then takes its defaults and logs the missing key.
void kernel_install(const std::string& program) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Its line of success says nothing to the controller's reader.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("install"), nullptr};
    execv(program.c_str(), args);
    fprintf(stderr, "ostrelctl: cannot run %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fprintf(stderr, "ostrelctl: \"%s install\" failed; the kernel service starts with its default limits\n",
            kKernelProgram);
}

// Makes sure a kernel service serves the drive root, starting one when none
// does. False with the reason printed when none serves within
// kKernelStartMs; a service started here that does not serve is stopped.
bool kernel_start(Kernel* k) {
  if (kernel_serves()) {
    fprintf(stderr, "ostrelctl: a kernel service serves %s already; the emulation programs use it\n", root_text());
    return true;
  }
  std::string program = program_path(kKernelProgram);
  if (program.empty()) return false;
  if (access(program.c_str(), X_OK) != 0) {
    fprintf(stderr, "ostrelctl: cannot start the kernel service %s: %s\n", program.c_str(), strerror(errno));
    return false;
  }
  kernel_install(program);
  long long deadline = now_ms() + kKernelStartMs;
  // The service runs in a session of its own, a child of nobody here: the
  // controller is no subreaper while it starts it, or the service would be
  // one of the descendants that the stop waits for.
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  ServiceRecord r;
  DWORD err = service_start(kKernelService, {program}, static_cast<DWORD>(kKernelStartMs), &r);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (err == ERROR_SERVICE_ALREADY_RUNNING) {
    // A service of the drive root that does not answer (yet): another
    // start is under way, or it hangs; it is waited for below, not ours.
    fprintf(stderr, "ostrelctl: the kernel service of %s is %s (pid %d) but does not serve; waiting for it\n",
            root_text(), service_state_name(r.status.dwCurrentState), r.pid);
  } else if (err != 0 || r.status.dwCurrentState != SERVICE_RUNNING) {
    DWORD why = err != 0 ? err : r.status.dwWin32ExitCode;
    fprintf(stderr, "ostrelctl: the kernel service %s did not start under %s: %s (error %u); see \"evtlog\"\n",
            kKernelProgram, root_text(), service_state_name(r.status.dwCurrentState), static_cast<unsigned>(why));
    if (err == ERROR_SERVICE_REQUEST_TIMEOUT) {
      k->ours = true;
      k->pid = r.pid;
      kernel_stop(k);
    }
    return false;
  } else {
    k->ours = true;
    k->pid = r.pid;
    fprintf(stderr, "ostrelctl: started %s, the kernel service (pid %d)\n", kKernelProgram, r.pid);
  }
  // Running is reported before the interface is served.
  while (!kernel_serves()) {
    if (g_stop_signal != 0 || now_ms() >= deadline || (k->ours && (!service_table_read(kKernelService, &r) ||
                                              r.status.dwCurrentState == SERVICE_STOPPED))) {
      fprintf(stderr, "ostrelctl: the kernel service %s does not serve %s%s\n", kKernelProgram, root_text(),
              g_stop_signal != 0 ? ": stopped while waiting" : now_ms() >= deadline ? " in time" : ": it ended");
      kernel_stop(k);
      return false;
    }
    usleep(kPollMs * 1000);
  }
  k->next_look_ms = now_ms() + kKernelWatchMs;
  return true;
}

// While the programs run: a kernel service started here that ended is
// reported and started again (the programs that start later need it).
void kernel_watch(Kernel* k) {
  if (!k->ours || now_ms() < k->next_look_ms) return;
  k->next_look_ms = now_ms() + kKernelWatchMs;
  ServiceRecord r;
  if (service_table_read(kKernelService, &r) && r.status.dwCurrentState != SERVICE_STOPPED) return;
  fprintf(stderr, "ostrelctl: %s (pid %d) ended (error %u); starting it again\n", kKernelProgram, k->pid,
          static_cast<unsigned>(r.status.dwWin32ExitCode));
  k->ours = false;
  if (!kernel_start(k))
    fprintf(stderr, "ostrelctl: the emulation programs run without a kernel service\n");
}

// Runs the check that "ostrelctl check" runs, told which programs are about
// to start, before anything starts. Its lines go to standard error: the
// warnings of a passing check, or the problems that stop the start. False
// when the start is refused.
bool check_before_start(const std::vector<Program>& programs) {
  std::string program = check_program();
  if (program.empty()) return false;
  std::vector<std::string> words = {program};
  for (const Program& p : programs) {
    words.push_back("-p");
    words.push_back(p.name);
  }
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    fprintf(stderr, "ostrelctl: cannot run the check: %s\n", strerror(errno));
    return false;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    execv(program.c_str(), args.data());
    fprintf(stderr, "ostrelctl: cannot run %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    fprintf(stderr, "ostrelctl: cannot run the check: %s\n", strerror(errno));
    close(out[0]);
    return false;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (text.size() < (1u << 20)) text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A passing check's count line says nothing; its warnings are shown.
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (passed && line.find(": warning: ") == std::string::npos) continue;
    fprintf(stderr, "%s\n", line.c_str());
  }
  if (!passed) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return false;  // the reason is printed above
    fprintf(stderr, "ostrelctl: nothing started: the check of %s found problems (\"ostrelctl run -n\" starts without it)\n",
            root_text());
  }
  return passed;
}

// After the stop event: waits for every child to end, kills the process
// groups of the programs after the grace period.
void drain(std::vector<Program>* programs, int grace_ms) {
  long long deadline = now_ms() + grace_ms;
  bool killed = false;
  while (reap(programs)) {
    if (!killed && now_ms() >= deadline) {
      for (Program& p : *programs) {
        if (p.pid <= 0) continue;
        if (p.running) fprintf(stderr, "ostrelctl: %s (pid %d) still running, killing it\n", p.argv[0].c_str(),
                               static_cast<int>(p.pid));
        kill(-p.pid, SIGKILL);  // the program's group, descendants included
        if (p.running) kill(p.pid, SIGKILL);
      }
      killed = true;
      // Whatever is left now (descendants that left their group) gets a
      // last short wait.
      deadline = now_ms() + 2000;
    } else if (killed && now_ms() >= deadline) {
      fprintf(stderr, "ostrelctl: giving up on processes that do not end\n");
      return;
    }
    usleep(kPollMs * 1000);
  }
}

int cmd_run(int argc, char** argv) {
  int grace_ms = kDefaultGraceMs;
  bool check_first = true;
  int first = 2;
  while (first < argc) {
    if (strcmp(argv[first], "-n") == 0) {
      check_first = false;
      first += 1;
      continue;
    }
    if (strcmp(argv[first], "-k") != 0) break;
    if (first + 1 >= argc) {
      usage();
      return 2;
    }
    char* end = nullptr;
    long v = strtol(argv[first + 1], &end, 10);
    if (*argv[first + 1] == '\0' || *end != '\0' || v < 0 || v > kMaxGraceMs) {
      fprintf(stderr, "ostrelctl: bad grace time '%s'\n", argv[first + 1]);
      return 2;
    }
    grace_ms = static_cast<int>(v);
    first += 2;
  }
  std::vector<Program> programs;
  if (first < argc && strcmp(argv[first], "-f") == 0) {
    if (first + 2 != argc) {
      usage();
      return 2;
    }
    if (!read_program_list(argv[first + 1], &programs)) return 2;
  } else if (!parse_programs(argc, argv, first, &programs)) {
    usage();
    return 2;
  }
  if (check_first && !check_before_start(programs)) return 1;

  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, kServiceEventName);
  if (event == nullptr) {
    fprintf(stderr, "ostrelctl: cannot create event %s under %s (error %u)\n", kServiceEventName, root_text(),
            static_cast<unsigned>(GetLastError()));
    return 1;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Another controller holds the drive root's event; stopping ours would
    // stop its daemons too.
    fprintf(stderr, "ostrelctl: a controller is already running under %s\n", root_text());
    CloseHandle(event);
    return 1;
  }

  g_event = event;
  // A reload that passed its check asks through this one for the programs
  // that stayed down; without it (it cannot be made) they stay down.
  HANDLE revive = CreateEventA(nullptr, FALSE, FALSE, kReviveEventName);
  // Daemons find the drive root through OSTREL_ROOT; they get its canonical
  // form whatever the caller wrote.
  setenv("OSTREL_ROOT", root_text(), 1);
  // Descendants that outlive their parent (a daemon's successor) stay ours.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_reload_signal;
  sigaction(SIGHUP, &sa, nullptr);
  // The emulation programs need the runtime's kernel service first.
  Kernel kernel;
  if (std::any_of(programs.begin(), programs.end(), emulation_program) && !kernel_start(&kernel)) {
    fprintf(stderr, "ostrelctl: nothing started: the emulation programs need a kernel service\n");
    if (revive != nullptr) CloseHandle(revive);
    g_event = nullptr;
    CloseHandle(event);
    return 1;
  }

  save_config_files();
  bool started = true;
  for (Program& p : programs) {
    if (!spawn(&p)) {
      started = false;
      break;
    }
  }
  write_status(programs);

  if (started) {
    // Hold the event until it is signalled. Programs that end meanwhile are
    // reported; the event stays for the others and for their successors.
    while (true) {
      DWORD w = WaitForSingleObject(event, kPollMs);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_FAILED) {
        fprintf(stderr, "ostrelctl: waiting for the stop event failed (error %u)\n",
                static_cast<unsigned>(GetLastError()));
        break;
      }
      if (g_stop_signal != 0) {
        fprintf(stderr, "ostrelctl: signal %d, stopping\n", static_cast<int>(g_stop_signal));
        break;
      }
      if (g_reload_signal != 0) {
        g_reload_signal = 0;
        cmd_reload();
      }
      reap(&programs);
      kernel_watch(&kernel);
      if (revive != nullptr && WaitForSingleObject(revive, 0) == WAIT_OBJECT_0) revive_down(&programs);
      for (Program& p : programs) {
        if (p.running || p.restart_at_ms == 0 || now_ms() < p.restart_at_ms) continue;
        p.restart_at_ms = 0;
        p.restarts++;
        if (!spawn(&p)) after_death(&p, 127 << 8);
        write_status(programs);
      }
    }
  }
  g_stopping = true;
  SetEvent(event);
  drain(&programs, grace_ms);
  kernel_stop(&kernel);
  unlink(status_path().c_str());
  if (revive != nullptr) CloseHandle(revive);
  g_event = nullptr;
  CloseHandle(event);
  // Non-zero when a program could not be started or ended at its start.
  return started && !g_start_failed ? 0 : 1;
}

int cmd_stop() {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kServiceEventName);
  if (event == nullptr) {
    fprintf(stderr, "ostrelctl: no controller is running under %s (no event %s)\n", root_text(),
            kServiceEventName);
    return 1;
  }
  BOOL ok = SetEvent(event);
  DWORD err = GetLastError();
  CloseHandle(event);
  if (!ok) {
    fprintf(stderr, "ostrelctl: cannot signal event %s (error %u)\n", kServiceEventName,
            static_cast<unsigned>(err));
    return 1;
  }
  return 0;
}

// The controller's status file, when a controller running as root or as
// the drive root's owner wrote it.
bool read_status(std::string* text) {
  int fd = open(status_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  struct stat root_st;
  std::string root_dir = drive_root().empty() ? "/" : drive_root();
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH) != 0 ||
      stat(root_dir.c_str(), &root_st) != 0 || (st.st_uid != 0 && st.st_uid != root_st.st_uid)) {
    if (fd >= 0) close(fd);
    return false;
  }
  text->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text->size() < 65536) text->append(buffer, static_cast<size_t>(n));
  close(fd);
  return true;
}

// The programs that the status file shows down.
std::vector<std::string> down_programs() {
  std::vector<std::string> down;
  std::string text;
  if (!read_status(&text)) return down;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    char name[256], state[32];
    long pid = 0;
    long long started = 0;
    int restarts = 0;
    if (sscanf(text.substr(at, end - at).c_str(), "%255s %ld %lld %d %31s", name, &pid, &started, &restarts,
               state) == 5 &&
        strcmp(state, "down") == 0)
      down.push_back(name);
    at = end + 1;
  }
  return down;
}

// "ostrelctl status": each program of the running controller with its pid,
// uptime and restarts, from the controller's status file.
int cmd_status() {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, kServiceEventName);
  if (event == nullptr) {
    fprintf(stderr, "ostrelctl: no controller is running under %s\n", root_text());
    return 1;
  }
  CloseHandle(event);
  std::string text;
  if (!read_status(&text)) {
    fprintf(stderr, "ostrelctl: the controller under %s has no status to show\n", root_text());
    return 1;
  }
  printf("%-12s %8s %10s %8s  %s\n", "PROGRAM", "PID", "UPTIME", "RESTARTS", "STATE");
  time_t now = time(nullptr);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    char name[256], state[32];
    long pid = 0;
    long long started = 0;
    int restarts = 0, used = 0;
    if (sscanf(line.c_str(), "%255s %ld %lld %d %31s %n", name, &pid, &started, &restarts, state, &used) < 5) continue;
    std::string how = used > 0 ? line.substr(static_cast<size_t>(used)) : "";
    char pid_text[16] = "-", uptime[32] = "-";
    if (strcmp(state, "running") == 0) {
      snprintf(pid_text, sizeof pid_text, "%ld", pid);
      long long up = started > 0 && now >= started ? now - started : 0;
      snprintf(uptime, sizeof uptime, "%lldh%02lldm%02llds", up / 3600, up / 60 % 60, up % 60);
    }
    std::string shown = state;
    if (strcmp(state, "down") == 0) shown = "down (died " + std::to_string(kMaxDeaths) + " times within a minute)";
    if (strcmp(state, "running") != 0 && !how.empty()) shown += ", last " + how;
    printf("%-12s %8s %10s %8d  %s\n", name, pid_text, uptime, restarts, shown.c_str());
  }
  return 0;
}

// The check links the daemons' parsers, which this layer does not: it is
// the program ostrelcheck ("" when this one is not found).
std::string check_program() { return program_path("ostrelcheck"); }

int cmd_check(int argc, char** argv) {
  std::string program = check_program();
  if (program.empty()) return 2;
  std::vector<char*> args = {program.data()};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(program.c_str(), args.data());
  fprintf(stderr, "ostrelctl: cannot run %s: %s\n", program.c_str(), strerror(errno));
  return 2;
}

// One request line to a daemon on 127.0.0.1:port; its answer (up to the
// first line feed or NUL), or false with the reason.
bool ask_local(uint16_t port, const char* request, std::string* answer, std::string* why) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = strerror(errno);
    return false;
  }
  timeval limit{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *why = strerror(errno);
    close(s);
    return false;
  }
  // The daemon is root's or ours: a port another user took while the daemon
  // was not running is not told anything, nor is its answer believed.
  LOOPBACK_PEER owner;
  if (!loopback_peer_owner(s, &owner)) {
    *why = std::string("its owner cannot be told: ") + strerror(errno);
    close(s);
    return false;
  }
  if (owner.uid != 0 && owner.uid != geteuid()) {
    *why = "the port is held by uid " + std::to_string(owner.uid);
    close(s);
    return false;
  }
  if (send(s, request, strlen(request), MSG_NOSIGNAL) != static_cast<ssize_t>(strlen(request))) {
    *why = strerror(errno);
    close(s);
    return false;
  }
  answer->clear();
  char buffer[256];
  while (answer->size() < 4096) {
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer->append(buffer, static_cast<size_t>(n));
    if (answer->find_first_of(std::string("\n\0", 2)) != std::string::npos) break;
  }
  int error = errno;
  close(s);
  size_t end = answer->find_first_of(std::string("\n\0", 2));
  if (end != std::string::npos) answer->resize(end);
  if (answer->empty()) {
    *why = error != 0 ? strerror(error) : "no answer";
    return false;
  }
  return true;
}

constexpr uint16_t kWardhubPort = 419;
constexpr uint16_t kWebwardControlPort = 19995;

// "ostrelctl reload" and SIGHUP to "ostrelctl run": the check first, and
// only when it passes "R" to wardhub (it re-reads its rules and users) and
// "RECONFIG" to webwardd's control port (it drops its rule-answer caches).
// A failed check prints its problems and changes nothing, so a typo cannot
// make wardhub quit on a re-read.
int cmd_reload() {
  std::string program = check_program();
  if (program.empty()) return 2;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    char* args[] = {program.data(), nullptr};
    execv(program.c_str(), args);
    fprintf(stderr, "ostrelctl: cannot run %s: %s\n", program.c_str(), strerror(errno));
    _exit(2);
  }
  if (pid < 0) {
    fprintf(stderr, "ostrelctl: cannot run the check: %s\n", strerror(errno));
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  report_changed_files();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "ostrelctl: reload refused: the check found problems; no program was told\n");
    return 1;
  }
  // The programs that stayed down come back: the controller starts them.
  std::vector<std::string> down = down_programs();
  bool revived = false;
  if (!down.empty()) {
    HANDLE revive = OpenEventA(EVENT_MODIFY_STATE, FALSE, kReviveEventName);
    if (revive != nullptr) {
      revived = SetEvent(revive) != 0;
      CloseHandle(revive);
    }
    std::string names;
    for (const std::string& name : down) names += " " + name;
    if (revived)
      fprintf(stderr, "ostrelctl: the controller starts again what stayed down:%s\n", names.c_str());
    else
      fprintf(stderr, "ostrelctl: cannot reach the controller; still down:%s\n", names.c_str());
  }
  auto coming_back = [&](const char* name) {
    return revived && std::find(down.begin(), down.end(), name) != down.end();
  };
  std::string answer, why;
  if (coming_back("wardhub")) {
    fprintf(stderr, "ostrelctl: wardhub reads its rules as it starts\n");
  } else if (!ask_local(kWardhubPort, "R\n", &answer, &why)) {
    fprintf(stderr, "ostrelctl: wardhub does not answer on 127.0.0.1:%u: %s\n", kWardhubPort, why.c_str());
    return 1;
  } else if (answer != "ROK") {
    fprintf(stderr, "ostrelctl: wardhub did not re-read its rules (it answered %s); see the log\n",
            answer.substr(0, 64).c_str());
    return 1;
  } else {
    fprintf(stderr, "ostrelctl: wardhub re-read its rules\n");
  }
  if (coming_back("webwardd")) {
    fprintf(stderr, "ostrelctl: webwardd starts with no cached rule answers\n");
  } else if (!ask_local(kWebwardControlPort, "RECONFIG\n", &answer, &why)) {
    fprintf(stderr, "ostrelctl: no webwardd on 127.0.0.1:%u (%s); nothing to tell it\n", kWebwardControlPort,
            why.c_str());
  } else if (answer == "OK") {
    fprintf(stderr, "ostrelctl: webwardd dropped its cached rule answers\n");
  } else {
    fprintf(stderr, "ostrelctl: webwardd answered RECONFIG with %s\n", answer.substr(0, 64).c_str());
    return 1;
  }
  save_config_files();
  return 0;
}

// Sends a console control event (Ctrl-C, Ctrl-Break, log-off, shutdown) to
// a process that handles them.
int cmd_console_event(const char* which, const char* pid_text) {
  static const struct {
    const char* name;
    DWORD event;
  } kEvents[] = {{"ctrl-c", CTRL_C_EVENT},
                 {"break", CTRL_BREAK_EVENT},
                 {"logoff", CTRL_LOGOFF_EVENT},
                 {"shutdown", CTRL_SHUTDOWN_EVENT}};
  const DWORD kNone = 0xFFFFFFFFu;
  DWORD event = kNone;
  for (const auto& e : kEvents)
    if (strcmp(which, e.name) == 0) event = e.event;
  char* end = nullptr;
  errno = 0;
  unsigned long pid = strtoul(pid_text, &end, 10);
  if (event == kNone || !*pid_text || *end || errno || pid == 0 || pid > 0x7FFFFFFFul) {
    usage();
    return 2;
  }
  if (!console_send_control_event(static_cast<DWORD>(pid), event)) {
    fprintf(stderr, "ostrelctl: process %lu takes no console events\n", pid);
    return 1;
  }
  return 0;
}

}  // namespace

int ostrelctl_main(int argc, char** argv) {
  if (answer_version(argc, argv)) return 0;
  if (help_asked(argc, argv)) {
    print_usage(stdout);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "run") == 0) return cmd_run(argc, argv);
  if (argc == 2 && strcmp(argv[1], "stop") == 0) return cmd_stop();
  if (argc == 2 && strcmp(argv[1], "status") == 0) return cmd_status();
  if (argc >= 2 && strcmp(argv[1], "check") == 0) return cmd_check(argc, argv);
  if (argc == 2 && strcmp(argv[1], "reload") == 0) return cmd_reload();
  if (argc >= 2 && strcmp(argv[1], "service") == 0) return ostrelctl_service(argc, argv);
  if (argc == 4 && strcmp(argv[1], "console-event") == 0) return cmd_console_event(argv[2], argv[3]);
  usage();
  return 2;
}

}  // namespace ostrel
