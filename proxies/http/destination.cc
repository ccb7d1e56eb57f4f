// Where a request goes, for the worker that read it: the parse of the
// request (request.cc) and its URL checks with their log lines, and the
// choice of the destination (the URL's host, the outside proxy of
// httpserv, or the real destination of a transparently redirected
// connection), which is looked up and set in the connection's record.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "proxies/http/http.h"

namespace ostrel {
namespace {

// The request line (at most 256 bytes) escaped for a log line.
void request_line_for_log(const char* text, size_t length, char* out, size_t size) {
  size_t n = 0;
  while (n < length && n < 256 && text[n] != '\r' && text[n] != '\n') ++n;
  strnsafe(out, text, size, n);
}

void log_host_port(const char* host, int port) {
  char safe[600];
  strnsafe(safe, host, sizeof safe, strlen(host));
  servent entry, *found = nullptr;
  char scratch[1024];
  if (getservbyport_r(htons(static_cast<uint16_t>(port)), "tcp", &entry, scratch, sizeof scratch, &found) == 0 &&
      found != nullptr) {
    syslog(LOG_ERR, "515 User attempted to connect to %s port %d%s%s", safe, port, "=", found->s_name);
  } else {
    syslog(LOG_ERR, "515 User attempted to connect to %s port %d%s%s", safe, port, "", "");
  }
}

// The destination of a request that passed its URL checks, set in
// tc->conn: HTTP_OK, HTTP_NO_HOST when its name does not resolve, or
// HTTP_URL_FORM for a host that is no name.
int choose_destination(TC* tc) {
  bool forwarded = (tc->conn.flags & CI_FORWARDED) != 0;
  if (!forwarded) {
    if (strcmp(tc->host, "localhost") == 0) return HTTP_OK;
    if (tc->outside_proxy && tc->scheme_index != SCHEME_HTTPS && thissystem(tc->host, 0) != 1) {
      if (tr_set_dest(&tc->conn, tc->proxy_host, tc->proxy_port) != 0) return HTTP_NO_HOST;
      tc->via_proxy = 1;
      return HTTP_OK;
    }
  } else {
    if (strcmp(tc->host, "localhost") == 0) {
      const char* name = tc->conn.destination.hostname;
      snprintf(tc->host, sizeof tc->host, "%s", name ? name : "");
      return HTTP_OK;
    }
    if (thissystem(tc->host, 0) != 1) {
      if (ProxyListMatches(tc->conn.destination.address.sin_addr.s_addr)) {
        tc->via_proxy = 1;
        return HTTP_OK;
      }
    }
    tc->conn.flags &= ~CI_FORWARDED;
  }
  if (!HostTextUsable(tc->host)) return HTTP_URL_FORM;
  char port[16];
  snprintf(port, sizeof port, "%d", tc->port);
  if (tr_set_dest(&tc->conn, tc->host, port) != 0) return HTTP_NO_HOST;
  return HTTP_OK;
}

}  // namespace

int AnalyzeRequest(TC* tc, int* length) {
  int received = *length;
  int rc = ParseRequest(tc, tc->request, length);
  if (rc == HTTP_NEED_MORE) return rc;
  if (rc != HTTP_OK) {
    // Only the request line: later header lines may hold credentials.
    char safe[1100];
    request_line_for_log(tc->request + tc->head.start, static_cast<size_t>(received) - tc->head.start, safe,
                         sizeof safe);
    syslog(LOG_NOTICE, "219 Can't parse url (%s)", safe);
    return rc;
  }
  rc = CheckRequestUrl(tc);
  if (rc == HTTP_REFUSED_PORT && tc->scheme_index == SCHEME_HTTP) log_host_port(tc->host, tc->port);
  if (rc == HTTP_FTP_NO_PROXY)
    syslog(LOG_WARNING, "343 %s Warning: Cannot handle FTP URL without external proxy", "http");
  if (rc != HTTP_OK) return rc;
  return choose_destination(tc);
}

int CheckHttpsRequest(TC* tc) {
  tc->host[0] = '\0';
  tc->extension[0] = '\0';
  tc->scheme_index = SCHEME_HTTPS;
  snprintf(tc->scheme, sizeof tc->scheme, "%s", "https://");
  snprintf(tc->url, sizeof tc->url, "%s", "https://");
  tc->stats.arg = tc->url;
  tc->port = 443;
  if (!(tc->conn.flags & CI_FORWARDED)) {
    char name[64];
    char safe[600];
    const char* client = ClientName(tc, name, sizeof name);
    strnsafe(safe, client, sizeof safe, strlen(client));
    log_numbered("456 HTTPS service not supported (request from %s)", safe);
    return 1;
  }
  return 0;
}

}  // namespace ostrel
