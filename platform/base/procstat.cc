// Process identity read from /proc.
#include "platform/base/decimal.h"
#include "platform/base/forklock.h"
#include "platform/base/procstat.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace ostrel {

namespace {

// The pid once asked (0: not yet), and whether the fork handlers are in
// place: before they are, nothing is kept.
std::atomic<int> g_own_pid OSTREL_FORK_STATE{0};
std::atomic<bool> g_own_pid_watched{false};
// Set on a thread from this module's prepare handler to its parent or child
// handler: the thread that forks. The child has that thread alone, so the
// flag is what its handlers that run before this module's read; the other
// threads of the parent keep the parent's pid, which stays theirs. Kept in
// the thread's own block, which both processes write after every fork
// anyway, rather than in a count of the process's, whose page of data the
// parent would otherwise write (and copy) once more per fork.
thread_local bool t_forking = false;

void own_pid_fork_prepare() { t_forking = true; }
void own_pid_fork_parent() { t_forking = false; }
// The child has the forking thread alone: the pid kept is the parent's.
void own_pid_fork_child() { process_own_pid_forget(); }

// Among the first handlers a process registers, so that the other modules'
// child handlers, which run in their order of registration, mostly find the
// child's pid kept already.
__attribute__((constructor(101))) void watch_own_pid() {
  if (pthread_atfork(own_pid_fork_prepare, own_pid_fork_parent, own_pid_fork_child) == 0)
    g_own_pid_watched.store(true, std::memory_order_release);
}

}  // namespace

int process_own_pid() {
  if (!g_own_pid_watched.load(std::memory_order_acquire) || t_forking) return static_cast<int>(getpid());
  int pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    g_own_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void process_own_pid_forget() {
  g_own_pid.store(0, std::memory_order_relaxed);
  t_forking = false;
}

const char* proc_stat_fields(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return nullptr;
  buf[n] = 0;
  const char* p = strrchr(buf, ')');
  if (!p || p[1] != ' ') return nullptr;
  return p + 2;
}

const char* proc_stat_field(const char* fields, int field) {
  const char* p = fields;
  for (int i = 3; i < field; ++i) {
    p = strchr(p, ' ');
    if (!p) return nullptr;
    ++p;
  }
  return p;
}

namespace {

// "/proc/PID/stat" in path (at least 24 bytes), made without the C
// library's formatter: its frame of over a kilobyte took the stack of a
// fork round's OpenProcess over a page that nothing else of it reaches.
void stat_path(char* path, int pid) {
  memcpy(path, "/proc/", 6);
  char* end = write_int(path + 6, pid);
  memcpy(end, "/stat", 6);
}

}  // namespace

int process_parent_pid(int pid) {
  if (pid <= 0) return 0;
  char path[64];
  stat_path(path, pid);
  char buf[1024];
  // "pid (command) state ppid ...".
  const char* fields = proc_stat_fields(path, buf, sizeof buf);
  const char* ppid = fields ? proc_stat_field(fields, 4) : nullptr;
  return ppid ? atoi(ppid) : 0;
}

ProcessStat process_stat(int pid) {
  ProcessStat id;
  if (pid <= 0) return id;
  char path[64];
  stat_path(path, pid);
  char buf[1024];
  const char* fields = proc_stat_fields(path, buf, sizeof buf);
  const char* ppid = fields ? proc_stat_field(fields, 4) : nullptr;
  if (!ppid) return id;
  id.parent = atoi(ppid);
  // An ended process (a zombie) has no start time that names it.
  char state = fields[0];
  const char* start = proc_stat_field(fields, 22);
  if (start && state != 'Z' && state != 'X' && state != 'x') id.start = strtoull(start, nullptr, 10);
  return id;
}

int pidfd_process_id(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char line[128];
  int pid = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Pid: %d", &pid) == 1) break;
  fclose(f);
  return pid;
}

int process_thread_count() {
  // The task folder's link count is two more than the threads it lists:
  // one call, where the stat file takes three.
  struct stat task;
  if (stat("/proc/self/task", &task) == 0 && task.st_nlink > 2) return static_cast<int>(task.st_nlink - 2);
  char buf[1024];
  const char* fields = proc_stat_fields("/proc/self/stat", buf, sizeof buf);
  // The thread count is the 20th field.
  const char* threads = fields ? proc_stat_field(fields, 20) : nullptr;
  return threads ? atoi(threads) : 0;
}

namespace {

// The note of the first read of the own stat file: the pid it was read in
// is published last, so a reader that sees its pid sees the rest.
std::atomic<int> g_note_pid{0};
std::atomic<uint64_t> g_note_start{0};
std::atomic<uint32_t> g_note_ignored{0};

void note_own_stat(const char* buf, const char* fields, uint32_t ignored) {
  if (g_note_pid.load(std::memory_order_acquire) != 0) return;
  // "pid (command) ...": the pid is the file's first field, as this
  // process's /proc names it (a caller asks by its own getpid, so a /proc
  // of another pid namespace serves no one).
  unsigned long long pid = 0, ticks = 0;
  const char* start = proc_stat_field(fields, 22);
  if (!read_decimal(buf, &pid) || pid == 0 || pid > 0x7FFFFFFF || !start) return;
  if (!read_decimal(start, &ticks) || ticks == 0) return;
  g_note_start.store(ticks, std::memory_order_relaxed);
  g_note_ignored.store(ignored, std::memory_order_relaxed);
  g_note_pid.store(static_cast<int>(pid), std::memory_order_release);
}

}  // namespace

bool process_own_stat_noted(int pid, OwnStatNote* note) {
  if (pid <= 0 || g_note_pid.load(std::memory_order_acquire) != pid) return false;
  note->start = g_note_start.load(std::memory_order_relaxed);
  note->ignored = g_note_ignored.load(std::memory_order_relaxed);
  return true;
}

bool process_signal_actions(uint32_t* ignored, uint32_t* caught) {
  char buf[1024];
  const char* fields = proc_stat_fields("/proc/self/stat", buf, sizeof buf);
  // The ignored and the caught signals are the 33rd and 34th fields, as
  // decimal masks of the signals 1..64.
  const char* ign = fields ? proc_stat_field(fields, 33) : nullptr;
  const char* cgt = ign ? proc_stat_field(ign, 4) : nullptr;
  if (!cgt) return false;
  // Read without the C library's number parsing, which nothing else in a
  // program's start reaches.
  unsigned long long a = 0, b = 0;
  const char* end = read_decimal(ign, &a);
  if (!end || *end != ' ') return false;
  end = read_decimal(cgt, &b);
  if (!end || (*end != ' ' && *end != '\n' && *end != '\0')) return false;
  *ignored = static_cast<uint32_t>(a & 0x7FFFFFFFull);
  *caught = static_cast<uint32_t>(b & 0x7FFFFFFFull);
  note_own_stat(buf, fields, *ignored);
  return true;
}

}  // namespace ostrel

