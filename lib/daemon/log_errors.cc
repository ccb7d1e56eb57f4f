// The error-code tables: Winsock and overlapped-I/O texts, and the Win32
// codes mapped onto errno with the saved system error.

#include <cerrno>
#include <cstdio>

#include "lib/daemon/log.h"

namespace ostrel {

namespace {

// The saved system error: the raw Win32 code of the calling thread's last
// failed system call.
thread_local DWORD saved_error = 0;

}  // namespace

DWORD nt_saved_error() { return saved_error; }

void nt_clear_saved_error() { saved_error = 0; }

const char* wsastrerror(int code) {
  struct Entry {
    int code;
    const char* text;
  };
  static const Entry table[] = {
      {6, "Specified event object handle is invalid."},
      {8, "Insufficient memory available."},
      {87, "One or more parameters are invalid."},
      {995, "Overlapped operation aborted."},
      {996, "Overlapped I/O event object not in signaled state."},
      {997, "Overlapped operations will complete later."},
      {10004, "Interrupted function call."},
      {10013, "Permission denied."},
      {10014, "Bad address."},
      {10022, "Invalid argument."},
      {10024, "Too many open files."},
      {10035, "Resource temporarily unavailable."},
      {10036, "Operation now in progress."},
      {10037, "Operation already in progress."},
      {10038, "Socket operation on non-socket."},
      {10039, "Destination address required."},
      {10040, "Message too long."},
      {10041, "Protocol wrong type for socket."},
      {10042, "Bad protocol option."},
      {10043, "Protocol not supported."},
      {10044, "Socket type not supported."},
      {10045, "Operation not supported."},
      {10046, "Protocol family not supported."},
      {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."},
      {10049, "Cannot assign requested address."},
      {10050, "Network is down."},
      {10051, "Network is unreachable."},
      {10052, "Network dropped connection on reset."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10055, "No buffer space available."},
      {10056, "Socket is already connected."},
      {10057, "Socket is not connected."},
      {10058, "Cannot send after socket shutdown."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10064, "Host is down."},
      {10065, "No route to host."},
      {10067, "Too many processes."},
      {10091, "Network subsystem is unavailable."},
      {10092, "WINSOCK.DLL version out of range."},
      {10093, "Successful WSAStartup not yet performed."},
      {10101, "Graceful shutdown in progress."},
      {10104, "Invalid procedure table from service provider."},
      {10105, "Invalid service provider version number."},
      {10106, "Unable to initialize a service provider."},
      {10107, "System call failure."},
      {11001, "Host not found."},
      {11002, "Non-authoritative host not found."},
      {11003, "This is a non-recoverable error."},
      {11004, "Valid name, no data record of requested type."},
  };
  for (const Entry& e : table) {
    if (e.code == code) return e.text;
  }
  static char unknown[64];
  snprintf(unknown, sizeof unknown, "Unknown error: %d", code);
  return unknown;
}

void nt_map_error(DWORD code) {
  struct Pair {
    DWORD win32;
    int err;
  };
  // Searched in order; the second entry for 6 is never reached.
  static const Pair table[] = {
      {1, EINVAL},    {2, ENOENT},    {3, ENOENT},     {4, EMFILE},    {5, EACCES},   {6, EBADF},
      {7, ENOMEM},    {8, ENOMEM},    {9, ENOMEM},     {10, E2BIG},    {11, ENOEXEC}, {12, EINVAL},
      {13, EINVAL},   {15, ENOENT},   {16, EACCES},    {17, EXDEV},    {18, ENOENT},  {33, EACCES},
      {53, ENOENT},   {65, EACCES},   {67, ENOENT},    {80, EEXIST},   {82, EACCES},  {83, EACCES},
      {87, EINVAL},   {89, EAGAIN},   {108, EACCES},   {109, EPIPE},   {112, ENOSPC}, {114, EBADF},
      {6, EINVAL},    {128, ECHILD},  {129, ECHILD},   {130, EBADF},   {131, EINVAL}, {132, EACCES},
      {145, ENOTEMPTY}, {158, EACCES}, {161, ENOENT},  {164, EAGAIN},  {167, EACCES}, {183, EEXIST},
      {206, ENOENT},  {215, EAGAIN},  {1816, ENOMEM},
  };
  static_assert(sizeof table / sizeof table[0] == 45);
  saved_error = code;
  if (code >= 10000) {
    errno = static_cast<int>(code);
    return;
  }
  for (const Pair& p : table) {
    if (p.win32 == code) {
      errno = p.err;
      return;
    }
  }
  if (code >= 19 && code <= 36) {
    errno = EACCES;
  } else if (code >= 188 && code <= 202) {
    errno = ENOEXEC;
  } else {
    errno = EINVAL;
  }
}

}  // namespace ostrel
