// The runtime's binding to the kernel service: the binding critical
// section, the kernel binding, registration and deregistration, the stubs'
// allocator pair and KernelTest; the console binding, the answers to the
// console server's call-backs and the translation of the handles that the
// console interface carries.
#include <cstdio>
#include <cstring>

#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zc_interface.h"
#include "emulation/kernel/zk_interface.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/process/process.h"
#include "platform/net/rpc.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

CRITICAL_SECTION g_binding_cs OSTREL_FORK_LOCK;
RPC_BINDING_HANDLE g_kernel_binding OSTREL_FORK_STATE = nullptr;
RPC_BINDING_HANDLE g_console_binding = nullptr;
DWORD g_console_server_pid = 0;
// The process's own registration while its answer is still to be read.
RpcSentCall* g_registration = nullptr;

// The console server's call-backs during registration.
void answer_raise_address(RpcServerCall* call) { call->out.words = {ZanRaiseToken()}; }

void answer_interrupt_event(RpcServerCall* call) {
  if (call->in.words.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  // The server names itself by pid; the caller of the call-back is the
  // server as the transport says, and only it is opened.
  if (call->in.words[0] != call->caller_pid) {
    call->fault = RPC_S_ACCESS_DENIED;
    return;
  }
  HANDLE server = OpenProcess(PROCESS_DUP_HANDLE, FALSE, call->caller_pid);
  call->out.words = {server ? ZanGetInterruptEventForServer(server) : 0u};
}

const RpcServerRoutine kCallbacks[] = {answer_raise_address, answer_interrupt_event};
const RPC_DISPATCH_TABLE kCallbackTable = {kConsoleCallbacks, kCallbacks};

}  // namespace

void ZanInitRpcBindingCS() { InitializeCriticalSection(&g_binding_cs); }
void ZanEnterRpcBindingCS() { EnterCriticalSection(&g_binding_cs); }
void ZanLeaveRpcBindingCS() { LeaveCriticalSection(&g_binding_cs); }

void ZanWaitForRpcBindingInit() {
  EnterCriticalSection(&g_binding_cs);
  LeaveCriticalSection(&g_binding_cs);
}

int ZanBindKernel() {
  ZanWaitForRpcBindingInit();
  EnterCriticalSection(&g_binding_cs);
  int ok = 0;
  if (g_kernel_binding) RpcBindingFree(&g_kernel_binding);
  if (RpcBindingFromStringBindingA("ncalrpc:", &g_kernel_binding) == RPC_S_OK &&
      RpcEpResolveBinding(g_kernel_binding, &ZanKernel_ClientIfSpec) == RPC_S_OK) {
    // The binding is complete when it can be written out again.
    char* text = nullptr;
    if (RpcBindingToStringBindingA(g_kernel_binding, &text) == RPC_S_OK) {
      RpcStringFreeA(&text);
      ok = 1;
    }
  }
  LeaveCriticalSection(&g_binding_cs);
  return ok;
}

int ZanBindConsoleServer() {
  ZanWaitForRpcBindingInit();
  EnterCriticalSection(&g_binding_cs);
  int ok = 0;
  if (g_console_binding) RpcBindingFree(&g_console_binding);
  rpc_client_set_callbacks(&ZanConsole_ClientIfSpec, &kCallbackTable);
  char text[64];
  snprintf(text, sizeof text, "%s[%s %d]", "ncalrpc:", kConsoleEndpointPrefix, ZanGetConsoleId());
  if (RpcBindingFromStringBindingA(text, &g_console_binding) == RPC_S_OK) {
    char* check = nullptr;
    if (RpcBindingToStringBindingA(g_console_binding, &check) == RPC_S_OK) {
      RpcStringFreeA(&check);
      ok = 1;
    }
  }
  LeaveCriticalSection(&g_binding_cs);
  return ok;
}

void ZanUnbindConsoleServer(int deregister) {
  ZanWaitForRpcBindingInit();
  if (deregister && g_console_binding) ConsoleDeregisterProcess(g_console_binding, GetCurrentProcessId());
  EnterCriticalSection(&g_binding_cs);
  if (g_console_binding) RpcBindingFree(&g_console_binding);
  LeaveCriticalSection(&g_binding_cs);
}

