// The listen thread of the HTTP proxy: it listens on the ports of
// "webwardd.listen", 80 and 443 (again every 11 seconds while some cannot
// be opened), and gives every accepted connection a record, a snapshot of
// the configuration, its connection information and its first read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/listen.h"
#include "lib/daemon/log.h"
#include "lib/daemon/stats.h"
#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/net/winsock.h"
#include "proxies/http/http.h"

namespace ostrel {
namespace {

// Live records at most: one per 16-bit id counter, less one so that the
// search for a free counter always ends.
constexpr int MAX_LIVE = 65535;
// Connections taken from one listener after one wait at most.
constexpr int ACCEPT_RUN = 64;

LISTENER* g_listeners = nullptr;
int g_listener_count = 0;

// kept_alive: the listener carries SO_KEEPALIVE, which the accepted
// socket inherits.
void accept_connection(SOCKET s, const sockaddr_in* from, bool kept_alive) {
  TC* tc = nullptr;
  if (tc_counts().open >= MAX_LIVE || (tc = GetTC()) == nullptr) {
    syslog(LOG_ERR, "%s", "401 Internal error: memory allocation failed");
    closesocket(s);
    return;
  }
  tc->client_sock = s;
  tc->server_sock = INVALID_SOCKET;
  if (CreateIoCompletionPort(s, webward_settings().port, reinterpret_cast<ULONG_PTR>(tc), 0) == nullptr) {
    closesocket(s);
    FreeTC(tc);
    syslog(LOG_ERR, "%s", "401 Internal error: failed to associate socket with IO Completion Port");
    return;
  }
  stats_register(&tc->stats);
  tc->scheme_index = -1;
  SnapshotConfig(tc);
  InitializeCriticalSection(&tc->lock);
  tc->accepted_ms = conn_now_ms();
  int on = 1;
  if (webward_settings().no_delay && wsa_setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    syslog(LOG_WARNING, "%s", "301 Internal warning: TCP_NODELAY on client socket failed");
  if (webward_settings().send_buffer != 0 &&
      wsa_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &webward_settings().send_buffer,
                     sizeof webward_settings().send_buffer) != 0)
    syslog(LOG_WARNING, "%s", "301 Internal warning: SO_SNDBUF setsockopt failed!");
  AddTC(tc);

  int rc = kept_alive ? tr_get_conn_info_kept_alive(s, &tc->conn) : tr_get_conn_info(s, &tc->conn);
  tc->stats.src = tc->conn.source.address;
  if (tc->stats.src.sin_addr.s_addr == 0) tc->stats.src = *from;
  // The port the connection arrived on: the connection information has
  // it, unless it stopped before the local address was read.
  sockaddr_in local = tc->conn.local;
  if (local.sin_port == 0) {
    socklen_t length = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
  }
  tc->https = ntohs(local.sin_port) == 443;
  tc->stats.label = tc->https ? "http-https" : "http";
  EnterCriticalSection(&tc->lock);
  if (rc != 0) {
    tc->stats.end_msg = rc == -2 ? "Immediate client close" : "Call startup failure";
    if (!CloseTC(tc, true)) LeaveCriticalSection(&tc->lock);
    return;
  }
  // The first read is posted after the lock is left: when the request is
  // there already, the worker that takes its completion finds the record
  // free instead of waiting for this thread. Counted first, so that the
  // record stays while the read is out; nothing else can end it meanwhile
  // (a kill only shuts its socket down).
  InterlockedIncrement(&tc->outstanding);
  LeaveCriticalSection(&tc->lock);
  memset(&tc->client_read, 0, sizeof tc->client_read);
  if (ReadFile(s, tc->request, HTTP_REQUEST_MAX, nullptr, &tc->client_read) || GetLastError() == ERROR_IO_PENDING)
    return;
  EnterCriticalSection(&tc->lock);
  InterlockedDecrement(&tc->outstanding);
  syslog(LOG_INFO, "%s", "119 Read of HTTP request: failed");
  if (!CloseTC(tc, true)) LeaveCriticalSection(&tc->lock);
}

}  // namespace

bool accept_port_listened(int port) {
  for (int i = 0; i < g_listener_count; ++i)
    if (g_listeners[i].port == port) return true;
  return false;
}

DWORD accept_listen_thread(void* argument) {
  const char* list = static_cast<const char*>(argument);
  LISTENER* table = nullptr;
  int count = user_listen_ports(&table, list);
  if (count < 2) {
    syslog(LOG_CRIT, "%s", "610 Internal error: unable to find list of listening ports");
    webward_exit(3);
  }
  g_listeners = table;
  g_listener_count = count;
  int missing = user_listen(table, count, 1);
  // Accepted connections inherit keep-alive from their listener. The
  // listeners do not block: every connection waiting is taken after one
  // wait, and the wait comes only once none is left.
  user_listen_inherit(table, count, LISTENER_KEEPALIVE);
  user_listen_nonblock(table, count);
  time_t last = time(nullptr);
  int attempts = 0;
  for (;;) {
    time_t now = time(nullptr);
    if (missing != 0 && now - last >= 11) {
      bool any = false;
      for (int i = 0; i < count; ++i) any = any || (table[i].flags & LISTENER_OPEN);
      if (!any && ++attempts > 30) {
        log_numbered("610 Internal error: Unable to listen on any ports");
        webward_exit(4);
      }
      last = now;
      missing = user_listen(table, count, 1);
      user_listen_inherit(table, count, LISTENER_KEEPALIVE);
      user_listen_nonblock(table, count);
    }
    fd_set set;
    FD_ZERO(&set);
    int top = -1, in_set = 0;
    for (int i = 0; i < count && in_set < 64; ++i) {
      if (!(table[i].flags & LISTENER_OPEN) || table[i].sock < 0 || table[i].sock >= FD_SETSIZE) continue;
      FD_SET(table[i].sock, &set);
      if (table[i].sock > top) top = table[i].sock;
      ++in_set;
    }
    timeval wait = {10, 0};
    if (in_set == 0) {
      Sleep(1000);
      continue;
    }
    int ready = select(top + 1, &set, nullptr, nullptr, &wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      syslog(LOG_CRIT, "%s", "301 Internal warning: select failed (%m)");
      continue;
    }
    for (int i = 0; i < count && ready > 0; ++i) {
      if (!(table[i].flags & LISTENER_OPEN) || table[i].sock < 0 || !FD_ISSET(table[i].sock, &set)) continue;
      // A bounded run, so that a busy port does not keep the others waiting.
      for (int taken = 0; taken < ACCEPT_RUN; ++taken) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        int s = accept(table[i].sock, reinterpret_cast<sockaddr*>(&from), &length);
        if (s < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          syslog(LOG_ERR, "401 Internal error: accept failed on port %d (%d)", table[i].port, WSAGetLastError());
          break;
        }
        accept_connection(s, &from, (table[i].flags & LISTENER_KEEPALIVE) != 0);
      }
    }
  }
}

}  // namespace ostrel
