// Program start with an argument vector, and handle duplication.
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/sync.h"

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
  if (!path || !*path || argv.empty() || !pi) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pi = {};
  std::string prog = path;
  std::string dir = cwd ? cwd : "";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in = -1, out = -1, err = -1;
  if (si && (si->dwFlags & STARTF_USESTDHANDLES)) {
    in = fd_for_std(si->hStdInput);
    out = fd_for_std(si->hStdOutput);
    err = fd_for_std(si->hStdError);
  }
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int report[2];
  if (null_fd < 0 || pipe2(report, O_CLOEXEC) < 0) {
    int e = errno;
    if (null_fd >= 0) close(null_fd);
    set_last_error_from_errno(e);
    return FALSE;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(null_fd);
    close(report[0]);
    close(report[1]);
    set_last_error_from_errno(e);
    return FALSE;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    int std_fds[3] = {in >= 0 ? in : null_fd, out >= 0 ? out : null_fd, err >= 0 ? err : null_fd};
    // Move the sources above 2 first so that dup2 never clobbers one of them.
    for (int i = 0; i < 3; ++i) {
      int moved = fcntl(std_fds[i], F_DUPFD, 3);
      if (moved < 0) _exit(127);
      std_fds[i] = moved;
    }
    for (int i = 0; i < 3; ++i)
      if (dup2(std_fds[i], i) < 0) goto fail;
    if (!dir.empty() && chdir(dir.c_str()) < 0) goto fail;
    if (flags & (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP)) setsid();
    if (identity != nullptr) {
      if (setgroups(0, nullptr) < 0 && errno != EPERM) goto fail;
      if (setgid(static_cast<gid_t>(identity->gid)) < 0 || setuid(static_cast<uid_t>(identity->uid)) < 0) goto fail;
    }
    {
      struct sigaction sa = {};
      sa.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) sigaction(s, &sa, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    // No descriptor but the standard ones reaches the program (the report
    // pipe closes itself at exec).
    if (report[1] > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
    execv(prog.c_str(), args.data());
  fail:
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(null_fd);
  close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do n = read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof child_errno) {
    waitpid(pid, nullptr, 0);
    set_last_error_from_errno(child_errno);
    errno = child_errno;
    return FALSE;
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  HANDLE h = handle_register_process(pidfd, pid);
  if (!h) {
    close(pidfd);
    return FALSE;
  }
  pi->hProcess = h;
  pi->hThread = nullptr;
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = 0;
  return TRUE;
}

BOOL CreateProcessA(const char* application, char* command_line, SECURITY_ATTRIBUTES*,
                    SECURITY_ATTRIBUTES*, BOOL, DWORD flags, void*, const char* cwd,
                    STARTUPINFOA* si, PROCESS_INFORMATION* pi) {
  return process_create_line(nullptr, application, command_line, flags, cwd, si, pi);
}

BOOL process_create_line(const ProcessIdentity* identity, const char* application, const char* command_line,
                         DWORD flags, const char* cwd, const STARTUPINFOA* si, PROCESS_INFORMATION* pi) {
  std::vector<std::string> argv = split_command_line(command_line);
  if (argv.empty() && application) argv.push_back(application);
  if (argv.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The system's paths resolve under the drive root.
  std::string program = map_path(application ? application : argv[0]);
  std::string dir = cwd ? map_path(cwd) : "";
  if (identity == nullptr) return process_create(program.c_str(), argv, flags, cwd ? dir.c_str() : nullptr, si, pi);
  return process_create_as(identity, program.c_str(), argv, flags, cwd ? dir.c_str() : nullptr, si, pi);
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
  if (info.kind == HandleKind::kSection && !to_here) {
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
