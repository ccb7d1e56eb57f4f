// Daemon start: the stop-event thread, the one-time thread-layer start-up and
// socket creation with the cause kept for "%m".

#include "lib/daemon/daemon.h"

#include <sys/socket.h>

#include <cstdlib>
#include <mutex>

#include "lib/daemon/flavour.h"
#include "lib/daemon/handover.h"
#include "lib/daemon/log.h"
#include "lib/daemon/threads.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/net/winsock.h"

namespace ostrel {
namespace {

DWORD watch_thread(void*) {
  daemonize_watch();
  return 0;
}

}  // namespace

void initlibuser() {
  static std::once_flag once;
  std::call_once(once, thread_lib_init);
}

void daemonize_watch() {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, SERVICE_EVENT_NAME);
  if (event == nullptr) {
    log_numbered("610 Internal error: Unable to open event %s. Maybe the Ostrel is not installed?",
                 SERVICE_EVENT_NAME);
    ExitProcess(1);
  }
  // Signalled or failed alike: the process ends here and now, whatever the
  // other threads are doing.
  WaitForSingleObject(event, INFINITE);
  ExitProcess(1);
}

int daemonize(int ignored, int exit_status, int log_flag, const char* daemon_name, int no_watch) {
  // The emulation programs also reap children and take over the launcher's
  // socket.
  if (!flavour_is_native()) return daemonize_emulation(exit_status, log_flag, daemon_name, no_watch);
  thread_lib_init();
  if (no_watch) return 0;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, watch_thread, nullptr, 0, &id);
  if (thread != nullptr) {
    CloseHandle(thread);
    return 0;
  }
  DWORD code = GetLastError();
  // Without the watcher the daemon could not be stopped, so this is a start-up
  // failure and is logged where the default mask keeps it.
  if (log_flag) syslog(LOG_ERR, "%s", "401 Internal error: daemonize CreateThread failed.");
  if (exit_status != 0) exit(exit_status);
  nt_map_error(code);
  return -1;
}

int nt_socket(int family, int type, int protocol) {
  int s = ::socket(family, type, protocol);
  if (s < 0) {
    nt_map_error(static_cast<DWORD>(WSAGetLastError()));
    return -1;
  }
  return s;
}

}  // namespace ostrel
