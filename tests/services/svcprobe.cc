// svcprobe: a service for the tests. "svcprobe [START_MS [EXIT]]" stays
// start-pending for START_MS (reporting a new checkpoint every 100 ms),
// then runs accepting stop and pause/continue, and reports stopped with
// the Win32 exit code EXIT. Started otherwise than by the controller it
// prints "dispatcher error N" and exits 3.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "platform/base/error.h"
#include "platform/system/service.h"
#include "platform/sync/sync.h"

namespace {

using namespace ostrel;

SERVICE_STATUS_HANDLE g_handle;
SERVICE_STATUS g_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
HANDLE g_done;
DWORD g_start_ms = 0;
DWORD g_exit = 0;

void report(DWORD state, DWORD checkpoint) {
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  g_status.dwCheckPoint = checkpoint;
  g_status.dwWaitHint = state == SERVICE_START_PENDING ? 1000 : 0;
  SetServiceStatus(g_handle, &g_status);
}

void handler(DWORD control) {
  DWORD state = g_status.dwCurrentState;
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 1);
    SetEvent(g_done);
    return;
  }
  if (control == SERVICE_CONTROL_PAUSE) state = SERVICE_PAUSED;
  if (control == SERVICE_CONTROL_CONTINUE) state = SERVICE_RUNNING;
  report(state, 0);
}

void service_main(DWORD, char**) {
  g_handle = RegisterServiceCtrlHandlerA("svcprobe", handler);
  if (!g_handle) return;
  g_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD checkpoint = 1;
  for (DWORD waited = 0; waited < g_start_ms; waited += 100) {
    report(SERVICE_START_PENDING, checkpoint++);
    Sleep(100);
  }
  report(SERVICE_RUNNING, 0);
  WaitForSingleObject(g_done, INFINITE);
  g_status.dwWin32ExitCode = g_exit;
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_start_ms = static_cast<DWORD>(strtoul(argv[1], nullptr, 10));
  if (argc > 2) g_exit = static_cast<DWORD>(strtoul(argv[2], nullptr, 10));
  SERVICE_TABLE_ENTRYA table[] = {{"svcprobe", service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    printf("dispatcher error %u\n", static_cast<unsigned>(GetLastError()));
    return 3;
  }
  return 0;
}
