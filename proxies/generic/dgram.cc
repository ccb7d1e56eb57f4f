// dgramward, the generic UDP proxy: a socket record per bound UDP socket,
// session pairs (client side and server side) in a tree keyed by remote
// end and local port, first datagrams checked in a worker pool, and the
// forwarding and expiry on the main thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "lib/daemon/rbtree.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/stats.h"
#include "lib/daemon/threads.h"
#include "platform/base/descriptors.h"
#include "platform/net/winsock.h"
#include "proxies/generic/generic.h"

namespace ostrel {

namespace {

constexpr const char* PROGRAM = "dgramward";

// The socket lock: socket records, the spare, the session tree and list.
// Recursive, because binding may run an expiry while the caller holds it.
std::recursive_mutex socket_lock;
DGRAM_SOCKET* sockets = nullptr;
DGRAM_SOCKET* spare = nullptr;
int socket_count = 0;
int max_sockets = 254;
uint64_t next_serial = 1;
RB_TREE* sessions = nullptr;
UDP_SESSION* session_list = nullptr;
std::atomic<bool> expire_asked{false};
// Where idle times and their expiry read the time; tests put their own here.
std::atomic<DgramClock> clock_source{nullptr};
std::atomic<int> pending_jobs{0};
THREAD_QUEUE auth_pool;
// Wakes the main loop's wait: a new socket must join it, or a kill wants
// its expiry now.
int wake_fds[2] = {-1, -1};

void wake_loop() {
  if (wake_fds[1] >= 0) (void)!write(wake_fds[1], "w", 1);
}

struct DGRAM_JOB {
  char* data;
  size_t length;
  sockaddr_in source;
  DGRAM_SOCKET* record;  // the receiving socket
  uint64_t serial;
  bool reverse;
  sockaddr_in client;    // reverse job: the client of the named pair
  char label[20];
  int timeout;
  sockaddr_in dest;      // plain job: the configured destination
  bool countdeny;
};

std::string dotted(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

bool record_alive(DGRAM_SOCKET* record, uint64_t serial) {
  for (DGRAM_SOCKET* r = sockets; r; r = r->next)
    if (r == record && r->serial == serial) return true;
  return false;
}

// Binds a fresh record without putting it on the list; none on failure.
DGRAM_SOCKET* bind_record(int port) {
  int s = nt_socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return nullptr;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    if (err != EADDRINUSE) {
      errno = WSAGetLastError();
      log_numbered("301 Internal warning: Unable to bind socket on port %d: %m", port);
    }
    close(s);
    errno = err;
    return nullptr;
  }
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  auto* record = static_cast<DGRAM_SOCKET*>(calloc(1, sizeof(DGRAM_SOCKET)));
  if (record == nullptr) {
    close(s);
    return nullptr;
  }
  record->sock = s;
  record->port = a.sin_port;
  record->unassigned = true;
  record->last_use = dgram_now();
  record->serial = next_serial++;
  ++socket_count;
  return record;
}

void link_record(DGRAM_SOCKET* record) {
  record->next = sockets;
  sockets = record;
  wake_loop();
}

void make_spare() {
  if (spare == nullptr && socket_count < max_sockets) spare = bind_record(0);
}

bool session_killed(const UDP_SESSION* s) {
  if (s->flags & US_CLIENT) return (s->csvr.flags & CSVR_KILLED) != 0;
  // The server side of a killed pair ends with it, unless other clients
  // may share it through the configured socket.
  const UDP_SESSION* client = s->pair;
  return client && !(client->flags & US_SHARED) && (client->csvr.flags & CSVR_KILLED);
}

void queue_job(DGRAM_SOCKET* record, const char* data, size_t length, const sockaddr_in* source,
               const UDP_SESSION* reverse_of, const char* failure) {
  int port = ntohs(record->port);
  if (pending_jobs.load() >= DGRAM_MAX_PENDING) {
    log_numbered("346 UDP packet from %s/%d to port %d: %s", dotted(*source).c_str(), ntohs(source->sin_port), port,
                 failure);
    return;
  }
  auto* job = static_cast<DGRAM_JOB*>(calloc(1, sizeof(DGRAM_JOB)));
  char* copy = static_cast<char*>(malloc(length ? length : 1));
  if (job == nullptr || copy == nullptr) {
    free(job);
    free(copy);
    log_numbered("346 UDP packet from %s/%d to port %d: %s", dotted(*source).c_str(), ntohs(source->sin_port), port,
                 failure);
    return;
  }
  memcpy(copy, data, length);
  job->data = copy;
  job->length = length;
  job->source = *source;
  job->record = record;
  job->serial = record->serial;
  if (reverse_of) {
    job->reverse = true;
    job->client = reverse_of->remote;
    memcpy(job->label, reverse_of->label, sizeof job->label);
    job->timeout = reverse_of->timeout;
    job->countdeny = reverse_of->socket && (reverse_of->socket->flags & DS_COUNTDENY);
  } else {
    snprintf(job->label, sizeof job->label, "%d/udp", port);
    job->timeout = record->timeout;
    job->dest = record->dest;
    job->countdeny = (record->flags & DS_COUNTDENY) != 0;
  }
  pending_jobs++;
  if (thread_queue_add(&auth_pool, job) != 0) {
    pending_jobs--;
    free(job->data);
    free(job);
    log_numbered("346 UDP packet from %s/%d to port %d: %s", dotted(*source).c_str(), ntohs(source->sin_port), port,
                 failure);
  }
}

void free_job(DGRAM_JOB* job) {
  free(job->data);
  free(job);
  pending_jobs--;
}

// Ends a client-side session that never entered the tree.
void drop_client(UDP_SESSION* s, bool print) {
  csvr_unregister(&s->csvr);
  stats_end(s->stats, print ? 1 : 0);
  stats_free(s->stats);
  free(s);
}

}  // namespace

time_t dgram_now() {
  DgramClock clock = clock_source.load();
  return clock ? clock() : time(nullptr);
}

void dgram_set_clock(DgramClock clock) { clock_source = clock; }

bool dgram_session_add(UDP_SESSION* s) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock);
  RB_NODE* node = rb_insert(s, &sessions, dgram_session_compare);
  if (node == nullptr || node->item != s) return false;
  s->next = session_list;
  session_list = s;
  return true;
}

