// The workers and the state machine of a connection: every completion
// moves the record on from its state (0 the request is read, 1 it is sent to
// the server, 2 the connect reply is sent, 3 to 6 the relay with the
// response scan, 6 also the built-in web server's file, 7 closing).
//
// A connection's record is worked on by one worker at a time (its lock);
// each posted read or write counts in the record's outstanding count, and
// the record goes back to the pool only once every posted I/O has come
// back. A normal end closes the client connection in order (shutdown for
// sending, then close) so the last bytes of a response arrive; only aborts
// reset the connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/stats.h"
#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "platform/net/winsock.h"
#include "proxies/http/http.h"

namespace ostrel {
namespace {

constexpr const char CONNECT_REPLY[] = "HTTP/1.0 200 Connection established\r\nProxy-agent: Velmor-Ostrel/4.0\r\n\r\n";

bool error_page_close(TC* tc, const char* tag, const char* status, const char* extra) {
  SendErrorPage(tc, tag, status, extra);
  return CloseTC(tc, false);
}

bool do_connect(TC* tc) {
  bool freed = false;
  SOCKET s = nt_socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    syslog(LOG_ERR, "401 Internal error: socket failed (%d)", WSAGetLastError());
    return error_page_close(tc, nullptr, "500 Internal server error", nullptr);
  }
  tc->server_sock = s;
  int tos = 16;
  wsa_setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  tc->stats.end_msg = "waiting for server to connect";
  tc->stats.dst = tc->conn.destination.address;

  uint32_t dest = tc->conn.destination.address.sin_addr.s_addr;
  int dest_port = ntohs(tc->conn.destination.address.sin_port);
  if (thissystem_addr(dest) == 1 && accept_port_listened(dest_port)) {
    log_numbered("220 Local web server can't handle request - loop detected");
    return error_page_close(tc, "403", "403 You are not permitted access to the remote system.", tc->host);
  }

  if (tr_connect(s, &tc->conn.destination, tc->conn.reserved) != 0) {
    // Socket failures are told in Winsock's words.
    if (errno != 0 && errno < 10000) errno = WSAGetLastError();
    int saved = errno;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &tc->conn.destination.address.sin_addr, dotted, sizeof dotted);
    const char* name = tc->conn.destination.hostname;
    char safe[600];
    strsafe(safe, name && *name ? name : dotted, sizeof safe);
    int noted = 0;
    if (webward_settings().remember_dead) noted = resolver_note_address(name && *name ? name : dotted, dest);
    errno = saved;
    const char* label = tc->stats.label ? tc->stats.label : "http";
    if (noted == 1)
      log_numbered("228 %s: can't connect to %s port %d (%%m %s marked unresponsive)", label, safe, dest_port, dotted);
    else
      log_numbered("228 %s: can't connect to %s port %d (%%m IP=%s)", label, safe, dest_port, dotted);
    return error_page_close(tc, "500cf", "500 Unable to connect to remote system", tc->host);
  }
  if (CreateIoCompletionPort(s, webward_settings().port, reinterpret_cast<ULONG_PTR>(tc), 0) == nullptr) {
    syslog(LOG_CRIT, "%s", "610 Internal error: CreateIoCompletionPort failed");
    return CloseTC(tc, true);
  }
  if (tc->https && tc->method_index == HTTP_CONNECT) {
    tc->state = 2;
    memcpy(tc->client_out, CONNECT_REPLY, sizeof CONNECT_REPLY - 1);
    if (post_io(tc, tc->client_sock, true, tc->client_out, sizeof CONNECT_REPLY - 1, &tc->client_write, nullptr,
                &freed) == Post::kClosed) {
      syslog(LOG_WARNING, "343 %s Warning: client write failed", "http");
      return freed;
    }
    tc->stats.end_msg = nullptr;
    return false;
  }
  tc->state = 1;
  if (post_io(tc, s, true, tc->request_ptr, static_cast<DWORD>(tc->request_length), &tc->server_write, nullptr,
              &freed) == Post::kClosed) {
    syslog(LOG_WARNING, "343 %s Warning: server write failed", "http");
    return freed;
  }
  tc->stats.end_msg = "Waiting for server response";
  return false;
}

