// streamward, the generic TCP proxy: gsp.cf into listeners, the accept loop
// with its restart check, and the set-up of each connection: its record,
// the rule query to the control daemon and the connect to its destination.
// One event loop per process accepts, reads the control daemon's answers
// and relays: without reverse lookups the loop makes a connection's record
// and sends its query on the shared query connection (the queries of the
// connections one wake-up took go out in one write), takes the answer off
// that connection itself and starts the connect (a connect that completed
// at once, as to a near server, also passes on the client's first bytes),
// and the relay runs in the same loop (relay.cc) to the connection's end:
// no thread waits for a connection and none is handed one. What must wait
// goes to a pool worker; a stream that turns bulk moves to a bulk thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/csvr.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/listen.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/restart.h"
#include "lib/daemon/stats.h"
#include "lib/daemon/threads.h"
#include "platform/net/netload.h"
#include "platform/sync/readyset.h"
#include "platform/process/thread.h"
#include "platform/net/winsock.h"
#include "proxies/generic/generic.h"

namespace ostrel {

namespace {

constexpr const char* PROGRAM = "streamward";
// Connections one wake-up of the accept loop takes at most; their rule
// queries go to the control daemon together, in one write.
constexpr int ACCEPTS_PER_ROUND = 16;
// Keys of the loop's own sockets in its set: the query connection, and the
// listeners from LISTEN_KEY on, by table entry.
constexpr uint64_t QUERY_KEY = 2;
constexpr uint64_t LISTEN_KEY = 16;
static_assert(LISTEN_KEY + STREAM_MAX_SERVICES <= STREAM_LOOP_KEYS);

// The query connection the loop reads changed: its socket leaves the set
// and the new one enters.
void stream_watch_query(int had, int fd) {
  if (had >= 0) stream_loop_watch(had, READY_IN, 0, 0);
  if (fd >= 0 && stream_loop_watch(fd, 0, READY_IN, QUERY_KEY) != 0)
    log_numbered("301 Internal warning: select failed (%m); continuing");
}

THREAD_QUEUE pool;
long default_timeout = 86400;

// Connections refused at once since the last report, and when that was.
long refused = 0;
time_t refused_since = 0;

void count_refused(long n) {
  if (n <= 0) return;
  if (refused == 0) refused_since = time(nullptr);
  refused += n;
}

// One line per interval says how many connections could not be taken.
void report_refused(time_t now) {
  if (refused == 0 || now - refused_since < STREAM_REFUSED_INTERVAL) return;
  log_numbered("301 Internal warning: %s refused %ld connection(s) in %ld seconds: no room to serve them", PROGRAM,
               refused, static_cast<long>(now - refused_since));
  refused = 0;
}

// Connections waiting in the queues of the open stream listeners.
int stream_connections_waiting(const LISTENER* table, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) {
    int waiting = 0, size = 0;
    if ((table[i].flags & LISTENER_OPEN) && table[i].sock >= 0 && table[i].type != LISTENER_DGRAM &&
        net_listen_queue_fill(table[i].sock, &waiting, &size) == 0 && waiting > 0)
      total += waiting;
  }
  return total;
}

void close_listener(LISTENER* e) {
  if ((e->flags & LISTENER_OPEN) && e->sock >= 0) close(e->sock);
  e->flags &= ~(LISTENER_OPEN | LISTENER_KEEPALIVE | LISTENER_OOBINLINE);
  e->sock = -1;
}

}  // namespace

int stream_default_timeout() {
  long value = config_get_int("streamward.timeout", 86400);
  if (value < 10) value = 10;
  return static_cast<int>(value);
}

