// Sockets with Winsock's conventions over the host's BSD sockets. SOCKET is
// the descriptor. The socket calls themselves are the BSD ones; after a
// failed call WSAGetLastError gives the Winsock code of its errno.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "platform/base/types.h"

namespace ostrel {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};
constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
// Number of WSAStartup calls not yet matched by WSACleanup.
int wsa_startup_count();
// Winsock code of the calling thread's last socket failure: the value set by
// WSASetLastError, else the mapping of errno.
int WSAGetLastError();
void WSASetLastError(int code);
// Winsock code for a Linux errno value.
int wsa_error_from_errno(int err);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long command, unsigned long* argument);
// <sys/ioctl.h> defines FIONBIO and FIONREAD as macros with the host's
// values; where it was included first those stand, and ioctlsocket accepts
// the host's values as well as these.
#ifndef FIONBIO
constexpr long FIONBIO = 0x8004667E;
#endif
#ifndef FIONREAD
constexpr long FIONREAD = 0x4004667F;
#endif
// Winsock's gethostname: the host's name; SOCKET_ERROR with the last error set
// when it does not fit.
int gethostname(char* name, int size);

// A socket option, set behind the failure seam (platform_fail_next under
// "setsockopt"); SOCKET_ERROR with the last error set on failure.
int wsa_setsockopt(SOCKET s, int level, int name, const void* value, socklen_t length);
// Reads what has arrived on s without waiting: the bytes read, 0 at the
// peer's end, SOCKET_ERROR with WSAEWOULDBLOCK when nothing waits (the
// failure seam's name is "recv").
int wsa_recv_nowait(SOCKET s, void* buffer, size_t size);

// Winsock error codes.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

}  // namespace ostrel