namespace ostrel {

std::string thread_wait_channel(int tid) {
  if (tid <= 0) return "";
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/wchan", tid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace ostrel

namespace ostrel {

namespace {

// The inode of the machine's first pid namespace (fixed by the kernel).
constexpr unsigned long kInitialPidNamespace = 0xEFFFFFFCul;

std::string read_small(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool process_real_ids(int pid, unsigned* uid, unsigned* gid) {
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  std::string text = read_small(path);
  size_t u = text.find("\nUid:");
  size_t g = text.find("\nGid:");
  if (u == std::string::npos || g == std::string::npos) return false;
  return sscanf(text.c_str() + u + 5, "%u", uid) == 1 && sscanf(text.c_str() + g + 5, "%u", gid) == 1;
}

std::vector<ProcessEntry> process_list() {
  std::vector<ProcessEntry> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid > 0x7FFFFFFF) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    std::string name = read_small(path);
    if (name.empty()) continue;  // ended meanwhile
    if (name.back() == '\n') name.pop_back();
    out.push_back({static_cast<int>(pid), name});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

bool pid_namespace_private() {
  struct stat self, first;
  if (stat("/proc/self/ns/pid", &self) != 0 || stat("/proc/1/ns/pid", &first) != 0) return false;
  return self.st_ino == first.st_ino && self.st_dev == first.st_dev && self.st_ino != kInitialPidNamespace;
}

bool network_namespace_private() {
  if (pid_namespace_private()) return true;
  struct stat self;
  if (stat("/proc/self/ns/net", &self) != 0) return false;
  // An ancestor (process 1 included, where it may be looked at) in another
  // network namespace: this one was made below the machine's.
  int pid = getppid();
  for (int hops = 0; pid > 0 && hops < 256; ++hops) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/net", pid);
    struct stat other;
    if (stat(path, &other) == 0 && (other.st_ino != self.st_ino || other.st_dev != self.st_dev)) return true;
    if (pid == 1) break;
    pid = process_parent_pid(pid);
  }
  return false;
}

}  // namespace ostrel
