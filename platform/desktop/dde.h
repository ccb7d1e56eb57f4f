// DDE conversations between processes of a drive root.
//
// A server names a service (DdeNameService); each service is a local
// socket of its own in the root-only directory "<root>/run/ostrel/dde",
// named after the service in lower case (letters, digits, '.', '_' and '-'
// only, at most 64). A client connects to a service and topic
// (DdeConnect) and sends execute commands (DdeClientTransaction with
// XTYP_EXECUTE), each acknowledged by the server's callback. The server's
// callbacks run on a thread of the instance, one at a time; for
// XTYP_CONNECT its hconv argument is the conversation being offered (NULL
// on the platform), so DdeQueryConvPeer tells the server the sender's pid
// and uid from the socket's credentials for every callback. Every call
// honours platform_fail_next under its own name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace ostrel {

using HSZ = void*;
using HCONV = void*;
using HDDEDATA = void*;
using PFNCALLBACK = HDDEDATA (*)(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                                 ULONG_PTR data1, ULONG_PTR data2);

constexpr UINT XTYP_CONNECT = 0x1062u;
constexpr UINT XTYP_EXECUTE = 0x4050u;
constexpr UINT XTYP_DISCONNECT = 0x80C2u;

constexpr DWORD APPCMD_CLIENTONLY = 0x10u;
constexpr DWORD CBF_FAIL_CONNECTIONS = 0x2000u;
constexpr DWORD CBF_FAIL_EXECUTES = 0x8000u;
constexpr DWORD CBF_FAIL_ALLSVRXACTIONS = 0x3f000u;

constexpr UINT DNS_REGISTER = 0x1u;
constexpr UINT DNS_UNREGISTER = 0x2u;
constexpr int CP_WINANSI = 1004;
constexpr DWORD DDE_FACK = 0x8000u;
constexpr DWORD TIMEOUT_ASYNC = 0xFFFFFFFFu;

constexpr UINT DMLERR_NO_ERROR = 0;
constexpr UINT DMLERR_DLL_USAGE = 0x4004;
constexpr UINT DMLERR_EXECACKTIMEOUT = 0x4005;
constexpr UINT DMLERR_INVALIDPARAMETER = 0x4006;
constexpr UINT DMLERR_NO_CONV_ESTABLISHED = 0x400a;
constexpr UINT DMLERR_NOTPROCESSED = 0x4009;
constexpr UINT DMLERR_SYS_ERROR = 0x400f;

// The largest execute command (64 KiB).
constexpr size_t kDdeMaxData = 64u * 1024;

// *instance must be 0 (a new instance); DMLERR_NO_ERROR or an error code,
// with the last error set too.
UINT DdeInitializeA(DWORD* instance, PFNCALLBACK callback, DWORD commands, DWORD reserved);
// Ends the instance's services and conversations.
BOOL DdeUninitialize(DWORD instance);
UINT DdeGetLastError(DWORD instance);

HSZ DdeCreateStringHandleA(DWORD instance, const char* text, int code_page);
BOOL DdeFreeStringHandle(DWORD instance, HSZ hsz);
// The string's length; copied (cut to size - 1 and NUL-terminated) when
// buffer is given.
DWORD DdeQueryStringA(DWORD instance, HSZ hsz, char* buffer, DWORD size, int code_page);

// A conversation with service on topic; null with the last error
// (ERROR_FILE_NOT_FOUND: no server; ERROR_ACCESS_DENIED: refused).
HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, void* context);
BOOL DdeDisconnect(HCONV conv);
// The process on the other side of a conversation.
BOOL DdeQueryConvPeer(HCONV conv, DWORD* pid, DWORD* uid);

HDDEDATA DdeCreateDataHandle(DWORD instance, const BYTE* source, DWORD size, DWORD offset, HSZ item, UINT format,
                             UINT commands);
// Bytes copied from offset (the size of the data when buffer is null).
DWORD DdeGetData(HDDEDATA data, BYTE* buffer, DWORD size, DWORD offset);
BOOL DdeFreeDataHandle(HDDEDATA data);

// XTYP_EXECUTE only. With size 0xFFFFFFFF, data is a data handle, which the
// call takes over. A non-null result (and DDE_FACK in *result) when the
// server acknowledged the command; null with the instance's error and the
// last error (ERROR_TIMEOUT after timeout milliseconds, ERROR_GEN_FAILURE
// when it was not processed) otherwise.
HDDEDATA DdeClientTransaction(BYTE* data, DWORD size, HCONV conv, HSZ item, UINT format, UINT type, DWORD timeout,
                              DWORD* result);

// A server instance's callback gets XTYP_CONNECT (non-zero accepts),
// XTYP_EXECUTE (DDE_FACK acknowledges) and XTYP_DISCONNECT for the services
// it names. Non-null on success.
HDDEDATA DdeNameService(DWORD instance, HSZ service, HSZ reserved, UINT command);

// One message of a conversation as it travels (one datagram): a kind byte
// ('C' connect with the topic, 'E' execute with the command, 'A' accepted,
// 'R' refused), a 32-bit sequence number and the body. False for a
// datagram too short or too long to be one.
struct DdeMessage {
  char kind = 0;
  uint32_t sequence = 0;
  std::string body;
};
bool dde_decode_message(const char* data, size_t size, DdeMessage* out);

}  // namespace ostrel
