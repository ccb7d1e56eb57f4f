// webwardd, the HTTP proxy: the command line, the start sequence, the
// listen thread, the completion-port workers that drive every connection
// record through its states, the live-connection list with its ids, the
// pool of reusable records and its cleanup thread, and the main loop that
// re-checks the configuration.
//
// A connection's record is worked on by one worker at a time (its lock);
// each posted read or write counts in the record's outstanding count, and
// the record goes back to the pool only once every posted I/O has come
// back. A normal end closes the client connection in order (shutdown for
// sending, then close) so the last bytes of a response arrive; only aborts
// reset the connections.
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/auth/auth.h"
#include "lib/daemon/addrmap.h"
#include "lib/daemon/config.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/listen.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/stats.h"
#include "lib/daemon/threads.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/peer.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/winsock.h"
#include "proxies/http/http.h"
#include "proxies/http/rulecache.h"

namespace ostrel {
namespace {

constexpr const char* PROGRAM = "webwardd";
constexpr const char CONNECT_REPLY[] = "HTTP/1.0 200 Connection established\r\nProxy-agent: Velmor-Ostrel/4.0\r\n\r\n";
// Live records at most: one per 16-bit id counter, less one so that the
// search for a free counter always ends.
constexpr int MAX_LIVE = 65535;
// A header not ended this long after accept ends the connection.
constexpr long long HEADER_LIMIT_MS = 60000;

WEBWARD_SETTINGS g_settings;
bool g_wsa_started = false;

CRITICAL_SECTION g_list_lock;
CRITICAL_SECTION g_pool_lock;
TC* g_head = nullptr;
TC* g_tail = nullptr;
uint16_t g_counter = 1;
uint64_t g_live_ids[65536 / 64];  // bit n: a live record holds counter n
int g_open = 0, g_highest = 0, g_accepted = 0, g_removed = 0;
TC* g_pool = nullptr;
int g_pool_count = 0;
HANDLE g_cleanup_event = nullptr;

LISTENER* g_listeners = nullptr;
int g_listener_count = 0;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void init_locks() {
  static bool done = false;
  if (done) return;
  done = true;
  InitializeCriticalSection(&g_list_lock);
  InitializeCriticalSection(&g_pool_lock);
}

// ---- exit and command line ---------------------------------------------

[[noreturn]] void web_exit(int status) {
  if (g_wsa_started) WSACleanup();
  syslog(LOG_ERR, "%s", "118 Daemon exiting");
  fflush(nullptr);
  // Workers may be inside any record: end here without running the
  // process's exit handlers under them.
  ExitProcess(static_cast<UINT>(status));
}

void usage(const WEBWARD_SETTINGS* s) {
  printf("Usage: webwardd [-p port] [-c cmdport] [-b buf] [-r recycle limit] [-v verbosity]\n");
  printf("\t      port is the TCP port to listen to (default %d).\n", 80);
  printf("\t\t  cmdport is the control port to listen to (default %d).\n", 19995);
  printf("\t      buf is the SO_SNDBUF, SO_RCBUF buffersize.\n");
  printf("\t      verbosity controls the amount of log messages (default %d).\n", s->verbosity);
  printf("\t      recycle limit controls the number of used TC's to keep around (default %d).\n", s->recycle_limit);
}

// The value of an option in [low, high]; false when missing or outside.
bool option_value(int argc, char** argv, int* i, long low, long high, long* value) {
  if (*i + 1 >= argc) return false;
  ++*i;
  long v = atoi(argv[*i]);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// ---- live list and pool ---------------------------------------------------

bool counter_live(uint16_t c) { return (g_live_ids[c / 64] >> (c % 64)) & 1; }
void counter_set(uint16_t c, bool on) {
  if (on)
    g_live_ids[c / 64] |= uint64_t{1} << (c % 64);
  else
    g_live_ids[c / 64] &= ~(uint64_t{1} << (c % 64));
}

bool this_port_listened(int port) {
  for (int i = 0; i < g_listener_count; ++i)
    if (g_listeners[i].port == port) return true;
  return false;
}

// ---- posting I/O ------------------------------------------------------------

void set_linger_zero(SOCKET s) {
  linger l = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

enum class Post { kDone, kClosed };

// Issues a read or write and counts it; on an immediate failure closes the
// record (errors 38 and 64 without a log line, others with the warning at
// verbosity 1). kClosed means the caller must not touch the record's lock
// state beyond what CloseTC left (*freed tells).
Post post(TC* tc, SOCKET s, bool write, void* buffer, DWORD size, OVERLAPPED* block, const char* warning,
          bool* freed) {
  memset(block, 0, sizeof *block);
  BOOL ok = write ? WriteFile(s, buffer, size, nullptr, block) : ReadFile(s, buffer, size, nullptr, block);
  DWORD err = ok ? 0 : GetLastError();
  if (ok || err == ERROR_IO_PENDING) {
    InterlockedIncrement(&tc->outstanding);
    return Post::kDone;
  }
  if (err != ERROR_HANDLE_EOF && err != ERROR_NETNAME_DELETED && g_settings.verbosity == 1 && warning)
    syslog(LOG_WARNING, warning, static_cast<int>(err));
  *freed = CloseTC(tc, true);
  return Post::kClosed;
}

Post post_server_read(TC* tc, bool* freed,
                      const char* warning = "301 Internal warning: ReadFile from server failed (%d).") {
  if (tc->held >= HTTP_IO_BUFFER) {
    // A line longer than the buffer: nothing more can be read into it.
    *freed = CloseTC(tc, true);
    return Post::kClosed;
  }
  return post(tc, tc->server_sock, false, tc->s2c + tc->held, static_cast<DWORD>(HTTP_IO_BUFFER - tc->held),
              &tc->server_read, warning, freed);
}

Post post_client_read(TC* tc, bool* freed,
                      const char* warning = "301 Internal warning: ReadFile from client failed (%d).") {
  return post(tc, tc->client_sock, false, tc->c2s, HTTP_IO_BUFFER, &tc->client_read, warning, freed);
}

Post post_client_write(TC* tc, int length, bool* freed) {
  return post(tc, tc->client_sock, true, tc->client_out, static_cast<DWORD>(length), &tc->client_write,
              "301 Internal warning: WriteFile failed (%d).", freed);
}

// The bytes that followed the request header: as much as the request's
// own body holds (everything in a tunnel) goes to the server first.
void take_body_start(TC* tc) {
  int n = tc->body_length;
  if (!tc->https) {
    if (n > tc->body_left) n = static_cast<int>(tc->body_left);
    if (n < tc->body_length && !tc->body_excess_logged) {
      tc->body_excess_logged = 1;
      if (g_settings.verbosity == 1)
        syslog(LOG_WARNING, "%s", "301 Internal warning: client data after the request dropped");
    }
    tc->body_left -= n;
  }
  tc->pending_body = n;
}

// After the request or the connect reply went out: send what is pending of
// the body, else read the client while its data may still go on.
Post continue_client_side(TC* tc, bool* freed) {
  if (tc->pending_body > 0) {
    int n = tc->pending_body;
    memcpy(tc->c2s, tc->body_start, static_cast<size_t>(n));
    tc->pending_body = 0;
    return post(tc, tc->server_sock, true, tc->c2s, static_cast<DWORD>(n), &tc->server_write,
                "301 Internal warning: WriteFile to server failed (%d).", freed);
  }
  if (tc->client_eof) return Post::kDone;
  if (tc->https || !tc->response_started)
    return post_client_read(tc, freed, "301 Internal warning: ReadFile to client failed (%d).");
  return Post::kDone;
}

// Reads the next 8192 bytes of the local file into the empty response
// buffer. The end of the file closes the connection in order.
Post post_file_read(TC* tc, bool* freed) {
  memset(&tc->server_read, 0, sizeof tc->server_read);
  tc->server_read.Offset = static_cast<DWORD>(tc->file_offset & 0xFFFFFFFF);
  tc->server_read.OffsetHigh = static_cast<DWORD>(tc->file_offset >> 32);
  tc->held = 0;
  BOOL ok = ReadFile(tc->local_file, tc->s2c, HTTP_IO_BUFFER, nullptr, &tc->server_read);
  DWORD err = ok ? 0 : GetLastError();
  if (ok || err == ERROR_IO_PENDING) {
    InterlockedIncrement(&tc->outstanding);
    return Post::kDone;
  }
  if (err == ERROR_HANDLE_EOF) {
    *freed = CloseTC(tc, false);
    return Post::kClosed;
  }
  if (err != ERROR_NETNAME_DELETED)
    syslog(LOG_WARNING, "301 Internal warning: ReadFile from server failed (%d).", static_cast<int>(err));
  *freed = CloseTC(tc, true);
  return Post::kClosed;
}

// The User-Agent value: everything after the colon (so normally beginning
// with a blank), without the line end, at most 299 characters. The agent
// patterns of httpcaps are written against this form.
void copy_user_agent(TC* tc) {
  tc->user_agent[0] = '\0';
  const char* line = FindHeader(tc->request, "user-agent");
  if (line == nullptr) return;
  const char* p = line + strlen("user-agent");
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == ':') ++p;
  size_t n = 0;
  while (p[n] && p[n] != '\r' && p[n] != '\n' && n < sizeof tc->user_agent - 2) ++n;
  memcpy(tc->user_agent, p, n);
  tc->user_agent[n] = '\0';
}

// ---- the states --------------------------------------------------------------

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
  setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  tc->stats.end_msg = "waiting for server to connect";
  tc->stats.dst = tc->conn.destination.address;

  uint32_t dest = tc->conn.destination.address.sin_addr.s_addr;
  int dest_port = ntohs(tc->conn.destination.address.sin_port);
  if (thissystem_addr(dest) == 1 && this_port_listened(dest_port)) {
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
    if (g_settings.remember_dead) noted = resolver_note_address(name && *name ? name : dotted, dest);
    errno = saved;
    const char* label = tc->stats.label ? tc->stats.label : "http";
    if (noted == 1)
      log_numbered("228 %s: can't connect to %s port %d (%%m %s marked unresponsive)", label, safe, dest_port, dotted);
    else
      log_numbered("228 %s: can't connect to %s port %d (%%m IP=%s)", label, safe, dest_port, dotted);
    return error_page_close(tc, "500cf", "500 Unable to connect to remote system", tc->host);
  }
  if (CreateIoCompletionPort(s, g_settings.port, reinterpret_cast<ULONG_PTR>(tc), 0) == nullptr) {
    syslog(LOG_CRIT, "%s", "610 Internal error: CreateIoCompletionPort failed");
    return CloseTC(tc, true);
  }
  if (tc->https && tc->method_index == HTTP_CONNECT) {
    tc->state = 2;
    memcpy(tc->client_out, CONNECT_REPLY, sizeof CONNECT_REPLY - 1);
    if (post(tc, tc->client_sock, true, tc->client_out, sizeof CONNECT_REPLY - 1, &tc->client_write, nullptr,
             &freed) == Post::kClosed) {
      syslog(LOG_WARNING, "343 %s Warning: client write failed", "http");
      return freed;
    }
    tc->stats.end_msg = nullptr;
    return false;
  }
  tc->state = 1;
  if (post(tc, s, true, tc->request_ptr, static_cast<DWORD>(tc->request_length), &tc->server_write, nullptr,
           &freed) == Post::kClosed) {
    syslog(LOG_WARNING, "343 %s Warning: server write failed", "http");
    return freed;
  }
  tc->stats.end_msg = "Waiting for server response";
  return false;
}

long long content_length(const char* request) {
  const char* line = FindHeader(request, "content-length");
  if (line == nullptr) return 0;
  const char* p = line + strlen("content-length");
  while (*p == ' ' || *p == '\t' || *p == ':') ++p;
  long long v = 0;
  while (*p >= '0' && *p <= '9' && v < (1LL << 50)) v = v * 10 + (*p++ - '0');
  return v;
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
  if (CreateIoCompletionPort(tc->local_file, g_settings.port, reinterpret_cast<ULONG_PTR>(tc), 0) == nullptr) {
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
    if (g_settings.https_port != 0 && thissystem_addr(tc->conn.destination.address.sin_addr.s_addr) == 1) {
      inet_pton(AF_INET, "127.0.0.1", &tc->conn.destination.address.sin_addr);
      tc->conn.destination.address.sin_port = htons(g_settings.https_port);
    }
    return do_connect(tc);
  }

  int length = tc->request_bytes;
  int rc = AnalyzeRequest(tc, &length);
  if (rc == HTTP_NEED_MORE) {
    if (post(tc, tc->client_sock, false, tc->request + tc->request_bytes,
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
  copy_user_agent(tc);
  tc->challenge_status = ChallengeStatus(tc);
  if (g_settings.web_port == 0 && !tc->via_proxy &&
      thissystem_addr(tc->conn.destination.address.sin_addr.s_addr) == 1 &&
      ntohs(tc->conn.destination.address.sin_port) == 80)
    return serve_local(tc);
  tc->body_left = tc->https ? 0 : content_length(tc->request);
  take_body_start(tc);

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
          if (g_settings.verbosity == 1)
            syslog(LOG_WARNING, "%s", "301 Internal warning: client data after the request dropped");
        }
      }
      tc->body_left -= n;
    }
    if (n == 0) {
      post_client_read(tc, &freed);
      return freed;
    }
    post(tc, tc->server_sock, true, tc->c2s, static_cast<DWORD>(n), &tc->server_write,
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
      continue_client_side(tc, &freed);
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
      continue_client_side(tc, &freed);
      return freed;
    }
    case 7:
      return CloseTC(tc, true);
    default:
      if (tc->local_file != nullptr) return local_relay(tc, block, bytes);
      return state_relay(tc, block, bytes);
  }
}

DWORD worker(void* argument) {
  HANDLE port = argument;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* block = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &block, INFINITE);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && block == nullptr) {
      if (g_settings.verbosity == 1)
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

// ---- accept and the listen thread ----------------------------------------

void accept_connection(SOCKET s, const sockaddr_in* from) {
  TC* tc = nullptr;
  if (tc_counts().open >= MAX_LIVE || (tc = GetTC()) == nullptr) {
    syslog(LOG_ERR, "%s", "401 Internal error: memory allocation failed");
    closesocket(s);
    return;
  }
  tc->client_sock = s;
  tc->server_sock = INVALID_SOCKET;
  if (CreateIoCompletionPort(s, g_settings.port, reinterpret_cast<ULONG_PTR>(tc), 0) == nullptr) {
    closesocket(s);
    FreeTC(tc);
    syslog(LOG_ERR, "%s", "401 Internal error: failed to associate socket with IO Completion Port");
    return;
  }
  stats_register(&tc->stats);
  tc->scheme_index = -1;
  SnapshotConfig(tc);
  InitializeCriticalSection(&tc->lock);
  tc->accepted_ms = now_ms();
  int on = 1;
  if (g_settings.no_delay && setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    syslog(LOG_WARNING, "%s", "301 Internal warning: TCP_NODELAY on client socket failed");
  if (g_settings.send_buffer != 0 &&
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, &g_settings.send_buffer, sizeof g_settings.send_buffer) != 0)
    syslog(LOG_WARNING, "%s", "301 Internal warning: SO_SNDBUF setsockopt failed!");
  AddTC(tc);

  int rc = tr_get_conn_info(s, &tc->conn);
  tc->stats.src = tc->conn.source.address;
  if (tc->stats.src.sin_addr.s_addr == 0) tc->stats.src = *from;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
  tc->https = ntohs(local.sin_port) == 443;
  tc->stats.label = tc->https ? "http-https" : "http";
  EnterCriticalSection(&tc->lock);
  if (rc != 0) {
    tc->stats.end_msg = rc == -2 ? "Immediate client close" : "Call startup failure";
    if (!CloseTC(tc, true)) LeaveCriticalSection(&tc->lock);
    return;
  }
  bool freed = false;
  if (post(tc, s, false, tc->request, HTTP_REQUEST_MAX, &tc->client_read, nullptr, &freed) == Post::kClosed) {
    syslog(LOG_INFO, "%s", "119 Read of HTTP request: failed");
    if (!freed) LeaveCriticalSection(&tc->lock);
    return;
  }
  LeaveCriticalSection(&tc->lock);
}

DWORD listen_thread(void* argument) {
  const char* list = static_cast<const char*>(argument);
  LISTENER* table = nullptr;
  int count = user_listen_ports(&table, list);
  if (count < 2) {
    syslog(LOG_CRIT, "%s", "610 Internal error: unable to find list of listening ports");
    web_exit(3);
  }
  g_listeners = table;
  g_listener_count = count;
  int missing = user_listen(table, count, 1);
  time_t last = time(nullptr);
  int attempts = 0;
  for (;;) {
    time_t now = time(nullptr);
    if (missing != 0 && now - last >= 11) {
      bool any = false;
      for (int i = 0; i < count; ++i) any = any || (table[i].flags & LISTENER_OPEN);
      if (!any && ++attempts > 30) {
        log_numbered("610 Internal error: Unable to listen on any ports");
        web_exit(4);
      }
      last = now;
      missing = user_listen(table, count, 1);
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
      sockaddr_in from{};
      socklen_t length = sizeof from;
      int s = accept(table[i].sock, reinterpret_cast<sockaddr*>(&from), &length);
      if (s < 0) {
        syslog(LOG_ERR, "401 Internal error: accept failed on port %d (%d)", table[i].port, WSAGetLastError());
        continue;
      }
      accept_connection(s, &from);
    }
  }
}

// Ends connections whose header has not arrived in time: their read comes
// back with 0 bytes and closes them like a client that sent nothing.
DWORD header_watch_thread(void*) {
  for (;;) {
    Sleep(1000);
    long long limit = now_ms() - HEADER_LIMIT_MS;
    EnterCriticalSection(&g_list_lock);
    for (TC* tc = g_head; tc; tc = tc->next) {
      // A record a worker holds is busy, not silent; waiting for it would
      // hold the list (and so every accept) behind that worker.
      if (!TryEnterCriticalSection(&tc->lock)) continue;
      if (tc->state == 0 && !tc->header_timed_out && tc->accepted_ms < limit && tc->client_sock != INVALID_SOCKET) {
        tc->header_timed_out = 1;
        shutdown(tc->client_sock, SHUT_RDWR);
      }
      LeaveCriticalSection(&tc->lock);
    }
    LeaveCriticalSection(&g_list_lock);
  }
}

DWORD cleanup_thread(void*) {
  for (;;) {
    WaitForSingleObject(g_cleanup_event, 1800000);
    CleanupPool();
  }
}

DWORD stop_watch_thread(void*) {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, SERVICE_EVENT_NAME);
  if (event == nullptr) {
    log_numbered("610 Internal error: Unable to open event %s. Maybe the Ostrel is not installed?",
                 SERVICE_EVENT_NAME);
    ExitProcess(1);
  }
  WaitForSingleObject(event, INFINITE);
  web_exit(1);
}

