// Control server: connection chain, ids, and the control thread.
#include "lib/daemon/csvr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/connection.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/threads.h"
#include "platform/net/winsock.h"

namespace ostrel {

namespace {

MUTEX chain_mutex;           // zero-filled: valid
CSVR_INFO* chain = nullptr;  // newest first
int control_port = 0;
int control_sock = -1;
uint16_t id_counter = 0;
int (*peer_test)(int) = thissystem_local_peer;

constexpr int CONTROL_BUFFER = 1024;

// Starts the listener and the control thread; ends the process on failure.
// Called with the chain lock held.
void csvr_thread(void*);

void csvr_start() {
  int s = nt_socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    log_numbered("401 Internal error: Unable to get socket for CSVR communications: %m");
    exit(0);
  }
  // The control daemon reaches the server at 127.0.0.1; other addresses
  // only where the daemon's "<name>.csvr.any_address" setting asks for them.
  const char* ident = syslog_state()->ident;
  std::string key = std::string(ident ? ident : "") + ".csvr.any_address";
  bool any = ident && config_get_bool(key.c_str(), false);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(s, 5) < 0) {
    log_numbered("401 Internal error: Unable to listen on socket for CSVR communications: %m");
    exit(0);
  }
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    log_numbered("401 Internal error: Unable to get socket address for CSVR communications: %m");
    exit(0);
  }
  control_sock = s;
  control_port = ntohs(a.sin_port);
  if (thread_create(csvr_thread, nullptr, 0) == 0) {
    log_numbered("401 Internal error: Unable to create WARDHUB listener thread: %m");
    exit(0);
  }
}

// The 16-bit counters of the ids on the chain (all of them carry the
// control port above), so that a wrapped counter skips those in use
// without a walk of the chain. Chain lock held.
uint64_t ids_in_use[65536 / 64];

bool id_in_use(uint32_t counter) { return (ids_in_use[counter / 64] >> (counter % 64)) & 1; }
void mark_id(uint32_t counter, bool used) {
  uint64_t bit = uint64_t{1} << (counter % 64);
  if (used) ids_in_use[counter / 64] |= bit;
  else ids_in_use[counter / 64] &= ~bit;
}

// Next free id; chain lock held.
uint32_t csvr_new_id_locked() {
  if (control_sock < 0) csvr_start();
  uint32_t high = static_cast<uint32_t>(control_port) << 16;
  ++id_counter;
  for (int tries = 1; tries < 65536 && id_in_use(id_counter); ++tries) ++id_counter;
  return high | id_counter;
}

// Whether the block is the one on the chain at its place; chain lock held.
bool on_chain(const CSVR_INFO* info) { return info->previous ? info->previous->next == info : chain == info; }

int csvr_serve_line(CONNECTION* conn, const char* line, int length) {
  char text[CONTROL_BUFFER + 1];
  memcpy(text, line, length);
  text[length] = '\0';
  const char* reply = nullptr;
  if (strncasecmp(text, "LIST", 4) == 0) {
    std::vector<uint32_t> ids;
    mutex_lock(&chain_mutex);
    for (CSVR_INFO* p = chain; p; p = p->next) ids.push_back(p->id);
    mutex_unlock(&chain_mutex);
    std::string out;
    char one[16];
    for (uint32_t id : ids) {
      snprintf(one, sizeof one, "%u ", id);
      out += one;
    }
    if (conn_write_line(conn, out.data(), static_cast<int>(out.size())) < 0) return -1;
  } else if (strncasecmp(text, "KILLALL", 7) == 0) {
    csvr_mark_all_killed();
    reply = "OK";
  } else if (strncasecmp(text, "KILL", 4) == 0) {
    const char* p = text + 4;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p >= '0' && *p <= '9') {
      errno = 0;
      unsigned long long id = strtoull(p, nullptr, 10);
      // An id beyond 32 bits names no connection.
      if (errno == 0 && id <= 0xFFFFFFFFull) csvr_mark_killed(static_cast<uint32_t>(id));
    } else {
      char safe[256];
      strnsafe(safe, text, sizeof safe, length > 0 && text[length - 1] == '\n' ? length - 1 : length);
      log_numbered("301 Internal warning: Unrecognized command '%s' from wardhub", safe);
    }
    reply = "OK";
  } else {
    char safe[256];
    strnsafe(safe, text, sizeof safe, length > 0 && text[length - 1] == '\n' ? length - 1 : length);
    log_numbered("301 Internal warning: Unrecognized command '%s' from wardhub", safe);
    reply = "FAIL";
  }
  if (reply && conn_write_line(conn, reply, -1) < 0) return -1;
  return conn_flush(conn);
}

