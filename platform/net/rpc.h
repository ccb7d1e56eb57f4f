// Local RPC ("ncalrpc"): an interface (uuid, version, dispatch table of
// hand-written server stubs, its endpoint) served over a sequenced-packet
// local socket per endpoint in the drive root's RPC directory, which only
// root may write to. A call is one request and one answer on a connection
// that the binding keeps for its next calls: the client sends {interface
// uuid and version, procedure number, 32-bit words, byte blocks,
// descriptors} and reads {status, words, blocks, descriptors}. The server
// takes the caller's pid and uid from the socket's credentials, never from
// the call; a client opens a fresh connection when its process or its
// credentials are no longer those the connection was made with (a fork
// child, a changed user).
// During a call the server may call the client back on the same connection
// (rpc_server_callback): the client runs the routine that it registered for
// the interface (rpc_client_set_callbacks) and answers, and its call goes on.
// Callers of other users get a bounded share of the calls (below).
//
// Endpoints made by RpcServerUseAllProtseqsIf last until listening ends
// (RpcMgmtStopServerListening); listening again needs them made again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security/security.h"  // RPC_S_SERVER_UNAVAILABLE (1722)
#include "platform/base/types.h"

namespace ostrel {

using RPC_STATUS = long;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_ACCESS_DENIED = 5;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
constexpr RPC_STATUS RPC_S_ALREADY_REGISTERED = 1711;
constexpr RPC_STATUS RPC_S_ALREADY_LISTENING = 1713;
constexpr RPC_STATUS RPC_S_NO_PROTSEQS_REGISTERED = 1714;
constexpr RPC_STATUS RPC_S_NOT_LISTENING = 1715;
constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
constexpr RPC_STATUS RPC_S_PROTOCOL_ERROR = 1728;
constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr RPC_STATUS EPT_S_NOT_REGISTERED = 1753;

constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;

// Bounds of one call.
constexpr size_t kRpcMaxWords = 256;
constexpr size_t kRpcMaxBlocks = 16;
constexpr size_t kRpcMaxDescriptors = 8;
constexpr size_t kRpcMaxMessage = 65536;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
bool operator==(const GUID& a, const GUID& b);

// What a call carries either way. Descriptors received are owned by the
// receiver: a server stub that keeps one sets its entry to -1; the rest are
// closed after the stub returns.
struct RpcCallData {
  std::vector<uint32_t> words;
  std::vector<std::string> blocks;
  std::vector<int> fds;
};

// A call as a server stub sees it.
struct RpcServerCall {
  uint32_t procnum = 0;
  DWORD caller_pid = 0;  // from the socket's credentials
  uint32_t caller_uid = 0;
  uint32_t caller_gid = 0;
  std::vector<uint32_t> caller_groups;  // supplementary
  RpcCallData in;
  RpcCallData out;
  RPC_STATUS fault = RPC_S_OK;  // non-zero: the client's call fails with it
  int connection = -1;          // the call's connection (for call-backs)
  bool answered = false;        // rpc_server_answer_now sent the answer
  bool answer_sent = false;     // and it went out
};

using RpcServerRoutine = void (*)(RpcServerCall* call);

struct RPC_DISPATCH_TABLE {
  unsigned DispatchTableCount;
  const RpcServerRoutine* DispatchTable;
};

struct RPC_PROTSEQ_ENDPOINT {
  const char* RpcProtocolSequence;
  const char* Endpoint;
};

// An interface: the client's and the server's view are the same record
// (the client leaves the dispatch table null).
struct RPC_INTERFACE {
  GUID InterfaceId;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  const RPC_DISPATCH_TABLE* DispatchTable;
  unsigned RpcProtseqEndpointCount;
  const RPC_PROTSEQ_ENDPOINT* RpcProtseqEndpoint;
};
using RPC_IF_HANDLE = const RPC_INTERFACE*;
using RPC_BINDING_HANDLE = void*;

// Server.
// Opens the interface's "ncalrpc" endpoints. A security descriptor with a
// present null DACL (or none) opens them to every local user; any other
// descriptor to root and the server's own user only. An endpoint that a live server serves gives
// RPC_S_DUPLICATE_ENDPOINT.
RPC_STATUS RpcServerUseAllProtseqsIf(unsigned max_calls, RPC_IF_HANDLE interface_spec, void* security_descriptor);
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE interface_spec, void* manager_type, void* manager_epv);
// interface_spec null: every interface.
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE interface_spec, void* manager_type, unsigned wait_for_calls);
// Serves calls on the calling thread, at most max_calls at once (each on a
// thread of its own), until RpcMgmtStopServerListening; then waits for the
// calls under way. Only the waiting form exists (dont_wait must be 0).
RPC_STATUS RpcServerListen(unsigned min_call_threads, unsigned max_calls, unsigned dont_wait);
// binding must be null (this process's server).
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding);
// While held, no new caller is taken: one that connects waits, its first
// request unanswered and its deadline not begun, until the hold ends (or
// the server stops, which closes it). Connections already taken go on. It
// lasts across listenings, as a service's pause does.
void RpcServerHoldNewCallers(bool hold);
// A connection between calls holds no call and no thread. Callers are
// closed without an answer when a new connection sends no request within
// 5 seconds, or when they run as another user than root and the server's
// own and their user already holds a quarter of max_calls (or these users
// together half of it); a connection still waiting for its first request
// holds one of them. Connections are bounded (16 per call, at least 64, at
// most half the process's descriptors; an eighth of that per user other
// than root and the server's own): at the bound the connection unused for
// longest is let go, which its client notices before its next request and
// calls again on a fresh one; another user's caller that finds none to let
// go is refused. The routine hears of refusals: the first at once, later
// ones at most once every 10 seconds with their number (the last caller's
// pid, uid and reason). It runs on a thread of the server.
using RpcRefusalRoutine = void (*)(DWORD caller_pid, uint32_t caller_uid, const char* why, unsigned count);
void RpcServerSetRefusalRoutine(RpcRefusalRoutine routine);

