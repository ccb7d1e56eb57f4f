// The kernel service. Under the controller the service body reports its
// start-up with rising checkpoints every 1.5 s, runs the RPC server on a
// thread of its own (suspended, and new callers held, while paused) and
// waits for the stop event;
// as a console program it runs the RPC server on the main thread until a
// shutdown arrives.
#include "emulation/kernel/zk_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_limits.h"
#include "emulation/kernel/zan_msq.h"
#include "emulation/kernel/zan_flock.h"
#include "emulation/kernel/zan_sem.h"
#include "emulation/kernel/zan_shm.h"
#include "emulation/kernel/zan_secattr.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_childwatch.h"
#include "emulation/kernel/zk_interface.h"
#include "emulation/kernel/zk_permgroups.h"
#include "emulation/kernel/zk_trash.h"
#include "platform/base/error.h"
#include "platform/net/remote.h"
#include "platform/net/rpc.h"
#include "platform/process/thread.h"
#include "platform/security/token.h"

namespace ostrel::zan {

SERVICE_STATUS ssStatus;
SERVICE_STATUS_HANDLE sshStatusHandle = nullptr;
DWORD dwGlobalErr = 0;
HANDLE hServDoneEvent = nullptr;
HANDLE ZanSystemInterruptEvent = nullptr;
int SERVICE = 1;
HANDLE threadHandle = nullptr;
DWORD TID = 0;
int KernelProcessTableEntry = -1;

namespace {

constexpr DWORD kEventStatusFailed = 0x400007D0u;
constexpr DWORD kEventGroupsReached = 0x400007D1u;
constexpr DWORD kEventRunning = 1000;
constexpr DWORD kStepMs = 1500;
constexpr DWORD kWaitHintMs = 3000;
constexpr DWORD kDcRetryMs = 120000;
constexpr unsigned kMaxCalls = 20;
// Test hook: start-up waits this long (at most a minute) before its first
// step, so the start-pending reports can be watched.
constexpr const char* kHoldStartupVariable = "OSTREL_TEST_HOLD_STARTUP_MS";

HANDLE hSrvInitThread = nullptr;
HANDLE hSrvInitDoneEvent = nullptr;
int g_exit_status = 0;

void console_failure() {
  printf("Failed to initialize the service.\n");
  fflush(stdout);
  // A failed start-up is a failure of the program.
  g_exit_status = 1;
}

}  // namespace

BOOL ReportStatusToSCMgr(DWORD state, DWORD exit_code, DWORD checkpoint, DWORD wait_hint) {
  if (!SERVICE) return TRUE;
  ssStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ssStatus.dwServiceSpecificExitCode = 0;
  ssStatus.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  ssStatus.dwCurrentState = state;
  ssStatus.dwWin32ExitCode = exit_code;
  ssStatus.dwCheckPoint = checkpoint;
  ssStatus.dwWaitHint = wait_hint;
  BOOL ok = SetServiceStatus(sshStatusHandle, &ssStatus);
  if (!ok) StopZantrixService("SetServiceStatus");
  return ok;
}

void StopZantrixService(const char* text) {
  ZAN_LOG_EVENT(kEventStatusFailed, kLogString, text);
  if (hServDoneEvent) SetEvent(hServDoneEvent);
}

DWORD SrvInit(void*) {
  if (const char* hold = getenv(kHoldStartupVariable)) {
    long ms = strtol(hold, nullptr, 10);
    if (ms > 0) Sleep(static_cast<DWORD>(ms < 60000 ? ms : 60000));
  }
  // The service's process object is left as it is: no emulated process
  // needs rights on it (handles reach the service through its interface).
  // The processes it watches are not its children and cannot become ones
  // (unless it is the first process of a pid namespace or a subreaper,
  // where the declaration is refused): the handles it closes at their ends
  // look for no exit status to reap.
  process_declare_adopts_nothing();
  int created = 0;
  ZanRegisterSemFamily();
  ZanRegisterMsqFamily();
  ZanRegisterShmFamily();
  ZanRegisterFlockFamily();
  if (!ZanInitSharedMemory(&created)) return 1;
  int pid = static_cast<int>(GetCurrentProcessId());
  int taken_over = 0;
  int slot = ZanAllocateProcessTableEntry(pid, pid, &taken_over, 1, 0, kNoPreparedSlot);
  if (slot < 0 || taken_over) return 1;
  KernelProcessTableEntry = slot;
  OurProcessTableEntry = slot;
  if (!ZanInitSharedResources(created)) return 1;
  ZanInitMsgHeap();
  ZAN_LOG_EVENT(kEventGroupsReached);
  int found = BroadCastForDCname();
  CreatePermissionGroups();
  CachePermissionGroups();
  if (!ZanInitializeSecurityCriticalSection() || !InitializeChildWatch() || !InitCleanTrsThread()) return 1;
  // The remote entries' sockets that processes left while no service
  // watched them; from here on the watchers remove what each one leaves.
  remote_entries_sweep();
  SetEvent(hSrvInitDoneEvent);
  // The retries for a domain controller run in the background.
  if (!found) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
  while (!found) {
    Sleep(kDcRetryMs);
    ZAN_LOG_EVENT(kEventGroupsReached);
    found = BroadCastForDCname();
  }
  return 0;
}

HANDLE CreateSrvInitThread() {
  hSrvInitDoneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!hSrvInitDoneEvent) return nullptr;
  hSrvInitThread = CreateThread(nullptr, 0, SrvInit, nullptr, 0, nullptr);
  if (!hSrvInitThread) {
    CloseHandle(hSrvInitDoneEvent);
    hSrvInitDoneEvent = nullptr;
    return nullptr;
  }
  return hSrvInitDoneEvent;
}