bool start_thread(LPTHREAD_START_ROUTINE routine, void* argument, bool raise, const char* failure,
                  const char* priority_warning) {
  HANDLE h = CreateThread(nullptr, 0, routine, argument, 0, nullptr);
  if (h == nullptr) {
    if (failure) syslog(LOG_CRIT, "%s", failure);
    return false;
  }
  if (raise && !SetThreadPriority(h, THREAD_PRIORITY_ABOVE_NORMAL))
    syslog(LOG_WARNING, priority_warning, static_cast<int>(GetLastError()));
  CloseHandle(h);
  return true;
}

void host_name(char* out, size_t size) {
  char name[256] = "";
  if (gethostname(name, sizeof name) != 0) name[0] = '\0';
  NETDB_HOST host;
  int error = 0;
  if (name[0] && netdb_gethostbyname(name, &host, &error) == 1 && host.name[0])
    snprintf(out, size, "%.255s", host.name);
  else
    snprintf(out, size, "%.255s", name);
}

// ---- the control port ----------------------------------------------------

constexpr char REPLY_OK[] = "OK\n";    // sent with its NUL: 4 bytes
constexpr char REPLY_ERR[] = "ERR\n";  // 5 bytes
constexpr int CONTROL_LINE = 1024;
constexpr int LIST_SEND_AT = 4076;
constexpr int LIST_BUFFER = 4144;

