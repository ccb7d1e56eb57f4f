#include "wardhub/conntable.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/peer.h"
#include "wardhub/handlers.h"
#include "wardhub/timespec/timespec.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

std::list<gwconn*> g_table;
// Every record of g_table by its id (ids are unique in the table), so that
// a rule query need not walk all the connections to find its own.
std::unordered_map<uint32_t, std::list<gwconn*>::iterator> g_index;
// The same records by sequence number, so that a dump finds the next record
// to send without walking the table from its start.
std::map<unsigned long, gwconn*> g_by_sequence;
std::list<csvrdesc*> g_proxies;
std::unordered_set<uint32_t> g_sets[2];
int g_current = 0;  // index of the current set; the other is filling
// Bound of the ids a listing cycle collects.
constexpr size_t ID_SET_MAX = 1 << 20;

bool g_cycle_running = false;
time_t g_cycle_start = 0;
time_t g_cycle_duration = 0;
csvrdesc* g_listing = nullptr;

bool default_owns_peer(int pid, int socket);
bool (*g_owns_peer)(int, int) = default_owns_peer;

int pidfd_open_(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::unordered_set<uint32_t>& current_set() { return g_sets[g_current]; }
std::unordered_set<uint32_t>& filling_set() { return g_sets[1 - g_current]; }

void set_insert(std::unordered_set<uint32_t>& s, uint32_t id) {
  if (s.size() < ID_SET_MAX) s.insert(id);
}

// The process owning the peer end of a loopback TCP query connection: the
// peer's socket is found by the connection's two ends, and its inode among
// the descriptors of the process.
bool default_owns_peer(int pid, int socket) {
  LOOPBACK_PEER owner;
  if (!loopback_peer_owner(socket, &owner)) return false;
  unsigned long inode = owner.inode;
  if (inode == 0) return false;
  char dir[64];
  snprintf(dir, sizeof dir, "/proc/%d/fd", pid);
  DIR* d = opendir(dir);
  if (!d) return false;
  char want[64];
  snprintf(want, sizeof want, "socket:[%lu]", inode);
  bool found = false;
  int entries = 0;
  while (dirent* e = readdir(d)) {
    if (entries++ > 65536) break;
    char path[320], target[64];
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (strcmp(target, want) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

csvrdesc* find_proxy(uint16_t port, const std::string& service) {
  for (csvrdesc* p : g_proxies) {
    if (p->port == port && p->service == service) return p;
  }
  return nullptr;
}

void free_record(gwconn* c) {
  if (c->pidfd >= 0) close(c->pidfd);
  delete c;
}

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

}  // namespace

std::list<gwconn*>& connection_table() { return g_table; }
std::list<csvrdesc*>& proxy_table() { return g_proxies; }

void conntable_set_owner_check(bool (*owns_peer)(int, int)) { g_owns_peer = owns_peer ? owns_peer : default_owns_peer; }

std::string rule_tag(const gwr* rule) {
  char tag[64];
  if (!rule) {
    snprintf(tag, sizeof tag, " [default rule]");
  } else if (rule->number < 0) {
    snprintf(tag, sizeof tag, " [rule id %d]", -rule->number);
  } else {
    snprintf(tag, sizeof tag, " [rule line %d]", rule->number);
  }
  return tag;
}

gwconn* find_connection(uint32_t id) {
  auto found = g_index.find(id);
  return found == g_index.end() ? nullptr : *found->second;
}

gwconn* connection_before(unsigned long sequence) {
  if (g_by_sequence.empty()) return nullptr;
  if (sequence == 0) return g_by_sequence.rbegin()->second;
  auto it = g_by_sequence.lower_bound(sequence);
  if (it == g_by_sequence.begin()) return nullptr;
  return std::prev(it)->second;
}

gwconn* add_connection(const char* service, const char* source, const char* destination, uint32_t id, bool log105,
                       int deny, const char* timespec, const std::vector<gwr*>* candidates, const gwr* rule,
                       const char* extra_tag) {
  std::string tag = rule_tag(rule) + (extra_tag ? extra_tag : "");
  if (log105) {
    wh_log("105 %s[%u]: connection for %s to %s%s", wh_safe(service).c_str(), id, wh_safe(source).c_str(),
           wh_safe(destination).c_str(), tag.c_str());
  }
  gwconn* c = find_connection(id);
  if (c) {
    c->service = service;
    c->source = source;
    c->destination = destination;
    c->has_timespec = timespec != nullptr;
    c->timespec = timespec ? timespec : "";
    c->logged = c->logged || log105;
    c->deny |= deny;
    if (candidates) {
      c->candidates = *candidates;
    } else {
      c->candidates.clear();
    }
    c->rule = rule;
    return c;
  }
  if (g_table.size() >= CONNTABLE_MAX) {
    wh_log("301 Internal warning: connection table full (%zu), %s[%u] not recorded", CONNTABLE_MAX,
           wh_safe(service).c_str(), id);
    return nullptr;
  }
  c = new gwconn;
  c->service = service;
  c->source = source;
  c->destination = destination;
  c->has_timespec = timespec != nullptr;
  c->timespec = timespec ? timespec : "";
  c->id = id;
  c->logged = log105;
  c->deny = deny;
  c->start = wh_now();
  c->sequence = g_by_sequence.empty() ? 1 : g_by_sequence.rbegin()->first + 1;
  if (candidates) c->candidates = *candidates;
  c->rule = rule;
  g_table.push_front(c);
  g_index[id] = g_table.begin();
  g_by_sequence[c->sequence] = c;
  if (id >= PROCESS_ID_LIMIT) {
    set_insert(current_set(), id);
    set_insert(filling_set(), id);
    uint16_t port = static_cast<uint16_t>(id >> 16);
    csvrdesc* p = find_proxy(port, service);
    if (p) {
      for (uint32_t& q : p->kill_queue) {
        if (q == id) q = 0;
      }
    } else {
      p = new csvrdesc;
      p->service = service;
      p->port = port;
      g_proxies.push_front(p);
    }
  } else {
    // Remember exactly the process that registered the id: a pidfd keeps
    // naming it even when the number is reused later. Only a process that
    // owns the registering query connection may ever be signalled.
    int fd = pidfd_open_(static_cast<pid_t>(id));
    if (fd >= 0) {
      int sock = wh_request_socket();
      if (sock >= 0 && g_owns_peer(static_cast<int>(id), sock)) {
        c->pidfd = fd;
      } else {
        close(fd);
      }
    }
  }
  return c;
}

void drop_connection(uint32_t id, int kill_flag) {
  auto found = g_index.find(id);
  if (found == g_index.end()) return;
  auto it = found->second;
  gwconn* c = *it;
  if (kill_flag > 0) {
    if (kill_flag == 2) c->flags |= GWCONN_KILLED_BY_OPERATOR;
    if (id >= PROCESS_ID_LIMIT) {
      if (csvrdesc* p = find_proxy(static_cast<uint16_t>(id >> 16), c->service)) csvr_KILL(p, id);
    } else if (c->pidfd >= 0) {
      int sig = (c->flags & GWCONN_SIGTERM_SENT) ? SIGKILL : SIGTERM;
      if (pidfd_signal(c->pidfd, sig) == 0 && sig == SIGTERM) {
        c->flags |= GWCONN_SIGTERM_SENT;
        return;
      }
    }
  }
  if (kill_flag != 0 && (c->logged || (c->flags & GWCONN_KILLED_BY_OPERATOR))) {
    wh_log("103 %s[%u]: closing connection%s", wh_safe(c->service).c_str(), id,
           (c->flags & GWCONN_KILLED_BY_OPERATOR) ? " (killed by operator)" : "");
  }
  g_table.erase(it);
  g_index.erase(id);
  g_by_sequence.erase(c->sequence);
  free_record(c);
}

int connection_alive(uint32_t id) {
  if (id >= PROCESS_ID_LIMIT) return current_set().count(id) ? 1 : 0;
  gwconn* c = find_connection(id);
  if (c && c->pidfd >= 0) {
    // A null signal only tests.
    return pidfd_signal(c->pidfd, 0) == 0 || errno != ESRCH ? 1 : 0;
  }
  return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH ? 1 : 0;
}

namespace {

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

void sweep_dead_connections() {
  std::vector<uint32_t> dead;
  for (gwconn* c : g_table) {
    if (!connection_alive(c->id)) dead.push_back(c->id);
  }
  for (uint32_t id : dead) drop_connection(id, -1);
}

namespace {

// Re-check of a record whose time window closed.
void recheck(gwconn* c) {
  uint32_t id = c->id;
  wh_log("112 %s[%u]: rule expired, re-scanning rules", wh_safe(c->service).c_str(), id);
  if (wh_settings().mode == MODE_ENHANCED && !c->candidates.empty()) {
    c->has_timespec = false;
    c->timespec.clear();
    c->rule = nullptr;
    const gwu* user = c->uid >= 0 && wh_users() ? user_by_uid(wh_users(), c->uid) : nullptr;
    if (user) {
      char request[600];
      snprintf(request, sizeof request, "%.500s %u", user->name.c_str(), id);
      if (strcmp(authorize_command(request, 1), "NO") != 0) return;
    }
  }
  drop_connection(id, 1);
}

}  // namespace

void check_time_windows() {
  auto it = g_table.begin();
  while (it != g_table.end()) {
    gwconn* c = *it;
    bool needs;
    if (c->deny) {
      needs = !c->has_timespec || check_timespec(c->timespec.c_str()) != 0;
    } else {
      needs = c->has_timespec && check_timespec(c->timespec.c_str()) != 1;
    }
    if (!needs) {
      ++it;
      continue;
    }
    // Find the position again after the re-check: the record may be gone.
    auto next = std::next(it);
    gwconn* after = next == g_table.end() ? nullptr : *next;
    recheck(c);
    it = after ? std::find(g_table.begin(), g_table.end(), after) : g_table.end();
  }
}

void shutdown_connections() {
  for (int pass = 0; pass < 3 && !g_table.empty(); pass++) {
    std::vector<uint32_t> ids;
    for (gwconn* c : g_table) ids.push_back(c->id);
    for (uint32_t id : ids) {
      gwconn* c = find_connection(id);
      if (!c) continue;
      if (id < PROCESS_ID_LIMIT) {
        drop_connection(id, 2);
      } else {
        wh_log("103 %s[%u]: closing connection (killed by operator)", wh_safe(c->service).c_str(), id);
        auto found = g_index.find(id);
        g_table.erase(found->second);
        g_index.erase(found);
        g_by_sequence.erase(c->sequence);
        free_record(c);
      }
    }
  }
  // A control server serves one connection at a time: a LIST or KILL
  // connection still open would keep it from reading the KILLALL.
  fd_each([](fddesc* d) {
    if (d->type == FD_CONTROL) fd_close(d);
  });
  for (csvrdesc* p : g_proxies) csvrkillall(p);
}

void conntable_reset() {
  for (gwconn* c : g_table) free_record(c);
  g_table.clear();
  g_index.clear();
  g_by_sequence.clear();
  for (csvrdesc* p : g_proxies) delete p;
  g_proxies.clear();
  g_sets[0].clear();
  g_sets[1].clear();
  g_current = 0;
  g_cycle_running = false;
  g_cycle_start = 0;
  g_cycle_duration = 0;
  g_listing = nullptr;
}

}  // namespace ostrel
