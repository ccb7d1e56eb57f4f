// The services table and the dispatcher. A record is a few "key value"
// lines; every change is a read, modify and write under the table's lock
// file, the new record renamed over the old one. The control socket of a
// connected program carries one 4-byte control in and one 4-byte Win32
// status out per connection; only root or the program's own user may send.
#include "platform/system/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/procstat.h"

extern char** environ;

namespace ostrel {
namespace {

constexpr const char* kTableDir = "/Velmor/Ostrel/services";
constexpr DWORD kPollMs = 50;
constexpr DWORD kControlReplyMs = 10000;

// The table's folder, made when missing and closed to other users; "" when
// the folder there may not be trusted: the records name processes to signal
// and sockets to send controls to, so the folder must be a directory (not a
// link) of root's or of the drive root's owner that no one else could
// write in. One that others could write in is refused, not closed: what
// they put there meanwhile would stay.
std::string table_dir() {
  std::string dir = map_path(kTableDir);
  make_host_directories(dir);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st = {}, root_st = {};
  const std::string& root = drive_root();
  uid_t owner = stat(root.empty() ? "/" : root.c_str(), &root_st) == 0 ? root_st.st_uid : 0;
  bool trusted = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == owner) &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (trusted && (st.st_mode & 077) != 0) fchmod(fd, 0700);
  if (fd >= 0) close(fd);
  if (!trusted) {
    // Said once per folder and process: the table is asked often.
    static std::mutex told_lock;
    static std::string* told = new std::string;
    std::lock_guard<std::mutex> g(told_lock);
    if (*told == dir) return "";
    *told = dir;
    fprintf(stderr, "ostrel: refusing services table %s: %s uid %u with mode %03o (must be root's or uid %u's, "
            "writable by no one else)\n", dir.c_str(), fd < 0 ? "not a directory, or a link;" : "owned by",
            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(owner));
    return "";
  }
  return dir;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A file of the table; "" when the table may not be used.
std::string table_file(const std::string& name) {
  std::string dir = table_dir();
  return dir.empty() ? dir : dir + "/" + name;
}
std::string record_path(const std::string& name) { return table_file(lower(name) + ".service"); }
std::string control_path(const std::string& name) { return table_file(lower(name) + ".ctl"); }

// The table's lock, held for one read-modify-write.
class TableLock {
 public:
  TableLock() {
    std::string path = table_file(".lock");
    fd_ = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
      }
  }
  ~TableLock() {
    if (fd_ >= 0) close(fd_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  int fd_ = -1;
};

bool read_raw(const std::string& name, ServiceRecord* r) {
  std::string path = record_path(name);
  FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "re");
  if (!f) return false;
  *r = ServiceRecord();
  char line[256];
  bool named = false;
  while (fgets(line, sizeof line, f)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t sp = text.find(' ');
    if (sp == std::string::npos) continue;
    std::string key = text.substr(0, sp), value = text.substr(sp + 1);
    unsigned long long v = strtoull(value.c_str(), nullptr, 10);
    DWORD d = static_cast<DWORD>(v);
    if (key == "name") {
      r->name = value;
      named = true;
    } else if (key == "pid") {
      r->pid = v <= 0x7FFFFFFF ? static_cast<int>(v) : 0;
    } else if (key == "start") {
      r->start_time = v;
    } else if (key == "dispatcher") {
      r->dispatcher = v != 0;
    } else if (key == "token") {
      r->token = value;
    } else if (key == "lmflags") {
      r->lm_flags = d;
    } else if (key == "type") {
      r->status.dwServiceType = d;
    } else if (key == "state") {
      r->status.dwCurrentState = d;
    } else if (key == "accepted") {
      r->status.dwControlsAccepted = d;
    } else if (key == "exit") {
      r->status.dwWin32ExitCode = d;
    } else if (key == "specific") {
      r->status.dwServiceSpecificExitCode = d;
    } else if (key == "checkpoint") {
      r->status.dwCheckPoint = d;
    } else if (key == "wait") {
      r->status.dwWaitHint = d;
    }
  }
  fclose(f);
  return named && lower(r->name) == lower(name);
}

bool write_raw(const ServiceRecord& r) {
  std::string path = record_path(r.name);
  if (path.empty()) return false;
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const SERVICE_STATUS& s = r.status;
  char buf[512];
  int n = snprintf(buf, sizeof buf,
                   "name %s\npid %d\nstart %llu\ndispatcher %d\ntoken %s\nlmflags %u\ntype %u\nstate %u\n"
                   "accepted %u\nexit %u\nspecific %u\ncheckpoint %u\nwait %u\n",
                   r.name.c_str(), r.pid, r.start_time, r.dispatcher ? 1 : 0, r.token.c_str(), r.lm_flags,
                   s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
                   s.dwCheckPoint, s.dwWaitHint);
  bool ok = n > 0 && n < static_cast<int>(sizeof buf) && write(fd, buf, static_cast<size_t>(n)) == n;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) < 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool alive(const ServiceRecord& r) {
  return r.pid > 0 && r.start_time != 0 && process_start_time(r.pid) == r.start_time;
}

// A record whose process ended without its last report reads as stopped.
void settle(ServiceRecord* r) {
  if (r->status.dwCurrentState == SERVICE_STOPPED || r->pid == 0 || alive(*r)) return;
  bool asked = r->status.dwCurrentState == SERVICE_STOP_PENDING;
  r->status.dwCurrentState = SERVICE_STOPPED;
  r->status.dwControlsAccepted = 0;
  r->status.dwCheckPoint = 0;
  r->status.dwWaitHint = 0;
  if (!asked && r->status.dwWin32ExitCode == 0) r->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
}

bool update(const std::string& name, const std::function<bool(ServiceRecord*)>& change) {
  TableLock lock;
  ServiceRecord r;
  if (!read_raw(name, &r)) return false;
  if (!change(&r)) return false;
  return write_raw(r);
}

bool fill_address(const std::string& path, struct sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

bool pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Dispatcher state of this process.
struct Dispatcher {
  std::mutex lock;
  std::string name;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  std::atomic<bool> connected{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> main_done{false};
  int wake[2] = {-1, -1};
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // the service thread may outlive statics
  return *d;
}

DWORD check_control(const SERVICE_STATUS& s, DWORD control, bool has_handler) {
  if (control < SERVICE_CONTROL_STOP || control > SERVICE_CONTROL_INTERROGATE) return ERROR_INVALID_SERVICE_CONTROL;
  if (!has_handler || s.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (control == SERVICE_CONTROL_STOP && !(s.dwControlsAccepted & SERVICE_ACCEPT_STOP))
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
      !(s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE))
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  return 0;
}

void serve_control(int fd) {
  Dispatcher& d = dispatcher();
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  DWORD control = 0, reply = ERROR_ACCESS_DENIED;
  struct pollfd p = {fd, POLLIN, 0};
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && (cred.uid == 0 || cred.uid == geteuid()) &&
      poll(&p, 1, static_cast<int>(kControlReplyMs)) == 1 && recv(fd, &control, sizeof control, 0) == sizeof control) {
    SERVICE_STATUS now;
    LPHANDLER_FUNCTION handler;
    {
      std::lock_guard<std::mutex> g(d.lock);
      now = d.status;
      handler = d.handler;
    }
    reply = check_control(now, control, handler != nullptr);
    if (reply == 0) handler(control);
  }
  send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
  close(fd);
}

}  // namespace

bool service_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 80 || name == "." || name == ".." || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

const char* service_state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
  }
  return "UNKNOWN";
}

