// Emulation daemon start: watcher, reaper and the launcher's socket.

#include "lib/daemon/handover.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/threads.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

// Room for each hand-over variable.
constexpr DWORD VARIABLE_SIZE = 128;

DWORD watch_thread(void*) {
  daemonize_watch();
  return 0;
}

// Logs the failure when asked, ends the process when it has an exit status,
// else sets errno and returns -1. The texts are start-up failures that leave
// the program unusable, so they are logged where the default mask keeps them.
int daemonize_fail(int exit_status, int log_flag, const char* text, int error_number) {
  if (log_flag) syslog(LOG_ERR, "%s", text);
  if (exit_status != 0) exit(exit_status);
  errno = error_number;
  return -1;
}

// Decimal text of a non-negative number that fits an int, else -1.
int parse_number(const char* text) {
  if (*text == '\0') return -1;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > 0x7fffffff) return -1;
  }
  return static_cast<int>(value);
}

// A descriptor that lands on 0, 1 or 2 would be closed again by the moves
// below, so those three are opened on the null device first where missing.
bool standard_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return false;
    if (null_fd != fd) {  // lower ones are open, so the lowest free is fd
      close(null_fd);
      return false;
    }
  }
  return true;
}

int take_launcher_socket(int exit_status, int log_flag) {
  char ctrl_text[VARIABLE_SIZE];
  char pid_text[VARIABLE_SIZE];
  DWORD n1 = GetEnvironmentVariableA(FARLINKD_CTRL_VARIABLE, ctrl_text, sizeof ctrl_text);
  DWORD n2 = GetEnvironmentVariableA(FARLINKD_PID_VARIABLE, pid_text, sizeof pid_text);
  if (n1 == 0 || n1 >= sizeof ctrl_text || n2 == 0 || n2 >= sizeof pid_text)
    return daemonize_fail(exit_status, log_flag, "401 Internal error: daemonize GetEnvironmentVariable failed.",
                          EINVAL);
  if (!standard_descriptors_open())
    return daemonize_fail(exit_status, log_flag, "401 Internal error: daemonize ZanDupProcessFd failed.", EBADF);
  int launcher_fd = parse_number(ctrl_text);
  int launcher_pid = parse_number(pid_text);
  int fd = -1;
  errno = EINVAL;
  if (launcher_fd >= 0 && launcher_pid > 0) fd = ZanDupProcessFd(launcher_pid, launcher_fd, getpid());
  if (fd <= 0)
    return daemonize_fail(exit_status, log_flag, "401 Internal error: daemonize ZanDupProcessFd failed.", errno);
  // The connection becomes the standard input, output and error.
  if (fd != 0) {
    dup2(fd, 0);
    close(fd);
  }
  dup2(0, 1);
  dup2(0, 2);

  HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, FARLINKD_EVENT_NAME);
  if (event == nullptr)
    return daemonize_fail(exit_status, log_flag, "401 Internal error: daemonize OpenEvent failed.", ENOENT);
  BOOL set = SetEvent(event);
  CloseHandle(event);
  if (!set) return daemonize_fail(exit_status, log_flag, "401 Internal error: daemonize SetEvent failed.", EINVAL);
  return 0;
}

}  // namespace

void daemonize_reaper(int) {
  int saved = errno;
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
  errno = saved;
}

int daemonize_emulation(int exit_status, int log_flag, const char* ident, int no_watch) {
  if (ident == nullptr) ident = "Unknown";
  thread_lib_init();
  if (!no_watch) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, watch_thread, nullptr, 0, &id);
    if (thread == nullptr) {
      DWORD code = GetLastError();
      nt_map_error(code);
      return daemonize_fail(exit_status, log_flag, "401 Internal error: daemonize CreateThread failed.", errno);
    }
    CloseHandle(thread);
  }
  if (strcmp(ident, "burrowd") == 0) {
    // Installed with sigaction, the handler stays in place for every delivery.
    struct sigaction action = {};
    action.sa_handler = daemonize_reaper;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
  }
  if (strcmp(ident, "ftp") == 0 || strcmp(ident, "telnet") == 0) return take_launcher_socket(exit_status, log_flag);
  return 0;
}

}  // namespace ostrel
