// The Gopher socket layer: buffered line I/O over one descriptor, the
// listening and outgoing sockets, lingering and options, address texts.

#include "proxies/gopher/tcpobject.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"

namespace ostrel {
namespace {

int io_timeout_seconds = 0;

// A setup failure: the process ends with the error number as status.
[[noreturn]] void tcp_fatal(int status) {
  exit(status != 0 ? status : 1);
}

void reset_buffers(TCPObject* object) {
  memset(object->buffer, 0, static_cast<size_t>(object->capacity) + 1);
  memset(object->line, 0, static_cast<size_t>(object->capacity) + 1);
  object->nleft = object->capacity;
  object->wpos = 0;
  object->lines = 0;
  object->line_length = 0;
}

int count_line_feeds(const char* data, int length) {
  int n = 0;
  for (int i = 0; i < length; ++i)
    if (data[i] == '\n') ++n;
  return n;
}

// Writes all of data unless an error (or a time-out) stops it; the count.
int write_all(int fd, const char* data, int length) {
  int done = 0;
  while (done < length) {
    ssize_t n = send(fd, data + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

void apply_io_timeout(int fd) {
  if (io_timeout_seconds > 0) TCPSetSocketTimeouts(fd, io_timeout_seconds * 1000, io_timeout_seconds * 1000);
}

}  // namespace

void TCPSetTimeout(int seconds) { io_timeout_seconds = seconds > 0 ? seconds : 0; }

int TCPSetSocketTimeouts(int fd, int receive_ms, int send_ms) {
  timeval r = {receive_ms / 1000, (receive_ms % 1000) * 1000};
  timeval s = {send_ms / 1000, (send_ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return -1;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0) return -1;
  return 0;
}

TCPObject* TCPObjectNew(int capacity) {
  if (capacity < 0) return nullptr;
  auto* object = static_cast<TCPObject*>(calloc(1, sizeof(TCPObject)));
  if (object == nullptr) return nullptr;
  object->buffer = static_cast<char*>(calloc(static_cast<size_t>(capacity) + 1, 1));
  object->line = static_cast<char*>(calloc(static_cast<size_t>(capacity) + 1, 1));
  if (object->buffer == nullptr || object->line == nullptr) {
    free(object->buffer);
    free(object->line);
    free(object);
    return nullptr;
  }
  object->fd = -1;
  object->capacity = capacity;
  reset_buffers(object);
  return object;
}

TCPObject* TCPObjectOpenAddr(int capacity, int mode, uint32_t address, int port, int backlog) {
  if (capacity < 0 || backlog < 0 || port == 0) return nullptr;
  int fd = -1;
  switch (mode) {
    case TCP_MODE_CONNECT:
      fd = TCPConnect(address, port);
      break;
    case TCP_MODE_LISTEN:
      fd = TCPListener(address, port, backlog);
      break;
    case TCP_MODE_WRAP:
      fd = port;
      break;
    default:
      return nullptr;
  }
  if (fd < 0) return nullptr;
  TCPObject* object = TCPObjectNew(capacity);
  if (object == nullptr) {
    if (mode != TCP_MODE_WRAP) close(fd);
    return nullptr;
  }
  TCPLinger(fd, 0, 0);
  object->fd = fd;
  return object;
}

TCPObject* TCPObjectOpen(int capacity, int mode, const char* host, int port, int backlog) {
  uint32_t address = host == nullptr ? INADDR_ANY : TCPHostAddress(host);
  return TCPObjectOpenAddr(capacity, mode, address, port, backlog);
}

int TCPObjectAttach(TCPObject* object, int fd) {
  if (object == nullptr) return 0;
  reset_buffers(object);
  object->fd = fd;
  return 1;
}

void TCPObjectClose(TCPObject* object) {
  if (object == nullptr) return;
  if (object->fd >= 0) close(object->fd);
  object->fd = -1;
  reset_buffers(object);
}

void TCPObjectFree(TCPObject* object) {
  if (object == nullptr) return;
  TCPObjectClose(object);
  free(object->buffer);
  free(object->line);
  free(object);
}

TCPObject* TCPObjectAccept(int listener, int capacity) {
  int fd;
  do {
    fd = accept(listener, nullptr, nullptr);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  TCPObject* object = TCPObjectNew(capacity);
  if (object == nullptr) {
    close(fd);
    return nullptr;
  }
  object->fd = fd;
  return object;
}

char* TCPReadLine(TCPObject* object) {
  if (object == nullptr || object->fd < 0) return nullptr;
  memset(object->line, 0, static_cast<size_t>(object->capacity) + 1);
  object->line_length = 0;
  if (object->lines == 0) {
    while (object->nleft > 0) {
      ssize_t n = recv(object->fd, object->buffer + object->wpos, static_cast<size_t>(object->nleft), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of stream, error or time-out
      object->lines += count_line_feeds(object->buffer + object->wpos, static_cast<int>(n));
      object->wpos += static_cast<int>(n);
      object->nleft -= static_cast<int>(n);
      if (object->lines > 0) break;
    }
    if (object->wpos == 0) return nullptr;
  }
  if (object->lines > 0) {
    char* feed = static_cast<char*>(memchr(object->buffer, '\n', static_cast<size_t>(object->wpos)));
    int length = static_cast<int>(feed - object->buffer) + 1;
    memcpy(object->line, object->buffer, static_cast<size_t>(length));
    object->line_length = length;
    memmove(object->buffer, object->buffer + length, static_cast<size_t>(object->wpos - length));
    object->wpos -= length;
    memset(object->buffer + object->wpos, 0, static_cast<size_t>(object->capacity - object->wpos) + 1);
    object->nleft = object->capacity - object->wpos;
    object->lines--;
    return object->line;
  }
  // No line feed: what there is (a piece of a longer line, or the rest).
  memcpy(object->line, object->buffer, static_cast<size_t>(object->wpos));
  object->line_length = object->wpos;
  memset(object->buffer, 0, static_cast<size_t>(object->capacity) + 1);
  object->wpos = 0;
  object->nleft = object->capacity;
  return object->line;
}

int TCPWriteLine(const char* text, int length, TCPObject* object) {
  if (object == nullptr || object->fd < 0) return 0;
  if (text == nullptr || length <= 0) return write_all(object->fd, "\r\n", 2);
  int written = write_all(object->fd, text, length);
  if (written < length) return written;
  bool ends_with_feed = text[length - 1] == '\n';
  bool cr_before_last = length >= 2 && text[length - 2] == '\r';
  if (!ends_with_feed && !cr_before_last) written += write_all(object->fd, "\r\n", 2);
  return written;
}

int TCPListener(uint32_t address, int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_numbered("401 Internal error: unable to create socket: %m");
    tcp_fatal(errno);
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    log_numbered("401 Internal error: TCPListener - setsockopt(reuse) failed (%s:%d) (%%m)", "tcpobject.cc", __LINE__);
    tcp_fatal(errno);
  }
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    log_numbered("401 Internal error: bind failed: cannot bind %s, port %d (%%m)", TCPAddressText(address), port);
    tcp_fatal(errno);
  }
  int rc = listen(fd, backlog);
  if (rc != 0) {
    log_numbered("401 Internal error: listen failed! listen (%d, %d) returns %d [%%m]", fd, backlog, rc);
    tcp_fatal(errno);
  }
  TCPLinger(fd, 0, 0);
  return fd;
}

int TCPConnect(uint32_t address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    syslog(LOG_DEBUG, "connect failed: cannot connect to %s, port %d [%m]", TCPAddressText(address), port);
    return -1;
  }
  apply_io_timeout(fd);  // a connect waits no longer than a read
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect_nonlocal(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINPROGRESS) errno = ETIMEDOUT;  // the send time-out ended the wait
    int saved = errno;
    syslog(LOG_DEBUG, "connect failed: cannot connect to %s, port %d [%m]", TCPAddressText(address), port);
    close(fd);
    errno = saved;
    return -1;
  }
  TCPLinger(fd, 0, 0);
  return fd;
}

int TCPLinger(int fd, int on, int seconds) {
  linger old = {};
  socklen_t length = sizeof old;
  if (getsockopt(fd, SOL_SOCKET, SO_LINGER, &old, &length) != 0) {
    log_numbered("401 Internal error: TCPLinger - getsockopt (linger) failed! (%m)");
    tcp_fatal(errno);
  }
  linger fresh = {on, seconds};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &fresh, sizeof fresh) != 0) {
    log_numbered("401 Internal error: TCPLinger - setsockopt(%d,%d) failed (%s:%d) (%%m)", on, seconds, "tcpobject.cc",
                 __LINE__);
    tcp_fatal(errno);
  }
  return old.l_onoff ? old.l_linger : 0;
}

int TCPsetOption(int fd, int option, int value) {
  if (option != TCP_OPTION_REUSEADDR) {
    log_numbered("401 Internal error: TCPsetOption - Invalid socket option %d", option);
    tcp_fatal(EINVAL);
  }
  int old = 0;
  socklen_t length = sizeof old;
  if (getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &old, &length) != 0) {
    log_numbered("401 Internal error: TCPsetOption - getsockopt (%d) failed! (%%m)", option);
    tcp_fatal(errno);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) != 0) {
    log_numbered("401 Internal error: TCPsetOption - setsockopt (%d,%d) failed! (%%m)", option, value);
    tcp_fatal(errno);
  }
  return old;
}