// The built-in web server: the access check, then the web root's file.
bool serve_local(TC* tc) {
  tc->text_file = -1;
  char reason[1024] = "";
  int allowed = CheckAccess(tc, &tc->conn, reason);
  if (allowed != ACCESS_ALLOWED) {
    SendRefusal(tc, allowed, tc->challenge_status, reason);
    return CloseTC(tc, false);
  }
  char path[1024];
  int rc = OpenLocalFile(tc, path);
  if (rc != 0) {
    char text[1200], safe[1300];
    LocalFileReason(rc, path, text, sizeof text);
    syslog(LOG_NOTICE, "220 Local web server can't handle request - %s", strsafe(safe, text, sizeof safe));
    // The reason names the firewall's own paths: it goes to the log only.
    return error_page_close(tc, nullptr, "404 Not found", nullptr);
  }
  // HEAD: the header was the whole answer.
  if (tc->local_file == nullptr) return CloseTC(tc, false);
  tc->state = 6;
  if (CreateIoCompletionPort(tc->local_file, webward_settings().port, reinterpret_cast<ULONG_PTR>(tc), 0) == nullptr) {
    syslog(LOG_CRIT, "%s", "610 Internal error: CreateIoCompletionPort failed");
    return CloseTC(tc, true);
  }
  bool freed = false;
  post_file_read(tc, &freed);
  return freed;
}

// State 6 of the built-in web server: a chunk of the file was read or
// written to the client.
bool local_relay(TC* tc, OVERLAPPED* block, DWORD bytes) {
  bool freed = false;
  if (block == &tc->client_write) {
    tc->stats.to_client += static_cast<int32_t>(bytes);
    post_file_read(tc, &freed);
    return freed;
  }
  if (block != &tc->server_read) {
    syslog(LOG_ERR, "%s", "401 Internal error: unknown IO completed!");
    return CloseTC(tc, true);
  }
  if (bytes == 0) return CloseTC(tc, false);
  tc->file_offset += bytes;
  tc->stats.from_server += static_cast<int32_t>(bytes);
  if (tc->text_file < 0) {
    tc->text_file = 1;
    for (DWORD i = 0; i < bytes && tc->text_file; ++i)
      if (static_cast<unsigned char>(tc->s2c[i]) & 0x80) tc->text_file = 0;
  }
  if (!tc->text_file) {
    // A binary chunk goes out whole; the next read starts on an empty
    // buffer once it is written.
    memcpy(tc->client_out, tc->s2c, bytes);
    tc->held = 0;
    post_client_write(tc, static_cast<int>(bytes), &freed);
    return freed;
  }
  if (SendTemplate(tc, tc->client_sock, tc->s2c, static_cast<int>(bytes), nullptr) != static_cast<int>(bytes)) {
    syslog(LOG_ERR, "301 Internal warning: send of local file failed (%d)", WSAGetLastError());
    return CloseTC(tc, true);
  }
  post_file_read(tc, &freed);
  return freed;
}

bool state_request(TC* tc, OVERLAPPED* block, DWORD bytes) {
  bool freed = false;
  if (block != &tc->client_read) {
    syslog(LOG_CRIT, "%s", "610 Internal error: overlapped structure mismatch");
    return CloseTC(tc, true);
  }
  if (bytes == 0) {
    syslog(LOG_INFO, "119 Read of HTTP request: %s", "failed.");
    return CloseTC(tc, false);
  }
  tc->request_bytes += static_cast<int>(bytes);
  tc->stats.from_client += static_cast<int32_t>(bytes);

  if (tc->https) {
    // Transparent HTTPS: the bytes go to the real destination unchanged.
    tc->request[tc->request_bytes] = '\0';
    if (CheckHttpsRequest(tc) != 0) return CloseTC(tc, false);
    char reason[HTTP_REASON_MAX] = "";
    if (CheckAccess(tc, &tc->conn, reason) != ACCESS_ALLOWED) return CloseTC(tc, false);
    tc->request_ptr = tc->request;
    tc->request_length = tc->request_bytes;
    if (webward_settings().https_port != 0 && thissystem_addr(tc->conn.destination.address.sin_addr.s_addr) == 1) {
      inet_pton(AF_INET, "127.0.0.1", &tc->conn.destination.address.sin_addr);
      tc->conn.destination.address.sin_port = htons(webward_settings().https_port);
    }
    return do_connect(tc);
  }

  int length = tc->request_bytes;
  int rc = AnalyzeRequest(tc, &length);
  if (rc == HTTP_NEED_MORE) {
    if (post_io(tc, tc->client_sock, false, tc->request + tc->request_bytes,
                static_cast<DWORD>(HTTP_REQUEST_MAX - tc->request_bytes), &tc->client_read, nullptr,
                &freed) == Post::kClosed) {
      syslog(LOG_INFO, "%s", "119 Read of HTTP request: failed");
      return freed;
    }
    return false;
  }
  switch (rc) {
    case HTTP_OK:
      break;
    case HTTP_BAD_METHOD:
      return error_page_close(tc, nullptr, "405 Method not allowed", nullptr);
    case HTTP_NO_HOST:
      return error_page_close(tc, "404hlf", "404 Hostname lookup failure", tc->host);
    case HTTP_REFUSED_PORT:
      return error_page_close(tc, nullptr, "403 Forbidden", nullptr);
    case HTTP_FTP_NO_PROXY:
      return error_page_close(tc, "403ftp", "403 FTP URL not supported", nullptr);
    case HTTP_URL_FORM:
      return error_page_close(tc, "400url", "400 URL format not supported", nullptr);
    default:
      return error_page_close(tc, nullptr, "400 Invalid request", nullptr);
  }
  int rest_length = length;
  request_user_agent(tc);
  tc->challenge_status = ChallengeStatus(tc);
  if (webward_settings().web_port == 0 && !tc->via_proxy &&
      thissystem_addr(tc->conn.destination.address.sin_addr.s_addr) == 1 &&
      ntohs(tc->conn.destination.address.sin_port) == 80)
    return serve_local(tc);
  tc->body_left = tc->https ? 0 : request_content_length(tc->request);
  post_take_body_start(tc);

  // Proxying: the request as the server gets it.
  if (BuildServerRequest(tc, rest_length) != 0) return error_page_close(tc, nullptr, "400 Invalid request", nullptr);
  // The rebuilt request carries one "Connection: close" line in place of
  // the client's Connection and Proxy-Connection lines.

  char reason[HTTP_REASON_MAX] = "";
  int allowed;
  if (tc->via_proxy) {
    CONN_INFO copy;
    tr_copy_conn_info(&copy, &tc->conn);
    bool good = tc->host[0] != '\0';
    for (const char* c = tc->host; good && *c; ++c)
      good = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
             *c == '-' || *c == '_';
    if (!good) {
      tr_free_conn_info(&copy);
      return error_page_close(tc, nullptr, "403 Forbidden", nullptr);
    }
    char port[16];
    snprintf(port, sizeof port, "%d", tc->port);
    if (tr_set_dest(&copy, tc->host, port) != 0) {
      tr_free_conn_info(&copy);
      return error_page_close(tc, "404hlf", "404 Hostname lookup failure", tc->host);
    }
    allowed = CheckAccess(tc, &copy, reason);
    tr_free_conn_info(&copy);
  } else {
    allowed = CheckAccess(tc, &tc->conn, reason);
  }
  if (allowed != ACCESS_ALLOWED) {
    SendRefusal(tc, allowed, tc->challenge_status, reason);
    return CloseTC(tc, false);
  }
  return do_connect(tc);
}

