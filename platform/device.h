// Devices named "\\.\NAME" (for example the driver's "\\.\Vpn"). A device is
// served by a program listening on a local stream socket under the drive
// root ("/Velmor/Ostrel/devices/NAME"); opening one connects to it, and each
// DeviceIoControl is one request and one reply on that connection:
//   request: code, input length, output room (32-bit, host order), input;
//   reply:   Win32 error (0 = success), output length, output.
// When nothing serves the device, the open fails with ERROR_FILE_NOT_FOUND.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace ostrel {

// Largest input or output of one control request.
constexpr DWORD DEVICE_MAX_TRANSFER = 65536;

// True for "\\.\NAME" names other than pipes.
bool device_is_name(const char* path);
// Linux path of the socket that serves the device NAME.
std::string device_socket_path(const char* name);

// Opens "\\.\NAME" (the call behind CreateFileA for device names).
HANDLE device_open(const char* path, DWORD access, DWORD share, DWORD disposition);

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD input_size, void* output,
                     DWORD output_size, DWORD* returned, void* overlapped);

// Server side, for the programs that serve a device.
// A listening socket for the device (an old socket file is replaced), or -1.
int device_listen(const char* name);
struct DEVICE_REQUEST {
  DWORD code;
  DWORD output_room;
  std::string input;
};
// Reads one request; false at the end of the connection or on bad framing.
bool device_read_request(int fd, DEVICE_REQUEST* request);
bool device_write_reply(int fd, DWORD error, const void* output, DWORD output_size);

}  // namespace ostrel
