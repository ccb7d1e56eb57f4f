// The control client of the proxies' control servers: the LIST connections
// of the listing cycle that tells which of their connections still run, the
// KILL connections that end one, the KILLALL at shutdown, and their
// deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "lib/daemon/resolver.h"
#include "wardhub/conntable.h"
#include "wardhub/conntable_internal.h"
#include "wardhub/handlers.h"
#include "wardhub/whlog.h"

namespace ostrel {

using namespace conntable_state;

namespace {

// Waits up to ms for one descriptor; a signal (the VPN program's end, say)
// does not cut the wait short. The result is poll's.
int poll_one(int fd, short events, int ms) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    int left = spent >= ms ? 0 : ms - static_cast<int>(spent);
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, left);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// A control connection to a proxy's control server at 127.0.0.1.
fddesc* connect_csvr(csvrdesc* proxy, int clienttype) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    wh_log("401 Internal error: socket creation failed.");
    return nullptr;
  }
  linger lg{1, 0};
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
    wh_log("401 Internal error: connect_csvr(%d) opts failed", proxy->port);
    close(s);
    proxy->flags |= CSVR_FAILED;
    return nullptr;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc < 0 && errno == EINTR) {
    // The connect goes on after a signal: wait for its outcome.
    int error = 0;
    socklen_t length = sizeof error;
    if (poll_one(s, POLLOUT, 20000) > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      rc = 0;
    }
  }
  if (rc < 0) {
    close(s);
    proxy->flags |= CSVR_FAILED;
    return nullptr;
  }
  // Any local user may register a connection under a port of his own: only
  // a control server of root or of this daemon's user is told or believed.
  long uid = -1;
  if (!thissystem_trusted_peer(s, &uid)) {
    wh_log("301 Internal warning: control port %d of %s is held by uid %ld: not used", proxy->port,
           wh_safe(proxy->service).c_str(), uid);
    close(s);
    proxy->flags |= CSVR_FAILED;
    return nullptr;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  fddesc* d = fd_add(s, FD_CONTROL, WANT_WRITE);
  if (!d) {
    close(s);
    return nullptr;
  }
  d->clienttype = clienttype;
  d->csvr = proxy;
  proxy->use++;
  d->deadline = wh_now() + 20;
  return d;
}

void send_line(fddesc* d, const char* text) {
  size_t n = strlen(text);
  if (n > sizeof d->buffer) n = sizeof d->buffer;
  memcpy(d->buffer, text, n);
  d->pending = n;
  d->sent = 0;
  fd_set_want(d, WANT_WRITE);
}

void cycle_end() {
  time_t now = wh_now();
  g_cycle_duration = std::max<time_t>(1, now - g_cycle_start);
  current_set().clear();
  g_current = 1 - g_current;
  g_cycle_running = false;
  g_listing = nullptr;
}

// Opens the LIST connection of the first usable proxy from it onward; ends
// the cycle when none is left.
void list_from(std::list<csvrdesc*>::iterator it) {
  for (; it != g_proxies.end(); ++it) {
    csvrdesc* p = *it;
    if (p->flags & CSVR_FAILED) continue;
    int s_errno_before = errno;
    (void)s_errno_before;
    fddesc* d = connect_csvr(p, CLIENT_LIST);
    if (!d) {
      if (!(p->flags & CSVR_FAILED)) {
        // The socket could not be made: stop for this timer run.
        g_cycle_running = false;
        g_listing = nullptr;
        return;
      }
      continue;
    }
    send_line(d, "LIST\n");
    g_listing = p;
    return;
  }
  cycle_end();
}

void list_next_after(csvrdesc* proxy) {
  auto it = std::find(g_proxies.begin(), g_proxies.end(), proxy);
  if (it == g_proxies.end()) {
    cycle_end();
    return;
  }
  list_from(std::next(it));
}

// Sends the last queued id on the KILL connection. The id stays queued
// until its reply arrives: a control server that closes after every reply
// (the HTTP proxy's) would otherwise lose every kill after the first.
void send_next_kill(csvrdesc* proxy, fddesc* d) {
  while (!proxy->kill_queue.empty() && proxy->kill_queue.back() == 0) proxy->kill_queue.pop_back();
  if (proxy->kill_queue.empty()) {
    fd_close(d);
    return;
  }
  uint32_t id = proxy->kill_queue.back();
  proxy->kill_sent = id;
  char line[32];
  snprintf(line, sizeof line, "KILL %lu\n", static_cast<unsigned long>(id));
  send_line(d, line);
}

// Opens a new KILL connection for the ids still queued, if any. A proxy
// that cannot be reached is marked failed, as for a new kill.
void kill_reopen(csvrdesc* proxy) {
  auto& q = proxy->kill_queue;
  while (!q.empty() && q.back() == 0) q.pop_back();
  proxy->kill_sent = 0;
  if (q.empty() || proxy->kill_fd >= 0 || (proxy->flags & CSVR_FAILED)) return;
  fddesc* d = connect_csvr(proxy, CLIENT_KILL);
  if (!d) {
    if (!q.empty()) q.pop_back();
    proxy->flags |= CSVR_FAILED;
    return;
  }
  proxy->kill_fd = d->fd;
  proxy->kill_serial = d->serial;
  send_next_kill(proxy, d);
}

}  // namespace

