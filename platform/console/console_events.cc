// Control events. A SIGHUP handler writes a byte down a pipe; one watcher
// thread (taking no signals) waits on that pipe and on the controlling
// terminal for its hang-up, and raises the close event once. Events from
// other processes come through the remote-entry listener. Every event runs
// the handlers on a thread of its own, so a handler may wait (the console
// server's escalation takes seconds) without holding up the next event.
#include "platform/console/console_events.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/net/remote.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

struct Events {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> handlers;
  bool started = false;
  bool hung_up = false;
};

Events& events() {
  static Events* e = new Events;  // used by threads up to the process's end
  return *e;
}

int g_hangup_pipe[2] = {-1, -1};

void on_sighup(int) {
  int saved = errno;
  char c = 1;
  if (write(g_hangup_pipe[1], &c, 1) < 0) {
  }
  errno = saved;
}

DWORD run_handlers(void* parameter) {
  DWORD event = static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    std::lock_guard<std::mutex> g(events().lock);
    handlers = events().handlers;
  }
  for (auto h = handlers.rbegin(); h != handlers.rend(); ++h)
    if ((*h)(event)) return 0;
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

void raise_from_outside(DWORD event) { console_raise_control_event(event); }

void hang_up() {
  {
    std::lock_guard<std::mutex> g(events().lock);
    if (events().hung_up) return;
    events().hung_up = true;
  }
  console_raise_control_event(CTRL_CLOSE_EVENT);
}

void* watch_hangup(void*) {
  // The terminal reports its hang-up to poll without being read.
  int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  for (;;) {
    struct pollfd p[2] = {{g_hangup_pipe[0], POLLIN, 0}, {tty, 0, 0}};
    int n = poll(p, tty >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (p[0].revents & POLLIN) {
      char buffer[16];
      if (read(g_hangup_pipe[0], buffer, sizeof buffer) <= 0) return nullptr;
      hang_up();
    }
    if (tty >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      close(tty);
      tty = -1;
      hang_up();
    }
  }
}

// Starts the delivery (the lock held).
bool start_locked() {
  if (events().started) return true;
  if (pipe2(g_hangup_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  int flags = fcntl(g_hangup_pipe[0], F_GETFL);
  fcntl(g_hangup_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
  int rc = thread_start_detached_quiet(watch_hangup, nullptr);
  if (rc != 0) {
    set_last_error_from_errno(rc);
    return false;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_sighup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
  remote_set_control_routine(raise_from_outside);
  events().started = true;
  return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (platform_should_fail("SetConsoleCtrlHandler")) return FALSE;
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(events().lock);
  auto& list = events().handlers;
  if (!add) {
    for (auto h = list.rbegin(); h != list.rend(); ++h) {
      if (*h == handler) {
        list.erase(std::next(h).base());
        return TRUE;
      }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!start_locked()) return FALSE;
  list.push_back(handler);
  return TRUE;
}

BOOL console_raise_control_event(DWORD event) {
  HANDLE thread = CreateThread(nullptr, 0, run_handlers, reinterpret_cast<void*>(static_cast<uintptr_t>(event)), 0,
                               nullptr);
  if (!thread) return FALSE;
  CloseHandle(thread);
  return TRUE;
}

BOOL console_send_control_event(DWORD pid, DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_LOGOFF_EVENT &&
      event != CTRL_SHUTDOWN_EVENT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return remote_send_control_event(pid, event);
}

void console_ignore_job_control() {
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
}

BOOL console_handle_is_terminal(HANDLE handle) {
  int fd = handle_fd_of(handle);
  return fd >= 0 && isatty(fd) ? TRUE : FALSE;
}

}  // namespace ostrel