// States 3 to 6: one completed I/O of the relay.
bool state_relay(TC* tc, OVERLAPPED* block, DWORD bytes) {
  bool freed = false;
  if (block == &tc->client_read) {
    if (bytes == 0) {
      // The client's end of input goes on to the server; the response (or
      // the other direction of a tunnel) still flows.
      if (tc->https || !tc->response_started) {
        tc->client_eof = 1;
        shutdown(tc->server_sock, SHUT_WR);
      }
      if (tc->https && tc->server_eof) return CloseTC(tc, false);
      return false;
    }
    tc->stats.from_client += static_cast<int32_t>(bytes);
    if (!tc->https && tc->response_started) return false;
    int n = static_cast<int>(bytes);
    if (!tc->https) {
      if (n > tc->body_left) {
        n = static_cast<int>(tc->body_left);
        if (!tc->body_excess_logged) {
          tc->body_excess_logged = 1;
          if (webward_settings().verbosity == 1)
            syslog(LOG_WARNING, "%s", "301 Internal warning: client data after the request dropped");
        }
      }
      tc->body_left -= n;
    }
    if (n == 0) {
      post_client_read(tc, &freed);
      return freed;
    }
    post_io(tc, tc->server_sock, true, tc->c2s, static_cast<DWORD>(n), &tc->server_write,
            "301 Internal warning: WriteFile to server failed (%d).", &freed);
    return freed;
  }
  if (block == &tc->server_write) {
    tc->stats.to_server += static_cast<int32_t>(bytes);
    if ((tc->https || !tc->response_started) && !tc->client_eof) post_client_read(tc, &freed);
    return freed;
  }
  if (block == &tc->client_write) {
    tc->stats.to_client += static_cast<int32_t>(bytes);
    if (tc->server_eof) {
      if (tc->https) {
        shutdown(tc->client_sock, SHUT_WR);
        if (tc->client_eof) return CloseTC(tc, false);
        return false;
      }
      return CloseTC(tc, false);
    }
    post_server_read(tc, &freed);
    return freed;
  }
  if (block != &tc->server_read) {
    syslog(LOG_ERR, "%s", "401 Internal error: unknown IO completed!");
    return CloseTC(tc, true);
  }

  // Server read.
  if (bytes == 0) {
    tc->server_eof = 1;
    if (tc->held > 0 && !tc->blocked) {
      // What the scan still held is delivered before the close.
      int n = tc->held;
      memcpy(tc->client_out, tc->s2c, static_cast<size_t>(n));
      tc->held = 0;
      post_client_write(tc, n, &freed);
      return freed;
    }
    if (tc->https) {
      shutdown(tc->client_sock, SHUT_WR);
      if (tc->client_eof) return CloseTC(tc, false);
      return false;
    }
    return CloseTC(tc, false);
  }
  tc->server_read.Offset += bytes;
  tc->stats.from_server += static_cast<int32_t>(bytes);
  tc->held += static_cast<int>(bytes);
  if (!tc->response_started) {
    tc->response_started = 1;
    if (tc->port != 80 && tc->port < 1024 && !tc->https) {
      size_t n = tc->held < 5 ? static_cast<size_t>(tc->held) : 5;
      if (strncasecmp(tc->s2c, "HTTP/", n) != 0) {
        char shown[257];
        size_t k = tc->held < 256 ? static_cast<size_t>(tc->held) : 256;
        char safe[1100];
        memcpy(shown, tc->s2c, k);
        shown[k] = '\0';
        strnsafe(safe, shown, sizeof safe, k);
        char host[600];
        strsafe(host, tc->host, sizeof host);
        syslog(LOG_ERR, "514 webwardd: Unauthorized HTTP protocol: response '%s' from %s:%d", safe, host, tc->port);
        return CloseTC(tc, true);
      }
    }
  }
  if (tc->https) {
    tc->stats.end_msg = nullptr;
    int n = tc->held;
    memcpy(tc->client_out, tc->s2c, static_cast<size_t>(n));
    tc->held = 0;
    post_client_write(tc, n, &freed);
    return freed;
  }
  int out = 0;
  int scan = ScanResponse(tc, &out);
  if (scan == SCAN_BLOCK) return CloseTC(tc, true);
  if (scan == SCAN_MORE) {
    post_server_read(tc, &freed);
    return freed;
  }
  post_client_write(tc, out, &freed);
  return freed;
}

