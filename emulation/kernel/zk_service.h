// The kernel service "Zantrix Kernel": its program entry, the service body
// under the controller or as a console program, the control handler, the
// start-up thread and the RPC server of the kernel interface.
#pragma once

#include "platform/system/service.h"
#include "platform/sync/sync.h"
#include "platform/base/types.h"

namespace ostrel::zan {

extern SERVICE_STATUS ssStatus;
extern SERVICE_STATUS_HANDLE sshStatusHandle;
extern DWORD dwGlobalErr;
extern HANDLE hServDoneEvent;
extern HANDLE ZanSystemInterruptEvent;
extern int SERVICE;
extern HANDLE threadHandle;
extern DWORD TID;
extern int KernelProcessTableEntry;

// The program: the exit status. With the one argument "install" it is the
// service's installation (zankeeper_install) and ends.
int zankeeper_main(int argc, char** argv);
// Writes the service's registry key with the limits not set yet at their
// defaults; 0, or 1 with a line on standard error.
int zankeeper_install();
void service_main(DWORD argc, char** argv);
void service_ctrl(DWORD control);
BOOL ReportStatusToSCMgr(DWORD state, DWORD exit_code, DWORD checkpoint, DWORD wait_hint);
void StopZantrixService(const char* text);
DWORD SrvInit(void* unused);
HANDLE CreateSrvInitThread();
int GetSrvInitThreadStatus();
void CloseSrvInitThreadHandles();
DWORD rpcstart(void* unused);

// The texts of the event source "Zantrix Kernel" (null for an unknown id).
const char* ZanKernelEventText(DWORD event_id);

}  // namespace ostrel::zan