int GetSrvInitThreadStatus() {
  DWORD code = 0;
  if (!GetExitCodeThread(hSrvInitThread, &code)) return 0;
  return code == STILL_ACTIVE || code == 0 ? 1 : 0;
}

void CloseSrvInitThreadHandles() {
  CloseHandle(hSrvInitDoneEvent);
  CloseHandle(hSrvInitThread);
  hSrvInitDoneEvent = nullptr;
  hSrvInitThread = nullptr;
}

DWORD rpcstart(void*) {
  SECURITY_ATTRIBUTES sa;
  SECURITY_DESCRIPTOR sd;
  ZanInitSecAttr(&sa, &sd);
  RpcServerSetRefusalRoutine(ZanKernelReportRefusal);
  RPC_STATUS s = RpcServerUseAllProtseqsIf(kMaxCalls, &ZanKernel_ServerIfSpec, &sd);
  if (s == RPC_S_OK) s = RpcServerRegisterIf(&ZanKernel_ServerIfSpec, nullptr, nullptr);
  if (s == RPC_S_OK) s = RpcServerListen(1, kMaxCalls, 0);
  if (s != RPC_S_OK) {
    // Without its interface the service cannot serve: it stops with the status.
    dwGlobalErr = static_cast<DWORD>(s);
    if (SERVICE) {
      if (hServDoneEvent) SetEvent(hServDoneEvent);
      ExitThread(static_cast<DWORD>(s));
    }
    g_exit_status = 1;
  }
  return static_cast<DWORD>(s);
}

void service_ctrl(DWORD control) {
  // The new state starts from the current one, so pause while paused and
  // interrogate report what is.
  DWORD state = ssStatus.dwCurrentState;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      ReportStatusToSCMgr(SERVICE_STOP_PENDING, 0, 1, kWaitHintMs);
      SetEvent(hServDoneEvent);
      return;
    case SERVICE_CONTROL_PAUSE:
      if (state == SERVICE_RUNNING) {
        // No new process is taken while paused, as none is by the suspended
        // listener.
        RpcServerHoldNewCallers(true);
        SuspendThread(threadHandle);
        state = SERVICE_PAUSED;
      }
      break;
    case SERVICE_CONTROL_CONTINUE:
      if (state == SERVICE_PAUSED) {
        ResumeThread(threadHandle);
        RpcServerHoldNewCallers(false);
        state = SERVICE_RUNNING;
      }
      break;
    default:
      break;
  }
  ReportStatusToSCMgr(state, 0, 0, 0);
}

