// Error numbers: the runtime's numbering and texts, the mapping of Win32
// errors onto it, strerror and perror. The runtime keeps the errno it sets
// in the thread's signal record, where the host calls that the platform
// makes afterwards cannot overwrite it with a host number; the program's
// errno is the C library's per-thread variable (on the primary thread also
// the location the program handed over in its start record), which the
// runtime sets alongside.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/process/thread.h"

extern "C" {

const char* const __sys_errlist_dll[] = {
    "Error 0", "Operation not permitted", "No such file or directory", "No such process",
    "Interrupted function", "I/O error", "No such device or address", "Argument list too long",
    "Executable file format error", "Bad file number", "No child processes", "Resource unavailable; try again",
    "Not enough space", "Permission denied", "Bad address", "Block device required",
    "Device or resource busy", "File exists", "Cross-device link", "No such device",
    "Not a directory", "Is a directory", "Invalid argument", "File table overflow",
    "Too many open files", "Inappropriate I/O control operation", "Text file busy", "File too large",
    "No space left on device", "Invalid seek", "Read-only file system", "Too many links",
    "Broken pipe", "Mathematics argument out of domain of function", "Result too large",
    "Operation would block", "Operation now in progress", "Operation already in progress",
    "Socket operation on non-socket", "Destination address required", "Message too long",
    "Protocol wrong type for socket", "Protocol not available", "Protocol not supported",
    "Socket type not supported", "Operation not supported on socket", "Protocol family not supported",
    "Address family not supported by protocol family", "Address already in use",
    "Can't assign requested address", "Network is down", "Network is unreachable",
    "Network dropped connection on reset", "Software caused connection abort", "Connection reset by peer",
    "No buffer space available", "Socket is already connected", "Socket is not connected",
    "Can't send after socket shutdown", "Too many references: can't splice", "Connection timed out",
    "Connection refused", "Too many levels of symbolic links", "Filename too long", "Host is down",
    "No route to host", "Directory not empty", "Too many processes", "Too many users",
    "Disc quota exceeded", "Stale NFS file handle", "Too many levels of remote in path",
    "Device is not a stream", "Timer expired", "Out of streams resources", "No message of desired type",
    "Trying to read unreadable message", "Identifier removed", "Resource deadlock would occur",
    "No locks available", "Machine is not on the network", "Object is remote", "Link has been severed",
    "Advertise error", "srmount error", "Communication error on send", "Protocol error",
    "Multihop attempted", "Cross mount point (not an error)", "Remote address changed",
    "Function not implemented", "Illegal byte sequence", "Unknown error", "Unknown error", "Unknown error",
    "Unknown error", "Unknown error", "Unknown error", "Unknown error", "Unknown error", "Unknown error",
    "Circuit gracefully terminated"};
const int __sys_nerr_dll = 102;
static_assert(sizeof __sys_errlist_dll / sizeof __sys_errlist_dll[0] == 102);

}  // extern "C"

