// The console interface's client stubs.
#include "emulation/kernel/zc_interface.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/files/file.h"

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

// A block of an answer into the caller's buffer, cut to its length; the
// number of bytes copied.
size_t copy_block(const std::string& block, void* buffer, uint32_t length) {
  size_t n = block.size() < length ? block.size() : length;
  if (n) memcpy(buffer, block.data(), n);
  return n;
}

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

RPC_STATUS ConsoleFlow(RPC_BINDING_HANDLE binding, int32_t action, int32_t* result, int32_t* error) {
  RpcCallData in, out;
  in.words = {static_cast<uint32_t>(action)};
  return result_of(ZanConsoleCall(binding, kConsoleFlow, in, &out), out, result, error);
}

RPC_STATUS ConsoleFlush(RPC_BINDING_HANDLE binding, int32_t queue, int32_t* result, int32_t* error) {
  RpcCallData in, out;
  in.words = {static_cast<uint32_t>(queue)};
  return result_of(ZanConsoleCall(binding, kConsoleFlush, in, &out), out, result, error);
}

RPC_STATUS ConsoleSetAttributes(RPC_BINDING_HANDLE binding, int32_t when, const void* termios, int32_t* result,
                                int32_t* error) {
  RpcCallData in, out;
  in.words = {static_cast<uint32_t>(when)};
  in.blocks.emplace_back(static_cast<const char*>(termios), kTermiosSize);
  return result_of(ZanConsoleCall(binding, kConsoleSetAttributes, in, &out), out, result, error);
}

RPC_STATUS ConsoleGetAttributes(RPC_BINDING_HANDLE binding, void* termios, int32_t* result, int32_t* error) {
  RpcCallData out;
  RPC_STATUS s = result_of(ZanConsoleCall(binding, kConsoleGetAttributes, {}, &out), out, result, error);
  // A record of another size is no answer.
  if (s == RPC_S_OK && *result >= 0) {
    if (out.blocks.size() != 1 || out.blocks[0].size() != kTermiosSize) {
      *result = -1;
      return RPC_S_PROTOCOL_ERROR;
    }
    memcpy(termios, out.blocks[0].data(), kTermiosSize);
  }
  return s;
}

RPC_STATUS ConsolePeek(RPC_BINDING_HANDLE binding, void* buffer, uint32_t length, int32_t* result, int32_t* error) {
  RpcCallData in, out;
  in.words = {length};
  RPC_STATUS s = result_of(ZanConsoleCall(binding, kConsolePeek, in, &out), out, result, error);
  if (s == RPC_S_OK && !out.blocks.empty()) copy_block(out.blocks[0], buffer, length);
  return s;
}

RPC_STATUS ConsoleRead(RPC_BINDING_HANDLE binding, void* buffer, uint32_t length, uint32_t pid, bool nonblocking,
                       int32_t* result, int32_t* error, bool* eof) {
  RpcCallData in, out;
  in.words = {length, pid, nonblocking ? 1u : 0u};
  RPC_STATUS s = result_of(ZanConsoleCall(binding, kConsoleRead, in, &out), out, result, error);
  *eof = s == RPC_S_OK && out.words.size() > 2 && out.words[2] != 0;
  if (s != RPC_S_OK || *result <= 0) return s;
  // The count is what arrived: never more than was asked for or sent.
  size_t got = out.blocks.empty() ? 0 : copy_block(out.blocks[0], buffer, length);
  if (static_cast<size_t>(*result) > got) *result = static_cast<int32_t>(got);
  return s;
}

RPC_STATUS ConsoleGetScreenSize(RPC_BINDING_HANDLE binding, uint16_t words[4], int32_t* result) {
  RpcCallData out;
  RPC_STATUS s = result_of(ZanConsoleCall(binding, kConsoleGetScreenSize, {}, &out), out, result, nullptr);
  if (s == RPC_S_OK && out.words.size() < 5) {
    *result = -1;
    return RPC_S_PROTOCOL_ERROR;
  }
  for (int i = 0; s == RPC_S_OK && i < 4; ++i) words[i] = static_cast<uint16_t>(out.words[1 + i]);
  return s;
}

RPC_STATUS ConsoleSetScreenSize(RPC_BINDING_HANDLE binding, const uint16_t words[4], int32_t* result,
                                int32_t* error) {
  RpcCallData in, out;
  in.words = {words[0], words[1], words[2], words[3]};
  return result_of(ZanConsoleCall(binding, kConsoleSetScreenSize, in, &out), out, result, error);
}

RPC_STATUS ConsoleWaitReady(RPC_BINDING_HANDLE binding, uint16_t* flags, uint32_t milliseconds, uint32_t cancel) {
  RpcCallData in, out;
  in.words = {*flags, milliseconds};
  if (cancel != 0) in.words.push_back(cancel);
  int32_t result = 0;
  RPC_STATUS s = result_of(ZanConsoleCall(binding, kConsoleWaitReady, in, &out), out, &result, nullptr);
  *flags = s == RPC_S_OK ? static_cast<uint16_t>(result) : 0;
  return s;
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

uint32_t ConsoleQueueWrite(HANDLE pipe, const void* data, uint32_t length) {
  // A line goes out of a buffer on the stack; longer text in one of the
  // largest message.
  constexpr size_t kSmall = 512;
  char small[kSmall];
  std::string large;
  const char* text = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < length) {
    uint32_t piece = length - done < kConsoleQueuedWriteMax ? length - done : kConsoleQueuedWriteMax;
    size_t size = sizeof kConsoleQueuedWriteTag + piece;
    char* message = small;
    if (size > kSmall) {
      large.resize(size);
      message = large.data();
    }
    memcpy(message, &kConsoleQueuedWriteTag, sizeof kConsoleQueuedWriteTag);
    memcpy(message + sizeof kConsoleQueuedWriteTag, text + done, piece);
    DWORD written = 0;
    if (!WriteFile(pipe, message, static_cast<DWORD>(size), &written, nullptr)) break;
    if (written != size) {
      SetLastError(ERROR_NO_DATA);
      break;
    }
    done += piece;
  }
  return done;
}

}  // namespace ostrel::zan