uint32_t* g_id_list = nullptr;
size_t g_id_capacity = 0;

void control_reply(SOCKET s, const char* text, size_t length) {
  send(s, text, length, MSG_NOSIGNAL);
}

// Ends one live record: flagged and put in the closing state under its
// lock; both sockets are shut down so the reads it waits on complete and
// the record closes by its own path. List lock held by the caller.
void kill_record(TC* tc) {
  EnterCriticalSection(&tc->lock);
  tc->killed = 1;
  tc->state = 7;
  if (tc->client_sock != INVALID_SOCKET) shutdown(tc->client_sock, SHUT_RDWR);
  if (tc->server_sock != INVALID_SOCKET) shutdown(tc->server_sock, SHUT_RDWR);
  LeaveCriticalSection(&tc->lock);
}

void kill_all() {
  EnterCriticalSection(&g_list_lock);
  for (TC* tc = g_head; tc; tc = tc->next) kill_record(tc);
  LeaveCriticalSection(&g_list_lock);
}

bool kill_id(uint32_t id) {
  bool found = false;
  EnterCriticalSection(&g_list_lock);
  for (TC* tc = g_head; tc && !found; tc = tc->next) {
    if (tc->id != id) continue;
    kill_record(tc);
    found = true;
  }
  LeaveCriticalSection(&g_list_lock);
  return found;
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

}  // namespace