int stream_read_config(LISTENER** table, int old_count) {
  csvr_daemon_watch_file(GSP_CF_PATH);
  LISTENER* old = *table;
  CFGFILE* file = cfgfile_open(GSP_CF_PATH, "r");
  if (file == nullptr) {
    log_numbered("420 %s: can't open config file %s", PROGRAM, GSP_CF_PATH);
    exit(0);
  }
  std::vector<LISTENER> fresh;
  char line[GSP_LINE_MAX + 2];
  bool full_logged = false;
  while (cfgfile_gets(line, sizeof line, file)) {
    int lineno = cfgfile_lineno(file);
    GSP_LINE parsed;
    if (gsp_parse_line(PROGRAM, line, lineno, &parsed) <= 0) continue;
    if (parsed.proto != IPPROTO_TCP) continue;
    if (!gsp_tcp_port_allowed(PROGRAM, parsed.port, lineno)) continue;
    if (!gsp_port_not_system(PROGRAM, parsed.proto, parsed.port, lineno)) continue;
    if (fresh.size() >= STREAM_MAX_SERVICES) {
      if (!full_logged)
        log_numbered("301 Internal warning: %s: Line %d: more than %d services, the rest of %s is ignored", PROGRAM,
                     lineno, STREAM_MAX_SERVICES, GSP_CF_PATH);
      full_logged = true;
      continue;
    }
    LISTENER entry = {};
    entry.type = LISTENER_STREAM;
    entry.port = static_cast<uint16_t>(parsed.port);
    entry.sock = -1;
    // Take over an open socket of the same port.
    for (int i = 0; i < old_count; ++i) {
      if ((old[i].flags & LISTENER_OPEN) && old[i].port == entry.port && old[i].type != LISTENER_DGRAM) {
        entry.flags = LISTENER_OPEN;
        entry.sock = old[i].sock;
        entry.type = old[i].type ? old[i].type : LISTENER_STREAM;
        old[i].flags &= ~LISTENER_OPEN;
        old[i].sock = -1;
        break;
      }
    }
    entry.owner = parsed.options;
    fresh.push_back(entry);
  }
  cfgfile_close(file);
  for (int i = 0; i < old_count; ++i) close_listener(&old[i]);
  free(old);
  auto* copy = static_cast<LISTENER*>(calloc(fresh.empty() ? 1 : fresh.size(), sizeof(LISTENER)));
  if (copy == nullptr) {
    log_numbered("701 FATAL: can't allocate memory in streamward config");
    exit(0);
  }
  if (!fresh.empty()) memcpy(copy, fresh.data(), fresh.size() * sizeof(LISTENER));
  *table = copy;
  return static_cast<int>(fresh.size());
}