RPC_BINDING_HANDLE ZanConsoleBinding() { return g_console_binding; }
void ZanSetConsoleServerPid(DWORD pid) { g_console_server_pid = pid; }
DWORD ZanConsoleServerPid() { return g_console_server_pid; }

int ZanRegisterWithKernel(DWORD pid, DWORD client_pid, int pipe_fd) {
  ZanWaitForRpcBindingInit();
  // A failed call stands for the raised exception: the service does not
  // run (or refused), and the process runs on unregistered.
  return KernelRegisterProcess(pid, client_pid, pipe_fd) == RPC_S_OK ? 1 : 0;
}

void* ZanSendKernelRegistration(DWORD pid, DWORD client_pid, int pipe_fd) {
  ZanWaitForRpcBindingInit();
  RpcSentCall* sent = nullptr;
  return KernelRegisterProcessSend(pid, client_pid, pipe_fd, &sent) == RPC_S_OK ? sent : nullptr;
}

int ZanFinishKernelRegistration(void* sent) {
  if (!sent) return 0;
  return KernelRegisterProcessFinish(static_cast<RpcSentCall*>(sent)) == RPC_S_OK ? 1 : 0;
}

void ZanSendRegistration() {
  ZanWaitForRpcBindingInit();
  DWORD pid = GetCurrentProcessId();
  RPC_STATUS s = KernelRegisterProcessSend(pid, pid, -1, &g_registration);
  if (s != RPC_S_OK) g_registered = 0;
}

bool ZanRegistrationOutstanding() { return g_registration != nullptr; }

int ZanFinishRegistration() {
  if (g_registration) {
    RpcSentCall* sent = g_registration;
    g_registration = nullptr;
    g_registered = KernelRegisterProcessFinish(sent) == RPC_S_OK ? 1 : 0;
  }
  return g_registered;
}

void ZanDeregisterFromKernel() {
  ZanWaitForRpcBindingInit();
  // The process ends without waiting for the service's answer: the service
  // knows it by its record, and its watcher sees the end.
  KernelPostDeregisterProcess(GetCurrentProcessId());
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

uint32_t ZanGetInterruptEventForServer(void* server_process) {
  HANDLE event = nullptr;
  uint32_t value = 0;
  if (DuplicateHandle(GetCurrentProcess(), ZanInterruptEvent(), server_process, &event, 0, FALSE,
                      DUPLICATE_SAME_ACCESS)) {
    value = handle_value(event);
  } else if (GetLastError() != ERROR_NOT_SUPPORTED) {
    panic("Kernel Duplicate Handle failed %d\n", static_cast<int>(GetLastError()));
  }
  // The event goes to the server as the token of a hold granted to it,
  // which the server takes when this process holds the event too. Where
  // the platform cannot send it (ERROR_NOT_SUPPORTED) the server has none
  // for this process (value 0), and its reads wait on their input only.
  ZanCloseHandle(server_process, kTypeProcess);
  return value;
}

// The console interface's transmitted handle: a value that names an object
// in the console server, duplicated into this process.
void ZanConsoleHandleToXmit(const uint32_t* value, uint32_t** transmitted) {
  uint32_t local = 0;
  HANDLE server = OpenProcess(PROCESS_DUP_HANDLE, FALSE, ZanConsoleServerPid());
  if (server) {
    HANDLE h = nullptr;
    if (DuplicateHandle(server, handle_from_value(*value), GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
      local = handle_value(h);
    ZanCloseHandle(server, kTypeProcess);
  }
  *transmitted = static_cast<uint32_t*>(MIDL_user_allocate(sizeof(uint32_t)));
  if (*transmitted == nullptr) ZanAssertionFailed("NULL != *rpc_handle", __FILE__);
  **transmitted = local;
}
void ZanConsoleHandleFromXmit(const uint32_t*, uint32_t*) {}
void ZanConsoleHandleFreeXmit(uint32_t* transmitted) { MIDL_user_free(transmitted); }
void ZanConsoleHandleFreeInst(uint32_t*) {}

void* MIDL_user_allocate(size_t size) { return ZanProcessMalloc(size); }
void MIDL_user_free(void* block) { ZanProcessFree(block); }

int KernelTest(void) { return 1; }

}  // extern "C"