int SendConnectionCount(SOCKET s) {
  char text[32];
  int n = snprintf(text, sizeof text, "%ul\n", static_cast<unsigned>(tc_counts().open));
  return send(s, text, static_cast<size_t>(n), MSG_NOSIGNAL) == n ? 0 : -1;
}

int SendConnectionList(SOCKET s) {
  init_locks();
  size_t count = 0;
  EnterCriticalSection(&g_list_lock);
  for (TC* tc = g_head; tc; tc = tc->next) {
    if (count == g_id_capacity) {
      size_t grown = g_id_capacity == 0 ? 1024 : g_id_capacity + 256;
      void* bigger = realloc(g_id_list, grown * sizeof *g_id_list);
      if (bigger == nullptr) {
        syslog(LOG_CRIT, "%s", "701 FATAL: can't allocate memory");
        web_exit(1);
      }
      g_id_list = static_cast<uint32_t*>(bigger);
      g_id_capacity = grown;
    }
    g_id_list[count++] = tc->id;
  }
  LeaveCriticalSection(&g_list_lock);
  char buffer[LIST_BUFFER];
  int length = 0;
  for (size_t i = count; i-- > 0;) {
    length += snprintf(buffer + length, sizeof buffer - static_cast<size_t>(length), "%u ", g_id_list[i]);
    if (length >= LIST_SEND_AT) {
      if (send(s, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) != length) return -1;
      length = 0;
    }
  }
  buffer[length++] = '\n';
  return send(s, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) == length ? 0 : -1;
}