namespace {

// A connection from its accept to its end. Its checks and connect run on
// the loop (accepting, reading the answer, relaying) without
// waiting where that can be done (see stream_accepted), else on a pool
// worker; the relay's end hands it back.
struct STREAM_CONN {
  STREAM_JOB* job;
  STATS_INFO* stats;  // none until the worker of a new job makes it
  CSVR_INFO csvr;
  char label[20];
  int server;
  long options;
  bool checked;       // info holds the connection's record
  CONN_INFO info;
  long idle;
  char destination[300];  // for a failed connect's line
  int destination_port;
};

// Ends a connection: where it ends before the relay, else on the relay
// thread that served it.
void stream_end(void* argument, const char* end) {
  auto* conn = static_cast<STREAM_CONN*>(argument);
  conn->stats->end_msg = end;
  if (conn->server >= 0) close(conn->server);
  csvr_unregister(&conn->csvr);
  stream_kill_wake_free(&conn->csvr);
  stats_end(conn->stats, 1);
  stats_free(conn->stats);
  tr_free_conn_info(&conn->info);
  close(conn->job->sock);
  free(conn->job);
  delete conn;
  csvr_daemon_count(-1);
}

// The connection's statistics record and its entry in the connection chain.
void stream_register(STREAM_CONN* conn) {
  STREAM_JOB* job = conn->job;
  conn->server = -1;
  conn->options = job->listener->owner;
  STATS_INFO* stats = stats_alloc();
  conn->stats = stats;
  snprintf(conn->label, sizeof conn->label, "%d/tcp", job->listener->port);
  stats->label = conn->label;
  stats->src = job->client;
  stats_register(stats);
  conn->csvr.user = stats;
  stream_kill_wake_init(&conn->csvr);
  csvr_register(&conn->csvr);
}

// The connection's record, and whether it may go on: a call to the
// firewall itself ends here.
bool stream_check_source(STREAM_CONN* conn, const char** end) {
  int rc = (conn->job->listener->flags & LISTENER_KEEPALIVE) ? tr_get_conn_info_kept_alive(conn->job->sock, &conn->info)
                                                              : tr_get_conn_info(conn->job->sock, &conn->info);
  if (rc != 0) {
    *end = rc == -2 ? "Connection closed immediately" : "Call startup failure";
    return false;
  }
  conn->checked = true;
  conn->stats->src = conn->info.source.address;
  if (!(conn->info.flags & CI_FORWARDED)) {
    char safe[300];
    const char* name = conn->info.source.hostname ? conn->info.source.hostname : "";
    strsafe(safe, name, sizeof safe);
    log_numbered("344 %s: Non-transparent call from %s", conn->label, safe);
    *end = "Attempt to connect to firewall directly";
    return false;
  }
  if (conn->options & GSP_COUNTDENY) conn->info.flags |= CI_COUNTING;
  return true;
}

// The rule's verdict (tr_verify's, then tr_verify_auth's) as the
// connection's end; true when it may go on.
bool stream_verdict(STREAM_CONN* conn, int verdict, char** list, const char** end) {
  if (verdict == 0) verdict = tr_verify_auth(&list, &conn->info, conn->csvr.id, nullptr, conn->stats);
  free(list);
  if (verdict == 1) {
    *end = "User authentication not possible";
    return false;
  }
  if (verdict != 0) {
    *end = "Not authorized";
    return false;
  }
  return true;
}

void log_connect_failed(STREAM_CONN* conn) {
  // Socket failures are told in Winsock's words.
  if (errno != 0 && errno < 10000) errno = WSAGetLastError();
  log_numbered("228 %s: can't connect to %s port %d (%%m)", conn->label, conn->destination, conn->destination_port);
}

// Connects to the destination, waiting for the outcome or (wait false)
// only starting it: true with conn->server, and *pending when the connect
// is under way.
bool stream_connect(STREAM_CONN* conn, bool wait, bool* pending, const char** end) {
  *pending = false;
  // Made non-blocking as it is made when the connect is not waited for.
  conn->server = wait ? nt_socket(AF_INET, SOCK_STREAM, 0) : net_socket_nonblocking(AF_INET, SOCK_STREAM, 0);
  if (conn->server < 0) {
    if (!wait) nt_map_error(static_cast<DWORD>(WSAGetLastError()));  // as nt_socket tells it
    log_numbered("401 Internal error: can't get TCP socket (%m)");
    *end = "Unable to get TCP socket";
    return false;
  }
  const char* name = conn->info.destination.hostname;
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &conn->info.destination.address.sin_addr, dotted, sizeof dotted);
  strsafe(conn->destination, name && *name ? name : dotted, sizeof conn->destination);
  conn->destination_port = ntohs(conn->info.destination.address.sin_port);
  if (tr_connect(conn->server, &conn->info.destination, conn->info.reserved) != 0) {
    if (!wait && errno == EINPROGRESS) {
      *pending = true;
      return true;
    }
    log_connect_failed(conn);
    *end = "Cannot connect to server";
    return false;
  }
  return true;
}