void csvr_KILL(csvrdesc* proxy, uint32_t id) {
  auto& q = proxy->kill_queue;
  if (std::find(q.begin(), q.end(), id) == q.end()) {
    auto slot = std::find(q.rbegin(), q.rend(), 0u);
    if (slot != q.rend()) {
      *slot = id;
    } else if (q.size() < KILL_QUEUE_MAX) {
      q.push_back(id);
    } else {
      wh_log("401 Internal error: kill queue of daemon %s full, %u not killed", proxy->service.c_str(), id);
      return;
    }
  }
  if (proxy->flags & CSVR_FAILED) return;
  if (proxy->kill_fd >= 0) {
    fddesc* d = fd_find(proxy->kill_fd);
    if (!d || d->serial != proxy->kill_serial || d->type != FD_CONTROL || d->clienttype != CLIENT_KILL ||
        d->csvr != proxy) {
      wh_log("401 Internal error: could not find kill fd for daemon %s",
             proxy->service.empty() ? "UNKNOWN" : proxy->service.c_str());
      proxy->kill_fd = -1;
    }
  }
  if (proxy->kill_fd >= 0) return;  // the id goes out after the next reply
  fddesc* d = connect_csvr(proxy, CLIENT_KILL);
  if (!d) {
    while (!q.empty() && q.back() == 0) q.pop_back();
    if (!q.empty()) q.pop_back();
    proxy->flags |= CSVR_FAILED;
    return;
  }
  proxy->kill_fd = d->fd;
  proxy->kill_serial = d->serial;
  send_next_kill(proxy, d);
}

int csvr_write(fddesc* d) {
  while (d->sent < d->pending) {
    ssize_t n = send(d->fd, d->buffer + d->sent, d->pending - d->sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WANT_WRITE;
      if (d->clienttype == CLIENT_LIST) {
        csvrdesc* p = d->csvr;
        if (errno == ECONNREFUSED || errno == ECONNRESET || errno == EPIPE) p->flags |= CSVR_FAILED;
        fd_close(d);
        list_next_after(p);
        return -1;
      }
      if (csvrdesc* p = d->csvr; p && p->kill_fd == d->fd && p->kill_serial == d->serial &&
                                 (errno == ECONNRESET || errno == EPIPE)) {
        // The server closed after its last reply: the ids still queued go
        // out on a new connection.
        fd_close(d);
        kill_reopen(p);
        return -1;
      }
      return 0;
    }
    d->sent += static_cast<size_t>(n);
  }
  d->pending = d->sent = 0;
  return WANT_READ;
}