// Calls the client of the call in progress back: procnum of the routines
// that it registered for the interface, with in; fills out. The client's
// pid in the routine's record is the server's. RPC_S_CALL_FAILED when the
// client went away or did not answer within 30 seconds,
// RPC_S_PROCNUM_OUT_OF_RANGE when it has no such routine.
RPC_STATUS rpc_server_callback(RpcServerCall* call, uint32_t procnum, const RpcCallData& in, RpcCallData* out);

// Answers the call in progress now, with its fault and out as they stand
// (out's descriptors are sent and closed), so that the client goes on
// while the stub does work the client need not wait for. The stub goes on
// as a call (it still counts towards max_calls); what it sets afterwards
// is not sent, it can no longer call the client back (RPC_S_CALL_FAILED),
// and a next call on the connection is served once it returns. False
// when the answer could not be sent (the client went away) or was sent
// already.
bool rpc_server_answer_now(RpcServerCall* call);

// Client.
// The routines that answer a server's call-backs during calls of an
// interface (null: none; a call-back is then answered with
// RPC_S_PROCNUM_OUT_OF_RANGE). A routine sees the server's pid and uid as
// the caller's.
void rpc_client_set_callbacks(RPC_IF_HANDLE interface_spec, const RPC_DISPATCH_TABLE* callbacks);
// "[uuid@]ncalrpc:[netaddr][[endpoint]]" (netaddr empty or this computer).
RPC_STATUS RpcBindingFromStringBindingA(const char* string_binding, RPC_BINDING_HANDLE* binding);
RPC_STATUS RpcBindingToStringBindingA(RPC_BINDING_HANDLE binding, char** string_binding);
RPC_STATUS RpcStringFreeA(char** text);
// A binding without an endpoint gets the interface's "ncalrpc" endpoint.
RPC_STATUS RpcEpResolveBinding(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec);
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);

// Whether a server listens for calls on the binding's endpoint: RPC_S_OK
// when one answers a request there within 5 seconds (a request for no
// interface, which a listening server refuses with RPC_S_UNKNOWN_IF),
// RPC_S_NOT_LISTENING when none does (no endpoint, an endpoint made but not
// served, or no answer in time), RPC_S_ACCESS_DENIED for a server of
// another user than root or this one.
RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding);

// The client side of one call, for hand-written client stubs: sends in (its
// descriptors are sent, not closed) and fills out (the descriptors of an
// answer are the caller's to close). A missing or stopped
// server gives RPC_S_SERVER_UNAVAILABLE; a server that answers with a
// fault gives the fault; a connection lost after the request went gives
// RPC_S_CALL_FAILED (the call may have run, and is not sent again). The
// server must run as root or as this user. Calls of several threads on one
// binding each have a connection of their own.
RPC_STATUS rpc_client_call(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, uint32_t procnum,
                           const RpcCallData& in, RpcCallData* out);
// The same call in two halves, for a caller that has other work while the
// server runs it: the request is sent (the faults of a missing server come
// here), and the answer is read by rpc_client_call_finish (the faults of the
// call come there; out may be null when the answer's contents are not
// wanted). The call holds its connection until it is finished, and the
// binding must live until then; every call sent is finished once.
struct RpcSentCall;
RPC_STATUS rpc_client_call_send(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, uint32_t procnum,
                                const RpcCallData& in, RpcSentCall** sent_call);
RPC_STATUS rpc_client_call_finish(RpcSentCall* sent_call, RpcCallData* out);
// A call whose answer nobody waits for: the request is sent as by
// rpc_client_call_send and its connection closed at once. The server reads
// a request that came before the close and runs it (also once the caller
// has ended); its answer is dropped. Only the faults of sending come back.
RPC_STATUS rpc_client_call_post(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, uint32_t procnum,
                                const RpcCallData& in);

// The wire form (for the transport and its fuzzer). A request's header:
struct RpcRequestHead {
  GUID interface_id = {};
  uint16_t major = 0;
  uint16_t minor = 0;
  uint32_t procnum = 0;
};
// False for anything malformed or beyond the bounds (descriptors are not
// part of the bytes and are left as they are).
bool rpc_parse_request(const std::string& bytes, RpcRequestHead* head, RpcCallData* in);
bool rpc_parse_reply(const std::string& bytes, RPC_STATUS* status, RpcCallData* out);
// A call-back the server sends during a call, and the client's answer.
bool rpc_parse_callback(const std::string& bytes, uint32_t* procnum, RpcCallData* in);
bool rpc_parse_callback_reply(const std::string& bytes, RPC_STATUS* status, RpcCallData* out);

// Path of the socket of an endpoint ("" for a name that cannot be one).
std::string rpc_endpoint_path(const char* endpoint);

}  // namespace ostrel
