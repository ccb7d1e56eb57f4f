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
#include <cstdlib>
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

int process_owner(pid_t pid, uid_t* uid) {
  if (platform_should_fail_errno("process_owner")) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = pid > 0 ? fopen(path, "re") : nullptr;
  if (!f) {
    errno = ESRCH;
    return -1;
  }
  // "Uid:" then the real, effective, saved and file-system uids.
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    unsigned long real = 0, effective = 0;
    if (sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
      *uid = static_cast<uid_t>(effective);
      found = true;
    }
  }
  fclose(f);
  if (!found) errno = ESRCH;
  return found ? 0 : -1;
}

std::vector<pid_t> process_group_members(pid_t group) {
  std::vector<pid_t> members;
  if (platform_should_fail_errno("process_group_members") || group <= 0) return members;
  DIR* d = opendir("/proc");
  if (!d) return members;
  while (struct dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (!f) continue;
    char line[512];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // "pid (name) state ppid pgrp ...": the name may hold anything but
    // ends at the last ')'.
    const char* close_paren = got ? strrchr(line, ')') : nullptr;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close_paren && sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
        state != 'Z')
      members.push_back(pid);
  }
  closedir(d);
  return members;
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