void service_main(DWORD, char**) {
  InitializeEventSource(kKernelServiceName);
  if (!SERVICE) {
    ZanSystemInterruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateSrvInitThread();
    if (!done) {
      console_failure();
      return;
    }
    printf("Waiting for initialization of service...\n");
    fflush(stdout);
    while (WaitForSingleObject(done, kStepMs) != WAIT_OBJECT_0) {
      if (!GetSrvInitThreadStatus()) {
        console_failure();
        return;
      }
    }
    CloseSrvInitThreadHandles();
    printf("Starting rpcstart...\n");
    fflush(stdout);
    rpcstart(nullptr);
    return;
  }

  DWORD checkpoint = 1;
  sshStatusHandle = RegisterServiceCtrlHandlerA(kKernelServiceName, service_ctrl);
  if (sshStatusHandle && ReportStatusToSCMgr(SERVICE_START_PENDING, 0, checkpoint++, kWaitHintMs)) {
    hServDoneEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZanSystemInterruptEvent = hServDoneEvent;
    HANDLE done = nullptr;
    bool ok = hServDoneEvent && ReportStatusToSCMgr(SERVICE_START_PENDING, 0, checkpoint++, kWaitHintMs) &&
              (done = CreateSrvInitThread()) != nullptr;
    while (ok) {
      DWORD w = WaitForSingleObject(done, kStepMs);
      if (w == WAIT_OBJECT_0) break;
      ok = ReportStatusToSCMgr(SERVICE_START_PENDING, 0, checkpoint++, kWaitHintMs) && GetSrvInitThreadStatus();
    }
    if (ok) {
      CloseSrvInitThreadHandles();
      ok = ReportStatusToSCMgr(SERVICE_START_PENDING, 0, checkpoint++, kWaitHintMs);
    }
    if (ok) {
      threadHandle = CreateThread(nullptr, 0, rpcstart, nullptr, 0, &TID);
      ok = threadHandle && ReportStatusToSCMgr(SERVICE_RUNNING, 0, 0, 0);
    }
    if (ok) {
      ZAN_LOG_EVENT(kEventRunning);
      WaitForSingleObject(hServDoneEvent, INFINITE);
    }
  }
  if (hServDoneEvent) CloseHandle(hServDoneEvent);
  hServDoneEvent = nullptr;
  // A service reported stopped serves no one: its interface stops
  // listening and its endpoint closes before the report (a caller that
  // looks right after the stop finds nothing). A listener suspended by a
  // pause runs again to end; the wait is bounded by the stop's hint.
  if (threadHandle) {
    ResumeThread(threadHandle);
    if (RpcMgmtStopServerListening(nullptr) == RPC_S_OK) WaitForSingleObject(threadHandle, kWaitHintMs);
  }
  if (sshStatusHandle) ReportStatusToSCMgr(SERVICE_STOPPED, dwGlobalErr, 0, 0);
  ShutdownEventSource();
}

int zankeeper_main(int argc, char** argv) {
  // Over a drive root of an ordinary user, the service is that user.
  if (!token_run_as_drive_owner()) {
    fprintf(stderr, "zankeeper: cannot run as the owner of the drive root\n");
    return static_cast<int>(GetLastError());
  }
  if (argc == 2 && strcmp(argv[1], "install") == 0) return zankeeper_install();
  SERVICE_TABLE_ENTRYA table[] = {{kKernelServiceName, service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherA(table)) return 0;
  DWORD err = GetLastError();
  if (err != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT && err != ERROR_CALL_NOT_IMPLEMENTED)
    return static_cast<int>(err);
  if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    printf("Running as an exe.\n");
    fflush(stdout);
  }
  SERVICE = 0;
  service_main(0, nullptr);
  return g_exit_status;
}

int zankeeper_install() {
  if (!ZanInstallLimitsKey()) {
    fprintf(stderr, "zankeeper: cannot write the registry key HKEY_LOCAL_MACHINE\\%s: error %u\n", kKernelKey,
            static_cast<unsigned>(GetLastError()));
    return 1;
  }
  printf("zankeeper: the registry key HKEY_LOCAL_MACHINE\\%s holds the service's limits\n", kKernelKey);
  return 0;
}

}  // namespace ostrel::zan
