// Services: the drive root's services table and the service side of the
// controller (StartServiceCtrlDispatcherA, RegisterServiceCtrlHandlerA,
// SetServiceStatus), never the host's init system.
//
// The table is the directory "/Velmor/Ostrel/services" of the drive root:
// one record per service ("NAME.service", the name in lower case; mode
// 0600, replaced whole under the table's lock file), and, while a program
// that connected through the dispatcher runs, its control socket
// ("NAME.ctl"). "ostrelctl service start" writes the record with a fresh
// token and starts the program with OSTREL_SERVICE_NAME and
// OSTREL_SERVICE_TOKEN; the dispatcher connects only when both match the
// record, else it fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
// Controls reach a connected program through its handler, on the
// dispatcher's thread; a program that never connected gets the signal
// fallbacks (stop SIGTERM, pause SIGSTOP, continue SIGCONT).
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 2;

constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

using SERVICE_STATUS_HANDLE = void*;
using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Runs the first entry's service main on a thread of its own and delivers
// controls until the service reports SERVICE_STOPPED (or its main returns).
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// Only inside a process connected through the dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

// The table, for the controller.
struct ServiceRecord {
  std::string name;
  int pid = 0;
  unsigned long long start_time = 0;  // of pid, to tell a reused pid
  bool dispatcher = false;            // connected through the dispatcher
  std::string token;
  DWORD lm_flags = 0;  // SERVICE_UNINSTALLABLE, SERVICE_PAUSABLE (netapi.h)
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
};

// A name of 1..80 printable characters without slashes.
bool service_name_ok(const std::string& name);
// Reads a record; a record whose process has ended without reporting
// SERVICE_STOPPED reads as stopped with ERROR_PROCESS_ABORTED. False (last
// error ERROR_SERVICE_DOES_NOT_EXIST) without one.
bool service_table_read(const std::string& name, ServiceRecord* record);

// Starts argv (argv[0] a path of the host) as service name, detached in a
// session of its own, and waits up to timeout_ms for it to report running
// or stopped. 0, or a Win32 error (ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_REQUEST_TIMEOUT, ...); record gets the last state seen.
// lm_flags: what the network management calls may do to it (netapi.h).
DWORD service_start(const std::string& name, const std::vector<std::string>& argv, DWORD timeout_ms,
                    ServiceRecord* record, DWORD lm_flags = 0);
// The names of every record of the table, in name order.
std::vector<std::string> service_table_names();
// Sends a control and waits up to timeout_ms for a state that is not
// pending. 0, or a Win32 error; record gets the last state seen.
DWORD service_control(const std::string& name, DWORD control, DWORD timeout_ms, ServiceRecord* record);
// "STOPPED", "RUNNING", ... ("UNKNOWN" for other values).
const char* service_state_name(DWORD state);

}  // namespace ostrel