bool service_table_read(const std::string& name, ServiceRecord* record) {
  if (!service_name_ok(name) || !read_raw(name, record)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  settle(record);
  return true;
}

std::vector<std::string> service_table_names() {
  std::vector<std::string> names;
  std::vector<std::string> files;
  std::string dir = table_dir();
  if (DIR* d = dir.empty() ? nullptr : opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) files.push_back(e->d_name);
    closedir(d);
  }
  for (const std::string& file : files) {
    const std::string suffix = ".service";
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    ServiceRecord r;
    if (read_raw(file.substr(0, file.size() - suffix.size()), &r)) names.push_back(r.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

DWORD service_start(const std::string& name, const std::vector<std::string>& argv, DWORD timeout_ms,
                    ServiceRecord* record, DWORD lm_flags) {
  if (!service_name_ok(name) || argv.empty()) return ERROR_INVALID_PARAMETER;
  unsigned char random[16];
  if (getrandom(random, sizeof random, 0) != sizeof random) return ERROR_NOT_ENOUGH_MEMORY;
  std::string token;
  for (unsigned char c : random) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", c);
    token += hex;
  }
  {
    TableLock lock;
    ServiceRecord old;
    if (read_raw(name, &old)) {
      settle(&old);
      if (old.status.dwCurrentState != SERVICE_STOPPED) {
        *record = old;
        return ERROR_SERVICE_ALREADY_RUNNING;
      }
    }
    ServiceRecord fresh;
    fresh.name = name;
    fresh.token = token;
    fresh.lm_flags = lm_flags;
    fresh.status.dwCurrentState = SERVICE_START_PENDING;
    if (!write_raw(fresh)) return ERROR_ACCESS_DENIED;
  }
  // Everything the child needs is made before fork: the caller may have
  // threads, so the child only calls what is safe after fork.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "OSTREL_SERVICE_", 15) != 0 && strncmp(*e, "OSTREL_ROOT=", 12) != 0) env.emplace_back(*e);
  env.push_back("OSTREL_SERVICE_NAME=" + name);
  env.push_back("OSTREL_SERVICE_TOKEN=" + token);
  env.push_back("OSTREL_ROOT=" + (drive_root().empty() ? std::string("/") : drive_root()));
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0) return ERROR_NOT_ENOUGH_MEMORY;
  pid_t middle = fork();
  if (middle < 0) {
    close(report[0]);
    close(report[1]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (middle == 0) {
    // The service runs in a session of its own, a child of nobody here.
    setsid();
    pid_t service = fork();
    if (service == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      close_range(3, ~0U, 0);  // nothing of the controller's reaches the service
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    int value = service;
    ssize_t ignored = write(report[1], &value, sizeof value);
    (void)ignored;
    _exit(0);
  }
  close(report[1]);
  int pid = -1;
  ssize_t got = read(report[0], &pid, sizeof pid);
  close(report[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof pid || pid <= 0) {
    update(name, [](ServiceRecord* r) {
      r->status.dwCurrentState = SERVICE_STOPPED;
      r->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
      return true;
    });
    service_table_read(name, record);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  uint64_t start = process_start_time(pid);
  update(name, [&](ServiceRecord* r) {
    if (r->token != token) return false;
    r->pid = pid;
    r->start_time = start;
    if (start == 0) {  // already ended
      r->status.dwCurrentState = SERVICE_STOPPED;
      r->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    }
    return true;
  });
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (!service_table_read(name, record)) return ERROR_SERVICE_DOES_NOT_EXIST;
    DWORD state = record->status.dwCurrentState;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) return 0;
    if (now_ms() >= deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
    usleep(kPollMs * 1000);
  }
}

DWORD service_control(const std::string& name, DWORD control, DWORD timeout_ms, ServiceRecord* record) {
  if (!service_table_read(name, record)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (record->status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (control < SERVICE_CONTROL_STOP || control > SERVICE_CONTROL_INTERROGATE) return ERROR_INVALID_SERVICE_CONTROL;
  if (record->dispatcher) {
    struct sockaddr_un a;
    if (!fill_address(control_path(name), &a)) return ERROR_SERVICE_NOT_ACTIVE;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0) {
      close(fd);
      return ERROR_SERVICE_NOT_ACTIVE;
    }
    DWORD reply = ERROR_SERVICE_REQUEST_TIMEOUT;
    struct pollfd p = {fd, POLLIN, 0};
    if (send(fd, &control, sizeof control, MSG_NOSIGNAL) != sizeof control ||
        poll(&p, 1, static_cast<int>(kControlReplyMs)) != 1 || recv(fd, &reply, sizeof reply, 0) != sizeof reply)
      reply = ERROR_SERVICE_REQUEST_TIMEOUT;
    close(fd);
    if (reply != 0) return reply;
  } else {
    // A program that never connected: signals stand in for its handler.
    int sig = 0;
    DWORD state = record->status.dwCurrentState;
    if (control == SERVICE_CONTROL_STOP) {
      sig = SIGTERM;
      state = SERVICE_STOP_PENDING;
    } else if (control == SERVICE_CONTROL_PAUSE) {
      sig = SIGSTOP;
      state = SERVICE_PAUSED;
    } else if (control == SERVICE_CONTROL_CONTINUE) {
      sig = SIGCONT;
      state = SERVICE_RUNNING;
    }
    if (sig) {
      if (!alive(*record) || kill(record->pid, sig) < 0) return ERROR_SERVICE_NOT_ACTIVE;
      update(name, [&](ServiceRecord* r) {
        if (r->pid != record->pid) return false;
        r->status.dwCurrentState = state;
        return true;
      });
    }
  }
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (!service_table_read(name, record)) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (!pending(record->status.dwCurrentState)) return 0;
    if (now_ms() >= deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
    usleep(kPollMs * 1000);
  }
}

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (platform_should_fail("StartServiceCtrlDispatcherA")) return FALSE;
  if (!table || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char* name = getenv("OSTREL_SERVICE_NAME");
  const char* token = getenv("OSTREL_SERVICE_TOKEN");
  Dispatcher& d = dispatcher();
  ServiceRecord r;
  if (!name || !token || !service_name_ok(name) || !read_raw(name, &r) || r.token.empty() || r.token != token ||
      d.connected) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  std::string path = control_path(name);
  struct sockaddr_un a;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || !fill_address(path, &a)) {
    if (fd >= 0) close(fd);
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0 || chmod(path.c_str(), 0600) < 0 ||
      listen(fd, 16) < 0 || pipe2(d.wake, O_CLOEXEC) < 0) {
    close(fd);
    unlink(path.c_str());
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  d.name = name;
  d.connected = true;
  int pid = static_cast<int>(getpid());
  uint64_t start = process_start_time(pid);
  update(name, [&](ServiceRecord* rec) {
    if (rec->token != token) return false;
    rec->pid = pid;
    rec->start_time = start;
    rec->dispatcher = true;
    return true;
  });

  std::string service_name = table[0].lpServiceName ? table[0].lpServiceName : name;
  LPSERVICE_MAIN_FUNCTIONA main_fn = table[0].lpServiceProc;
  std::thread service([main_fn, service_name] {
    std::string arg = service_name;
    char* argv[] = {arg.data(), nullptr};
    main_fn(1, argv);
    Dispatcher& dd = dispatcher();
    dd.main_done = true;
    char c = 0;
    ssize_t ignored = write(dd.wake[1], &c, 1);
    (void)ignored;
  });
  while (!d.stopped && !d.main_done) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {d.wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[0].revents & POLLIN) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) serve_control(c);
    }
    if (p[1].revents & POLLIN) {
      char buf[16];
      ssize_t ignored = read(d.wake[0], buf, sizeof buf);
      (void)ignored;
    }
  }
  close(fd);
  unlink(path.c_str());
  // The service main returns soon after its stopped report; one that does
  // not is left to end with the process.
  long long deadline = now_ms() + 5000;
  while (!d.main_done && now_ms() < deadline) usleep(10000);
  if (d.main_done) {
    service.join();
  } else {
    service.detach();
  }
  if (!d.stopped) {
    update(name, [](ServiceRecord* rec) {
      rec->status.dwCurrentState = SERVICE_STOPPED;
      rec->status.dwControlsAccepted = 0;
      return true;
    });
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler) {
  if (platform_should_fail("RegisterServiceCtrlHandlerA")) return nullptr;
  Dispatcher& d = dispatcher();
  if (!d.connected || !handler || !name || !service_name_ok(name)) {
    SetLastError(d.connected ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(d.lock);
  d.handler = handler;
  return &d;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  if (platform_should_fail("SetServiceStatus")) return FALSE;
  Dispatcher& d = dispatcher();
  if (handle != &d || !d.connected) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(d.lock);
  d.status = *status;
  SERVICE_STATUS copy = *status;
  if (!update(d.name, [&](ServiceRecord* r) {
        r->status = copy;
        return true;
      })) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (copy.dwCurrentState == SERVICE_STOPPED) {
    d.stopped = true;
    char c = 0;
    ssize_t ignored = write(d.wake[1], &c, 1);
    (void)ignored;
  }
  return TRUE;
}

}  // namespace ostrel
