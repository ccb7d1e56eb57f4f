// evrelayd: start-up with its retry loops, the exit watcher and the
// five-second cycle of rotation check and pruning.
#include <cstdlib>
#include <ctime>

#include "lib/daemon/config.h"
#include "lib/daemon/dacl.h"
#include "lib/daemon/log.h"
#include "logging/logwriter.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

constexpr const char* SERVICE_EVENT_NAME = "OstrelServiceEvent";
constexpr DWORD CYCLE_MS = 5000;
constexpr DWORD RETRY_MS = 1000;
constexpr long MIN_QUANTUM_MS = 5000;

LogWriter writer;

// The cycle lasts CYCLE_MS unless the test seam OSTREL_EVRELAYD_CYCLE_MS
// makes it shorter.
DWORD cycle_ms() {
  const char* text = getenv("OSTREL_EVRELAYD_CYCLE_MS");
  long v = text != nullptr ? strtol(text, nullptr, 10) : 0;
  return v > 0 && v <= static_cast<long>(CYCLE_MS) ? static_cast<DWORD>(v) : CYCLE_MS;
}

DWORD exit_watcher(void*) {
  HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, SERVICE_EVENT_NAME);
  if (stop == nullptr) return 0;  // no controller: evrelayd runs on
  DWORD wait = WaitForSingleObject(stop, INFINITE);
  if (wait != WAIT_OBJECT_0) return 0;
  packetlog_flush_pending();
  ExitProcess(0);
}

}  // namespace

int evrelayd_main() {
  long megabytes = config_get_int("log.max_disk_space", 0);
  writer.limit = megabytes > 0 ? static_cast<uint64_t>(megabytes) << 20 : 0;
  writer.shutdown_daily = config_get_bool("evrelayd.shutdown_daily", false);
  config_logfile(writer.logfile, sizeof writer.logfile);
  config_oldlogs(writer.oldlogs, sizeof writer.oldlogs);
  openlog("evrelayd", LOG_PID, LOG_LOCAL0);
  log_numbered("117 Daemon starting");

  // The archive request event gets the process's default access (root
  // alone), not an access list open to every local user.
  set_default_dacl();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  while ((writer.archive_event = CreateEventA(&inherit, TRUE, FALSE, LOG_ARCHIVE_EVENT_NAME)) == nullptr) {
    log_numbered("401 Internal error: CreateEvent (%d)", static_cast<int>(GetLastError()));
    Sleep(RETRY_MS);
  }
  for (;;) {
    writer.file_mutex = CreateMutexA(nullptr, FALSE, LOG_FILE_MUTEX_NAME);
    if (writer.file_mutex != nullptr) break;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
      writer.file_mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, LOG_FILE_MUTEX_NAME);
      if (writer.file_mutex != nullptr) break;
      log_numbered("401 Internal error: OpenMutex (%d)", static_cast<int>(GetLastError()));
    } else {
      log_numbered("401 Internal error: CreateMutex (%d)", static_cast<int>(error));
    }
    Sleep(RETRY_MS);
  }
  for (;;) {
    HANDLE watcher = CreateThread(nullptr, 0, exit_watcher, nullptr, 0, nullptr);
    if (watcher != nullptr) {
      CloseHandle(watcher);
      break;
    }
    log_numbered("401 Internal error: CreateThread (%d)", static_cast<int>(GetLastError()));
    Sleep(RETRY_MS);
  }

  long quantum = config_get_int("evrelayd.logging_sleep_quantum", 60000);
  if (quantum < MIN_QUANTUM_MS) quantum = MIN_QUANTUM_MS;
  if (!packetlog_start(static_cast<DWORD>(quantum)) || !packetlog_start_flush()) {
    log_numbered("401 Internal error: unable to create kernel logging thread");
    return 1;
  }

  const DWORD cycle = cycle_ms();
  for (;;) {
    Sleep(cycle);
    logwriter_rotation_check(&writer, time(nullptr));
    if (writer.limit != 0) logwriter_prune(writer);
  }
}

}  // namespace ostrel
