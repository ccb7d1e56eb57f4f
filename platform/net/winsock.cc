// Winsock's conventions over the host's BSD sockets: start-up and clean-up,
// the last socket error as a Winsock code, and the few calls whose Winsock
// form differs from the BSD one.
// <sys/ioctl.h> defines FIONBIO and FIONREAD as macros; they are dropped
// before the Winsock names of the same spelling are declared.
#include <sys/ioctl.h>
#undef FIONBIO
#undef FIONREAD

#include "platform/net/winsock.h"

#include "platform/net/completion.h"
#include "platform/base/error.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace ostrel {

namespace {

std::atomic<int> g_starts{0};

// WSASetLastError's value and the errno it left behind: the value holds
// until a later failure changes errno.
struct WsaOverride {
  bool set = false;
  int code = 0;
  int errno_at_set = 0;
};
thread_local WsaOverride t_override;

constexpr WORD kHighestVersion = MAKEWORD(2, 2);
constexpr unsigned long kLinuxFionbio = 0x5421;
constexpr unsigned long kLinuxFionread = 0x541B;

}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
  BYTE major = static_cast<BYTE>(version & 0xFF);
  BYTE minor = static_cast<BYTE>(version >> 8);
  if (data == nullptr) return WSAEFAULT;
  memset(data, 0, sizeof *data);
  data->wHighVersion = kHighestVersion;
  // 1.1 and every 2.x are served; a later version gets the highest we have.
  WORD granted;
  if (major == 1 && minor >= 1) {
    granted = MAKEWORD(1, 1);
  } else if (major == 2) {
    granted = MAKEWORD(2, minor > 2 ? 2 : minor);
  } else if (major > 2) {
    granted = kHighestVersion;
  } else {
    data->wVersion = kHighestVersion;
    return WSAVERNOTSUPPORTED;
  }
  data->wVersion = granted;
  snprintf(data->szDescription, sizeof data->szDescription, "Ostrel sockets %d.%d",
           granted & 0xFF, granted >> 8);
  snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  data->iMaxSockets = (granted & 0xFF) == 1 ? 32767 : 0;
  data->iMaxUdpDg = (granted & 0xFF) == 1 ? 65467 : 0;
  g_starts.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int n = g_starts.load();
  while (n > 0 && !g_starts.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

int wsa_startup_count() { return g_starts.load(); }

int WSAGetLastError() {
  if (t_override.set && errno == t_override.errno_at_set) return t_override.code;
  return wsa_error_from_errno(errno);
}

void WSASetLastError(int code) {
  // Winsock codes are kept in errno as they are (the daemon library does
  // the same), so "%m" and WSAGetLastError agree; other codes clear errno.
  errno = code >= 10000 ? code : 0;
  t_override = {true, code, errno};
}

int wsa_error_from_errno(int err) {
  if (err >= 10000) return err;  // already a Winsock code
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN:
    case EPIPE: return WSAESHUTDOWN;
    case ETOOMANYREFS: return 10059;  // WSAETOOMANYREFS
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return 10062;         // WSAELOOP
    case ENAMETOOLONG: return 10063;  // WSAENAMETOOLONG
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return 10066;     // WSAENOTEMPTY
    case EUSERS: return 10068;        // WSAEUSERS
    case EDQUOT: return 10069;        // WSAEDQUOT
    case ESTALE: return 10070;        // WSAESTALE
    case EREMOTE: return 10071;       // WSAEREMOTE
    default: return err;  // no Winsock counterpart: the errno value itself
  }
}

int closesocket(SOCKET s) {
  if (platform_should_fail("closesocket")) {
    WSASetLastError(static_cast<int>(GetLastError()));
    return SOCKET_ERROR;
  }
  // Operations outstanding on a completion port fail before the number can
  // be reused. A descriptor that was associated with a port is known to be
  // a socket; any other is looked at first.
  if (!completion_socket_closing(s)) {
    struct stat st;
    if (fstat(s, &st) != 0) return SOCKET_ERROR;
    if (!S_ISSOCK(st.st_mode)) {
      errno = ENOTSOCK;
      return SOCKET_ERROR;
    }
  }
  // close() releases the descriptor even when it reports an error.
  if (close(s) != 0 && errno != EINTR) return SOCKET_ERROR;
  return 0;
}

int ioctlsocket(SOCKET s, long command, unsigned long* argument) {
  if (platform_should_fail_errno("ioctlsocket")) return SOCKET_ERROR;
  if (argument == nullptr) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  switch (command) {
    case FIONBIO:
    case kLinuxFionbio: {
      int on = *argument ? 1 : 0;
      return ::ioctl(s, kLinuxFionbio, &on) < 0 ? SOCKET_ERROR : 0;
    }
    case FIONREAD:
    case kLinuxFionread: {
      int n = 0;
      if (::ioctl(s, kLinuxFionread, &n) < 0) return SOCKET_ERROR;
      *argument = static_cast<unsigned long>(n < 0 ? 0 : n);
      return 0;
    }
    default:
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
  }
}

int wsa_setsockopt(SOCKET s, int level, int name, const void* value, socklen_t length) {
  if (platform_should_fail_errno("setsockopt")) return SOCKET_ERROR;
  return ::setsockopt(s, level, name, value, length) == 0 ? 0 : SOCKET_ERROR;
}

int wsa_recv_nowait(SOCKET s, void* buffer, size_t size) {
  if (platform_should_fail_errno("recv")) return SOCKET_ERROR;
  ssize_t n = ::recv(s, buffer, size, MSG_DONTWAIT);
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int gethostname(char* name, int size) {
  char host[256];
  if (::gethostname(host, sizeof host) != 0) return SOCKET_ERROR;
  host[sizeof host - 1] = '\0';
  size_t len = strlen(host);
  if (name == nullptr || size <= 0 || static_cast<size_t>(size) <= len) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  memcpy(name, host, len + 1);
  return 0;
}

}  // namespace ostrel
