// Named pipes "\\.\pipe\NAME". Each is a local socket in a directory under
// the drive root that only root can enter (so only root can reach a pipe).
// Message-mode pipes keep message boundaries. A message may carry
// descriptors with it; the receiving end takes them with pipe_read.
//
// Anonymous pipes (CreatePipe) are host pipes, so a host program at the
// other end (a shell pipeline) reads and writes them as any pipe. ReadFile
// and WriteFile give both kinds, and a standard handle over a host pipe or
// socket, pipe semantics: a read with no writer left fails with
// ERROR_BROKEN_PIPE, a write with no reader left with ERROR_NO_DATA (never a
// host SIGPIPE), and in PIPE_NOWAIT mode a read of an empty pipe fails with
// ERROR_NO_DATA while a write to a full one succeeds with 0 bytes.
#pragma once

#include <string>

#include "platform/sync/handles.h"
#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD PIPE_ACCESS_INBOUND = 0x1u;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2u;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3u;
constexpr DWORD PIPE_TYPE_BYTE = 0x0u;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4u;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2u;
constexpr DWORD PIPE_READMODE_BYTE = 0x0u;
constexpr DWORD PIPE_WAIT = 0x0u;
constexpr DWORD PIPE_NOWAIT = 0x1u;
// CreateNamedPipeA's open mode: ConnectNamedPipe returns at once and
// signals the event of its OVERLAPPED record (completion.h) when a client
// comes.
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD ERROR_BAD_PIPE = 230;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_PIPE_LISTENING = 536;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;

constexpr const char* PIPE_PREFIX = "\\\\.\\pipe\\";

// Creates the server end (one instance per name). Fails with
// ERROR_INVALID_NAME for a name without the prefix or with a path separator
// in it, ERROR_ALREADY_EXISTS while another live pipe has that name.
HANDLE CreateNamedPipeA(const char* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_size, DWORD in_size, DWORD default_timeout_ms,
                        SECURITY_ATTRIBUTES* sa);
// With max_instances 1 the pipe takes one client: once it is connected a
// further CreateFileA of the name fails with ERROR_PIPE_BUSY.
// Waits for a client. Waits at most the pipe's default time-out (ERROR_TIMEOUT);
// FALSE with ERROR_PIPE_CONNECTED when a client is already connected.
// With an OVERLAPPED record (pipe made with FILE_FLAG_OVERLAPPED) it does
// not wait: FALSE with ERROR_PIPE_CONNECTED when a client is there (its event
// is left alone), else FALSE with ERROR_IO_PENDING and the record's event
// is set once a client has connected.
BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
// Waits until a pipe of that name exists (timeout 0: the default, 30 s).
BOOL WaitNamedPipeA(const char* name, DWORD timeout_ms);

// The client end (what CreateFileA does for a pipe name): ERROR_FILE_NOT_FOUND
// when no pipe has the name, ERROR_PIPE_BUSY when its one instance is taken.
HANDLE pipe_open(const char* name, DWORD access);
bool pipe_is_name(const char* path);
// Whether a handle is a named pipe's end (either side).
bool pipe_is_handle(HANDLE handle);
// The tag of named pipes' ends among the handles of kind kCustom.
constexpr uint32_t kPipeHandleTag = 0x50495045u;  // "PIPE"
// A connected end of a named pipe that a started program or an exec image
// inherited as descriptor fd: the handle entry that makes it a pipe end
// again (message type and PIPE_NOWAIT as its socket has them; it owns no
// name, so its close leaves the pipe's name alone). False when fd is no
// such socket.
bool pipe_adopt_inherited(int fd, uint32_t access, HandleInfo* out);

// An anonymous pipe: a host pipe of at least size bytes (0: the host's
// default), its ends inheritable when sa says so.
BOOL CreatePipe(HANDLE* read_end, HANDLE* write_end, SECURITY_ATTRIBUTES* sa, DWORD size);
// Copies up to size bytes that wait in a pipe without taking them (buffer
// may be null); *available gets all the bytes waiting, *left_in_message
// those of the first message not copied (0 in byte mode). FALSE with
// ERROR_BROKEN_PIPE when nothing waits and the other end is gone.
BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* copied, DWORD* available,
                   DWORD* left_in_message);
// *mode: PIPE_WAIT or PIPE_NOWAIT (with the read mode bits, which stay as
// the pipe was made); the other two arguments must be null.
BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* max_collection, DWORD* timeout);

// One message. Descriptors sent with it (fds, nfds) are duplicated into the
// receiving process; pipe_read gives the receiver's descriptors (up to
// max_fds; extra ones are closed). ReadFile and WriteFile semantics
// otherwise: ERROR_BROKEN_PIPE at end, ERROR_MORE_DATA for a cut message.
BOOL pipe_write(HANDLE pipe, const void* data, DWORD size, DWORD* written, const int* fds, int nfds);
BOOL pipe_read(HANDLE pipe, void* data, DWORD size, DWORD* read, int* fds, int max_fds, int* nfds);
// The process id of the connected peer (0 when unknown).
DWORD pipe_peer_pid(HANDLE pipe);

// ReadFile and WriteFile of a named pipe's end (no descriptors).
BOOL pipe_read_file(HANDLE pipe, void* data, DWORD size, DWORD* read);
BOOL pipe_write_file(HANDLE pipe, const void* data, DWORD size, DWORD* written);

// Linux path of the socket that stands for a pipe name ("" when invalid).
std::string pipe_socket_path(const char* name);

}  // namespace ostrel