namespace {

void control_command(SOCKET s, const char* line) {
  const uint16_t port = g_settings.control_port;
  char shown[CONTROL_LINE + 64];
  if (strncmp(line, "RECONFIG", 8) == 0) {
    control_reply(s, REPLY_OK, sizeof REPLY_OK);
    if (g_settings.rule_caching) ResetRuleCaches();
  } else if (strncmp(line, "CONCOUNT", 8) == 0) {
    SendConnectionCount(s);
  } else if (strncmp(line, "KILLALL", 7) == 0) {
    control_reply(s, REPLY_OK, sizeof REPLY_OK);
    kill_all();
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
    } else if (kill_id(id)) {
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
    web_exit(0);
  } else if (strncmp(line, "RULEC", 5) == 0) {
    if (g_settings.rule_caching)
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
  LOOPBACK_PEER owner;
  if (!loopback_peer_owner(s, &owner)) return false;
  return owner.uid == 0 || owner.uid == static_cast<unsigned>(geteuid());
}

}  // namespace

DWORD ControlThread(void*) {
  const uint16_t port = g_settings.control_port;
  SOCKET listener = nt_socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    syslog(LOG_CRIT, "610 Internal error: bind failed on control port(%d)", WSAGetLastError());
    return 0;
  }
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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

namespace {

}  // namespace

WEBWARD_SETTINGS& webward_settings() { return g_settings; }

int ParseOptions(int argc, char** argv, WEBWARD_SETTINGS* s) {
  for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
    char letter = argv[i][1];
    long v = 0;
    const char* bad = nullptr;
    switch (letter) {
      case 'b':
        if (option_value(argc, argv, &i, 0, 65536, &v)) s->send_buffer = static_cast<int>(v);
        else bad = "Invalid send/receive buffer size\n";
        break;
      case 'c':
        // A lower port would make connection ids that read as process ids.
        if (option_value(argc, argv, &i, 1024, 65535, &v)) s->control_port = static_cast<uint16_t>(v);
        else bad = "Invalid control port specification.\n";
        break;
      case 'd':
        s->no_delay = true;
        break;
      case 'f':
        if (i + 1 >= argc) {
          log_numbered("401 Internal error: Missing argument to -f rule cache option.\n");
          usage(s);
          return 2;
        }
        v = atoi(argv[++i]);
        s->rule_caching = v > 0;
        if (v > 0) s->flush_interval = v * 1000;
        break;
      case 'l':
        break;
      case 'n':
        s->open_access = true;
        break;
      case 'p':
        // The proxy's ports are 80, 443 and those of "webwardd.listen"; the
        // value is only checked. Said on standard error, so that whoever
        // gave it does not wait for a port that never opens.
        if (!option_value(argc, argv, &i, 0, 65536, &v))
          bad = "Invalid port specification.\n";
        else
          fprintf(stderr,
                  "webwardd: -p %ld is ignored: the proxy listens on 80, 443 and the ports of "
                  "webwardd.listen in config.cf\n",
                  v);
        break;
      case 'r':
        if (option_value(argc, argv, &i, 0, 65536, &v)) s->recycle_limit = static_cast<int>(v);
        else bad = "Invalid recycle level\n";
        break;
      case 's':
        if (option_value(argc, argv, &i, 0, 65535, &v)) s->https_port = static_cast<uint16_t>(v);
        else bad = "Invalid https port\n";
        break;
      case 't':
        if (option_value(argc, argv, &i, 0, 65536, &v)) s->threads_per_processor = static_cast<int>(v);
        else bad = "Invalid threads per processor\n";
        break;
      case 'v':
        if (option_value(argc, argv, &i, 0, 65536, &v)) s->verbosity = static_cast<int>(v);
        else bad = "Invalid verbosity level\n";
        break;
      case 'w':
        if (option_value(argc, argv, &i, 0, 65535, &v)) s->web_port = static_cast<uint16_t>(v);
        else bad = "Invalid web port\n";
        break;
      case 'x':
        if (i + 1 >= argc) bad = "Missing argument to -x logging mode option.\n";
        else s->logging_mode = atoi(argv[++i]);
        break;
      default:
        printf("Unknown switch: %c\n", letter);
        usage(s);
        return 2;
    }
    if (bad) {
      printf("%s", bad);
      usage(s);
      return 2;
    }
  }
  return 0;
}

