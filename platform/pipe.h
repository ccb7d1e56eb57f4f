// Named pipes "\\.\pipe\NAME". Each is a local socket in a directory under
// the drive root that only root can enter (so only root can reach a pipe).
// Message-mode pipes keep message boundaries. A message may carry
// descriptors with it; the receiving end takes them with pipe_read.
#pragma once

#include <string>

#include "platform/types.h"

namespace ostrel {

constexpr DWORD PIPE_ACCESS_INBOUND = 0x1u;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2u;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3u;
constexpr DWORD PIPE_TYPE_BYTE = 0x0u;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4u;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2u;
constexpr DWORD PIPE_WAIT = 0x0u;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;

constexpr const char* PIPE_PREFIX = "\\\\.\\pipe\\";

// Creates the server end (one instance per name). Fails with
// ERROR_INVALID_NAME for a name without the prefix or with a path separator
// in it, ERROR_ALREADY_EXISTS while another live pipe has that name.
HANDLE CreateNamedPipeA(const char* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_size, DWORD in_size, DWORD default_timeout_ms,
                        SECURITY_ATTRIBUTES* sa);
// Waits for a client. Waits at most the pipe's default time-out (ERROR_TIMEOUT);
// FALSE with ERROR_PIPE_CONNECTED when a client is already connected.
BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
// Waits until a pipe of that name exists (timeout 0: the default, 30 s).
BOOL WaitNamedPipeA(const char* name, DWORD timeout_ms);

// The client end (what CreateFileA does for a pipe name).
HANDLE pipe_open(const char* name, DWORD access);
bool pipe_is_name(const char* path);

// One message. Descriptors sent with it (fds, nfds) are duplicated into the
// receiving process; pipe_read gives the receiver's descriptors (up to
// max_fds; extra ones are closed). ReadFile and WriteFile semantics
// otherwise: ERROR_BROKEN_PIPE at end, ERROR_MORE_DATA for a cut message.
BOOL pipe_write(HANDLE pipe, const void* data, DWORD size, DWORD* written, const int* fds, int nfds);
BOOL pipe_read(HANDLE pipe, void* data, DWORD size, DWORD* read, int* fds, int max_fds, int* nfds);
// The process id of the connected peer (0 when unknown).
DWORD pipe_peer_pid(HANDLE pipe);

// Linux path of the socket that stands for a pipe name ("" when invalid).
std::string pipe_socket_path(const char* name);

}  // namespace ostrel