int dgram_port_timeout(int port) {
  long base = config_get_int("dgramward.timeout", 60);
  if (port == 123) base = 1200;
  if (port == 53) base = 20;
  char key[64];
  snprintf(key, sizeof key, "%s.%d/udp.timeout", PROGRAM, port);
  return static_cast<int>(config_get_int(key, base));
}

int dgram_session_compare(const void* node_item, const void* key_item) {
  auto* a = static_cast<const UDP_SESSION*>(node_item);
  auto* b = static_cast<const UDP_SESSION*>(key_item);
  uint16_t pa = ntohs(a->remote.sin_port), pb = ntohs(b->remote.sin_port);
  if (pa != pb) return pa < pb ? -1 : 1;
  uint32_t aa = ntohl(a->remote.sin_addr.s_addr), ab = ntohl(b->remote.sin_addr.s_addr);
  if (aa != ab) return aa < ab ? -1 : 1;
  uint16_t la = ntohs(a->socket->port), lb = ntohs(b->socket->port);
  if (la != lb) return la < lb ? -1 : 1;
  return 0;
}

void dgram_session_free(UDP_SESSION* s) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock);
  rb_delete(s, &sessions, dgram_session_compare);
  if (s->flags & US_CLIENT) {
    csvr_unregister(&s->csvr);
    stats_end(s->stats, 1);
    stats_free(s->stats);
  }
  if (s->pair && s->pair->pair == s) s->pair->pair = nullptr;
  for (UDP_SESSION** p = &session_list; *p; p = &(*p)->next) {
    if (*p == s) {
      *p = s->next;
      break;
    }
  }
  free(s);
}

void dgram_session_killed(CSVR_INFO* info) {
  auto* s = static_cast<UDP_SESSION*>(info->owner);
  // Only flags here: the pair ends in the main loop's next expiry.
  if (s && s->stats) s->stats->end_msg = "Killed by operator";
  expire_asked = true;
  wake_loop();
}

