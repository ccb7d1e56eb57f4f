// The control port of the HTTP proxy: one command line per connection on
// 127.0.0.1, from root or the proxy's own user only: RECONFIG (drop the
// cached rule answers), CONCOUNT, LIST, KILL id, KILLALL, RULECACHE and
// SHUTDOWN.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "platform/sync/sync.h"
#include "platform/net/winsock.h"
#include "proxies/http/http.h"
#include "proxies/http/rulecache.h"

namespace ostrel {
namespace {

constexpr char REPLY_OK[] = "OK\n";    // sent with its NUL: 4 bytes
constexpr char REPLY_ERR[] = "ERR\n";  // 5 bytes
constexpr int CONTROL_LINE = 1024;
constexpr int LIST_SEND_AT = 4076;
constexpr int LIST_BUFFER = 4144;

void control_reply(SOCKET s, const char* text, size_t length) {
  send(s, text, length, MSG_NOSIGNAL);
}

// The command line as a log may show it: without its line end, control
// characters made harmless.
const char* printable_line(const char* line, char* out, size_t size) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return strsafe(out, text.c_str(), size);
}

bool read_control_line(SOCKET s, char* line) {
  int length = 0;
  for (;;) {
    int tries = 0;
    int ready;
    // poll, not select: with thousands of connections the control socket's
    // number lies beyond what an fd_set holds.
    do {
      pollfd p{static_cast<int>(s), POLLIN, 0};
      ready = poll(&p, 1, 5000);
    } while (ready < 0 && errno == EINTR && ++tries <= 3);
    if (ready <= 0) return false;
    // Each receive fills only the room left; a full buffer without a line
    // feed is refused.
    int room = CONTROL_LINE - 1 - length;
    if (room <= 0) return false;
    ssize_t n = recv(s, line + length, static_cast<size_t>(room), 0);
    if (n <= 0) return false;
    length += static_cast<int>(n);
    line[length] = '\0';
    if (line[length - 1] == '\n') return true;
  }
}

void control_command(SOCKET s, const char* line) {
  const uint16_t port = webward_settings().control_port;
  char shown[CONTROL_LINE + 64];
  if (strncmp(line, "RECONFIG", 8) == 0) {
    control_reply(s, REPLY_OK, sizeof REPLY_OK);
    if (webward_settings().rule_caching) ResetRuleCaches();
  } else if (strncmp(line, "CONCOUNT", 8) == 0) {
    SendConnectionCount(s);
  } else if (strncmp(line, "KILLALL", 7) == 0) {
    control_reply(s, REPLY_OK, sizeof REPLY_OK);
    conn_kill_all();
  } else if (strncmp(line, "KILL", 4) == 0) {
    unsigned id = 0;
    char end = '\0';
    int fields = sscanf(line + 4, "%u%c", &id, &end);
    if (fields < 1 || line[4] == '-' || (fields == 2 && !isspace(static_cast<unsigned char>(end)))) {
      syslog(LOG_ERR, "401 Internal error: unrecognized command received (%s)",
             printable_line(line, shown, sizeof shown));
      control_reply(s, REPLY_ERR, sizeof REPLY_ERR);
    } else if ((id >> 16) != port) {
      syslog(LOG_ERR, "%s", "401 Internal error: command port mismatch");
      control_reply(s, REPLY_ERR, sizeof REPLY_ERR);
    } else if (conn_kill(id)) {
      // Under open access too: an "OK" that ends nothing would tell the
      // control daemon a connection is gone that still runs.
      control_reply(s, REPLY_OK, sizeof REPLY_OK);
    } else {
      control_reply(s, REPLY_ERR, sizeof REPLY_ERR);
    }
  } else if (strncmp(line, "SHUTDOWN", 8) == 0) {
    control_reply(s, REPLY_OK, sizeof REPLY_OK);
    shutdown(s, SHUT_WR);
    closesocket(s);
    webward_exit(0);
  } else if (strncmp(line, "RULEC", 5) == 0) {
    if (webward_settings().rule_caching)
      SendRuleCacheStats(s);
    else
      log_numbered("343 %s Warning: received RULECACHE command with caching disabled", "http");
  } else if (strncmp(line, "LIST", 4) == 0) {
    SendConnectionList(s);
  } else {
    syslog(LOG_ERR, "401 Internal error: unrecognized command received (%s)",
           printable_line(line, shown, sizeof shown));
    control_reply(s, REPLY_ERR, sizeof REPLY_ERR);
  }
}

// Only root and the proxy's own user may command it: any other local
// process could otherwise end the proxy or every connection.
bool control_peer_allowed(SOCKET s, const sockaddr_in& peer) {
  if (peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return false;
  long uid = -1;
  return thissystem_trusted_peer(s, &uid);
}

}  // namespace

int SendConnectionCount(SOCKET s) {
  char text[32];
  int n = snprintf(text, sizeof text, "%ul\n", static_cast<unsigned>(tc_counts().open));
  return send(s, text, static_cast<size_t>(n), MSG_NOSIGNAL) == n ? 0 : -1;
}

int SendConnectionList(SOCKET s) {
  const uint32_t* ids = nullptr;
  size_t count = conn_live_ids(&ids);
  char buffer[LIST_BUFFER];
  int length = 0;
  for (size_t i = count; i-- > 0;) {
    length += snprintf(buffer + length, sizeof buffer - static_cast<size_t>(length), "%u ", ids[i]);
    if (length >= LIST_SEND_AT) {
      if (send(s, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) != length) return -1;
      length = 0;
    }
  }
  buffer[length++] = '\n';
  return send(s, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) == length ? 0 : -1;
}

DWORD ControlThread(void*) {
  const uint16_t port = webward_settings().control_port;
  SOCKET listener = nt_socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    syslog(LOG_CRIT, "610 Internal error: bind failed on control port(%d)", WSAGetLastError());
    return 0;
  }
  int on = 1;
  wsa_setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(port);
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    syslog(LOG_CRIT, "610 Internal error: bind failed on control port(%d)", WSAGetLastError());
    closesocket(listener);
    return 0;
  }
  if (listen(listener, 60) != 0) {
    syslog(LOG_ERR, "401 Internal error: listen failed on control port(%d)", WSAGetLastError());
    closesocket(listener);
    return 0;
  }
  char port_text[8];
  snprintf(port_text, sizeof port_text, "%u", port);
  for (;;) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s < 0) {
      syslog(LOG_ERR, "401 Internal error: accept failed on control port(%d)", WSAGetLastError());
      if (errno == EMFILE || errno == ENFILE) Sleep(100);
      continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      syslog(LOG_ERR, "401 Internal error: getpeername failed on control port(%d)", WSAGetLastError());
      shutdown(s, SHUT_RDWR);
      closesocket(s);
      continue;
    }
    if (!control_peer_allowed(s, peer)) {
      char dotted[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
      syslog(LOG_ALERT, "515 User attempted to connect to %s port %s", dotted, port_text);
      closesocket(s);
      continue;
    }
    char line[CONTROL_LINE];
    if (read_control_line(s, line)) control_command(s, line);
    else control_reply(s, REPLY_ERR, sizeof REPLY_ERR);
    shutdown(s, SHUT_WR);
    closesocket(s);
  }
}

}  // namespace ostrel