void AddTC(TC* tc) {
  init_locks();
  EnterCriticalSection(&g_list_lock);
  ++g_accepted;
  do {
    ++g_counter;  // wraps from 65535 to 0
  } while (counter_live(g_counter));
  counter_set(g_counter, true);
  tc->id = (static_cast<uint32_t>(g_settings.control_port) << 16) | g_counter;
  tc->next = nullptr;
  tc->previous = g_tail;
  if (g_tail) g_tail->next = tc;
  else g_head = tc;
  g_tail = tc;
  if (++g_open > g_highest) g_highest = g_open;
  LeaveCriticalSection(&g_list_lock);
}

void RemoveTC(TC* tc) {
  init_locks();
  EnterCriticalSection(&g_list_lock);
  ++g_removed;
  bool found = false;
  for (TC* p = g_head; p && !found; p = p->next) found = p == tc;
  if (!found) {
    syslog(LOG_ERR, "%s", "401 Internal error: RemoveTC failed");
    LeaveCriticalSection(&g_list_lock);
    return;
  }
  if (tc->previous) tc->previous->next = tc->next;
  else g_head = tc->next;
  if (tc->next) tc->next->previous = tc->previous;
  else g_tail = tc->previous;
  tc->next = tc->previous = nullptr;
  counter_set(static_cast<uint16_t>(tc->id & 0xFFFF), false);
  --g_open;
  LeaveCriticalSection(&g_list_lock);
}

TC* GetTC() {
  init_locks();
  EnterCriticalSection(&g_pool_lock);
  TC* tc = g_pool;
  if (tc) {
    g_pool = tc->next;
    --g_pool_count;
  }
  LeaveCriticalSection(&g_pool_lock);
  if (tc) memset(static_cast<void*>(tc), 0, sizeof *tc);
  else tc = static_cast<TC*>(calloc(1, sizeof(TC)));
  return tc;
}

void FreeTC(TC* tc) {
  init_locks();
  EnterCriticalSection(&g_pool_lock);
  tc->next = g_pool;
  g_pool = tc;
  bool signal = ++g_pool_count > g_settings.recycle_limit + 10;
  LeaveCriticalSection(&g_pool_lock);
  if (signal && g_cleanup_event) SetEvent(g_cleanup_event);
}

TC_COUNTS tc_counts() {
  init_locks();
  TC_COUNTS c;
  EnterCriticalSection(&g_list_lock);
  c.open = g_open;
  c.highest = g_highest;
  c.accepted = g_accepted;
  c.removed = g_removed;
  LeaveCriticalSection(&g_list_lock);
  EnterCriticalSection(&g_pool_lock);
  c.pooled = g_pool_count;
  LeaveCriticalSection(&g_pool_lock);
  return c;
}

void CleanupPool() {
  init_locks();
  int highest = tc_counts().highest;
  int keep = g_settings.recycle_limit < highest ? g_settings.recycle_limit : highest;
  EnterCriticalSection(&g_pool_lock);
  while (g_pool_count > keep && g_pool) {
    TC* tc = g_pool;
    g_pool = tc->next;
    --g_pool_count;
    free(tc);
  }
  LeaveCriticalSection(&g_pool_lock);
}

