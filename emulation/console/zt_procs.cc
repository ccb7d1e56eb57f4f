// The process list and the console interface's procedures. Who calls is
// what the transport says: registration, deregistration and reads act on
// the calling process whatever pid the call names, so that no process can
// have zantty start threads in another or take another off the console;
// the end of listening is left to root and zantty's own user, and control
// events (which end the console's programs) to them and the registered
// processes.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "emulation/console/zt_server.h"
#include "emulation/kernel/zc_interface.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace ostrel::zantty {

using zan::kConsoleGetInterruptEvent;
using zan::kConsoleGetRaiseAddress;

bool ProcessList::add(const ClientProcess& p) {
  std::lock_guard<std::mutex> g(lock_);
  for (const ClientProcess& e : entries_) {
    if (e.pid != p.pid) continue;
    if (p.process) CloseHandle(p.process);
    return false;
  }
  entries_.push_back(p);
  return true;
}

bool ProcessList::remove(DWORD pid) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto e = entries_.begin(); e != entries_.end(); ++e) {
    if (e->pid != pid) continue;
    // The interrupt event's value is the client's word for it and is not
    // closed on its say-so.
    if (e->process) CloseHandle(e->process);
    entries_.erase(e);
    return true;
  }
  return false;
}

size_t ProcessList::size() {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.size();
}

bool ProcessList::has(DWORD pid) {
  std::lock_guard<std::mutex> g(lock_);
  for (const ClientProcess& e : entries_)
    if (e.pid == pid) return true;
  return false;
}

uint32_t ProcessList::interrupt_event_of(DWORD pid) {
  std::lock_guard<std::mutex> g(lock_);
  for (const ClientProcess& e : entries_)
    if (e.pid == pid) return e.interrupt_event;
  return 0;
}

ProcessList& process_list() {
  static auto* list = new ProcessList;  // RPC threads may outlive statics
  return *list;
}

bool may_shut_down(uint32_t caller_uid) { return caller_uid == 0 || caller_uid == geteuid(); }

namespace {

constexpr uint32_t kErrorNotBuilt = 90;  // the line discipline's procedures
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

void answer(RpcServerCall* call, long result, long error = 0) {
  call->out.words = {static_cast<uint32_t>(result), static_cast<uint32_t>(error)};
}

void serve_drain(RpcServerCall* call) { answer(call, output_drain()); }

// The procedures of the line discipline and the terminal settings.
void serve_not_built(RpcServerCall* call) { answer(call, -1, kErrorNotBuilt); }

void serve_write(RpcServerCall* call) {
  if (call->in.blocks.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  const std::string& data = call->in.blocks[0];
  long error = 0;
  long n = output_write(data.data(), static_cast<long>(data.size()), &error);
  answer(call, n, error);
}

void serve_deliver(RpcServerCall* call) {
  if (call->in.words.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  // An event ends the console's programs: only one of them, root or
  // zantty's own user may raise it.
  if (!may_shut_down(call->caller_uid) && !process_list().has(call->caller_pid)) {
    call->fault = RPC_S_ACCESS_DENIED;
    return;
  }
  call->out.words = {static_cast<uint32_t>(deliver_control_event(call->in.words[0]))};
}

void serve_register(RpcServerCall* call) {
  // The caller registers itself: the pid in the call is not used.
  DWORD pid = call->caller_pid;
  call->out.words = {0};
  RpcCallData none, raise;
  RPC_STATUS s = rpc_server_callback(call, kConsoleGetRaiseAddress, none, &raise);
  if (s != RPC_S_OK || raise.words.size() != 1) return;
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!process) {
    printf("Failed to open registering process (%d).\n", static_cast<int>(GetLastError()));
    fflush(stdout);
    return;
  }
  // The client opens zantty itself by the pid it is given: a process handle
  // does not travel to another process here.
  RpcCallData me, event;
  me.words = {GetCurrentProcessId()};
  uint32_t interrupt_event = 0;
  if (rpc_server_callback(call, kConsoleGetInterruptEvent, me, &event) == RPC_S_OK && event.words.size() == 1)
    interrupt_event = event.words[0];
  process_list().add({pid, raise.words[0], interrupt_event, process});
  call->out.words = {GetCurrentProcessId()};
}

void serve_deregister(RpcServerCall* call) { process_list().remove(call->caller_pid); }

void serve_shutdown(RpcServerCall* call) {
  if (!may_shut_down(call->caller_uid)) {
    call->fault = RPC_S_ACCESS_DENIED;
    return;
  }
  printf("calling RpcMgmtStopServerListening\n");
  RPC_STATUS s = RpcMgmtStopServerListening(nullptr);
  printf("RpcMgmtStopServerListening returned: 0x%x\n", static_cast<unsigned>(s));
  fflush(stdout);
  if (s != RPC_S_OK) ExitProcess(static_cast<UINT>(s));
  printf("calling RpcServerUnregisterIf\n");
  s = RpcServerUnregisterIf(nullptr, nullptr, 0);
  printf("RpcServerUnregisterIf returned 0x%x\n", static_cast<unsigned>(s));
  fflush(stdout);
  if (s != RPC_S_OK) ExitProcess(static_cast<UINT>(s));
}

const RpcServerRoutine kRoutines[] = {
    serve_drain,      serve_not_built, serve_not_built, serve_not_built, serve_not_built,
    serve_not_built,  serve_write,     serve_not_built, serve_not_built, serve_not_built,
    serve_not_built,  serve_deliver,   serve_register,  serve_deregister, serve_shutdown};
static_assert(sizeof kRoutines / sizeof kRoutines[0] == zan::kConsoleProcedures);
const RPC_DISPATCH_TABLE kDispatch = {zan::kConsoleProcedures, kRoutines};

}  // namespace

RPC_IF_HANDLE console_server_interface(const std::string& id_text) {
  static std::string endpoint;
  static RPC_PROTSEQ_ENDPOINT endpoints[1];
  static RPC_INTERFACE spec;
  endpoint = std::string(zan::kConsoleEndpointPrefix) + " " + id_text;
  endpoints[0] = {"ncalrpc", endpoint.c_str()};
  spec = {zan::kConsoleInterfaceId, 1, 0, &kDispatch, 1, endpoints};
  return &spec;
}

}  // namespace ostrel::zantty