// What follows the connect: urgent data inline, the client's address first
// for a "+" service, the service's idle time-out. False ends the
// connection (*end none: an orderly end).
bool stream_connected_setup(STREAM_CONN* conn) {
  int on = 1;
  // A listener that carries SO_OOBINLINE has given it to the client's socket.
  bool client_inline = (conn->job->listener->flags & LISTENER_OOBINLINE) != 0;
  if ((!client_inline && setsockopt(conn->job->sock, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0) ||
      setsockopt(conn->server, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0) {
    log_numbered(
        "301 Internal warning: Could not set SO_OOBINLINE socket option on server socket (%m). Applications using "
        "out of band data may fail.");
  }
  if (conn->options & GSP_PLUS) {
    char first[64];
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &conn->job->client.sin_addr, dotted, sizeof dotted);
    int n = snprintf(first, sizeof first, "%s %d\n", dotted, ntohs(conn->job->client.sin_port));
    if (send(conn->server, first, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return false;
    conn->stats->to_server += n;
  }
  return true;
}

long stream_idle(const STREAM_CONN* conn) {
  char key[64];
  snprintf(key, sizeof key, "streamward.%s.timeout", conn->label);
  return config_get_int(key, default_timeout);
}

// In the loop, once the connect started without waiting is done.
bool stream_connect_done(void* argument, int error, const char** end) {
  auto* conn = static_cast<STREAM_CONN*>(argument);
  if (error != 0) {
    errno = error;
    log_connect_failed(conn);
    *end = "Cannot connect to server";
    return false;
  }
  int on = 1;
  setsockopt(conn->server, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  *end = nullptr;
  return stream_connected_setup(conn);
}

void stream_to_pool(STREAM_CONN* conn) {
  if (thread_queue_add(&pool, conn) != 0) {
    log_numbered("401 Internal error: Unable to create thread to handle new call: %m");
    stream_end(conn, "I/O Error on read");
  }
}

// The rule's answer, in the loop that reads it (or on the query reader for
// one ended elsewhere). A connection that may go on starts its connect and
// goes to the loop's relays, which wait for it unless it completed at once.
void stream_verified(void* argument, int verdict, char** list) {
  auto* conn = static_cast<STREAM_CONN*>(argument);
  if (verdict == TR_VERIFY_ASK_AGAIN) {
    free(list);
    stream_to_pool(conn);
    return;
  }
  const char* end = nullptr;
  bool pending = false;
  if (!stream_verdict(conn, verdict, list, &end) || !stream_connect(conn, false, &pending, &end)) {
    stream_end(conn, end);
    return;
  }
  long idle = stream_idle(conn);
  int rc;
  if (pending) {
    // Both sockets are non-blocking already: the client's from its accept,
    // the server's from its making; stream_end closes them.
    rc = stream_relay_connecting(conn->job->sock, conn->server, conn->stats, &conn->csvr, idle, stream_connect_done,
                                 stream_end, conn, true, true);
  } else {
    int on = 1;
    setsockopt(conn->server, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (!stream_connected_setup(conn)) {
      stream_end(conn, nullptr);
      return;
    }
    rc = stream_relay_start(conn->job->sock, conn->server, conn->stats, &conn->csvr, idle, stream_end, conn);
  }
  if (rc != 0) {
    log_numbered("401 Internal error: Unable to create thread to handle new call: %m");
    stream_end(conn, "I/O Error on read");
  }
}

// A connection just accepted. Without reverse lookups its record is made
// here and its rule query sent on the control daemon's connection without
// waiting; the answer goes on in the loop as it reads it. What would wait
// (reverse lookups, no query connection up yet, a counting query) goes to
// a pool worker. The query is held back to go out with those of the
// round's other connections (querywardhub_flush at the round's end). False
// when no worker could take it.
bool stream_accepted(STREAM_JOB* job) {
  auto* conn = new (std::nothrow) STREAM_CONN{};
  if (conn == nullptr) return false;
  conn->job = job;
  if (tr_reverse_lookup_on()) {
    if (thread_queue_add(&pool, conn) == 0) return true;
    delete conn;
    return false;
  }
  stream_register(conn);
  const char* end = nullptr;
  if (!stream_check_source(conn, &end)) {
    stream_end(conn, end);
    return true;
  }
  if (tr_verify_send(conn->label, &conn->info, conn->csvr.id, conn->stats, stream_verified, conn, true) != 0)
    stream_to_pool(conn);
  return true;
}

}  // namespace

// A pool worker takes a connection where the set-up has come to and goes
// on waiting for each step; the relay runs on a relay thread, which ends
// the connection, and the worker goes back to the pool.
void stream_worker(void* argument) {
  auto* conn = static_cast<STREAM_CONN*>(argument);
  if (conn->stats == nullptr) stream_register(conn);
  const char* end = nullptr;
  if (!conn->checked && !stream_check_source(conn, &end)) {
    stream_end(conn, end);
    return;
  }
  char** list = nullptr;
  int verdict = tr_verify(&list, conn->label, &conn->info, conn->csvr.id, nullptr, conn->stats);
  bool pending = false;
  if (!stream_verdict(conn, verdict, list, &end) || !stream_connect(conn, true, &pending, &end) ||
      !stream_connected_setup(conn)) {
    stream_end(conn, end);
    return;
  }
  if (stream_relay_start(conn->job->sock, conn->server, conn->stats, &conn->csvr, stream_idle(conn), stream_end,
                         conn) != 0) {
    log_numbered("401 Internal error: Unable to create thread to handle new call: %m");
    stream_end(conn, "I/O Error on read");
  }
}

int stream_main(int argc, char** argv) {
  // A relay holds buffers only while data is in flight, so its threads need
  // little heap; two shared arenas keep a process of idle relays small.
  limit_thread_heaps(2);
  int restarted = csvr_daemon_init(argc, argv);
  char fqdn[257];
  getmyFQDN(fqdn, sizeof fqdn);
  openlog(PROGRAM, LOG_PID, LOG_LOCAL0);
  daemonize(0, 1, 1, PROGRAM, 0);
  if (!config_enabled(PROGRAM)) exit(1);
  default_timeout = stream_default_timeout();

  LISTENER* table = nullptr;
  int count = 0;
  if (restarted) {
    count = user_listen_parse_cookie(&table, csvr_daemon_listen_info(), 0);
    if (count < 0) {
      log_numbered("401 Internal error: Cannot find listen information");
      exit(0);
    }
    closelog();
    openlog(PROGRAM, LOG_PID, LOG_LOCAL0);
  }
  count = stream_read_config(&table, count);
  if (!restarted) tr_note_driver();
  querywardhub_keep(-1);
  char cookie[1024];
  if (user_listen_cookie(table, count, cookie, sizeof cookie, 0)) csvr_daemon_set_restart_arg(cookie);
  thread_queue_init(&pool, PROGRAM, stream_worker, 10);
  pool.stack_size = STREAM_STACK;
  // This thread accepts, reads the control daemon's answers and relays
  // the connections that do not turn bulk: a connection stays on it from
  // its accept to its end, with no hand-over between threads.
  if (stream_loop_init() != 0) {
    log_numbered("401 Internal error: Unable to create thread to handle new call: %m");
    exit(0);
  }
  querywardhub_read_here(stream_loop_wake);

  std::vector<pollfd> fds;
  std::vector<int> index;  // table entry of each poll slot
  std::vector<int> slot(static_cast<size_t>(count), -1);  // poll slot of each table entry
  // The listeners wait in the loop's set with an exclusive wake-up: of the
  // processes that share them (successors and predecessors) and wait at
  // the time, one is woken for a connection, not every one to find it
  // taken; a process busy with its relays is told too and takes what is
  // there at its next wait. At its limit a process takes them out of its
  // set, so that they leave it to the others and do not wake it.
  std::vector<int> in_set(static_cast<size_t>(count), -1);  // each entry's socket in the set
  READY_EVENT events[64];
  time_t last_listen = 0;
  bool first = true;
  bool stopped = false;
  bool stepped_back = false;  // left the connections to the others for now
  auto next_full_look = std::chrono::steady_clock::now();
  auto next_surplus_look = next_full_look;
  // The listeners in the set: those of want (sockets by table entry, -1:
  // none).
  auto watch_listeners = [&](const std::vector<int>& want) {
    for (int i = 0; i < count; ++i) {
      if (in_set[i] == want[i]) continue;
      if (in_set[i] >= 0) stream_loop_watch(in_set[i], READY_IN, 0, 0);
      in_set[i] = -1;
      if (want[i] < 0) continue;
      if (stream_loop_watch(want[i], 0, READY_IN | READY_EXCLUSIVE, LISTEN_KEY + static_cast<uint64_t>(i)) == 0)
        in_set[i] = want[i];
      else
        log_numbered("301 Internal warning: select failed (%m); continuing");
    }
  };
  std::vector<int> want(static_cast<size_t>(count), -1);
  for (;;) {
    bool all_open = true;
    for (int i = 0; i < count; ++i) all_open = all_open && (table[i].flags & LISTENER_OPEN);
    time_t now = time(nullptr);
    if (!stopped && (first || (!all_open && now - last_listen >= 10))) {
      first = false;
      last_listen = now;
      user_listen(table, count, 1);
      if (user_listen_cookie(table, count, cookie, sizeof cookie, 0)) csvr_daemon_set_restart_arg(cookie);
      user_listen_nonblock(table, count);
      // The accepted connections take keep-alive and inline urgent data
      // from their listener, with no calls of their own.
      user_listen_inherit(table, count, LISTENER_KEEPALIVE | LISTENER_OOBINLINE);
    }
    fds.clear();
    index.clear();
    std::fill(slot.begin(), slot.end(), -1);
    for (int i = 0; i < count; ++i) {
      if (!(table[i].flags & LISTENER_OPEN)) continue;
      slot[static_cast<size_t>(i)] = static_cast<int>(fds.size());
      fds.push_back({table[i].sock, POLLIN, 0});
      index.push_back(i);
    }

    int check = csvr_daemon_check();
    if (check < 0 && !stopped) {
      // Handed over: finish the connections in flight, accept no more. The
      // successor holds the same sockets, so they leave the set before
      // they are closed here.
      std::fill(want.begin(), want.end(), -1);
      watch_listeners(want);
      for (int i = 0; i < count; ++i) close_listener(&table[i]);
      stopped = true;
    }
    if (stopped) {
      fds.clear();
      std::fill(slot.begin(), slot.end(), -1);
    }
    report_refused(now);
    // A copy started for load that the others do not need now takes no new
    // connections: it drains and, once idle, ends as such a copy does,
    // while the running ones carry the load (which spreads it over fewer
    // processes, each serving more per wake-up). It looks again a few
    // times a second and comes back as soon as the others' room runs low
    // or connections wait that they have no room for.
    if (check > 0 && !fds.empty()) {
      auto steady = std::chrono::steady_clock::now();
      if (steady >= next_surplus_look) {
        next_surplus_look = steady + std::chrono::milliseconds(STREAM_FULL_WAIT_MS);
        long elsewhere = csvr_daemon_room_elsewhere();
        bool back = csvr_daemon_surplus(elsewhere) && stream_connections_waiting(table, count) <= elsewhere;
        if (back != stepped_back) csvr_daemon_step_back(back);
        stepped_back = back;
      }
    } else if (stepped_back) {
      csvr_daemon_step_back(false);
      stepped_back = false;
    }
    bool accepting = check > 0 && !fds.empty() && !stepped_back;
    int wait = STREAM_ACCEPT_WAIT_MS;
    if (check == 0 && !fds.empty()) {
      // At the limit: connections waiting in the listen queues that the
      // other processes sharing them have no room for start a successor
      // (unless one runs or is on its way), the queues hold them while it
      // starts, and accepting resumes as soon as a connection ends. What
      // the others have room for they take: a process busy with its relays
      // takes its share at its next wait, so a queue that is long for a
      // moment starts no process that the load does not need. With neither
      // a successor nor room elsewhere, what overflows the queues is
      // refused now, not reset later; with one, the kernel holds back what
      // does not fit until it is taken. The queues are looked at a few
      // times a second, not at every wake-up of the relays.
      auto steady = std::chrono::steady_clock::now();
      if (steady >= next_full_look) {
        next_full_look = steady + std::chrono::milliseconds(STREAM_FULL_WAIT_MS);
        bool coming = csvr_daemon_successor_coming();
        if (!coming) {
          int waiting = stream_connections_waiting(table, count);
          bool taken_elsewhere = waiting > 0 && waiting <= csvr_daemon_room_elsewhere();
          if (waiting > 0 && !taken_elsewhere) coming = csvr_daemon_start_for_load();
          if (taken_elsewhere) coming = true;
        }
        if (!coming)
          for (int i = 0; i < count; ++i) count_refused(user_listen_refuse_overflow(&table[i]));
      }
      wait = STREAM_FULL_WAIT_MS;
    } else if (stepped_back) {
      wait = STREAM_FULL_WAIT_MS;
    } else if (!accepting) {
      // Nothing to accept for now: the relays and the answers go on.
      wait = 1000;
    }
    std::fill(want.begin(), want.end(), -1);
    if (accepting)
      for (size_t k = 0; k < fds.size(); ++k) want[index[k]] = fds[k].fd;
    watch_listeners(want);

    int ready = stream_loop_run(wait, events, 64);
    bool answers = false;
    for (pollfd& p : fds) p.revents = 0;
    for (int i = 0; i < ready; ++i) {
      if (events[i].key == QUERY_KEY) {
        answers = true;
        continue;
      }
      if (events[i].key < LISTEN_KEY) continue;
      auto entry = static_cast<size_t>(events[i].key - LISTEN_KEY);
      if (entry < slot.size() && slot[entry] >= 0) fds[static_cast<size_t>(slot[entry])].revents = POLLIN;
    }
    // The answers of the rule queries: each connection allowed starts its
    // connect here and its relay on this thread.
    querywardhub_pump(answers, stream_watch_query);
    if (!accepting) continue;
    int accepted = 0;
    for (size_t k = 0; k < fds.size() && accepted < ACCEPTS_PER_ROUND; ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      LISTENER* entry = &table[index[k]];
      // A wake-up takes what the listener holds, up to the round's count
      // and while the process has room: under load one wait serves several
      // connections.
      for (int taken = 0; accepted < ACCEPTS_PER_ROUND && (taken == 0 || csvr_daemon_has_room()); ++taken) {
        thread_queue_yield(&pool);
        auto* job = static_cast<STREAM_JOB*>(calloc(1, sizeof(STREAM_JOB)));
        if (job == nullptr) break;
        job->listener = entry;
        job->sock = user_accept_nonblocking(entry, &job->client);
        if (job->sock < 0) {
          int err = errno;
          free(job);
          if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK && WSAGetLastError() != WSAEWOULDBLOCK) {
            errno = err;
            log_numbered("401 Internal error: accept failed on port %d (%d: %m)", entry->port, err);
          }
          break;
        }
        ++accepted;
        csvr_daemon_count(1);
        if (!stream_accepted(job)) {
          log_numbered("401 Internal error: Unable to create thread to handle new call: %m");
          csvr_daemon_count(-1);
          net_close_reset(job->sock);
          count_refused(1);
          free(job);
        }
      }
    }
    querywardhub_flush();
    // A full round may have left connections waiting: past the fork level,
    // more than this process and the others sharing the sockets have room
    // for call for a successor, which then starts while this process still
    // has room, not only once it is full. What they have room for they
    // take in their next rounds (a round stops at its count, not because a
    // process is full), so a burst that the running processes can carry
    // starts no further one: the queue a busy moment leaves is judged
    // against the room of all of them, not of this one alone.
    if (accepted >= ACCEPTS_PER_ROUND && csvr_daemon_load_successor_wanted()) {
      int waiting = stream_connections_waiting(table, count);
      if (waiting > csvr_daemon_room() + csvr_daemon_room_elsewhere())
        csvr_daemon_start_for_load();
    }
  }
}

}  // namespace ostrel