uint32_t TCPHostAddress(const char* host) {
  if (host == nullptr || *host == '\0') return 0;
  if (static_cast<unsigned char>(host[0]) > '9') {
    uint32_t addresses[1];
    if (resolver_lookup(host, addresses, 1) < 1) return 0;
    return ntohl(addresses[0]);
  }
  if (strlen(host) > 15) return 0;
  uint32_t address = 0;
  int parts = 0;
  const char* p = host;
  while (parts < 4) {
    if (*p < '0' || *p > '9') return 0;
    unsigned value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned>(*p++ - '0');
    if (value > 255) return 0;
    address = (address << 8) | value;
    ++parts;
    if (*p != '.') break;
    ++p;
  }
  if (*p != '\0') return 0;
  return address << (8 * (4 - parts));
}

const char* TCPAddressText(uint32_t address) {
  static thread_local char text[INET_ADDRSTRLEN];
  in_addr a = {htonl(address)};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

const char* TCPHostName(uint32_t address) {
  static thread_local char name[256];
  if (resolver_reverse(htonl(address), name, sizeof name) <= 0 || name[0] == '\0')
    snprintf(name, sizeof name, "%s", TCPAddressText(address));
  return name;
}

void TCPObjectPrint(const TCPObject* object) {
  if (object == nullptr) {
    printf("\tStruct: NULL\n");
    return;
  }
  printf("\nprinting %lx\n", reinterpret_cast<unsigned long>(object));
  printf("\tStruc: %lx\n\tLines:  %d\n\tbsize:  %d\n\tnleft: %d\n", reinterpret_cast<unsigned long>(object),
         object->lines, object->capacity, object->nleft);
  printf("\tBuff:  %lx(%s)\n\tLine:  %lx(%s)\n", reinterpret_cast<unsigned long>(object->buffer),
         object->buffer ? object->buffer : "NULL", reinterpret_cast<unsigned long>(object->line),
         object->line ? object->line : "NULL");
}

}  // namespace ostrel
