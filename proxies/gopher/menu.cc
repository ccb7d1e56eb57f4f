// The three answers of the Gopher proxy: its root menu of configured
// servers, a server's menu with every item rewritten to point back at the
// proxy, and everything else relayed unchanged.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/log.h"
#include "lib/daemon/stats.h"
#include "proxies/gopher/gopher.h"
#include "proxies/gopher/item.h"
#include "proxies/gopher/tcpobject.h"

namespace ostrel {
namespace {

constexpr int RAW_BLOCK = 1024;

std::string dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The destination as the messages name it: its host name, else dotted.
std::string destination_name(const CONN_INFO* info) {
  const char* name = info->destination.hostname;
  std::string text = name && *name ? name : dotted(info->destination.address.sin_addr);
  char safe[300];
  strsafe(safe, text.c_str(), sizeof safe);
  return safe;
}

// Sends one whole line to the client; false when not all of it was written.
bool send_line(TCPObject* client, STATS_INFO* stats, const char* text, int length) {
  int expected = length;
  bool ends_with_feed = length > 0 && text[length - 1] == '\n';
  bool cr_before_last = length >= 2 && text[length - 2] == '\r';
  if (length <= 0 || (!ends_with_feed && !cr_before_last)) expected += 2;
  int written = TCPWriteLine(text, length, client);
  if (written > 0) stats->to_client += written;
  stats_interval(stats, 0);
  return written == expected;
}

// Connects to the destination with a server object; none with the 228 line.
TCPObject* connect_server(const CONN_INFO* info, STATS_INFO* stats, const std::string& name, int* port) {
  *port = ntohs(info->destination.address.sin_port);
  TCPObject* server = TCPObjectOpenAddr(GOPHER_SERVER_CAPACITY, TCP_MODE_CONNECT,
                                        ntohl(info->destination.address.sin_addr.s_addr), *port, 0);
  if (server != nullptr) gopher_note_server(server->fd);
  if (server == nullptr) {
    if (errno == 0) errno = ECONNREFUSED;
    log_numbered("228 burrowd: can't connect to %s port %d (%%m)", name.c_str(), *port);
    stats->result = "Connect failed";
  }
  return server;
}

// Sends the request's selector to the server; false with the 231 line.
bool send_selector(TCPObject* server, STATS_INFO* stats, const char* selector, const std::string& name) {
  int length = static_cast<int>(strlen(selector));
  int written = TCPWriteLine(selector, length, server);
  if (written > 0) stats->to_server += written;
  if (written != length + 2) {
    log_numbered("231 burrowd: write failed on connection to %s: %%m", name.c_str());
    return false;
  }
  return true;
}

}  // namespace

void gopher_root_menu(TCPObject* client, CONN_INFO* info, STATS_INFO* stats, const GOPHER_SERVER* list,
                      const char* client_name) {
  std::string proxy_host = dotted(info->local.sin_addr);
  int proxy_port = ntohs(info->local.sin_port);
  uint32_t key = info->source.address.sin_addr.s_addr;
  stats->arg = "(null)";
  for (const GOPHER_SERVER* s = list; s != nullptr; s = s->next) {
    GOPHER_ITEM item;
    item_init(&item);
    item.type = s->type;
    item.port = s->port;
    snprintf(item.display, sizeof item.display, "%.80s", s->name);
    snprintf(item.selector, sizeof item.selector, "%.255s", s->path);
    item_set_host(&item, s->host);
    if (!item_encode_selector(&item, proxy_host.c_str(), proxy_port, key)) continue;
    std::string line = item_format(&item, false);
    if (!send_line(client, stats, line.data(), static_cast<int>(line.size()))) {
      log_numbered("231 burrowd: write failed on connection to %s: %%m", client_name);
      break;
    }
  }
  send_line(client, stats, ".\r\n", 3);
}

void gopher_relay_menu(TCPObject* client, CONN_INFO* info, STATS_INFO* stats, const char* selector,
                       const char* client_name) {
  std::string name = destination_name(info);
  int port = 0;
  TCPObject* server = connect_server(info, stats, name, &port);
  if (server == nullptr) {
    char line[600];
    int n = snprintf(line, sizeof line, "0Connection to %s:%d failed (remote server down?)\t\terror.host\t1\r\n",
                     name.c_str(), port);
    send_line(client, stats, line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
    return;
  }
  if (selector[0] == '\0') stats->arg = "(null)";
  if (!send_selector(server, stats, selector, name)) {
    TCPObjectFree(server);
    return;
  }
  std::string proxy_host = dotted(info->local.sin_addr);
  int proxy_port = ntohs(info->local.sin_port);
  uint32_t key = info->source.address.sin_addr.s_addr;
  bool discarding = false;  // inside a line longer than the server object
  bool client_failed = false;
  for (char* line; (line = TCPReadLine(server)) != nullptr;) {
    int length = server->line_length;
    stats->from_server += length;
    bool complete = length > 0 && line[length - 1] == '\n';
    if (!complete && length == server->capacity) {
      discarding = true;  // a piece: the line is dropped whole
      continue;
    }
    if (discarding) {
      discarding = !complete && length == server->capacity;
      continue;
    }
    if (strncmp(line, ".\r\n", 3) == 0) break;
    if (line[0] == 'w') {
      if (!send_line(client, stats, line, length)) {
        client_failed = true;
        break;
      }
      continue;
    }
    GOPHER_ITEM item;
    if (!item_parse(line, &item)) continue;
    if (item.port != 70 && strncmp(item.selector, "GET /", 5) == 0) {
      // A link to a web server goes on as it came.
      if (!send_line(client, stats, line, length)) {
        client_failed = true;
        break;
      }
      continue;
    }
    if (!item_encode_selector(&item, proxy_host.c_str(), proxy_port, key)) continue;
    if (!item_type_relayed(item.type)) continue;
    std::string out = item_format(&item, false);
    if (!send_line(client, stats, out.data(), static_cast<int>(out.size()))) {
      client_failed = true;
      break;
    }
  }
  TCPObjectFree(server);
  if (client_failed) {
    log_numbered("231 burrowd: write failed on connection to %s: %%m", client_name);
    return;
  }
  send_line(client, stats, ".\r\n", 3);
}

void gopher_relay_raw(TCPObject* client, CONN_INFO* info, STATS_INFO* stats, const char* selector) {
  std::string name = destination_name(info);
  int port = 0;
  TCPObject* server = connect_server(info, stats, name, &port);
  if (server == nullptr) return;
  if (!send_selector(server, stats, selector, name)) {
    TCPObjectFree(server);
    return;
  }
  char block[RAW_BLOCK];
  for (;;) {
    ssize_t n = recv(server->fd, block, sizeof block, 0);
    if (n < 0 && errno == EINTR && !gopher_killed()) continue;
    if (n <= 0) break;
    stats->from_server += static_cast<int32_t>(n);
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = send(client->fd, block + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR && !gopher_killed()) continue;
      if (w <= 0) break;
      done += w;
    }
    stats->to_client += static_cast<int32_t>(done);
    stats_interval(stats, 0);
    if (done != n) break;
  }
  TCPObjectFree(server);
}

}  // namespace ostrel
