// Listening sockets, the accept mutex and listen cookies.
#include "lib/daemon/listen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/daemon/config.h"
#include "lib/daemon/flavour.h"
#include "lib/daemon/log.h"
#include "lib/daemon/restart.h"
#include "lib/daemon/threads.h"
#include "platform/net/netload.h"

namespace ostrel {

namespace {

MUTEX accept_mutex;
MUTEX accept_order;  // zero-filled: an in-process lock from its first use
bool accept_established = false;
MUTEX establish_lock;
bool listening_logged = false;  // the 122 line was written in this process

constexpr int kMaxPorts = 63;
constexpr int kMaxCookieEntries = 1024;

}  // namespace

int user_listen_ports(LISTENER** list, const char* text) {
  LISTENER* out = static_cast<LISTENER*>(calloc(kMaxPorts, sizeof(LISTENER)));
  if (!out) return -1;
  int count = 0;
  const char* p = text ? text : "";
  while (*p && count < kMaxPorts) {
    p += strspn(p, " \t,");
    if (!*p) break;
    char* end;
    long port = strtol(p, &end, 10);
    if (end == p) {
      p += strcspn(p, " \t,");  // not a number: skip the word
      continue;
    }
    p = end;
    if (port <= 0 || port > 65535) continue;
    bool dup = false;
    for (int i = 0; i < count; ++i) dup = dup || out[i].port == port;
    if (dup) continue;
    out[count].type = LISTENER_STREAM;
    out[count].port = static_cast<uint16_t>(port);
    out[count].sock = -1;
    ++count;
  }
  *list = out;
  return count;
}

int user_listen_start(LISTENER* e) {
  if (e->type != LISTENER_DGRAM) {
    char key[32];
    snprintf(key, sizeof key, "listen_queue.%d", e->port);
    // By default the queue is as long as the host allows, so that a burst
    // waits there while successors start instead of overflowing into
    // connections the kernel resets on their first data.
    long backlog = config_get_int(key, 0);
    if (backlog <= 4) backlog = net_listen_queue_max();
    if (listen(e->sock, static_cast<int>(backlog)) < 0 && listen(e->sock, 5) < 0) {
      int err = errno;
      close(e->sock);
      e->sock = -1;
      errno = err;
      return -1;
    }
  }
  e->flags |= LISTENER_OPEN;
  return 0;
}

namespace {

// The ports whose failure was already told: a daemon that tries again
// every few seconds says why once, in the log and on its standard error
// (the controller's terminal), where a port taken by another program
// would otherwise go unnoticed.
std::mutex g_told_lock;
std::set<std::pair<uint16_t, uint16_t>> g_told;

void tell_bind_failure(const LISTENER* e, int error) {
  {
    std::lock_guard<std::mutex> hold(g_told_lock);
    if (!g_told.insert({e->port, e->type}).second) return;
  }
  const char* proto = e->type == LISTENER_DGRAM ? "udp" : "tcp";
  fprintf(stderr, "%s: cannot listen on port %d/%s: %s\n", program_invocation_short_name, e->port, proto,
          strerror(error));
  errno = error;
  log_numbered("301 Internal warning: cannot listen on port %d/%s (%m); trying again", e->port, proto);
}

}  // namespace

int user_listen(LISTENER* list, int count, int log) {
  int failed = 0, opened = 0;
  bool draining = csvr_daemon_draining();
  for (int i = 0; i < count; ++i) {
    LISTENER* e = &list[i];
    if (e->flags & LISTENER_OPEN) continue;
    // A daemon that handed its sockets over opens no new ones.
    if (draining) {
      ++failed;
      continue;
    }
    int type = e->type == LISTENER_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    int s = socket(AF_INET, type, 0);
    if (s < 0) {
      ++failed;
      continue;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(e->port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      int err = errno;
      close(s);
      if (log) tell_bind_failure(e, err);
      errno = err;
      ++failed;
      continue;
    }
    e->flags &= ~(LISTENER_KEEPALIVE | LISTENER_OOBINLINE);  // the options of an earlier socket
    e->sock = s;
    if (user_listen_start(e) < 0) {
      ++failed;
      continue;
    }
    ++opened;
  }
  // The first call also reports sockets that came open from a predecessor.
  bool any_open = false;
  for (int i = 0; i < count; ++i) any_open = any_open || (list[i].flags & LISTENER_OPEN);
  if (log && (opened > 0 || (!listening_logged && any_open))) {
    listening_logged = true;
    const char* prefix = "122 Daemon listening on port(s): %s";
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (!(list[i].flags & LISTENER_OPEN)) continue;
      char one[32];
      snprintf(one, sizeof one, "%s%d/%s", text.empty() ? "" : ", ", list[i].port,
               list[i].type == LISTENER_DGRAM ? "udp" : "tcp");
      text += one;
      if (text.size() > 1024) {
        log_numbered(prefix, text.c_str());
        text.clear();
      }
    }
    if (!text.empty()) log_numbered(prefix, text.c_str());
  }
  if (!config_get_bool("accept.multi_process_bug_fixed", false) && !user_accept_mutex()) {
    if (!user_accept_establish(nullptr)) return -1;
  }
  return failed;
}

HANDLE user_accept_establish(HANDLE handle) {
  mutex_lock(&establish_lock);
  if (accept_established) {
    mutex_unlock(&establish_lock);
    log_numbered("301 Internal warning: user_accept_establish called when mutex already established");
    return accept_mutex.handle;
  }
  int r = handle ? mutex_adopt(&accept_mutex, handle) : mutex_init(&accept_mutex, 2);
  if (r == 0 && accept_mutex.handle) accept_established = true;
  HANDLE h = accept_established ? accept_mutex.handle : nullptr;
  mutex_unlock(&establish_lock);
  return h;
}

HANDLE user_accept_mutex() {
  mutex_lock(&establish_lock);
  HANDLE h = accept_established ? accept_mutex.handle : nullptr;
  mutex_unlock(&establish_lock);
  return h;
}

namespace {

int accept_one(LISTENER* e, struct sockaddr_in* address, bool nonblocking) {
  // The accept mutex orders the accepts of this process's threads: no other
  // process can hold its handle (the platform passes no mutex on), so an
  // in-process lock gives the same order without a kernel object per accept.
  // A non-blocking accept never waits in the kernel, so there is nothing to
  // order: the lock would only make the event loops that share a listener
  // wait for each other's accepts.
  bool locked = !nonblocking && user_accept_mutex() != nullptr;
  if (locked) mutex_lock(&accept_order);
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  sockaddr* to = reinterpret_cast<sockaddr*>(&ss);
  int s = nonblocking ? net_accept_nonblocking(e->sock, to, &len) : accept(e->sock, to, &len);
  int err = errno;
  if (locked) mutex_unlock(&accept_order);
  if (s < 0) {
    errno = err;
    return -1;
  }
  // A listener that carries SO_KEEPALIVE has given it to the connection.
  if ((!address || ss.ss_family == AF_INET) && !(e->flags & LISTENER_KEEPALIVE)) {
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }
  if (address) memcpy(address, &ss, sizeof *address);
  return s;
}

}  // namespace

int user_accept(LISTENER* e, struct sockaddr_in* address) { return accept_one(e, address, false); }

int user_accept_nonblocking(LISTENER* e, struct sockaddr_in* address) { return accept_one(e, address, true); }

void user_listen_inherit(LISTENER* list, int count, int flags) {
  for (int i = 0; i < count; ++i) {
    LISTENER* e = &list[i];
    if (!(e->flags & LISTENER_OPEN) || e->sock < 0 || e->type == LISTENER_DGRAM) continue;
    int one = 1;
    if ((flags & LISTENER_KEEPALIVE) && setsockopt(e->sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0)
      e->flags |= LISTENER_KEEPALIVE;
    if ((flags & LISTENER_OOBINLINE) && setsockopt(e->sock, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) == 0)
      e->flags |= LISTENER_OOBINLINE;
  }
}

int user_listen_refuse_overflow(LISTENER* e) {
  if (!(e->flags & LISTENER_OPEN) || e->sock < 0 || e->type == LISTENER_DGRAM) return 0;
  int refused = 0;
  int waiting = 0, size = 0;
  while (net_listen_queue_fill(e->sock, &waiting, &size) == 0 && size > 0 && waiting >= size) {
    int s = user_accept(e, nullptr);
    if (s < 0) break;
    net_close_reset(s);
    ++refused;
  }
  return refused;
}

int user_listen_nonblock(LISTENER* list, int count) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (!(list[i].flags & LISTENER_OPEN) || list[i].sock < 0) continue;
    if (flavour_set_nonblocking(list[i].sock, true) == 0) ++n;
  }
  return n;
}

