// Program start with an argument vector, and handle duplication.
#include "platform/process/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/process/hostsignals.h"
#include "platform/process/inherit.h"
#include "platform/process/thread.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"


namespace ostrel {

namespace {

std::mutex queue_lock;
std::map<DWORD, std::vector<int>> queued;  // descriptors waiting for a process

int fd_for_std(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return -1;
  return handle_fd_of(h);
}

}  // namespace

std::vector<std::string> split_command_line(const char* line) {
  std::vector<std::string> words;
  if (!line) return words;
  const char* p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string w;
    bool quoted = false;
    for (; *p && (quoted || (*p != ' ' && *p != '\t')); ++p) {
      if (*p == '\\') {
        // Backslashes are literal unless they precede a double quote.
        size_t n = 0;
        while (p[n] == '\\') ++n;
        if (p[n] == '"') {
          w.append(n / 2, '\\');
          p += n;
          if (n % 2) {
            w += '"';
            continue;
          }
          quoted = !quoted;
          continue;
        }
        w.append(n, '\\');
        p += n - 1;
      } else if (*p == '"') {
        quoted = !quoted;
      } else {
        w += *p;
      }
    }
    words.push_back(w);
  }
  return words;
}

BOOL process_create(const char* path, const std::vector<std::string>& argv, DWORD flags,
                    const char* cwd, const STARTUPINFOA* si, PROCESS_INFORMATION* pi) {
  if (platform_should_fail("CreateProcessA")) return FALSE;
  return process_create_as(nullptr, path, argv, flags, cwd, si, pi);
}

BOOL process_create_as(const ProcessIdentity* identity, const char* path, const std::vector<std::string>& argv,
                       DWORD flags, const char* cwd, const STARTUPINFOA* si, PROCESS_INFORMATION* pi) {
  return process_start(identity, path, argv, flags, cwd, si, pi, nullptr);
}