namespace ostrel::zan {
namespace {

struct WinErrPair {
  DWORD win32;
  int errnum;
};

// Searched in order; the first match wins.
constexpr WinErrPair kWinErrTable[] = {
    {1, 90},    {2, 2},     {3, 20},    {4, 24},    {5, 13},    {6, 9},     {8, 12},    {9, 14},
    {12, 22},   {13, 22},   {14, 12},   {19, 22},   {24, 22},   {25, 29},   {29, 6},    {30, 6},
    {31, 6},    {32, 26},   {33, 26},   {36, 23},   {80, 17},   {85, 16},   {86, 1},    {87, 22},
    {107, 5},   {108, 16},  {109, 32},  {110, 5},   {111, 12},  {112, 28},  {113, 5},   {114, 5},
    {119, 6},   {122, 12},  {123, 2},   {128, 10},  {131, 29},  {132, 29},  {142, 16},  {145, 17},
    {148, 16},  {161, 2},   {170, 16},  {183, 17},  {192, 8},   {191, 8},   {193, 8},   {203, 22},
    {206, 63},  {208, 7},   {209, 22},  {212, 16},  {214, 24},  {230, 32},  {231, 16},  {232, 32},
    {233, 32},  {234, 32},  {267, 2},   {487, 14},  {534, 34},  {535, 32},  {536, 32},  {995, 4},
    {996, 4},   {998, 14},  {999, 2},   {1001, 12}, {1004, 22}, {1005, 19}, {1006, 19}, {1117, 5},
    {1200, 19}, {1307, 22}, {1308, 22}, {1313, 13}, {1314, 13}, {1326, 13}, {1327, 13}, {1328, 13},
    {1329, 13}, {1330, 13}, {1331, 13}, {1332, 22}, {1785, 6},  {2202, 22}, {2404, 16}};
static_assert(sizeof kWinErrTable / sizeof kWinErrTable[0] == 87);

// Until the start record is accepted, the primary thread's numbers stay in
// its record and never reach the program.
bool g_scratch = true;

bool program_sees_errno() { return !g_scratch || GetCurrentThreadId() != ZanGetPrimaryThreadId(); }

char g_strerror_buffer[1024];

}  // namespace

int ZanWinErrToPosixCode(DWORD win32_error) {
  for (const WinErrPair& p : kWinErrTable)
    if (p.win32 == win32_error) return p.errnum;
  return -static_cast<int>(win32_error);
}

void ZanSetErrnoScratch(bool scratch) { g_scratch = scratch; }

void ZanSetErrnoFromLastError() { ZanSetErrno(ZanWinErrToPosixCode(GetLastError())); }

void ZanSetLastError(DWORD e) {
  SetLastError(e);
  ZanSetErrnoFromLastError();
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanWinErrToPosix(unsigned long win32_error) { return ZanWinErrToPosixCode(static_cast<DWORD>(win32_error)); }

void ZanSetErrno(int e) {
  DWORD saved = GetLastError();
  ZanRequireThreadRecord()->error_number = e;
  if (program_sees_errno()) errno = e;
  SetLastError(saved);
}

int ZanQueryErrno(void) {
  DWORD saved = GetLastError();
  int e = ZanRequireThreadRecord()->error_number;
  if (program_sees_errno()) errno = e;
  SetLastError(saved);
  return e;
}

char* zan_strerror(int n) {
  char* out = g_strerror_buffer;
  if (n < 0) {
    char* text = nullptr;
    DWORD code = static_cast<DWORD>(-static_cast<long>(n));
    DWORD got = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | 40, nullptr, code,
                               0x400, reinterpret_cast<char*>(&text), 0, nullptr);
    if (!got || !text) {
      snprintf(out, sizeof g_strerror_buffer, "Win32 error %d", -n);
      return out;
    }
    // One line: a line break at the start or after a blank goes, any other
    // becomes a blank.
    size_t len = 0;
    for (const char* p = text; *p && len < sizeof g_strerror_buffer - 1; ++p) {
      if (*p == '\r' || *p == '\n') {
        if (len == 0 || out[len - 1] == ' ') continue;
        out[len++] = ' ';
      } else {
        out[len++] = *p;
      }
    }
    out[len] = 0;
    LocalFree(text);
    return out;
  }
  if (n < __sys_nerr_dll) {
    if (strcmp(__sys_errlist_dll[n], "Unknown error") == 0)
      snprintf(out, sizeof g_strerror_buffer, "%s (%d)", __sys_errlist_dll[n], n);
    else
      snprintf(out, sizeof g_strerror_buffer, "%s", __sys_errlist_dll[n]);
    return out;
  }
  snprintf(out, sizeof g_strerror_buffer, "Unknown error (%d)", n);
  return out;
}

void zan_perror(const char* text) {
  // The errno the program sees, which it may also have set itself.
  const char* message = zan_strerror(errno);
  if (text && *text) zan_fprintf(stderr, "%s: %s\n", text, message);
  else zan_fprintf(stderr, "%s\n", message);
}

}  // extern "C"
