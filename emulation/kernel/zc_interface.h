// The console interface of the console server zantty: local RPC, uuid
// 4e9b2f74-a63c-11d0-b7e5-52c1d8a04f3b, version 1.0, endpoint "Zantrix
// Console" and the console id ("Zantrix Console 7"). Procedures in this
// order; every answer starts with the result word, and where a procedure
// can fail the UNIX error number follows it:
//   0 ConsoleDrain ()                          -> result, error
//   1 ConsoleFlow (action)                     -> result, error
//   2 ConsoleFlush (queue)                     -> result, error
//   3 ConsoleSetAttributes (when; termios block of 44 bytes) -> result, error
//   4 ConsoleGetAttributes ()                  -> result, error; termios block
//   5 ConsolePeek (length)                     -> result, error; data block
//   6 ConsoleWrite (; data block)              -> result, error
//   7 ConsoleRead (length, pid, non-blocking)  -> result, error, end of file; data
//   8 ConsoleGetScreenSize ()                  -> result, rows, columns, 0, 0
//   9 ConsoleSetScreenSize (four words)        -> result, error
//  10 ConsoleWaitReady (flags, milliseconds[, cancel event]) -> flags
//  11 ConsoleDeliverControlEvent (event)       -> result
//  12 ConsoleRegisterProcess (pid)             -> zantty's pid, or 0
//  13 ConsoleDeregisterProcess (pid)           -> nothing
//  14 ConsoleShutdown ()                       -> nothing
// Call-backs that zantty makes during ConsoleRegisterProcess:
//   0 ConsoleGetRaiseAddress ()                -> the client's raise token
//   1 ConsoleGetInterruptEvent (zantty's pid)  -> the interrupt event's
//     token for zantty, or 0 when it cannot be given
// Events (the interrupt event, a cancel event) travel as the token that
// DuplicateHandle into zantty's process gives; zantty takes one only when
// the caller holds it too.
// The pids that the text passes in are only carried along: zantty takes the
// caller's pid and uid from the transport.
//
// Queued writes: a client that holds the console's data pipe (a message
// pipe; every process of the console holds the same client end) may put
// what it writes there instead of calling ConsoleWrite, and goes on without
// waiting for zantty. Each message is the tag, then at most
// kConsoleQueuedWriteMax bytes of text. zantty takes them in the order they
// were sent, whoever sent them, as they come and before it serves any
// procedure: a text queued before a call (a read, an attribute change, a
// drain, another process's call) is written before that call acts. When
// zantty is slow the pipe fills and the writer waits; nothing is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/rpc.h"
#include "platform/base/types.h"

namespace ostrel::zan {

constexpr const char* kConsoleEndpointPrefix = "Zantrix Console";
constexpr size_t kTermiosSize = 44;
constexpr GUID kConsoleInterfaceId = {0x4e9b2f74, 0xa63c, 0x11d0, {0xb7, 0xe5, 0x52, 0xc1, 0xd8, 0xa0, 0x4f, 0x3b}};

enum ConsoleProcedure : uint32_t {
  kConsoleDrain = 0,
  kConsoleFlow,
  kConsoleFlush,
  kConsoleSetAttributes,
  kConsoleGetAttributes,
  kConsolePeek,
  kConsoleWrite,
  kConsoleRead,
  kConsoleGetScreenSize,
  kConsoleSetScreenSize,
  kConsoleWaitReady,
  kConsoleDeliverControlEvent,
  kConsoleRegisterProcess,
  kConsoleDeregisterProcess,
  kConsoleShutdown,
  kConsoleProcedures
};

enum ConsoleCallback : uint32_t { kConsoleGetRaiseAddress = 0, kConsoleGetInterruptEvent, kConsoleCallbacks };

constexpr uint32_t kConsoleQueuedWriteTag = 0x5257545Au;  // "ZTWR"
constexpr uint32_t kConsoleQueuedWriteMax = 16384;

// The client's view (the endpoint comes with the binding).
extern const RPC_INTERFACE ZanConsole_ClientIfSpec;

// "Zantrix Console 7" for id 7.
std::string ZanConsoleEndpoint(long console_id);

// Client stubs over a binding: the RPC status; the answer's words in
// result and error (error 0 when the answer has none).
RPC_STATUS ZanConsoleCall(RPC_BINDING_HANDLE binding, uint32_t procnum, const RpcCallData& in, RpcCallData* out);
RPC_STATUS ConsoleWrite(RPC_BINDING_HANDLE binding, const void* data, uint32_t length, int32_t* result,
                        int32_t* error);
RPC_STATUS ConsoleDrain(RPC_BINDING_HANDLE binding, int32_t* result, int32_t* error);
// The line discipline's procedures. A -1 result comes with the UNIX error.
// termios is the 44-byte record; the data of a read or peek lands in
// buffer (at most length bytes, whatever the answer claims).
RPC_STATUS ConsoleFlow(RPC_BINDING_HANDLE binding, int32_t action, int32_t* result, int32_t* error);
RPC_STATUS ConsoleFlush(RPC_BINDING_HANDLE binding, int32_t queue, int32_t* result, int32_t* error);
RPC_STATUS ConsoleSetAttributes(RPC_BINDING_HANDLE binding, int32_t when, const void* termios, int32_t* result,
                                int32_t* error);
RPC_STATUS ConsoleGetAttributes(RPC_BINDING_HANDLE binding, void* termios, int32_t* result, int32_t* error);
RPC_STATUS ConsolePeek(RPC_BINDING_HANDLE binding, void* buffer, uint32_t length, int32_t* result, int32_t* error);
RPC_STATUS ConsoleRead(RPC_BINDING_HANDLE binding, void* buffer, uint32_t length, uint32_t pid, bool nonblocking,
                       int32_t* result, int32_t* error, bool* eof);
// rows and columns, then two zero words.
RPC_STATUS ConsoleGetScreenSize(RPC_BINDING_HANDLE binding, uint16_t words[4], int32_t* result);
RPC_STATUS ConsoleSetScreenSize(RPC_BINDING_HANDLE binding, const uint16_t words[4], int32_t* result,
                                int32_t* error);
// *flags in: 1 read, 2 write; out: the one event that ended the wait (1,
// 2, 16 cancelled) or 0 on time-out. cancel, when not 0, is the token of
// an event granted to the server (DuplicateHandle into its process): the
// wait ends with 16 once the event is set.
RPC_STATUS ConsoleWaitReady(RPC_BINDING_HANDLE binding, uint16_t* flags, uint32_t milliseconds, uint32_t cancel = 0);
RPC_STATUS ConsoleDeliverControlEvent(RPC_BINDING_HANDLE binding, uint32_t event, int32_t* result);
RPC_STATUS ConsoleRegisterProcess(RPC_BINDING_HANDLE binding, uint32_t pid, uint32_t* server_pid);
RPC_STATUS ConsoleDeregisterProcess(RPC_BINDING_HANDLE binding, uint32_t pid);
RPC_STATUS ConsoleShutdown(RPC_BINDING_HANDLE binding);

// Queues length bytes on the data pipe, in messages of at most
// kConsoleQueuedWriteMax bytes of text. The number of bytes queued: fewer
// than length (the last error set) when the pipe failed, as it does once
// zantty has gone.
uint32_t ConsoleQueueWrite(HANDLE pipe, const void* data, uint32_t length);

}  // namespace ostrel::zan
