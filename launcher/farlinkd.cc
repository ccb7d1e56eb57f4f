// The Telnet launcher: service table, listening sockets, hand-over loop.

#include "launcher/farlinkd.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/config.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/handover.h"
#include "lib/daemon/log.h"
#include "platform/base/descriptors.h"
#include "platform/base/error.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

constexpr int LISTEN_BACKLOG = 60;
constexpr int MAX_SERVICES = 8;

SERVICE_ENTRY service_table[] = {
    {"telnet", SOCK_STREAM, "tcp", 23, "/Velmor/Ostrel/bin/ttywardd.exe", -1, {}},
    {nullptr, 0, nullptr, 0, nullptr, -1, {}},
};

}  // namespace

int farlinkd_sync_seconds() {
  const char* text = getenv(FARLINKD_TEST_SYNC_VARIABLE);
  int seconds = text != nullptr ? atoi(text) : 0;
  return seconds > 0 ? seconds : FARLINKD_SYNC_SECONDS;
}

SERVICE_ENTRY* farlinkd_services() { return service_table; }

int service_port(const char* service, const char* protocol, int default_port) {
  servent* entry = getservbyname(service, protocol);
  if (entry == nullptr) return default_port;
  return ntohs(static_cast<uint16_t>(entry->s_port));
}

void service_open(SERVICE_ENTRY* row) {
  row->sock = -1;
  int s = socket(AF_INET, row->type | SOCK_CLOEXEC, 0);
  if (s < 0) {
    log_numbered("401 Internal error: %s/%s socket failed", row->service, row->protocol);
    return;
  }
  // A restarted launcher binds again while old connections sit in TIME_WAIT.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  memset(&row->address, 0, sizeof row->address);
  row->address.sin_family = AF_INET;
  row->address.sin_addr.s_addr = htonl(INADDR_ANY);
  row->address.sin_port = htons(static_cast<uint16_t>(service_port(row->service, row->protocol, row->port)));
  if (bind(s, reinterpret_cast<sockaddr*>(&row->address), sizeof row->address) < 0) {
    log_numbered("401 Internal error: %s/%s bind failed", row->service, row->protocol);
    close(s);
    return;
  }
  if (row->type == SOCK_STREAM && listen(s, LISTEN_BACKLOG) < 0) {
    log_numbered("401 Internal error: %s/%s bind failed", row->service, row->protocol);
    close(s);
    return;
  }
  row->sock = s;
}

// The trace of each connection on standard error ("someone wants telnet",
// ...) is for debugging: config.cf's "farlinkd.debug" switches it on.
bool g_trace = false;

void service_serve(SERVICE_ENTRY* row, HANDLE sync_event) {
  if (g_trace) fprintf(stderr, "someone wants %s\n", row->service);
  if (row->type != SOCK_STREAM) return;
  int ctrl = accept_cloexec(row->sock, nullptr, nullptr);
  if (ctrl < 0) {
    if (errno != EINTR) log_numbered("301 Internal warning: accept (for %s) failed", row->service);
    return;
  }
  if (g_trace) {
    fprintf(stderr, "accept, ctrl %d\n", ctrl);
    fprintf(stderr, "about to create process for %s\n", row->program);
  }

  char number[16];
  snprintf(number, sizeof number, "%d", ctrl);
  if (!SetEnvironmentVariableA(FARLINKD_CTRL_VARIABLE, number)) {
    log_numbered("401 Internal error: set environment (%d)", static_cast<int>(GetLastError()));
    close(ctrl);
    return;
  }

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (CreateProcessA(row->program, nullptr, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                     &process)) {
    // The event comes first: a process that set it and ended at once has
    // still taken its socket.
    HANDLE waits[2] = {sync_event, process.hProcess};
    int bound = farlinkd_sync_seconds();
    DWORD result = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(bound) * 1000);
    if (result == WAIT_OBJECT_0 + 1) {
      log_numbered("301 Internal warning: process exit before synchronization");
    } else if (result == WAIT_TIMEOUT) {
      // A process that hangs before the hand-over would stop every later
      // connection: it is ended, and the launcher goes on.
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 5000);
      // Ended, it can no longer set the event; a late set must not count
      // for the next process.
      ResetEvent(sync_event);
      log_numbered("301 Internal warning: no synchronization from %s within %d seconds", row->program, bound);
    } else if (result == WAIT_FAILED) {
      log_numbered("401 Internal error: wait event failed (%d)", static_cast<int>(GetLastError()));
    }
    CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
  } else {
    log_numbered("401 Internal error: CreateProcess failed (%d)", static_cast<int>(GetLastError()));
  }
  // The started process holds its own copy by now (or never will).
  close(ctrl);
}

int farlinkd_main(int, char**) {
  daemonize(0, 1, 1, "farlinkd", 0);
  openlog("farlinkd", 17, 24);
  g_trace = config_get_bool("farlinkd.debug", false);
  // Its Telnet proxies ask the driver for each connection's destination.
  tr_note_driver();
  // Ended proxy processes are collected by the kernel: the launcher keeps
  // no record of them, and none may linger as a zombie.
  signal(SIGCHLD, SIG_IGN);

  SERVICE_ENTRY* rows = farlinkd_services();
  for (SERVICE_ENTRY* row = rows; row->service != nullptr; ++row) service_open(row);

  // Only processes of this account can open the event (the default access),
  // which is all that the proxies started here need.
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, TRUE};
  HANDLE sync_event = CreateEventA(&attributes, FALSE, FALSE, FARLINKD_EVENT_NAME);
  // Without the event or the environment no hand-over can work.
  if (sync_event == nullptr) {
    log_numbered("401 Internal error: create event (%d)", static_cast<int>(GetLastError()));
    exit(1);
  }
  char pid_text[16];
  snprintf(pid_text, sizeof pid_text, "%u", static_cast<unsigned>(GetCurrentProcessId()));
  if (!SetEnvironmentVariableA(FARLINKD_CTRL_VARIABLE, "0") || !SetEnvironmentVariableA(FARLINKD_PID_VARIABLE, pid_text))
  {
    log_numbered("401 Internal error: set environment (%d)", static_cast<int>(GetLastError()));
    exit(1);
  }

  for (;;) {
    pollfd fds[MAX_SERVICES];
    SERVICE_ENTRY* owners[MAX_SERVICES];
    nfds_t count = 0;
    for (SERVICE_ENTRY* row = rows; row->service != nullptr && count < MAX_SERVICES; ++row) {
      if (row->sock < 0) continue;
      fds[count] = {row->sock, POLLIN, 0};
      owners[count++] = row;
    }
    int ready = poll(fds, count, -1);
    if (ready < 0 && errno != EINTR) log_numbered("301 Internal warning: select failed");
    if (ready <= 0) {
      Sleep(1000);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i)
      if (fds[i].revents != 0) service_serve(owners[i], sync_event);
  }
}

}  // namespace ostrel