// One completion, with the record lock held; true when the record was
// freed.
bool dispatch(TC* tc, OVERLAPPED* block, DWORD bytes, bool ok, DWORD error) {
  if (tc->killed) return CloseTC(tc, true);
  if (!ok && tc->local_file != nullptr && block == &tc->server_read && error == ERROR_HANDLE_EOF)
    return CloseTC(tc, false);
  if (!ok) {
    syslog(LOG_DEBUG, "IO failed (%d)", static_cast<int>(error));
    return CloseTC(tc, true);
  }
  if (tc->state > 7 || tc->state < 0) {
    syslog(LOG_ERR, "%s", "401 Internal error: Unknown state");
    return CloseTC(tc, true);
  }
  switch (tc->state) {
    case 0:
      return state_request(tc, block, bytes);
    case 1: {
      if (block != &tc->server_write) {
        syslog(LOG_CRIT, "%s", "610 Internal error: overlapped structure mismatch");
        return CloseTC(tc, true);
      }
      if (static_cast<int>(bytes) < tc->request_length) return CloseTC(tc, true);
      tc->stats.to_server += static_cast<int32_t>(bytes);
      tc->state = 3;
      bool freed = false;
      if (post_server_read(tc, &freed, "301 Internal warning: ReadFile to server failed (%d).") == Post::kClosed)
        return freed;
      post_continue_client_side(tc, &freed);
      return freed;
    }
    case 2: {
      if (block != &tc->client_write) {
        syslog(LOG_CRIT, "%s", "610 Internal error: overlapped structure mismatch");
        return CloseTC(tc, true);
      }
      if (bytes != sizeof CONNECT_REPLY - 1) return CloseTC(tc, true);
      tc->stats.to_client += static_cast<int32_t>(bytes);
      tc->state = 6;
      bool freed = false;
      if (post_server_read(tc, &freed, "301 Internal warning: ReadFile to server failed (%d).") == Post::kClosed)
        return freed;
      post_continue_client_side(tc, &freed);
      return freed;
    }
    case 7:
      return CloseTC(tc, true);
    default:
      if (tc->local_file != nullptr) return local_relay(tc, block, bytes);
      return state_relay(tc, block, bytes);
  }
}

}  // namespace

DWORD states_worker(void* argument) {
  HANDLE port = argument;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* block = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &block, INFINITE);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && block == nullptr) {
      if (webward_settings().verbosity == 1)
        syslog(LOG_ERR, "401 Internal error: get port status failed (%d)", static_cast<int>(error));
      if (error == ERROR_ABANDONED_WAIT_0) return 0;
      continue;
    }
    TC* tc = reinterpret_cast<TC*>(key);
    EnterCriticalSection(&tc->lock);
    InterlockedDecrement(&tc->outstanding);
    stats_interval(&tc->stats, 0);
    if (!dispatch(tc, block, bytes, ok != FALSE, error)) LeaveCriticalSection(&tc->lock);
  }
}

}  // namespace ostrel