int dgram_expire(int level) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock);
  time_t now = dgram_now();
  long next = 3600;
  auto deadline = [level](time_t last, int timeout) { return last + static_cast<time_t>(timeout) * (4 - level) / 4; };
  // Decide first, then end: ending a session changes the list and its
  // partner's link.
  std::vector<UDP_SESSION*> ending;
  for (UDP_SESSION* s = session_list; s; s = s->next) {
    time_t due = deadline(s->last, s->timeout);
    if (session_killed(s) || now >= due) ending.push_back(s);
    else next = std::min<long>(next, due - now);
  }
  for (UDP_SESSION* s : ending) dgram_session_free(s);

  for (DGRAM_SOCKET** p = &sockets; *p;) {
    DGRAM_SOCKET* r = *p;
    if ((r->flags & DS_CONFIGURED) || r->unassigned) {
      p = &r->next;
      continue;
    }
    time_t due = deadline(r->last_use, r->timeout);
    if (now < due) {
      next = std::min<long>(next, due - now);
      p = &r->next;
      continue;
    }
    *p = r->next;
    ending.clear();
    for (UDP_SESSION* s = session_list; s; s = s->next)
      if (s->socket == r) ending.push_back(s);
    for (UDP_SESSION* s : ending) dgram_session_free(s);
    close(r->sock);
    free(r);
    --socket_count;
  }
  return static_cast<int>(next);
}

DGRAM_SOCKET* dgram_bind_port(int port) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock);
  if (port == 0 && spare) {
    DGRAM_SOCKET* r = spare;
    spare = nullptr;
    link_record(r);
    make_spare();
    return r;
  }
  for (int level = 0; level <= 2 && socket_count >= max_sockets; ++level) dgram_expire(level);
  if (socket_count >= max_sockets) {
    errno = EMFILE;
    return nullptr;
  }
  DGRAM_SOCKET* r = bind_record(port);
  if (r) link_record(r);
  return r;
}

void dgram_packet(DGRAM_SOCKET* record, const char* data, size_t length, const sockaddr_in* source) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock);
  UDP_SESSION key = {};
  key.remote = *source;
  key.socket = record;
  RB_NODE* node = rb_find(&key, &sessions, dgram_session_compare);
  int port = ntohs(record->port);
  if (node) {
    auto* s = static_cast<UDP_SESSION*>(node->item);
    UDP_SESSION* peer = s->pair;
    if (peer == nullptr) {
      log_numbered("346 UDP packet from %s/%d to port %d: Unable to forward, connection timeout out.",
                   dotted(*source).c_str(), ntohs(source->sin_port), port);
      return;
    }
    UDP_SESSION* client = (s->flags & US_CLIENT) ? s : peer;
    if (client->csvr.flags & CSVR_KILLED) return;
    time_t now = dgram_now();
    record->last_use = now;
    peer->socket->last_use = now;
    s->last = peer->last = now;
    ssize_t sent = sendto(peer->socket->sock, data, length, 0, reinterpret_cast<const sockaddr*>(&peer->remote),
                          sizeof peer->remote);
    if (sent != static_cast<ssize_t>(length))
      log_numbered("301 Internal warning: tried to send %d, only sent %d", static_cast<int>(length),
                   static_cast<int>(sent < 0 ? 0 : sent));
    if (client->stats) {
      int32_t n = static_cast<int32_t>(length), out = static_cast<int32_t>(sent < 0 ? 0 : sent);
      if (s == client) {
        client->stats->from_client += n;
        client->stats->to_server += out;
      } else {
        client->stats->from_server += n;
        client->stats->to_client += out;
      }
      stats_interval(client->stats, 0);
    }
    if (s == client && (s->flags & US_SHARED)) peer->pair = s;
    return;
  }
  if (record->flags & DS_CONFIGURED) {
    queue_job(record, data, length, source, nullptr, "Unable to start connection due to insufficient resources.");
    return;
  }
  for (UDP_SESSION* s = session_list; s; s = s->next) {
    if ((s->flags & US_CLIENT) || s->socket != record || s->remote.sin_addr.s_addr != source->sin_addr.s_addr ||
        s->pair == nullptr)
      continue;
    s->last = dgram_now();
    queue_job(record, data, length, source, s->pair,
              "Unable to start reverse connection due to insufficient resources.");
    return;
  }
  log_numbered("346 UDP packet from %s/%d to port %d: Dropped as it does not match any connection.",
               dotted(*source).c_str(), ntohs(source->sin_port), port);
}