int csvr_read(fddesc* d) {
  char chunk[4096];
  ssize_t n;
  do {
    n = recv(d->fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WANT_READ;
  csvrdesc* p = d->csvr;
  // A flush needs no more than its answer (or the close).
  if (d->clienttype == CLIENT_FLUSH) {
    fd_close(d);
    return -1;
  }
  if (n <= 0 || d->reply.size() + static_cast<size_t>(n) > CSVR_REPLY_MAX) {
    if (n > 0) wh_log("401 Internal error: reply from daemon %s too long", p ? p->service.c_str() : "UNKNOWN");
    bool listing = d->clienttype == CLIENT_LIST;
    bool own_kill = !listing && p && p->kill_fd == d->fd && p->kill_serial == d->serial;
    fd_close(d);
    if (listing && p) list_next_after(p);
    // The server closed its KILL connection with ids still queued (a
    // one-command server): a new connection takes them.
    if (own_kill && n <= 0) kill_reopen(p);
    return -1;
  }
  d->reply.append(chunk, static_cast<size_t>(n));
  if (d->clienttype == CLIENT_LIST) {
    if (d->reply.back() != '\n') {
      d->deadline = wh_now() + 20;
      return WANT_READ;
    }
    d->reply.pop_back();
    if (!d->reply.empty() && d->reply.back() == '\r') d->reply.pop_back();
    const char* s = d->reply.c_str();
    while (*s) {
      char* end;
      errno = 0;
      unsigned long long v = strtoull(s, &end, 10);
      if (end == s) {
        s++;
        continue;
      }
      if (errno == 0 && v <= UINT32_MAX) set_insert(filling_set(), static_cast<uint32_t>(v));
      s = end;
    }
    fd_close(d);
    list_next_after(p);
    return -1;
  }
  // A KILL connection: one reply line per sent id.
  if (!p || p->kill_fd != d->fd || p->kill_serial != d->serial) {
    wh_log("401 Internal error: csvrnkillresponse: invalid fddesc type or csvr");
    fd_close(d);
    return -1;
  }
  size_t lf = d->reply.find('\n');
  if (lf == std::string::npos) return WANT_READ;
  d->reply.erase(0, lf + 1);
  // The answered id leaves the queue.
  if (p->kill_sent != 0) {
    auto& q = p->kill_queue;
    auto slot = std::find(q.begin(), q.end(), p->kill_sent);
    if (slot != q.end()) *slot = 0;
    p->kill_sent = 0;
  }
  d->deadline = wh_now() + 20;
  send_next_kill(p, d);
  return -1;  // send_next_kill set the record's wait or closed it
}

void csvr_forget(fddesc* d) {
  csvrdesc* p = d->csvr;
  if (!p) return;
  if (p->kill_fd == d->fd && p->kill_serial == d->serial) p->kill_fd = -1;
  if (p->use > 0) p->use--;
  if (g_listing == p && d->clienttype == CLIENT_LIST) g_listing = nullptr;
  d->csvr = nullptr;
}

void csvrkillall(csvrdesc* proxy) {
  if (proxy->flags & CSVR_FAILED) return;
  const char* name = proxy->service.c_str();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    wh_log("401 Internal error: socket creation failed.");
    return;
  }
  linger lg{1, 0};
  int one = 1;
  if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) < 0 ||
      setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
    wh_log("401 Internal error: socket options failed.");
    close(s);
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
    close(s);
    return;
  }
  int r = poll_one(s, POLLOUT, 1000);
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (r > 0) getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (r <= 0 || soerr) {
    errno = r == 0 ? ETIMEDOUT : (soerr ? soerr : errno);
    wh_log("401 Internal error: csvrkillall() select on write to daemon %s failed (%m)", name);
    close(s);
    return;
  }
  long uid = -1;
  if (!thissystem_trusted_peer(s, &uid)) {
    wh_log("301 Internal warning: control port %d of %s is held by uid %ld: not used", proxy->port,
           wh_safe(proxy->service).c_str(), uid);
    close(s);
    return;
  }
  if (send(s, "KILLALL\n", 8, MSG_NOSIGNAL) != 8) {
    wh_log("401 Internal error: csvrkillall() write to daemon %s failed (%m)", name);
    close(s);
    return;
  }
  r = poll_one(s, POLLIN, 1000);
  if (r <= 0) {
    if (r == 0) errno = ETIMEDOUT;
    wh_log("401 Internal error: csvrkillall() select on read from daemon %s failed (%m)", name);
    close(s);
    return;
  }
  char reply[129];
  ssize_t n = recv(s, reply, 128, 0);
  if (n <= 0) {
    if (n == 0) errno = ECONNRESET;
    wh_log("401 Internal error: csvrkillall() read from daemon %s failed (%m)", name);
    close(s);
    return;
  }
  reply[n] = '\0';
  if (strncmp(reply, "OK\r\n", 4) != 0 && strncmp(reply, "OK\n", 3) != 0) {
    wh_log("401 Internal error: csvrkillall() : invalid response from daemon %s", name);
  }
  close(s);
}

void csvr_flush_rule_caches() {
  // The HTTP proxy's services are "http" and "http-" with its scheme; one
  // request per control port.
  std::vector<uint16_t> asked;
  for (csvrdesc* p : g_proxies) {
    const std::string& s = p->service;
    if (s != "http" && s.compare(0, 5, "http-") != 0) continue;
    if (std::find(asked.begin(), asked.end(), p->port) != asked.end()) continue;
    asked.push_back(p->port);
    fddesc* d = connect_csvr(p, CLIENT_FLUSH);
    if (d) send_line(d, "RECONFIG\n");
  }
}

void listing_cycle_start() {
  for (auto it = g_proxies.begin(); it != g_proxies.end();) {
    if (((*it)->flags & CSVR_FAILED) && (*it)->use == 0) {
      delete *it;
      it = g_proxies.erase(it);
    } else {
      ++it;
    }
  }
  g_cycle_running = true;
  g_cycle_start = wh_now();
  list_from(g_proxies.begin());
}

bool listing_cycle_running() { return g_cycle_running; }
time_t listing_cycle_duration() { return g_cycle_duration; }

void check_deadlines() {
  time_t now = wh_now();
  fd_each([now](fddesc* d) {
    if (d->type != FD_CONTROL || d->deadline == 0 || d->deadline > now) return;
    csvrdesc* p = d->csvr;
    if (p && !p->service.empty()) {
      wh_log("401 Internal error: GWCFD_CLIENT(subtype %d) socket %d (port %d) to service %s timed out",
             d->clienttype, d->fd, p->port, p->service.c_str());
    } else {
      wh_log("401 Internal error: %s socket %d timed out", "GWCFD_CLIENT", d->fd);
    }
    bool listing = d->clienttype == CLIENT_LIST;
    fd_close(d);
    if (listing && p) list_next_after(p);
  });
}

}  // namespace ostrel
