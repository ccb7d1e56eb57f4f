// "ostrelctl service": starts a program as a service of the drive root's
// services table and sends it controls, printing the state it reports.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/security/netapi.h"
#include "platform/tools/ostrelctl.h"
#include "platform/system/service.h"

namespace ostrel {
namespace {

constexpr DWORD kStartTimeoutMs = 30000;
constexpr DWORD kControlTimeoutMs = 10000;

void print_record(const ServiceRecord& r) {
  printf("%s %s checkpoint=%u wait=%u exit=%u\n", r.name.c_str(), service_state_name(r.status.dwCurrentState),
         r.status.dwCheckPoint, r.status.dwWaitHint, r.status.dwWin32ExitCode);
  fflush(stdout);
}

int service_usage() {
  fprintf(stderr,
          "usage: ostrelctl service start [-can-uninstall] [-can-pause] NAME PROGRAM [ARGS...]\n"
          "       ostrelctl service query|stop|pause|continue|interrogate NAME\n");
  return 2;
}

}  // namespace

int ostrelctl_service(int argc, char** argv) {
  // The flags of start: what the network management calls may do.
  DWORD lm_flags = 0;
  while (argc >= 4 && strcmp(argv[2], "start") == 0 &&
         (strcmp(argv[3], "-can-uninstall") == 0 || strcmp(argv[3], "-can-pause") == 0)) {
    lm_flags |= strcmp(argv[3], "-can-uninstall") == 0 ? SERVICE_UNINSTALLABLE : SERVICE_PAUSABLE;
    for (int i = 3; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  if (argc < 4) return service_usage();
  std::string cmd = argv[2], name = argv[3];
  if (!service_name_ok(name)) {
    fprintf(stderr, "ostrelctl: not a service name: %s\n", name.c_str());
    return 2;
  }
  ServiceRecord r;
  DWORD err = 0;
  if (cmd == "start") {
    if (argc < 5) return service_usage();
    if (access(argv[4], X_OK) != 0) {
      fprintf(stderr, "ostrelctl: cannot run %s\n", argv[4]);
      return 1;
    }
    std::vector<std::string> program(argv + 4, argv + argc);
    err = service_start(name, program, kStartTimeoutMs, &r, lm_flags);
    if (err == 0 && r.status.dwCurrentState != SERVICE_RUNNING) err = r.status.dwWin32ExitCode ? r.status.dwWin32ExitCode : 1;
  } else if (argc != 4) {
    return service_usage();
  } else if (cmd == "query") {
    if (!service_table_read(name, &r)) err = ERROR_SERVICE_DOES_NOT_EXIST;
  } else {
    DWORD control = cmd == "stop" ? SERVICE_CONTROL_STOP
                    : cmd == "pause" ? SERVICE_CONTROL_PAUSE
                    : cmd == "continue" ? SERVICE_CONTROL_CONTINUE
                    : cmd == "interrogate" ? SERVICE_CONTROL_INTERROGATE
                                           : 0;
    if (control == 0) return service_usage();
    err = service_control(name, control, kControlTimeoutMs, &r);
  }
  if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
    fprintf(stderr, "ostrelctl: no service %s (error %u)\n", name.c_str(), err);
    return 1;
  }
  print_record(r);
  if (err != 0) {
    fprintf(stderr, "ostrelctl: service %s %s failed (error %u)\n", name.c_str(), cmd.c_str(), err);
    return 1;
  }
  return 0;
}

}  // namespace ostrel