void dgram_authorize(void* argument) {
  auto* job = static_cast<DGRAM_JOB*>(argument);
  time_t now = dgram_now();

  // 1. The client-side session and its statistics.
  auto* s = static_cast<UDP_SESSION*>(calloc(1, sizeof(UDP_SESSION)));
  if (s == nullptr) {
    free_job(job);
    return;
  }
  s->flags = US_CLIENT;
  memcpy(s->label, job->label, sizeof s->label);
  s->timeout = job->timeout;
  s->remote = job->reverse ? job->client : job->source;
  sockaddr_in dest = job->reverse ? job->source : job->dest;
  s->stats = stats_alloc();
  s->stats->label = s->label;
  s->stats->src = s->remote;
  s->stats->dst = dest;
  stats_register(s->stats);
  s->csvr.user = s->stats;
  s->csvr.owner = s;
  s->csvr.kill = dgram_session_killed;
  csvr_register(&s->csvr);

  // 2. The rule check.
  CONN_INFO info = {};
  info.source.address = s->remote;
  info.destination.address = dest;
  int verdict = -1;
  if (tr_endpoint(&info.source, TR_EP_STRICT | TR_EP_REVERSE) == 0 &&
      tr_endpoint(&info.destination, TR_EP_CLEAR_IF | TR_EP_REVERSE) == 0) {
    info.flags = CI_FORWARDED;
    if (thissystem_addr(dest.sin_addr.s_addr)) info.flags |= CI_DEST_LOCAL;
    if (job->countdeny) info.flags |= CI_COUNTING;
    char** list = nullptr;
    verdict = tr_verify(&list, s->label, &info, s->csvr.id, nullptr, s->stats);
    if (verdict == 0) verdict = tr_verify_auth(&list, &info, s->csvr.id, nullptr, s->stats);
    free(list);
  }
  tr_free_conn_info(&info);

  // 3. Refused.
  if (verdict != 0) {
    s->stats->end_msg = verdict == 1 ? "User authentication not possible" : "Not authorized";
    drop_client(s, true);
    free_job(job);
    return;
  }

  // 4. The server-side session and the outgoing socket.
  std::lock_guard<std::recursive_mutex> lock(socket_lock);
  if (!record_alive(job->record, job->serial)) {
    s->stats->end_msg = "Connection closed immediately";
    drop_client(s, true);
    free_job(job);
    return;
  }
  auto* r = static_cast<UDP_SESSION*>(calloc(1, sizeof(UDP_SESSION)));
  if (r == nullptr) {
    drop_client(s, true);
    free_job(job);
    return;
  }
  r->remote = dest;
  r->timeout = s->timeout;
  r->last = s->last = now;
  memcpy(r->label, s->label, sizeof r->label);
  s->socket = job->record;
  bool fresh = true;
  if (job->reverse) {
    r->socket = job->record;
  } else if (s->remote.sin_port == job->record->port) {
    // The client's port equals the service port: the server side may use
    // the configured socket itself, unless another client's exchange with
    // the same server already does (replies would reach the wrong client).
    UDP_SESSION probe = {};
    probe.remote = dest;
    probe.socket = job->record;
    if (rb_find(&probe, &sessions, dgram_session_compare) == nullptr) {
      r->socket = job->record;
      s->flags |= US_SHARED;
      fresh = false;
    }
  }
  if (fresh) {
    DGRAM_SOCKET* outgoing = dgram_bind_port(0);
    if (outgoing == nullptr) {
      log_numbered("346 UDP packet from %s/%d to port %d: Unable to start connection - no local sockets available.",
                   dotted(job->source).c_str(), ntohs(job->source.sin_port), ntohs(job->record->port));
      drop_client(s, true);
      free(r);
      free_job(job);
      return;
    }
    outgoing->unassigned = false;
    outgoing->timeout = s->timeout;
    outgoing->last_use = now;
    if (job->reverse) s->socket = outgoing;
    else r->socket = outgoing;
  }
  s->pair = r;
  r->pair = s;

  // 5. Into the tree; an earlier datagram of the same client may have won.
  if (!dgram_session_add(s)) {
    drop_client(s, false);
    free(r);
  } else {
    RB_NODE* node = rb_insert(r, &sessions, dgram_session_compare);
    if (node && node->item != r) {
      // Another client's exchange with this server already uses the
      // configured socket: sharing it would hand this client's replies to
      // the other one, so this pair gets a socket of its own.
      DGRAM_SOCKET* outgoing = dgram_bind_port(0);
      node = nullptr;
      if (outgoing) {
        outgoing->unassigned = false;
        outgoing->timeout = s->timeout;
        outgoing->last_use = now;
        r->socket = outgoing;
        s->flags &= ~US_SHARED;
        node = rb_insert(r, &sessions, dgram_session_compare);
      } else {
        log_numbered("346 UDP packet from %s/%d to port %d: Unable to start connection - no local sockets available.",
                     dotted(job->source).c_str(), ntohs(job->source.sin_port), ntohs(job->record->port));
      }
    }
    if (node == nullptr || node->item != r) {
      s->pair = nullptr;
      free(r);
    } else {
      r->next = session_list;
      session_list = r;
    }
  }

  // 6. Forward the datagram that started it all.
  dgram_packet(job->record, job->data, job->length, &job->source);
  free_job(job);
}