// Serves one control connection until the peer closes, fails, or leaves a
// line incomplete for longer than CSVR_LINE_TIMEOUT seconds.
void csvr_serve(int s) {
  CONNECTION* conn = conn_new(s, CONTROL_BUFFER, CONTROL_BUFFER, CONN_BLOCKING);
  if (!conn) return;
  conn_set_timeout(conn, CSVR_LINE_TIMEOUT);
  time_t line_start = time(nullptr);
  for (;;) {
    char* line;
    int length;
    if (!conn_has_line(conn)) {
      long left = line_start + CSVR_LINE_TIMEOUT - time(nullptr);
      if (left <= 0) break;
      conn_set_timeout(conn, static_cast<int>(left));
      if (conn_wait_readable(conn) < 0) break;
    }
    if (conn_read_line(conn, &line, &length) < 0) break;
    if (!line) continue;
    conn_set_timeout(conn, CSVR_LINE_TIMEOUT);
    if (csvr_serve_line(conn, line, length) < 0) break;
    line_start = time(nullptr);
  }
  conn_free(conn);
}

// Listing and ending connections is for the control daemon: only root and
// this daemon's own user may, not any local process.
bool owner_test(int s) {
  long uid = -1;
  if (thissystem_trusted_peer(s, &uid)) return true;
  log_numbered("301 Internal warning: control connection from uid %ld refused", uid);
  return false;
}

void csvr_thread(void*) {
  for (;;) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int s = accept(control_sock, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s < 0) {
      log_numbered("301 Internal warning: Failed to accept control connection from fd %d: %m",
                   control_sock);
      // Keep a persistent failure (no descriptors left) from spinning.
      if (errno != EINTR) usleep(100 * 1000);
      continue;
    }
    if (peer_test(s) && owner_test(s)) csvr_serve(s);
    close(s);
  }
}

}  // namespace

void csvr_set_peer_test(int (*test)(int)) { peer_test = test ? test : thissystem_local_peer; }

int csvr_port() { return control_port; }

uint32_t csvr_new_id() {
  mutex_lock(&chain_mutex);
  uint32_t id = csvr_new_id_locked();
  mutex_unlock(&chain_mutex);
  return id;
}

uint32_t csvr_register(CSVR_INFO* info) {
  mutex_lock(&chain_mutex);
  if (on_chain(info)) {
    mutex_unlock(&chain_mutex);
    log_numbered("301 Internal warning: CSVR_INFO block already on chain");
    return info->id;
  }
  info->id = csvr_new_id_locked();
  mark_id(info->id & 0xFFFFu, true);
  if (info->thread == 0) info->thread = thread_self();
  info->previous = nullptr;
  info->next = chain;
  if (chain) chain->previous = info;
  chain = info;
  mutex_unlock(&chain_mutex);
  return info->id;
}

void csvr_unregister(CSVR_INFO* info) {
  mutex_lock(&chain_mutex);
  if (!on_chain(info)) {
    mutex_unlock(&chain_mutex);
    log_numbered("301 Internal warning: CSVR_INFO block not found on chain");
    return;
  }
  if (info->previous) info->previous->next = info->next;
  else chain = info->next;
  if (info->next) info->next->previous = info->previous;
  info->next = info->previous = nullptr;
  mark_id(info->id & 0xFFFFu, false);
  mutex_unlock(&chain_mutex);
}

void csvr_mark_killed(uint32_t id) {
  mutex_lock(&chain_mutex);
  for (CSVR_INFO* p = chain; p; p = p->next) {
    if (p->id == id) {
      p->flags |= CSVR_KILLED;
      if (p->kill) p->kill(p);
      break;
    }
  }
  mutex_unlock(&chain_mutex);
}

void csvr_mark_all_killed() {
  for (;;) {
    mutex_lock(&chain_mutex);
    CSVR_INFO* p = chain;
    while (p && (p->flags & CSVR_KILLED)) p = p->next;
    if (p) {
      p->flags |= CSVR_KILLED;
      if (p->kill) p->kill(p);
    }
    mutex_unlock(&chain_mutex);
    if (!p) return;
  }
}

}  // namespace ostrel