namespace {

constexpr uint32_t kSuspendedStartTag = 0x53555350;  // "SUSP"

// The primary thread of a process created suspended: the child waits,
// before its exec, for one byte on go; report carries the errno of a failed
// exec (end of file: the exec took place).
struct SuspendedStart {
  int go = -1;
  int report = -1;
  bool resumed = false;
  int pid = 0;
  std::unique_ptr<StartedProgramHolds> left;  // ended once the exec took place
};

void close_suspended(const HandleInfo& info) {
  auto* s = static_cast<SuspendedStart*>(info.data);
  if (!s) return;
  if (s->go >= 0) close(s->go);
  if (s->report >= 0) close(s->report);
  delete s;
}

// Whether an environment entry is the variable name.
bool is_variable(const char* entry, const char* name) {
  size_t n = strlen(name);
  return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// The child's environment: the given block ("NAME=value\0...\0\0") or the
// caller's, without an earlier inheritance list or replaced-holds list,
// with these (an empty one is left out).
std::vector<std::string> child_environment(const char* block, const std::string& inherited,
                                           const std::string& replaced) {
  std::vector<std::string> env;
  auto keep = [&](const char* entry) {
    if (is_variable(entry, kInheritedHandlesVariable) || is_variable(entry, kReplacedHoldsVariable)) return;
    env.emplace_back(entry);
  };
  if (block) {
    for (const char* p = block; *p; p += strlen(p) + 1) keep(p);
  } else {
    for (const std::string& e : environment_strings()) keep(e.c_str());
  }
  if (!inherited.empty()) env.push_back(inherited);
  if (!replaced.empty()) env.push_back(replaced);
  return env;
}

// Reads the report pipe: 0 when the exec took place, else the child's errno.
int read_report(int fd) {
  int child_errno = 0;
  ssize_t n;
  do n = read(fd, &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  return n == sizeof child_errno ? (child_errno ? child_errno : EIO) : 0;
}

// What the copy made for a program does before its exec, all of it read
// from the plan (which lives in the starting thread's frame).
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;
  DWORD flags;
  const ProcessIdentity* identity;
  uint32_t ignored;
  int std_fds[3];
  const std::vector<int>* protect;  // kept open besides 0..2, ascending
  const std::vector<int>* keep;     // inherited: these lose close-on-exec
  int go;                           // suspended start: waits for one byte
  int report;                       // gets the errno of a failed exec
};

// Takes handle out of the list of inherited handles; its descriptor (-1
// when it was not in the list or has none).
int withhold(std::vector<InheritedHandle>* list, HANDLE handle) {
  if (!handle) return -1;
  uint32_t value = handle_value(handle);
  for (auto h = list->begin(); h != list->end(); ++h) {
    if (h->value != value) continue;
    int fd = h->fd;
    list->erase(h);
    return fd;
  }
  return -1;
}

// The copy: only async-signal-safe calls, on its own frame (a copy made
// by vfork must not write to its parent's), and it never returns.
[[noreturn]] __attribute__((noinline)) void start_child(const ChildPlan& plan) {
  int std_fds[3] = {plan.std_fds[0], plan.std_fds[1], plan.std_fds[2]};
  int e;
  // Move the sources above 2 first so that dup2 never clobbers one of them.
  for (int i = 0; i < 3; ++i) {
    int moved = fcntl(std_fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) _exit(127);
    std_fds[i] = moved;
  }
  for (int i = 0; i < 3; ++i)
    if (dup2(std_fds[i], i) < 0) goto fail;
  if (*plan.dir && chdir(plan.dir) < 0) goto fail;
  if (plan.flags & (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP)) setsid();
  if (plan.identity != nullptr) {
    if (setgroups(0, nullptr) < 0 && errno != EPERM) goto fail;
    if (setgid(static_cast<gid_t>(plan.identity->gid)) < 0 || setuid(static_cast<uid_t>(plan.identity->uid)) < 0)
      goto fail;
  }
  {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    for (int s = 1; s < 32; ++s)
      if ((plan.ignored & (1u << (s - 1))) && s != SIGKILL && s != SIGSTOP) sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  // No descriptor but the standard and the inherited ones reaches the
  // program (the report and go pipes close themselves at exec).
  {
    unsigned from = 3;
    for (int fd : *plan.protect) {
      if (static_cast<unsigned>(fd) > from) syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0u);
      if (static_cast<unsigned>(fd) + 1 > from) from = static_cast<unsigned>(fd) + 1;
    }
    syscall(SYS_close_range, from, ~0u, 0u);
  }
  for (int fd : *plan.keep)
    if (fcntl(fd, F_SETFD, 0) < 0) goto fail;
  if (plan.go >= 0) {
    char c;
    ssize_t n;
    do n = read(plan.go, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);  // never resumed: the thread handle went
  }
  execve(plan.program, plan.argv, plan.envp);
fail:
  e = errno;
  (void)!write(plan.report, &e, sizeof e);
  _exit(127);
}

}  // namespace

BOOL process_start(const ProcessIdentity* identity, const char* path, const std::vector<std::string>& argv,
                   DWORD flags, const char* cwd, const STARTUPINFOA* si, PROCESS_INFORMATION* pi,
                   const ProcessStartExtras* extras) {
  if (!path || !*path || argv.empty() || !pi) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pi = {};
  bool suspended = (flags & CREATE_SUSPENDED) != 0;
  if (suspended && access(path, X_OK) != 0) {
    // The exec comes only with the resume: what can be seen now fails now.
    set_last_error_from_errno(errno);
    return FALSE;
  }
  std::string prog = path;
  std::string dir = cwd ? cwd : "";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Inherited handles keep their descriptors (sorted, for the closing of
  // the others) and travel in the environment. Nothing of the object
  // table goes with them: a program started after a drop from root meets
  // root's objects only through the broker.
  std::vector<InheritedHandle> inherited;
  std::vector<int> keep;
  if (extras && extras->inherit_handles) inherited = handle_inheritable(true);
  if (extras) withhold(&inherited, extras->withheld);
  for (const InheritedHandle& h : inherited)
    if (h.fd >= 0) keep.push_back(h.fd);
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  std::vector<std::string> env_text =
      child_environment(extras ? extras->environment : nullptr, handle_inherit_variable(inherited), "");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in = -1, out = -1, err = -1;
  if (si && (si->dwFlags & STARTF_USESTDHANDLES)) {
    in = fd_for_std(si->hStdInput);
    out = fd_for_std(si->hStdOutput);
    err = fd_for_std(si->hStdError);
  }
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int report[2] = {-1, -1}, go[2] = {-1, -1};
  if (null_fd < 0 || pipe2(report, O_CLOEXEC) < 0 || (suspended && pipe2(go, O_CLOEXEC) < 0)) {
    int e = errno;
    for (int fd : {null_fd, report[0], report[1], go[0], go[1]})
      if (fd >= 0) close(fd);
    set_last_error_from_errno(e);
    return FALSE;
  }
  // With inherited handles the copy below takes this process's holds of
  // objects, and after a drop from root those in root's table that the
  // program does not need end once it runs. Without, the copy takes none:
  // it only execs (or ends), and its start waits on no object table.
  bool inherit_holds = extras && extras->inherit_handles;
  std::unique_ptr<StartedProgramHolds> left;
  if (inherit_holds) left = std::make_unique<StartedProgramHolds>(true);
  // The descriptors the child keeps open besides 0..2, ascending.
  std::vector<int> protect = keep;
  protect.push_back(report[1]);
  if (go[0] >= 0) protect.push_back(go[0]);
  std::sort(protect.begin(), protect.end());
  ChildPlan plan{prog.c_str(),
                 args.data(),
                 envp.data(),
                 dir.c_str(),
                 flags,
                 identity,
                 extras ? extras->ignored_signals : 0u,
                 {in >= 0 ? in : null_fd, out >= 0 ? out : null_fd, err >= 0 ? err : null_fd},
                 &protect,
                 &keep,
                 go[0],
                 report[1]};
  // A program started at once, under this process's identity and with no
  // holds to take over, starts from a copy that shares this process's
  // memory until its exec (vfork): no page table is copied (which would
  // stall this process's other threads and make their next writes fault),
  // the exec has no copy to tear down, and the calling thread, which waits
  // for the exec anyway, leaves its processor to the new program. The copy
  // runs only start_child, in a frame of its own, with every signal blocked
  // until its handlers are the defaults (a handler of this process must not
  // run in it). The others need fork: a change of identity in a copy that
  // shares memory would reach this process's threads, a suspended start
  // waits for its resume, and the holds are taken in the copy's fork handler.
  bool shared = identity == nullptr && !suspended && !inherit_holds;
  sigset_t all, mask;
  if (shared) {
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
  }
  handle_fork_for_program(!inherit_holds);
  pid_t pid = shared ? vfork() : fork();
  if (pid == 0) start_child(plan);
  handle_fork_for_program(false);
  int fork_errno = errno;
  if (shared) pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  errno = fork_errno;
  if (pid < 0) {
    int e = errno;
    for (int fd : {null_fd, report[0], report[1], go[0], go[1]})
      if (fd >= 0) close(fd);
    set_last_error_from_errno(e);
    return FALSE;
  }
  close(null_fd);
  close(report[1]);
  if (go[0] >= 0) close(go[0]);
  if (!suspended) {
    int child_errno = read_report(report[0]);
    close(report[0]);
    if (child_errno) {
      waitpid(pid, nullptr, 0);
      set_last_error_from_errno(child_errno);
      errno = child_errno;
      return FALSE;
    }
    if (left) left->end(pid);
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  HANDLE h = nullptr;
  if (pidfd >= 0) {
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    h = handle_register_process(pidfd, pid);
    if (!h) close(pidfd);
  } else {
    set_last_error_from_errno(errno);
  }
  HANDLE thread = nullptr;
  if (h && suspended) {
    auto* start = new SuspendedStart{go[1], report[0], false, pid, std::move(left)};
    HandleInfo info;
    info.kind = HandleKind::kCustom;
    info.tag = kSuspendedStartTag;
    info.data = start;
    info.on_close = close_suspended;
    thread = handle_insert(info);
    if (!thread) {
      delete start;
      CloseHandle(h);
      h = nullptr;
    }
  }
  if (!h) {
    if (suspended) {
      close(go[1]);  // the child ends without its exec
      close(report[0]);
    }
    return FALSE;
  }
  pi->hProcess = h;
  pi->hThread = thread;
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = 0;
  return TRUE;
}

bool process_resume_start(HANDLE thread, DWORD* previous) {
  HandleInfo info;
  if (!handle_lookup(thread, &info) || info.kind != HandleKind::kCustom || info.tag != kSuspendedStartTag) return false;
  auto* s = static_cast<SuspendedStart*>(info.data);
  if (s->resumed) {
    *previous = 0;
    return true;
  }
  s->resumed = true;
  char c = 1;
  ssize_t n;
  do n = write(s->go, &c, 1);
  while (n < 0 && errno == EINTR);
  int child_errno = n == 1 ? read_report(s->report) : EPIPE;
  close(s->go);
  close(s->report);
  s->go = s->report = -1;
  if (child_errno) {
    set_last_error_from_errno(child_errno);
    *previous = 0xFFFFFFFFu;
    return true;
  }
  if (s->left) s->left->end(s->pid);
  *previous = 1;
  return true;
}

BOOL process_start_ended(DWORD code, PROCESS_INFORMATION* pi) {
  if (platform_should_fail("process_start_ended")) return FALSE;
  if (!pi) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pi = {};
  // A raw copy of the process without the fork handlers: the child only
  // ends.
  long pid = syscall(SYS_clone, static_cast<unsigned long>(SIGCHLD), nullptr, nullptr, nullptr, 0ul);
  if (pid < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  if (pid == 0) syscall(SYS_exit_group, static_cast<int>(code & 0xFF));
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) {
    set_last_error_from_errno(errno);
    waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return FALSE;
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  HANDLE h = handle_register_process(pidfd, static_cast<int>(pid));
  if (!h) {
    close(pidfd);
    return FALSE;
  }
  pi->hProcess = h;
  pi->dwProcessId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL process_exec(const char* path, const std::vector<std::string>& argv, const char* environment,
                  uint32_t ignored_signals, bool host_image, HANDLE withheld) {
  if (platform_should_fail("process_exec")) return FALSE;
  if (!path || !*path || argv.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<InheritedHandle> inherited = handle_inheritable(false);
  // The withheld handle's descriptor is open across an exec unless it is
  // close-on-exec: it is made so for the exec, and put back when it fails.
  int withheld_fd = withhold(&inherited, withheld);
  int withheld_flags = withheld_fd >= 0 ? fcntl(withheld_fd, F_GETFD) : -1;
  if (withheld_flags >= 0 && !(withheld_flags & FD_CLOEXEC) &&
      fcntl(withheld_fd, F_SETFD, withheld_flags | FD_CLOEXEC) != 0)
    withheld_flags = -1;
  std::vector<int> keep;
  for (const InheritedHandle& h : inherited)
    if (h.fd >= 0) keep.push_back(h.fd);
  std::vector<std::pair<int, int>> changed;  // descriptors made inheritable, with their flags before
  for (int fd : keep) {
    int before = fcntl(fd, F_GETFD);
    if (before >= 0 && (before & FD_CLOEXEC) && fcntl(fd, F_SETFD, before & ~FD_CLOEXEC) == 0)
      changed.emplace_back(fd, before);
  }
  // The holds of the handles that stay behind, for the new image to end;
  // after a drop from root the new image will not reach the table they are
  // in (they end once the exec has taken place, below).
  std::string replaced = sync_table_out_of_reach() ? "" : handle_replaced_variable(sync_replaced_holds());
  std::vector<std::string> env_text = child_environment(environment, handle_inherit_variable(inherited), replaced);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int leaving = sync_leave_table_at_exec(!host_image);
  // The new image starts with these ignored (an action of a handler would
  // be reset by the exec anyway); a failed exec gets the actions back.
  std::vector<std::pair<int, struct sigaction>> actions;
  for (int sig = 1; sig < 32; ++sig) {
    if (!(ignored_signals & (1u << (sig - 1))) || sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(sig, &ignore, &before) == 0) actions.emplace_back(sig, before);
  }
  // Signals held for the process's own taking (hostsignals.h) reach the
  // new image as any host program's do.
  sigset_t held, mask_before;
  sigemptyset(&held);
  for (int sig = 1; sig < 32; ++sig)
    if (host_signals_held() & (1u << (sig - 1))) sigaddset(&held, sig);
  host_signals_exec_begin();
  pthread_sigmask(SIG_UNBLOCK, &held, &mask_before);
  execve(path, args.data(), envp.data());
  int e = errno;
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  host_signals_exec_end();
  for (auto& [sig, before] : actions) sigaction(sig, &before, nullptr);
  sync_exec_failed(leaving);
  for (auto [fd, flags] : changed) fcntl(fd, F_SETFD, flags);
  if (withheld_flags >= 0) fcntl(withheld_fd, F_SETFD, withheld_flags);
  set_last_error_from_errno(e);
  errno = e;
  return FALSE;
}

BOOL CreateProcessA(const char* application, char* command_line, SECURITY_ATTRIBUTES*,
                    SECURITY_ATTRIBUTES*, BOOL inherit_handles, DWORD flags, void* environment, const char* cwd,
                    STARTUPINFOA* si, PROCESS_INFORMATION* pi) {
  ProcessStartExtras extras;
  extras.inherit_handles = inherit_handles != FALSE;
  extras.environment = static_cast<const char*>(environment);
  return process_create_line(nullptr, application, command_line, flags, cwd, si, pi, &extras);
}

BOOL process_create_line(const ProcessIdentity* identity, const char* application, const char* command_line,
                         DWORD flags, const char* cwd, const STARTUPINFOA* si, PROCESS_INFORMATION* pi,
                         const ProcessStartExtras* extras) {
  std::vector<std::string> argv = split_command_line(command_line);
  if (argv.empty() && application) argv.push_back(application);
  if (argv.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The system's paths resolve under the drive root.
  std::string program = map_path(application ? application : argv[0]);
  std::string dir = cwd ? map_path(cwd) : "";
  if (identity == nullptr && platform_should_fail("CreateProcessA")) return FALSE;
  return process_start(identity, program.c_str(), argv, flags, cwd ? dir.c_str() : nullptr, si, pi, extras);
}

DWORD process_id_of(HANDLE process) {
  HandleInfo info;
  if (!handle_lookup(process, &info) || info.kind != HandleKind::kProcess) return 0;
  return static_cast<DWORD>(info.pid);
}

BOOL duplicate_socket_to_process(HANDLE target_process, int sock, DWORD* position) {
  DWORD pid = process_id_of(target_process);
  if (pid == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int copy = fcntl(sock, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(queue_lock);
  std::vector<int>& q = queued[pid];
  q.push_back(copy);
  if (position) *position = static_cast<DWORD>(q.size() - 1);
  return TRUE;
}

std::vector<int> process_take_queued_fds(DWORD pid) {
  std::lock_guard<std::mutex> g(queue_lock);
  auto it = queued.find(pid);
  if (it == queued.end()) return {};
  std::vector<int> fds = std::move(it->second);
  queued.erase(it);
  return fds;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options) {
  if (platform_should_fail("DuplicateHandle")) return FALSE;
  bool to_here = handle_is_pseudo(target_process) || process_id_of(target_process) == static_cast<DWORD>(getpid());
  if (!handle_is_pseudo(source_process) && process_id_of(source_process) != static_cast<DWORD>(getpid())) {
    // From another process: a section that process holds, named by its
    // token, as a new handle of this process.
    DWORD from = process_id_of(source_process);
    if (!to_here || from == 0) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    // A file, pipe or socket of that process: its handle value names its
    // descriptor, which this process fetches.
    int remote_fd = handle_value_fd(source);
    if (remote_fd >= 0) {
      int copy = process_fetch_fd(source_process, remote_fd);
      if (copy < 0) return FALSE;
      if (inherit && fcntl(copy, F_SETFD, 0) != 0) {
        set_last_error_from_errno(errno);
        close(copy);
        return FALSE;
      }
      HANDLE h = handle_register_fd(copy, HandleKind::kFile, nullptr, nullptr);
      if (!h) {
        close(copy);
        return FALSE;
      }
      if (target) *target = h;
      return TRUE;
    }
    HANDLE h = sync_open_token(handle_value(source), static_cast<int>(from));
    if (!h) return FALSE;
    if (handle_kind(h) != HandleKind::kSection) {
      CloseHandle(h);
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    if (target) *target = h;
    return TRUE;
  }
  HandleInfo info;
  if (!handle_lookup(source, &info)) return FALSE;
  bool table_object = info.kind == HandleKind::kSection || info.kind == HandleKind::kEvent ||
                      info.kind == HandleKind::kMutex || info.kind == HandleKind::kSemaphore;
  if (table_object && !to_here) {
    // To another process: a hold for it and the token it opens.
    uint32_t token = 0;
    if (!sync_grant_token(source, static_cast<int>(process_id_of(target_process)), &token)) return FALSE;
    if (target) *target = handle_from_value(token);
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
    return TRUE;
  }
  if (info.fd < 0 || (info.kind != HandleKind::kFile && info.kind != HandleKind::kCustom)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  BOOL ok;
  if (to_here) {
    int copy = fcntl(info.fd, inherit ? F_DUPFD : F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
    HANDLE h = handle_register_fd(copy, info.kind, nullptr, nullptr, info.tag);
    if (!h) {
      close(copy);
      return FALSE;
    }
    if (target) *target = h;
    ok = TRUE;
  } else {
    DWORD position = 0;
    ok = duplicate_socket_to_process(target_process, info.fd, &position);
    if (ok && target) *target = handle_from_value(position);
  }
  if (ok && (options & DUPLICATE_CLOSE_SOURCE)) CloseHandle(source);
  return ok;
}

int process_fetch_fd(HANDLE process, int fd) {
  if (platform_should_fail("process_fetch_fd")) return -1;
  HandleInfo info;
  if (!handle_lookup(process, &info) || info.kind != HandleKind::kProcess || info.fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  if (!(info.access & PROCESS_DUP_HANDLE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  long copy = syscall(SYS_pidfd_getfd, info.fd, fd, 0);
  if (copy < 0) {
    // EBADF: no such descriptor there; ESRCH: the process has ended.
    if (errno == EBADF) SetLastError(ERROR_INVALID_HANDLE);
    else if (errno == EPERM) SetLastError(ERROR_ACCESS_DENIED);
    else set_last_error_from_errno(errno);
    return -1;
  }
  return static_cast<int>(copy);
}

}  // namespace ostrel

namespace ostrel {
namespace {

// utime, stime and starttime (clock ticks) of /proc/<pid>/stat; the
// process may have ended and not been reaped yet.
bool read_times(int pid, uint64_t* user, uint64_t* system, uint64_t* start) {
  char path[64];
  if (pid > 0) snprintf(path, sizeof path, "/proc/%d/stat", pid);
  else snprintf(path, sizeof path, "/proc/self/stat");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  char* p = strrchr(buf, ')');
  if (!p) return false;
  // Field 3 (state) follows the command; utime is field 14, stime 15,
  // starttime 22.
  unsigned long long values[23] = {};
  int field = 3;
  for (char* q = p + 2; *q && field <= 22; ++field) {
    char* end = nullptr;
    values[field] = strtoull(q, &end, 10);
    if (end == q) values[field] = 0;
    q = strchr(q, ' ');
    if (!q) break;
    ++q;
  }
  if (field <= 22) return false;
  *user = values[14];
  *system = values[15];
  *start = values[22];
  return true;
}

// The host's boot time, read once: /proc/stat is made afresh (every
// processor's and interrupt's counts) at each reading, and a parent reads a
// creation time for every child that ends.
uint64_t boot_time_seconds() {
  static std::atomic<uint64_t> known{0};
  uint64_t seen = known.load(std::memory_order_relaxed);
  if (seen != 0) return seen;
  FILE* f = fopen("/proc/stat", "re");
  if (!f) return 0;
  char line[256];
  unsigned long long btime = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "btime %llu", &btime) == 1) break;
  fclose(f);
  known.store(btime, std::memory_order_relaxed);
  return btime;
}

FILETIME to_filetime(uint64_t hundreds) {
  return FILETIME{static_cast<DWORD>(hundreds & 0xFFFFFFFFu), static_cast<DWORD>(hundreds >> 32)};
}

constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns

}  // namespace

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit_time, FILETIME* kernel, FILETIME* user) {
  if (platform_should_fail("GetProcessTimes")) return FALSE;
  if (!creation || !exit_time || !kernel || !user) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int pid = 0;
  bool ended = false;
  if (!handle_is_pseudo(process)) {
    HandleInfo info;
    if (!handle_lookup(process, &info) || info.kind != HandleKind::kProcess) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    pid = info.pid;
    struct pollfd p = {info.fd, POLLIN, 0};
    ended = info.fd >= 0 && poll(&p, 1, 0) > 0;
  }
  uint64_t u = 0, s = 0, start = 0;
  if (!read_times(pid, &u, &s, &start)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  uint64_t tick = 10000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  *user = to_filetime(u * tick);
  *kernel = to_filetime(s * tick);
  *creation = to_filetime(kEpochDifference + boot_time_seconds() * 10000000ull + start * tick);
  if (ended) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *exit_time = to_filetime(kEpochDifference + static_cast<uint64_t>(now.tv_sec) * 10000000ull +
                             static_cast<uint64_t>(now.tv_nsec) / 100);
  } else {
    *exit_time = FILETIME{0, 0};
  }
  return TRUE;
}

}  // namespace ostrel