bool CloseTC(TC* tc, bool abort) {
  int scheme = tc->scheme_index;
  uint32_t id = tc->id;
  bool from_cache = tc->answer_from_cache != 0;
  tc->answer_from_cache = 0;
  // Read now: once the record is freed below it must not be touched.
  bool stats_logging = (tc->stats.flags & STATS_LOG_WARDHUB) != 0;
  tc->state = 7;
  if (tc->local_file != nullptr) {
    CloseHandle(tc->local_file);
    tc->local_file = nullptr;
  }
  if (tc->server_sock != INVALID_SOCKET) {
    if (abort) set_linger_zero(tc->server_sock);
    closesocket(tc->server_sock);
    tc->server_sock = INVALID_SOCKET;
  }
  if (tc->client_sock != INVALID_SOCKET) {
    if (abort) {
      set_linger_zero(tc->client_sock);
    } else {
      shutdown(tc->client_sock, SHUT_WR);
      // Unread bytes at the close would reset the connection and could cost
      // the client the end of its answer: read what is there.
      char sink[4096];
      for (int i = 0; i < 64 && recv(tc->client_sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
      }
    }
    closesocket(tc->client_sock);
    tc->client_sock = INVALID_SOCKET;
  }
  bool freed = false;
  if (tc->outstanding < 1) {
    stats_end(&tc->stats, 1);
    tr_free_conn_info(&tc->conn);
    LeaveCriticalSection(&tc->lock);
    EnterCriticalSection(&g_list_lock);
    EnterCriticalSection(&tc->lock);
    LeaveCriticalSection(&tc->lock);
    DeleteCriticalSection(&tc->lock);
    RemoveTC(tc);
    FreeTC(tc);
    LeaveCriticalSection(&g_list_lock);
    freed = true;
  }
  if (from_cache && (g_settings.logging_mode & 2) && stats_logging && scheme >= 0 && scheme < SCHEME_NONE)
    syslog(LOG_INFO, "103 %s[%u]: closing connection", http_schemes[scheme].name, id);
  return freed;
}

int ScanResponse(TC* tc, int* out_length) {
  int pos = 0, out = 0;
  char* b = tc->s2c;
  while (pos < tc->held && !tc->blocked) {
    if (tc->state == 6) {
      memcpy(tc->client_out + out, b + pos, static_cast<size_t>(tc->held - pos));
      out += tc->held - pos;
      pos = tc->held;
      break;
    }
    if (tc->state == 5) {
      if (tc->held - pos < 4) break;
      static const unsigned char kClass[4] = {0xCA, 0xFE, 0xBA, 0xBE};
      if (MimeJavaListed() && memcmp(b + pos, kClass, 4) == 0) {
        char name[64], host[600];
        strsafe(host, tc->host, sizeof host);
        syslog(LOG_ERR, "216 access denied for %s to %s: Attempt to fetch Java class", ClientName(tc, name, sizeof name),
               host);
        tc->stats.end_msg = "Java class fetch attempt";
        tc->blocked = 1;
        break;
      }
      tc->state = 6;
      tc->stats.end_msg = nullptr;
      continue;
    }
    // States 3 and 4: whole lines.
    if (tc->stats.end_msg) tc->stats.end_msg = "Reading server response header";
    char* lf = static_cast<char*>(memchr(b + pos, '\n', static_cast<size_t>(tc->held - pos)));
    if (lf == nullptr) break;
    char* line = b + pos;
    int length = static_cast<int>(lf - line) + 1;
    int text_end = length - 1;
    if (text_end > 0 && line[text_end - 1] == '\r') --text_end;
    bool pass = true;
    if (tc->state == 3) {
      if (length < 5 || strncasecmp(line, "http/", 5) != 0) {
        tc->stats.result = "Not HTTP/1.0 response";
        tc->http_response = 0;
        tc->interim = 0;
      } else {
        char* blank = static_cast<char*>(memchr(line, ' ', static_cast<size_t>(text_end)));
        int start = blank ? static_cast<int>(blank - line) + 1 : text_end;
        int n = text_end - start;
        if (n > 255) n = 255;
        memcpy(tc->status_text, line + start, static_cast<size_t>(n));
        tc->status_text[n] = '\0';
        tc->stats.result = tc->status_text;
        if (strncmp(tc->status_text, "200", 3) != 0 || tc->method_index != HTTP_GET) tc->stats.end_msg = nullptr;
        tc->http_response = 1;
        tc->interim = tc->status_text[0] == '1';
      }
      tc->state = 4;
    } else if (text_end == 0) {
      // The end of the header: the proxy closes after this response.
      if (tc->http_response && !tc->interim) {
        static const char kClose[] = "Connection: close\r\n";
        memcpy(tc->client_out + out, kClose, sizeof kClose - 1);
        out += static_cast<int>(sizeof kClose - 1);
      }
      tc->state = tc->interim ? 3 : 5;
      tc->interim = 0;
      tc->stats.end_msg = nullptr;
    } else if (length >= 10 && strncasecmp(line, "connection", 10) == 0) {
      pass = false;
    } else if (length >= 12 && strncasecmp(line, "content-type", 12) == 0) {
      char* colon = static_cast<char*>(memchr(line, ':', static_cast<size_t>(text_end)));
      if (colon) {
        char* v = colon + 1;
        while (v < line + text_end && (*v == ' ' || *v == '\t')) ++v;
        size_t n = static_cast<size_t>(line + text_end - v);
        if (MimeDisallowed(v, n)) {
          char name[64], safe[600], host[600];
          strnsafe(safe, v, sizeof safe, n < 128 ? n : 128);
          strsafe(host, tc->host, sizeof host);
          syslog(LOG_ERR, "216 access denied for %s to %s: Attempt to fetch MIME type %s",
                 ClientName(tc, name, sizeof name), host, safe);
          tc->stats.end_msg = "Disallowed mime type detected";
          tc->blocked = 1;
        }
      }
    }
    if (pass) {
      memcpy(tc->client_out + out, line, static_cast<size_t>(length));
      out += length;
    }
    pos += length;
  }
  if (pos > 0) {
    memmove(b, b + pos, static_cast<size_t>(tc->held - pos));
    tc->held -= pos;
  }
  *out_length = out;
  if (tc->blocked) return SCAN_BLOCK;
  return out > 0 ? SCAN_SEND : SCAN_MORE;
}

void webwardd_usage() {
  usage(&g_settings);
  fflush(stdout);
}

int webwardd_main(int argc, char** argv) {
  WEBWARD_SETTINGS* s = &g_settings;
  initlibuser();
  if (!config_enabled(PROGRAM)) exit(0);
  daemonize(0, 1, 1, PROGRAM, 1);
  if (!start_thread(stop_watch_thread, nullptr, false, "401 Internal error: daemonize CreateThread failed.", nullptr))
    exit(1);
  openlog(PROGRAM, config_get_bool("ostrellogd.direct", true) ? 5 + 128 : 5, LOG_LOCAL0);
  s->remember_dead = config_get_bool("webwardd.rem_deadips", false);
  init_locks();
  if (ParseOptions(argc, argv, s) != 0) web_exit(2);

  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
    syslog(LOG_CRIT, "%s", "610 Internal error: WSAStartup failed!");
    web_exit(1);
  }
  g_wsa_started = true;
  if (s->rule_caching && !InitRuleCaches()) s->rule_caching = false;
  // Cached answers are the control daemon's: a restarted one may answer
  // otherwise, so they go when it ends and when it is back.
  if (s->rule_caching && !querywardhub_watch(ResetRuleCaches))
    log_numbered("301 Internal warning: cannot watch wardhub; cached rule answers are flushed only periodically");
  host_name(s->host_name, sizeof s->host_name);
  // The query connection stays open for good: the proxy asks for every
  // request.
  querywardhub_keep(-1);
  auth_init();
  if (HttpConfigInit() != 0 || (g_cleanup_event = CreateEventA(nullptr, FALSE, FALSE, nullptr)) == nullptr) {
    syslog(LOG_CRIT, "%s", "610 Internal error: worker thread creation failed");
    web_exit(1);
  }

  SYSTEM_INFO info;
  GetSystemInfo(&info);
  s->workers = static_cast<int>(info.dwNumberOfProcessors) * s->threads_per_processor;
  // Without a worker no connection would ever be served.
  if (s->workers < 1) s->workers = 1;
  if (s->recycle_limit < s->workers) s->recycle_limit = s->workers;
  s->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(s->workers));
  bool pool_ok = s->port != nullptr;
  for (int i = 0; pool_ok && i < s->workers; ++i) pool_ok = start_thread(worker, s->port, false, nullptr, nullptr);
  if (!pool_ok) {
    if (s->port) CloseHandle(s->port);
    syslog(LOG_CRIT, "%s", "610 Internal error: worker thread creation failed");
    web_exit(1);
  }

  if (CheckConfigFiles() != 0) {
    syslog(LOG_CRIT, "%s", "610 Internal error: configuration check failed");
    web_exit(1);
  }
  if (!start_thread(cleanup_thread, nullptr, false, "610 Internal error: could not create cleanup thread", nullptr))
    web_exit(1);
  if (!start_thread(header_watch_thread, nullptr, false, "610 Internal error: could not create cleanup thread",
                    nullptr))
    web_exit(1);

  char configured[224] = "";
  config_get_string("webwardd.listen", "", configured, sizeof configured);
  static char list[256];
  snprintf(list, sizeof list, "%s, 80, 443", configured);
  if (!start_thread(ControlThread, nullptr, true, "610 Internal error: could not create control thread",
                    "301 Internal warning: could not set control thread priority (%d)"))
    web_exit(1);
  if (!start_thread(listen_thread, list, true, "610 Internal error: could not start listen thread",
                    "301 Internal warning: could not set listen thread priority (%d)"))
    web_exit(1);

  long elapsed = -10000;
  for (;;) {
    if (s->rule_caching) {
      elapsed += 10000;
      if (elapsed >= s->flush_interval) {
        ResetRuleCaches();
        elapsed = 0;
      }
    }
    if (CheckConfigFiles() != 0) {
      syslog(LOG_CRIT, "%s", "610 Internal error: configuration check failed");
      web_exit(1);
    }
    tr_reload_interfaces();
    tr_reload_maps();
    stats_load_config();
    Sleep(10000);
  }
}

}  // namespace ostrel
