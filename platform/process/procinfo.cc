// Other processes by number (pins, descriptor copies, held sockets) and
// children started without an exit signal, over the host's process calls.
#include "platform/process/procinfo.h"

#include <dirent.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/error.h"
#include "platform/process/thread.h"

namespace ostrel {

int process_pin_open(pid_t pid) {
  if (platform_should_fail_errno("process_pin_open")) return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int process_pin_signal(int pin, int sig) {
  if (platform_should_fail_errno("process_pin_signal")) return -1;
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pin, sig, nullptr, 0));
}

int process_copy_descriptor(pid_t pid, int fd) {
  if (platform_should_fail_errno("process_copy_descriptor")) return -1;
  int pin = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pin < 0) return -1;  // ESRCH for an unknown process
  int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pin, fd, 0));
  int saved = errno;
  close(pin);
  errno = saved;
  return copy < 0 ? -1 : copy;
}

bool process_holds_socket(pid_t pid, unsigned long inode) {
  if (platform_should_fail_errno("process_holds_socket")) return false;
  char dir[64];
  snprintf(dir, sizeof dir, "/proc/%d/fd", static_cast<int>(pid));
  DIR* d = opendir(dir);
  if (!d) return false;
  char want[64];
  snprintf(want, sizeof want, "socket:[%lu]", inode);
  bool found = false;
  int entries = 0;
  while (dirent* e = readdir(d)) {
    if (entries++ > 65536) break;
    char path[320], target[64];
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (strcmp(target, want) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::string process_program(pid_t pid) {
  if (platform_should_fail_errno("process_program")) return std::string();
  char link[64];
  if (pid == 0) {
    snprintf(link, sizeof link, "/proc/self/exe");
  } else {
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  }
  char exe[PATH_MAX];
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

std::string process_own_program() {
  if (platform_should_fail_errno("process_own_program")) return std::string();
  return process_program(0);
}

pid_t process_start_quiet() {
  if (platform_should_fail_errno("process_start_quiet")) return -1;
  auto pid = static_cast<pid_t>(syscall(SYS_clone, 0UL, nullptr, nullptr, nullptr, 0UL));
  if (pid == 0) process_id_forget();
  return pid;
}

pid_t process_wait_quiet(pid_t pid, int* status, bool no_hang) {
  if (platform_should_fail_errno("process_wait_quiet")) return -1;
  return waitpid(pid, status, __WCLONE | (no_hang ? WNOHANG : 0));
}

bool process_child_ended_unreaped() {
  if (platform_should_fail_errno("process_child_ended_unreaped")) return false;
  siginfo_t si = {};
  return waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0;
}

}  // namespace ostrel
