#include "wardhub/runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/daemon/sysio.h"
#include "platform/base/descriptors.h"
#include "platform/base/paths.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

// Detached processes whose end nobody waits for; collected by the timer.
std::vector<pid_t> g_unwaited;
constexpr size_t UNWAITED_MAX = 256;

// Every detached process from its start until its end was waited for. The
// child reaper's wait for any child may take one first (a child sends its
// end signal once it has run a program, whatever it was started with): it
// then leaves the status here for the detached wait.
struct Detached {
  bool ended = false;
  int status = 0;
};
std::mutex g_detached_mutex;
std::condition_variable g_detached_changed;
std::map<pid_t, Detached> g_detached;
constexpr std::chrono::seconds REAPED_WAIT{10};

// Waits for a detached process: its status in *status and the pid; with
// no_hang 0 while it runs; -1 with errno set (EINTR, ECHILD).
pid_t wait_child(pid_t pid, int* status, bool no_hang) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_detached_mutex);
      auto it = g_detached.find(pid);
      if (it == g_detached.end()) {
        errno = ECHILD;
        return -1;
      }
      if (it->second.ended) {
        *status = it->second.status;
        g_detached.erase(it);
        return pid;
      }
    }
    int got_status = 0;
    pid_t got = waitpid(pid, &got_status, no_hang ? WNOHANG : 0);
    if (got == pid) {
      std::lock_guard<std::mutex> lock(g_detached_mutex);
      g_detached.erase(pid);
      *status = got_status;
      return pid;
    }
    if (got == 0) return 0;
    if (errno != ECHILD) return -1;
    // The reaper took it: its status follows through detached_reaped, right
    // after the reaper's wait. A wait that took it without saying so (none
    // of the daemon's) leaves it unknown, as ECHILD.
    std::unique_lock<std::mutex> lock(g_detached_mutex);
    auto ended = [pid] {
      auto it = g_detached.find(pid);
      return it == g_detached.end() || it->second.ended;
    };
    if (no_hang) {
      if (!ended()) return 0;
    } else if (!g_detached_changed.wait_for(lock, REAPED_WAIT, ended)) {
      g_detached.erase(pid);
      errno = ECHILD;
      return -1;
    }
  }
}

// In the child: only async-signal-safe calls up to the exec.
[[noreturn]] void child_exec(const char* path, char* const argv[], int stdout_fd, int error_pipe) {
  if (stdout_fd >= 0) {
    dup2(stdout_fd, 1);
    dup2(stdout_fd, 2);
  }
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0 && devnull != 0) dup2(devnull, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < 32; s++) {
    if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
  }
  execv(path, argv);
  int e = errno;
  if (error_pipe >= 0) (void)!write(error_pipe, &e, sizeof e);
  _exit(0);
}

// Reads the exec result of a child: 0 when the exec succeeded, else the
// error number.
int exec_result(int error_pipe) {
  int e = 0;
  ssize_t n;
  do {
    n = read(error_pipe, &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close(error_pipe);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

}  // namespace

bool outside_program_present(const char* system_path) {
  struct stat st;
  return lstat(sys_path(system_path).c_str(), &st) == 0 || errno != ENOENT;
}

int vpn_change(int how) {
  if (how != 1 && how != 2) {
    wh_log("301 Internal warning: bad argument to vpn_change (%d)", how);
    return -1;
  }
  if (!outside_program_present(VPN_PROGRAM)) {
    static bool noted = false;
    if (!noted) wh_log("110 No VPN program %s: wardhub runs none", VPN_PROGRAM);
    noted = true;
    return 0;
  }
  std::string path = sys_path(VPN_PROGRAM);
  char arg0[] = "vpn";
  char enable[] = "enable";
  char disable[] = "disable";
  char* argv[] = {arg0, how == 1 ? enable : disable, nullptr};
  int pipefd[2];
  if (sys_pipe(pipefd, false) < 0) {
    wh_log("603 fork failed (%m)");
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    wh_log("603 fork failed (%m)");
    close(pipefd[0]);
    close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    close(pipefd[0]);
    child_exec(path.c_str(), argv, -1, pipefd[1]);
  }
  close(pipefd[1]);
  if (int e = exec_result(pipefd[0])) {
    errno = e;
    wh_log("605 Can't execute %s (%m)", VPN_PROGRAM);
  }
  return 0;
}

pid_t spawn_detached(const char* system_path, char* const argv[], int stdout_fd) {
  std::string path = sys_path(system_path);
  int pipefd[2];
  if (sys_pipe(pipefd, false) < 0) return -1;
  // Recorded before the reaper can take it: the lock is held across the
  // fork (the child only runs the program and never touches it).
  g_detached_mutex.lock();
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) g_detached[pid] = Detached{};
    g_detached_mutex.unlock();
  }
  if (pid < 0) {
    int e = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    close(pipefd[0]);
    child_exec(path.c_str(), argv, stdout_fd, pipefd[1]);
  }
  close(pipefd[1]);
  if (int e = exec_result(pipefd[0])) {
    wait_detached(pid);
    errno = e;
    return -1;
  }
  return pid;
}

int wait_detached(pid_t pid) {
  int status = 0;
  while (wait_child(pid, &status, false) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool detached_reaped(pid_t pid, int status) {
  std::lock_guard<std::mutex> lock(g_detached_mutex);
  auto it = g_detached.find(pid);
  if (it == g_detached.end() || it->second.ended) return false;
  it->second.ended = true;
  it->second.status = status;
  g_detached_changed.notify_all();
  return true;
}

void reap_detached() {
  for (size_t i = 0; i < g_unwaited.size();) {
    int status;
    if (wait_child(g_unwaited[i], &status, true) != 0) {
      g_unwaited.erase(g_unwaited.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
}

bool runner_open(RUNNER* runner, const char* system_path, char* const argv[], const char* mode) {
  runner->fd = -1;
  runner->pid = -1;
  runner->after_cr = false;
  if (!mode || strcasecmp(mode, "r") != 0) return false;
  int pipefd[2];
  if (sys_pipe(pipefd, false) < 0) return false;
  pid_t pid = spawn_detached(system_path, argv, pipefd[1]);
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return false;
  }
  runner->fd = pipefd[0];
  runner->pid = pid;
  return true;
}

bool runner_gets(RUNNER* runner, char* buffer, int size) {
  int n = 0;
  if (size <= 0) return false;
  while (n < size - 1) {
    char c;
    ssize_t r = read(runner->fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (c == '\n' && runner->after_cr) {
      runner->after_cr = false;
      continue;
    }
    runner->after_cr = c == '\r';
    if (c == '\r' || c == '\n') {
      buffer[n++] = '\n';
      break;
    }
    buffer[n++] = c;
  }
  buffer[n] = '\0';
  return n > 0;
}

void runner_close(RUNNER* runner) {
  if (runner->fd >= 0) close(runner->fd);
  runner->fd = -1;
  if (runner->pid > 0) {
    int status;
    if (wait_child(runner->pid, &status, true) == 0) {
      if (g_unwaited.size() < UNWAITED_MAX) {
        g_unwaited.push_back(runner->pid);
      } else {
        // Too many unfinished: wait for this one rather than leak it.
        wait_detached(runner->pid);
      }
    }
  }
  runner->pid = -1;
}

}  // namespace ostrel