void dgram_read_config() {
  CFGFILE* file = cfgfile_open(GSP_CF_PATH, "r");
  if (file == nullptr) {
    log_numbered("420 %s: can't open config file %s", PROGRAM, GSP_CF_PATH);
    exit(0);
  }
  // The lines first, with their names resolved, so that forwarding never
  // waits for a name lookup; then the socket records under the lock.
  struct Service {
    int port;
    sockaddr_in dest;
    bool countdeny;
  };
  std::vector<Service> services;
  char line[GSP_LINE_MAX + 2];
  while (cfgfile_gets(line, sizeof line, file)) {
    int lineno = cfgfile_lineno(file);
    GSP_LINE parsed;
    if (gsp_parse_line(PROGRAM, line, lineno, &parsed) <= 0 || parsed.proto != IPPROTO_UDP) continue;
    if (!gsp_port_not_system(PROGRAM, parsed.proto, parsed.port, lineno)) continue;

    // 1. The destination host and port.
    char host[256];
    snprintf(host, sizeof host, "%s", parsed.destination);
    int dest_port = parsed.port;
    if (char* slash = strchr(host, '/')) {
      *slash = '\0';
      char* end = nullptr;
      long value = strtol(slash + 1, &end, 10);
      if (end != slash + 1 && *end == '\0' && value > 0 && value <= 65535) dest_port = static_cast<int>(value);
    }
    sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(dest_port));
    uint32_t address = 0;
    if (inet_pton(AF_INET, host, &dest.sin_addr) != 1) {
      if (resolver_lookup(host, &address, 1) < 1) {
        char safe[300];
        strsafe(safe, host, sizeof safe);
        log_numbered("418 %s: Line %d: can't lookup host %s", PROGRAM, lineno, safe);
        continue;
      }
      dest.sin_addr.s_addr = address;
    }
    services.push_back({parsed.port, dest, (parsed.options & GSP_COUNTDENY) != 0});
  }
  cfgfile_close(file);

  std::lock_guard<std::recursive_mutex> lock(socket_lock);
  for (DGRAM_SOCKET* r = sockets; r; r = r->next) r->flags &= ~DS_NAMED;
  bool changed = false;
  for (const Service& service : services) {
    // 2. The socket record of the port.
    DGRAM_SOCKET* record = nullptr;
    for (DGRAM_SOCKET* r = sockets; r && !record; r = r->next)
      if (ntohs(r->port) == service.port) record = r;
    if (record == nullptr) {
      record = dgram_bind_port(service.port);
      if (record == nullptr) {
        log_numbered("343 dgramward Warning: Not listening to port %d/udp as it is in use", service.port);
        continue;
      }
      record->timeout = dgram_port_timeout(service.port);
      changed = true;
    }
    // 3. Named, with its destination and options.
    record->flags |= DS_NAMED;
    record->dest = service.dest;
    if (service.countdeny) record->flags |= DS_COUNTDENY;
    else record->flags &= ~DS_COUNTDENY;
  }

  for (DGRAM_SOCKET* r = sockets; r; r = r->next) {
    if (r->flags & DS_NAMED) {
      if (!(r->flags & DS_CONFIGURED)) changed = true;
      r->flags |= DS_CONFIGURED;
      r->unassigned = false;
    } else if (r->flags & DS_CONFIGURED) {
      // Closed by the expiry once idle, like an outgoing socket.
      r->flags &= ~DS_CONFIGURED;
      changed = true;
    }
  }
  if (!changed) return;
  std::vector<int> ports;
  for (DGRAM_SOCKET* r = sockets; r; r = r->next)
    if (r->flags & DS_CONFIGURED) ports.push_back(ntohs(r->port));
  std::reverse(ports.begin(), ports.end());  // list order is newest first
  std::string text;
  for (int port : ports) {
    std::string item = (text.empty() ? "" : ", ") + std::to_string(port) + "/udp";
    if (!text.empty() && text.size() + item.size() > 1024) {
      log_numbered("122 Daemon listening on port(s): %s", text.c_str());
      text.clear();
      item = std::to_string(port) + "/udp";
    }
    text += item;
  }
  log_numbered("122 Daemon listening on port(s): %s", text.c_str());
}

