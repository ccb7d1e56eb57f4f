// The console interface's client stubs.
#include "emulation/kernel/zc_interface.h"

#include <unistd.h>

namespace ostrel::zan {

const RPC_INTERFACE ZanConsole_ClientIfSpec = {kConsoleInterfaceId, 1, 0, nullptr, 0, nullptr};

std::string ZanConsoleEndpoint(long console_id) {
  return std::string(kConsoleEndpointPrefix) + " " + std::to_string(console_id);
}

RPC_STATUS ZanConsoleCall(RPC_BINDING_HANDLE binding, uint32_t procnum, const RpcCallData& in, RpcCallData* out) {
  RPC_STATUS s = rpc_client_call(binding, &ZanConsole_ClientIfSpec, procnum, in, out);
  for (int fd : out->fds) close(fd);
  out->fds.clear();
  return s;
}

namespace {

// The result and error words of an answer.
RPC_STATUS result_of(RPC_STATUS s, const RpcCallData& out, int32_t* result, int32_t* error) {
  if (s == RPC_S_OK && out.words.empty()) s = RPC_S_PROTOCOL_ERROR;
  if (result) *result = s == RPC_S_OK ? static_cast<int32_t>(out.words[0]) : -1;
  if (error) *error = s == RPC_S_OK && out.words.size() > 1 ? static_cast<int32_t>(out.words[1]) : 0;
  return s;
}

}  // namespace

RPC_STATUS ConsoleWrite(RPC_BINDING_HANDLE binding, const void* data, uint32_t length, int32_t* result,
                        int32_t* error) {
  RpcCallData in, out;
  in.blocks.emplace_back(static_cast<const char*>(data), length);
  return result_of(ZanConsoleCall(binding, kConsoleWrite, in, &out), out, result, error);
}

RPC_STATUS ConsoleDrain(RPC_BINDING_HANDLE binding, int32_t* result, int32_t* error) {
  RpcCallData out;
  return result_of(ZanConsoleCall(binding, kConsoleDrain, {}, &out), out, result, error);
}

RPC_STATUS ConsoleDeliverControlEvent(RPC_BINDING_HANDLE binding, uint32_t event, int32_t* result) {
  RpcCallData in, out;
  in.words = {event};
  return result_of(ZanConsoleCall(binding, kConsoleDeliverControlEvent, in, &out), out, result, nullptr);
}

RPC_STATUS ConsoleRegisterProcess(RPC_BINDING_HANDLE binding, uint32_t pid, uint32_t* server_pid) {
  RpcCallData in, out;
  in.words = {pid};
  int32_t result = 0;
  RPC_STATUS s = result_of(ZanConsoleCall(binding, kConsoleRegisterProcess, in, &out), out, &result, nullptr);
  if (server_pid) *server_pid = s == RPC_S_OK ? static_cast<uint32_t>(result) : 0;
  return s;
}

RPC_STATUS ConsoleDeregisterProcess(RPC_BINDING_HANDLE binding, uint32_t pid) {
  RpcCallData in, out;
  in.words = {pid};
  return ZanConsoleCall(binding, kConsoleDeregisterProcess, in, &out);
}

RPC_STATUS ConsoleShutdown(RPC_BINDING_HANDLE binding) {
  RpcCallData out;
  return ZanConsoleCall(binding, kConsoleShutdown, {}, &out);
}

}  // namespace ostrel::zan
