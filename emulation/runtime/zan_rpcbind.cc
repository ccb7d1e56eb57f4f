// The runtime's binding to the kernel service: the binding critical
// section, the kernel binding, registration and deregistration, the stubs'
// allocator pair and KernelTest. (The console binding comes with the
// terminal client.)
#include "emulation/kernel/zk_interface.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/rpc.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace ostrel::zan {
namespace {

CRITICAL_SECTION g_binding_cs;
RPC_BINDING_HANDLE g_kernel_binding = nullptr;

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

int ZanRegisterWithKernel(DWORD pid, DWORD client_pid, int pipe_fd) {
  ZanWaitForRpcBindingInit();
  // A failed call stands for the raised exception: the service does not
  // run (or refused), and the process runs on unregistered.
  return KernelRegisterProcess(pid, client_pid, pipe_fd) == RPC_S_OK ? 1 : 0;
}

void ZanDeregisterFromKernel() {
  ZanWaitForRpcBindingInit();
  KernelDeregisterProcess(GetCurrentProcessId());
}

}  // namespace ostrel::zan

extern "C" {

void* MIDL_user_allocate(size_t size) { return ZanProcessMalloc(size); }
void MIDL_user_free(void* block) { ZanProcessFree(block); }

int KernelTest(void) { return 1; }

}  // extern "C"
