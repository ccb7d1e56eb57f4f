// Devices named "\\.\NAME" (for example the driver's "\\.\Vpn"). A device is
// served by a program listening on a local stream socket under the drive
// root ("/Velmor/Ostrel/devices/NAME"); opening one connects to it. The
// server first sends a greeting word: 0 when it serves this peer, else the
// Win32 error the open fails with (ERROR_ACCESS_DENIED for a peer it does
// not serve). Then each DeviceIoControl, device read or device write is one
// request and one reply on that connection (32-bit words, host order):
//   request: kind (0 control, 1 read, 2 write), code, input length,
//            output room, input;
//   reply:   NT status, output length, output (for a write: the bytes
//            taken, and no output).
// DeviceIoControl succeeds for a success status and otherwise fails with the
// Win32 error that the status maps to (RtlNtStatusToDosError).
// When nothing serves the device, the open fails with ERROR_FILE_NOT_FOUND.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files/ntnative.h"
#include "platform/base/types.h"

namespace ostrel {

// Largest input or output of one control request.
constexpr DWORD DEVICE_MAX_TRANSFER = 128 * 1024;

constexpr DWORD DEVICE_REQUEST_CONTROL = 0;
constexpr DWORD DEVICE_REQUEST_READ = 1;
constexpr DWORD DEVICE_REQUEST_WRITE = 2;

// The Win32 error that an NT status maps to: RtlNtStatusToDosError
// (ntnative.h).

// True for "\\.\NAME" names other than pipes.
bool device_is_name(const char* path);
// Linux path of the socket that serves the device NAME.
std::string device_socket_path(const char* name);

// Whether something may serve the device "\\.\NAME": its socket is there.
// A look at the path, no connection: false means an open would fail with
// ERROR_FILE_NOT_FOUND now.
bool device_served(const char* path);

// Opens "\\.\NAME" (the call behind CreateFileA for device names).
HANDLE device_open(const char* path, DWORD access, DWORD share, DWORD disposition);

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD input_size, void* output,
                     DWORD output_size, DWORD* returned, void* overlapped);
// One raw request of any kind: false (last error set) when the device
// cannot be reached; otherwise the NT status and the bytes returned.
bool device_call(HANDLE device, DWORD kind, DWORD code, const void* input, DWORD input_size, void* output,
                 DWORD output_size, DWORD* status, DWORD* returned);
// True for handles from device_open.
bool device_is_handle(HANDLE handle);
// ReadFile (kind DEVICE_REQUEST_READ) and WriteFile on a device handle.
BOOL device_read_write(HANDLE device, DWORD kind, void* buffer, DWORD size, DWORD* count);

// Server side, for the programs that serve a device.
// A listening socket for the device (an old socket file is replaced), or -1.
int device_listen(const char* name);
// Sends the greeting word (0 to serve, else a Win32 error).
bool device_write_greeting(int fd, DWORD error);
struct DEVICE_REQUEST {
  DWORD kind;
  DWORD code;
  DWORD output_room;
  std::string input;
};
// Reads one request; false at the end of the connection or on bad framing.
bool device_read_request(int fd, DEVICE_REQUEST* request);
bool device_write_reply(int fd, DWORD status, const void* output, DWORD output_size);
// The reply to a write: the status and the bytes taken.
bool device_write_reply_count(int fd, DWORD status, DWORD count);

}  // namespace ostrel