void dgram_receive(DGRAM_SOCKET* record) {
  static char buffer[DGRAM_MAX];
  sockaddr_in source = {};
  socklen_t length = sizeof source;
  ssize_t n = recvfrom(record->sock, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source),
                       &length);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      errno = WSAGetLastError();
      log_numbered("301 Internal warning: recvfrom returned %m");
    }
    return;
  }
  if (source.sin_family != AF_INET) return;
  dgram_packet(record, buffer, static_cast<size_t>(n), &source);
}

void dgram_loop() {
  FILECHANGE gsp_state = {};
  time_t next_expiry = 0;
  bool first = true;
  int failures = 0;
  std::vector<pollfd> fds;
  std::vector<int> ready;
  if (wake_fds[0] < 0 && pipe_cloexec(wake_fds, true) != 0) wake_fds[0] = wake_fds[1] = -1;
  for (;;) {
    time_t now = dgram_now();
    if (now >= next_expiry || expire_asked.exchange(false)) {
      int left = dgram_expire(0);
      next_expiry = now + ((left > 10 || left <= 0) ? 10 : left);
      if (file_changed(GSP_CF_PATH, &gsp_state, 9) || first) dgram_read_config();
      first = false;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(socket_lock);
      make_spare();
      fds.clear();
      if (wake_fds[0] >= 0) fds.push_back({wake_fds[0], POLLIN, 0});
      for (DGRAM_SOCKET* r = sockets; r; r = r->next) fds.push_back({r->sock, POLLIN, 0});
    }
    long wait = std::max<long>(1, next_expiry - dgram_now());
    int n = poll(fds.data(), fds.size(), static_cast<int>(wait * 1000));
    if (n < 0) {
      if ((errno == EINTR || errno == EAGAIN || errno == EBADF) && ++failures < 100) continue;
      log_numbered("301 Internal warning: select failed %d time%s: %m", failures + 1, failures ? "s" : "");
      failures = 0;
      sleep(1);
      continue;
    }
    failures = 0;
    if (n == 0) continue;
    ready.clear();
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLERR))) continue;
      if (p.fd == wake_fds[0]) {
        char drain[64];
        while (read(wake_fds[0], drain, sizeof drain) > 0) {
        }
        continue;
      }
      ready.push_back(p.fd);
    }
    std::sort(ready.begin(), ready.end());
    std::lock_guard<std::recursive_mutex> lock(socket_lock);
    int left = static_cast<int>(ready.size());
    for (DGRAM_SOCKET* r = sockets; r && left > 0;) {
      DGRAM_SOCKET* following = r->next;
      if (std::binary_search(ready.begin(), ready.end(), r->sock)) {
        --left;
        dgram_receive(r);
      }
      r = following;
    }
  }
}

int dgram_main(int argc, char** argv) {
  WSADATA data;
  WSAStartup(MAKEWORD(1, 1), &data);
  daemonize(0, 1, 1, PROGRAM, 0);
  if (!config_enabled(PROGRAM)) exit(0);
  openlog(PROGRAM, LOG_PID, LOG_LOCAL0);
  long limit = config_get_int("dgramward.max_sockets", 1000);
  max_sockets = static_cast<int>(std::clamp<long>(limit, 1, 254));
  thread_queue_init(&auth_pool, "dgramward.authorize", dgram_authorize, 3);
  dgram_loop();
  return 0;
}

}  // namespace ostrel