char* user_listen_cookie(LISTENER* list, int count, char* buffer, int size, int without_mutex) {
  if (size < 64) return nullptr;
  HANDLE mutex = without_mutex ? nullptr : user_accept_mutex();
  int entries = mutex ? 1 : 0;
  for (int i = 0; i < count; ++i)
    if ((list[i].flags & LISTENER_OPEN) && list[i].sock >= 0) ++entries;
  std::string s = "-listen-cookie=" + std::to_string(entries);
  char one[48];
  for (int i = 0; i < count; ++i) {
    if (!(list[i].flags & LISTENER_OPEN) || list[i].sock < 0) continue;
    snprintf(one, sizeof one, ",%d/%d/%d", list[i].sock, list[i].port,
             list[i].type ? list[i].type : LISTENER_STREAM);
    s += one;
  }
  if (mutex) {
    snprintf(one, sizeof one, ",%u/0/99", handle_value(mutex));
    s += one;
  }
  if (s.size() + 1 > static_cast<size_t>(size)) return nullptr;
  memcpy(buffer, s.c_str(), s.size() + 1);
  return buffer;
}

int user_listen_parse_cookie(LISTENER** list, const char* text, int keep_type_99) {
  const char* p = text ? strstr(text, "-listen-cookie=") : nullptr;
  if (!p) return -1;
  p += strlen("-listen-cookie=");
  char* end;
  long announced = strtol(p, &end, 10);
  if (end == p || announced < 0 || announced > kMaxCookieEntries) {
    log_numbered("401 Internal error: Unable to parse listen-cookie %s", text);
    return -1;
  }
  p = end;
  LISTENER* out = static_cast<LISTENER*>(calloc(announced ? announced : 1, sizeof(LISTENER)));
  if (!out) return -1;
  int count = 0, found = 0;
  for (long i = 0; i < announced; ++i) {
    long h, port, type;
    int used = 0;
    if (sscanf(p, ",%ld/%ld/%ld%n", &h, &port, &type, &used) != 3 || used == 0) break;
    const char* rest = p;
    p += used;
    ++found;
    if (type == LISTENER_MUTEX && !keep_type_99) {
      user_accept_establish(handle_from_value(static_cast<uint32_t>(h)));
      continue;
    }
    if (type != LISTENER_MUTEX) {
      struct sockaddr_storage ss;
      socklen_t len = sizeof ss;
      if (h < 0 || h > 0x7FFFFFFF || getsockname(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        log_numbered("401 Internal error: Passed descriptor is not a socket (%m): %s", rest);
        continue;
      }
    }
    out[count].flags = LISTENER_OPEN;
    out[count].sock = static_cast<int32_t>(h);
    out[count].port = static_cast<uint16_t>(port);
    out[count].type = static_cast<uint16_t>(type);
    ++count;
  }
  if (found < announced) {
    log_numbered("401 Internal error: Unable to parse listen-cookie %s", text);
    free(out);
    return -1;
  }
  *list = out;
  return count;
}

}  // namespace ostrel
