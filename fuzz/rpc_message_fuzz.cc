// Local RPC messages as a server and a client read them (calls, answers,
// call-backs and their answers): whatever the bytes,
// a message that parses stays inside the bounds of a call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  RpcRequestHead head;
  RpcCallData in;
  if (rpc_parse_request(bytes, &head, &in)) {
    size_t total = in.words.size() * 4;
    for (const std::string& b : in.blocks) total += b.size();
    if (in.words.size() > kRpcMaxWords || in.blocks.size() > kRpcMaxBlocks || total > bytes.size()) abort();
  }
  RPC_STATUS status = 0;
  RpcCallData out;
  if (rpc_parse_reply(bytes, &status, &out)) {
    if (out.words.size() > kRpcMaxWords || out.blocks.size() > kRpcMaxBlocks) abort();
  }
  uint32_t procnum = 0;
  RpcCallData back;
  if (rpc_parse_callback(bytes, &procnum, &back)) {
    if (back.words.size() > kRpcMaxWords || back.blocks.size() > kRpcMaxBlocks) abort();
  }
  if (rpc_parse_callback_reply(bytes, &status, &back)) {
    if (back.words.size() > kRpcMaxWords || back.blocks.size() > kRpcMaxBlocks) abort();
  }
  return 0;
}
