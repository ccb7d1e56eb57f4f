// streamward, the generic TCP proxy: gsp.cf into listeners, the accept loop
// with its restart check, and the set-up of each connection: its record,
// the rule query to the control daemon and the connect to its destination.
// An event loop of the process (the first one, joined by a few more while
// it alone cannot keep up with new connections) accepts, reads the
// control daemon's answers and relays: without reverse lookups
// the loop makes a connection's record and sends its query on its query
// connection (the queries of the connections one wake-up took go out in
// one write), takes the answer off that connection itself and starts the
// connect (a connect that completed at once, as to a near server, also
// passes on the client's first bytes), and the relay runs in the same loop
// (relay.cc) to the connection's end: no thread waits for a connection and
// none is handed one. What must wait goes to a pool worker; a stream that
// turns bulk moves to a bulk thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/csvr.h"
#include "lib/daemon/dotted.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/listen.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/restart.h"
#include "lib/daemon/stats.h"
#include "lib/daemon/threads.h"
#include "platform/base/system.h"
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
// How long a loop waits at its start for its query connection before its
// first accept (ms): the control daemon answers a connect on this host at
// once when it runs; when it does not, the loop goes on and its first
// connections are asked by pool workers, which wait for it.
constexpr int QUERY_UP_WAIT_MS = 250;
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

// Connections refused at once since the last report, and when that was;
// every loop counts, the first reports.
std::mutex refused_mutex;
long refused = 0;
time_t refused_since = 0;

void count_refused(long n) {
  if (n <= 0) return;
  std::lock_guard<std::mutex> hold(refused_mutex);
  if (refused == 0) refused_since = time(nullptr);
  refused += n;
}

// One line per interval says how many connections could not be taken.
void report_refused(time_t now) {
  long n;
  time_t since;
  {
    std::lock_guard<std::mutex> hold(refused_mutex);
    if (refused == 0 || now - refused_since < STREAM_REFUSED_INTERVAL) return;
    n = refused;
    since = refused_since;
    refused = 0;
  }
  log_numbered("301 Internal warning: %s refused %ld connection(s) in %ld seconds: no room to serve them", PROGRAM, n,
               static_cast<long>(now - since));
}

// Connections waiting in the queues of the listening sockets given (-1:
// none).
int stream_connections_waiting(const std::vector<int>& sockets) {
  int total = 0;
  for (int sock : sockets) {
    int waiting = 0, size = 0;
    if (sock >= 0 && net_listen_queue_fill(sock, &waiting, &size) == 0 && waiting > 0) total += waiting;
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
// worker; the relay's end hands it back. The accept's outcome and the
// statistics record live in the connection's own storage.
struct STREAM_CONN {
  STREAM_JOB* job;    // accepted, below
  STATS_INFO* stats;  // record, below; none until the worker of a new job makes it
  CSVR_INFO csvr;
  char label[20];
  int server;
  long options;
  bool checked;       // info holds the connection's record
  CONN_INFO info;
  long idle;
  STREAM_JOB accepted;
  STATS_INFO record;
};

// Storage of ended connections that a thread keeps for the next ones it
// accepts (a connection usually ends on the loop that accepted it): a
// connection's set-up takes no allocation for its record, its accept and
// its statistics, and an end on another thread (a pool worker, a bulk
// thread) keeps at most a few there.
constexpr int kKeptConns = 32;
struct KeptConns {
  void* storage[kKeptConns];
  int count = 0;
  ~KeptConns() {
    while (count > 0) ::operator delete(storage[--count]);
  }
};
thread_local KeptConns kept_conns;

// A new connection's record, all zero and its job in place; none when
// there is no memory.
STREAM_CONN* conn_new() {
  KeptConns& kept = kept_conns;
  void* place = kept.count > 0 ? kept.storage[--kept.count] : ::operator new(sizeof(STREAM_CONN), std::nothrow);
  if (place == nullptr) return nullptr;
  auto* conn = new (place) STREAM_CONN{};
  conn->job = &conn->accepted;
  return conn;
}

void conn_free(STREAM_CONN* conn) {
  conn->~STREAM_CONN();
  KeptConns& kept = kept_conns;
  if (kept.count < kKeptConns)
    kept.storage[kept.count++] = conn;
  else
    ::operator delete(conn);
}

// Ends a connection: where it ends before the relay, else on the relay
// thread that served it.
void stream_end(void* argument, const char* end) {
  auto* conn = static_cast<STREAM_CONN*>(argument);
  conn->stats->end_msg = end;
  if (conn->server >= 0) close(conn->server);
  csvr_unregister(&conn->csvr);
  stream_kill_wake_free(&conn->csvr);
  stats_end(conn->stats, 1);
  tr_free_conn_info(&conn->info);
  close(conn->job->sock);
  conn_free(conn);
  csvr_daemon_count(-1);
}

// The connection's statistics record and its entry in the connection chain.
void stream_register(STREAM_CONN* conn) {
  STREAM_JOB* job = conn->job;
  conn->server = -1;
  conn->options = job->listener->owner;
  STATS_INFO* stats = &conn->record;
  stats_init(stats);
  conn->stats = stats;
  // "port/tcp", made for every connection: without the C library's
  // formatting (an int and its suffix always fit the label).
  char* end = std::to_chars(conn->label, conn->label + sizeof conn->label - 5, job->listener->port).ptr;
  memcpy(end, "/tcp", 5);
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
  // The accept gave the client's address and keep-alive (from the listener
  // or set by the accept itself): neither is asked or set again.
  int rc = tr_get_conn_info_accepted(conn->job->sock, &conn->job->client, &conn->info);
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
  int error = errno;
  // The destination as the connect was given it: a name is escaped for the
  // line; an address's digits and dots need no escape. Made only here,
  // for the line of a connect that failed.
  char destination[300];
  const char* name = conn->info.destination.hostname;
  if (name != nullptr && *name) strsafe(destination, name, sizeof destination);
  else dotted_quad(conn->info.destination.address.sin_addr.s_addr, destination);
  errno = error;
  log_numbered("228 %s: can't connect to %s port %d (%%m)", conn->label, destination,
               ntohs(conn->info.destination.address.sin_port));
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

// The idle time-out of a service: "streamward.PORT/tcp.timeout", or the
// default.
long service_idle(int port) {
  char key[64];
  snprintf(key, sizeof key, "streamward.%d/tcp.timeout", port);
  return config_get_int(key, default_timeout);
}

// By listener table entry, each service's idle time-out, looked up once
// when the table is read (a change of config.cf restarts the process, which
// reads them anew); empty until then.
std::vector<long> idle_by_entry;
const LISTENER* idle_table = nullptr;

long stream_idle(const STREAM_CONN* conn) {
  const LISTENER* listener = conn->job->listener;
  if (idle_table != nullptr && listener >= idle_table && listener < idle_table + idle_by_entry.size())
    return idle_by_entry[static_cast<size_t>(listener - idle_table)];
  return service_idle(listener->port);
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
    // The client's first bytes may go ahead of the connect's outcome unless
    // its address must go first.
    rc = stream_relay_connecting(conn->job->sock, conn->server, conn->stats, &conn->csvr, idle, stream_connect_done,
                                 stream_end, conn, true, true, !(conn->options & GSP_PLUS));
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
// when no worker could take it: the connection is the caller's still.
bool stream_accepted(STREAM_CONN* conn) {
  if (tr_reverse_lookup_on()) return thread_queue_add(&pool, conn) == 0;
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

namespace {
void read_waiting_closes();
}  // namespace

int stream_check_open() {
  int check = csvr_daemon_check();
  if (check != 0) return check;
  read_waiting_closes();
  return csvr_daemon_check();
}

bool stream_take_room_open(bool* closes_read) {
  if (csvr_daemon_take_room()) return true;
  if (*closes_read) return false;
  *closes_read = true;
  read_waiting_closes();
  return csvr_daemon_take_room();
}

namespace {

// ---- the loops of a process ------------------------------------------------
//
// The first loop (the main thread) does everything for the process: it
// accepts, asks, connects and relays, opens the listeners and runs the
// restart check, the successors and the refusals. With several processors
// further loops join it for new connections while it cannot keep up on
// its own: the first loop is nearly always busy and a good part of that is
// new connections, whether or not successors share the listeners (they
// start by connection count, so each may be one saturated loop). A loop
// that joins watches the listeners with the first one and serves what it
// accepts from its accept to its end on its own thread, asking the control
// daemon on a query connection of its own, so no new connection is handed
// between threads. When the load falls back it parks: it accepts no more,
// hands the connections that outlive a short one (kept-alive ones) to the
// first loop, so that they are batched on one loop again, and finishes the
// rest; a parked loop with nothing left waits without waking. Joining and
// parking follow the loops' busy time and the rate of new connections over
// a few windows (looppolicy.cc): a moment's burst moves nothing, and a loop
// that joined without raising the rate parks again. Kept-alive connections
// that a burst left on the first loop, which they keep saturated while
// hardly any new one comes, are spread instead: a further loop serves a
// share of them, handed over by the first, without accepting, and hands
// them back once one loop would carry them again. Every loop takes a
// place under the process's limit before it accepts
// (csvr_daemon_take_room), so the limit is the process's whatever loop
// accepts, and one that finds the process full leaves the listeners until
// a place is free. The further loops start when first needed.

// Loops per process at most.
constexpr int kMaxStreamLoops = STREAM_MOST_LOOPS;
// Tests name here how many loops accept from the start, whatever the load
// (at most as many as the machine gives the process).
constexpr const char* TEST_LOOPS_VARIABLE = "OSTREL_STREAMWARD_TEST_LOOPS";
// A parked loop hands the first loop its connections that have lived this
// long (ms), and looks again that often while it holds some.
constexpr int kHandBackMs = 500;
constexpr int kParkedLookMs = 250;

// What the first loop tells the others: the listening sockets to watch by
// table entry (-1: none), changed with version; each loop tells which
// version it has taken (acked), so that the first closes the listeners
// only once no other loop waits on them. Never freed: a loop may still
// look at it while the process ends.
struct LoopShare {
  std::mutex mutex;
  std::condition_variable taken;
  // Changed under mutex; read without it by a loop that only looks
  // whether it has changed since it last took the sockets.
  std::atomic<uint64_t> version{0};
  std::vector<int> sockets;
  std::vector<void*> loops;     // the further loops once running, to wake
  std::vector<uint64_t> acked;  // by further loop; UINT64_MAX: not running
  int started = 0;              // further loops started (first loop only)
  int most = 1;                 // loops that may accept: fewer once one failed to start
  int fixed = 0;                // loops that accept whatever the load (tests), 0: none
  // The loops that accept now, the first included.
  std::atomic<int> accepting{1};
  // The loops that keep the relays they serve (the first included): those
  // that accept, and those the first loop spread its relays to.
  std::atomic<int> serving{1};
  // New connections accepted by every loop, for the first loop's looks.
  std::atomic<long> accepted{0};
  // Relays a further loop is to hand over when the first evens them out:
  // give[from][to] (0 the first loop, further loop i is i + 1), taken by
  // loop from at its next wake-up once give_due[from] is set.
  std::atomic<int> give[kMaxStreamLoops][kMaxStreamLoops] = {};
  std::atomic<bool> give_due[kMaxStreamLoops] = {};
  std::atomic<void*> first_loop{nullptr};
};
LoopShare* share = nullptr;
LISTENER* loop_table = nullptr;
int loop_entries = 0;

// The first loop's turns, on its own thread: when the one it is in began
// (ms), whether it holds back from new connections for its wait, and
// whether it leaves them to older processes (then it holds back in its
// turns too); the other processes read both from the shared section.
int64_t turn_began = 0;
bool holding = false;
bool gathered = false;

void note_turn(int64_t began) {
  if (began != 0) turn_began = began;
  csvr_room_publish_turn(began != 0 && !gathered ? began : holding ? -1 : 0);
}

long room_on_time() { return csvr_room_on_time_elsewhere(csvr_room_clock_ms(), STREAM_LATE_TURN_MS); }

long older_spare(double busy_below) { return csvr_room_older_spare(csvr_room_clock_ms(), busy_below); }

// Loops for this machine: one per processor, at most kMaxStreamLoops; one
// on a single processor, where the first loop does everything.
int stream_loop_count() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  int n = static_cast<int>(info.dwNumberOfProcessors);
  return n < 1 ? 1 : n > kMaxStreamLoops ? kMaxStreamLoops : n;
}

// The first loop tells the others the listeners to watch; when wait, it
// returns only once each running one has taken them out of or into its
// set.
void share_listeners(const std::vector<int>& sockets, bool wait) {
  if (share == nullptr) return;
  std::unique_lock<std::mutex> lock(share->mutex);
  if (share->sockets != sockets) {
    share->sockets = sockets;
    share->version++;
    for (void* loop : share->loops)
      if (loop != nullptr) stream_loop_wake_loop(loop);
  }
  if (!wait) return;
  uint64_t version = share->version;
  share->taken.wait(lock, [version] {
    for (uint64_t v : share->acked)
      if (v < version) return false;
    return true;
  });
}

// A loop's listeners in its set: by table entry the socket in it (-1:
// none), changed to want with an exclusive wake-up. Of the processes and
// loops that share a listener and wait at the time, one is woken for a
// connection, not every one to find it taken; a loop busy with its relays
// is told too and takes what is there at its next wait.
void watch_listeners(std::vector<int>* in_set, const std::vector<int>& want) {
  for (size_t i = 0; i < in_set->size(); ++i) {
    int& had = (*in_set)[i];
    if (had == want[i]) continue;
    if (had >= 0) stream_loop_watch(had, READY_IN, 0, 0);
    had = -1;
    if (want[i] < 0) continue;
    if (stream_loop_watch(want[i], 0, READY_IN | READY_EXCLUSIVE, LISTEN_KEY + static_cast<uint64_t>(i)) == 0)
      had = want[i];
    else
      log_numbered("301 Internal warning: select failed (%m); continuing");
  }
}

// Reads, without blocking, what already waits in the calling loop's set:
// a connection that both ends have closed counts under the process's limit
// until its loop has read that, so a process may look full by its count
// while it holds fewer connections. The loop's own sockets reported here
// (listeners, the query connection) stay ready and are reported again by
// its next wait.
void read_waiting_closes() {
  READY_EVENT events[64];
  stream_loop_run(0, events, 64);
}

// One accept round of a loop over the listeners that its wait found ready
// (ready, by table entry; sockets the ones watched): a wake-up takes what
// a listener holds, up to the round's count, each connection on a place
// taken under the process's limit. Sets *full when the process had no
// place left. Returns the connections accepted.
int accept_round(const std::vector<char>& ready, const std::vector<int>& sockets, bool* full) {
  *full = false;
  int accepted = 0;
  bool closes_read = false;
  for (size_t i = 0; i < ready.size() && accepted < ACCEPTS_PER_ROUND && !*full; ++i) {
    if (!ready[i] || sockets[i] < 0) continue;
    LISTENER* entry = &loop_table[i];
    while (accepted < ACCEPTS_PER_ROUND) {
      if (!stream_take_room_open(&closes_read)) {
        *full = true;
        break;
      }
      thread_queue_yield(&pool);
      STREAM_CONN* conn = conn_new();
      if (conn == nullptr) {
        csvr_daemon_give_back();
        break;
      }
      STREAM_JOB* job = conn->job;
      job->listener = entry;
      job->sock = user_accept_nonblocking(entry, &job->client);
      if (job->sock < 0) {
        int err = errno;
        conn_free(conn);
        csvr_daemon_give_back();
        if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK && WSAGetLastError() != WSAEWOULDBLOCK) {
          errno = err;
          log_numbered("401 Internal error: accept failed on port %d (%d: %m)", entry->port, err);
        }
        break;
      }
      ++accepted;
      if (!stream_accepted(conn)) {
        log_numbered("401 Internal error: Unable to create thread to handle new call: %m");
        csvr_daemon_count(-1);
        net_close_reset(job->sock);
        count_refused(1);
        conn_free(conn);
      }
    }
  }
  querywardhub_flush();
  if (share != nullptr && accepted > 0) share->accepted.fetch_add(accepted, std::memory_order_relaxed);
  // A full round may have left connections waiting: past the fork level,
  // more than this process and the others sharing the sockets have room
  // for call for a successor, which then starts while this process still
  // has room, not only once it is full. What they have room for they
  // take in their next rounds (a round stops at its count, not because a
  // process is full), so a burst that the running processes can carry
  // starts no further one: the queue a busy moment leaves is judged
  // against the room of all of them, not of this one alone.
  if (accepted >= ACCEPTS_PER_ROUND && csvr_daemon_load_successor_wanted()) {
    int waiting = stream_connections_waiting(sockets);
    long elsewhere = csvr_daemon_room_elsewhere();
    if (waiting > csvr_daemon_room() + elsewhere) {
      // Only the connections still open count against the room.
      read_waiting_closes();
      if (waiting > csvr_daemon_room() + elsewhere) csvr_daemon_start_for_load();
    }
  }
  return accepted;
}

// The loop's wait and what it brought: the answers of its query
// connection are read (each connection allowed starts its connect and its
// relay on this loop), and the listeners found ready are marked in ready.
void loop_wait(int ms, std::vector<char>* ready) {
  READY_EVENT events[64];
  int n = stream_loop_run(ms, events, 64);
  std::fill(ready->begin(), ready->end(), 0);
  bool answers = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].key == QUERY_KEY) {
      answers = true;
      continue;
    }
    if (events[i].key < LISTEN_KEY) continue;
    auto entry = static_cast<size_t>(events[i].key - LISTEN_KEY);
    if (entry < ready->size()) (*ready)[entry] = 1;
  }
  querywardhub_pump(answers, stream_watch_query);
}

void wake_this_loop(void* loop) { stream_loop_wake_loop(loop); }

// The log lines of one wake-up of a loop (the statistics lines of the
// connections that ended in it, the lines of those it accepted) are held
// and go to the log file in one write when it is done. A loop holds
// nothing while it waits: lines join the hold only as the wake-up's work
// makes them. A process that ends meanwhile, from this loop or another
// thread, writes them first (log.cc).
struct RoundLines {
  RoundLines() { log_hold_begin(); }
  ~RoundLines() { log_hold_end(); }
  RoundLines(const RoundLines&) = delete;
  RoundLines& operator=(const RoundLines&) = delete;
};

// Further loop from hands over the relays the first asked it to when it
// evened them out (spread_relays).
void give_relays(int from) {
  if (!share->give_due[from].exchange(false, std::memory_order_acquire)) return;
  for (int to = 0; to < kMaxStreamLoops; ++to) {
    int n = share->give[from][to].exchange(0, std::memory_order_relaxed);
    if (n <= 0 || to == from) continue;
    void* loop = nullptr;
    if (to == 0) {
      loop = share->first_loop.load(std::memory_order_relaxed);
    } else {
      std::lock_guard<std::mutex> lock(share->mutex);
      loop = share->loops[static_cast<size_t>(to - 1)];
    }
    if (loop != nullptr) stream_loop_hand_over(loop, n);
  }
}

// A loop beside the first: while it has joined it follows the listeners
// the first one shares, leaves them while the process is full, and
// accepts, asks, connects and relays as the first does; parked, it hands
// back what lives on and finishes the rest.
void helper_loop(size_t index) {
  if (stream_loop_init() != 0 || querywardhub_own_link(wake_this_loop, stream_loop_self()) != 0) {
    log_numbered("401 Internal error: Unable to create thread to handle new call: %m");
    std::lock_guard<std::mutex> lock(share->mutex);
    share->acked[index] = UINT64_MAX;  // never waited for
    share->taken.notify_all();
    return;
  }
  // Its own query connection is up before it joins, so that what it
  // accepts first is asked on it rather than handed to pool workers.
  querywardhub_connect(QUERY_UP_WAIT_MS);
  {
    std::lock_guard<std::mutex> lock(share->mutex);
    share->loops[index] = stream_loop_self();
  }
  auto count = static_cast<size_t>(loop_entries);
  std::vector<int> shared(count, -1), in_set(count, -1), none(count, -1);
  std::vector<char> ready(count, 0);
  uint64_t seen = UINT64_MAX;
  bool full = false;
  for (;;) {
    // The lock only when the first loop has changed what it shares: every
    // loop turns once or more per connection.
    if (share->version.load(std::memory_order_acquire) != seen) {
      std::lock_guard<std::mutex> lock(share->mutex);
      if (share->version != seen) {
        seen = share->version;
        shared = share->sockets;
        // Out of the set before the first may close them.
        bool any = false;
        for (int sock : shared) any = any || sock >= 0;
        if (!any) watch_listeners(&in_set, none);
        share->acked[index] = seen;
        share->taken.notify_all();
      }
    }
    if (full) full = !csvr_daemon_has_room();
    if (share->give_due[index + 1].load(std::memory_order_relaxed)) give_relays(index + 1);
    bool joined = share->accepting.load(std::memory_order_relaxed) > static_cast<int>(index) + 1;
    bool serving = joined || share->serving.load(std::memory_order_relaxed) > static_cast<int>(index) + 1;
    watch_listeners(&in_set, full || !joined ? none : shared);
    int wait = 1000;
    if (joined && full) {
      // A full process looks again a few times a second; a connection
      // that ends on this loop ends the wait sooner.
      wait = STREAM_FULL_WAIT_MS;
    } else if (serving && !joined) {
      // Serves the relays the first loop handed it, and takes no new
      // connection.
      wait = -1;
    } else if (!joined) {
      // Parked: nothing to wait for once what it holds is handed back or
      // done; joining again wakes it.
      wait = stream_loop_hand_back(kHandBackMs) > 0 ? kParkedLookMs : -1;
    }
    bool now_full = false;
    {
      RoundLines held;
      loop_wait(wait, &ready);
      if (joined) accept_round(ready, in_set, &now_full);
    }
    if (now_full) full = true;
  }
}

// Starts further loop number index (0 for the second loop), which takes
// no signal; false when it cannot start.
bool start_helper_loop(int index) {
  {
    std::lock_guard<std::mutex> lock(share->mutex);
    share->acked[static_cast<size_t>(index)] = 0;
  }
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  bool ok = true;
  try {
    std::thread(helper_loop, static_cast<size_t>(index)).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(share->mutex);
    share->acked[static_cast<size_t>(index)] = UINT64_MAX;
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

// Starts further loop number index unless it runs; false when it cannot
// start.
bool ensure_helper_loop(int index) {
  if (index < share->started) return true;
  if (!start_helper_loop(index)) {
    share->most = index + 1;  // no more than those running
    return false;
  }
  share->started = index + 1;
  return true;
}

// The first loop's look at the loops that serve relays while no further
// loop accepts (next: the loops that accept after this look): one more
// serves and takes its share of the first loop's relays, or the last one
// hands its relays back, as looppolicy.cc decides.
void spread_relays(const STREAM_LOOP_LOOK& look, int next, const double* each, int n) {
  static STREAM_SPREAD_POLICY policy = {};
  static int due_to = 0;  // a loop that serves but has not had its share yet
  int k = share->serving.load(std::memory_order_relaxed);
  if (next > 1 || look.loops > 1) {
    // Loops that join for new connections serve what they accept; the
    // spread waits until they park.
    policy = {};
    return;
  }
  STREAM_SPREAD_LOOK spread = {};
  spread.loops = k;
  spread.most = share->most;
  spread.leaving = look.leaving;
  spread.accepted = look.accepted;
  spread.first_busy = n > 0 ? each[0] : 0;
  for (int i = 0; i < k && i < n; ++i) spread.busy += each[i];
  spread.first_relays = stream_loop_relays();
  spread.elapsed_ms = look.elapsed_ms;
  void* loops[kMaxStreamLoops] = {};
  {
    std::lock_guard<std::mutex> lock(share->mutex);
    for (int i = 0; i + 1 < k; ++i) loops[i] = share->loops[static_cast<size_t>(i)];
  }
  spread.fewest_relays = spread.first_relays;
  for (int i = 0; i + 1 < k; ++i) spread.fewest_relays = std::min(spread.fewest_relays, stream_loop_relays_of(loops[i]));
  int want = stream_spread_decide(&policy, spread);
  if (want > k) {
    if (!ensure_helper_loop(k - 1)) return;
    share->serving.store(want, std::memory_order_relaxed);
    due_to = want;
  } else if (policy.even_out) {
    due_to = k;
  } else if (want < k) {
    share->serving.store(want, std::memory_order_relaxed);
    due_to = 0;
    std::lock_guard<std::mutex> lock(share->mutex);
    for (int i = want - 1; i < k - 1; ++i)
      if (void* loop = share->loops[static_cast<size_t>(i)]) stream_loop_wake_loop(loop);
  }
  if (due_to > 1) {
    // The first loop evens the relays out over the serving loops: each
    // that holds less than an equal share gets what it lacks, so that one
    // left empty as its connections ended takes its part too, not only
    // the loop just called. A loop just started tells where it is only
    // once it runs.
    {
      std::lock_guard<std::mutex> lock(share->mutex);
      for (int i = 0; i + 1 < due_to; ++i) loops[i] = share->loops[static_cast<size_t>(i)];
    }
    if (loops[due_to - 2] != nullptr) {
      int held[kMaxStreamLoops] = {stream_loop_relays()};
      for (int i = 0; i + 1 < due_to; ++i) held[i + 1] = stream_loop_relays_of(loops[i]);
      int moves[kMaxStreamLoops][kMaxStreamLoops];
      stream_even_moves(held, due_to, moves);
      // The first hands over its own at once; a further loop above the
      // share hands over its own at its next wake-up, so that a loop
      // that took a whole burst beside the first is evened out too.
      for (int to = 1; to < due_to; ++to)
        if (moves[0][to] > 0 && loops[to - 1] != nullptr) stream_loop_hand_over(loops[to - 1], moves[0][to]);
      share->first_loop.store(stream_loop_self(), std::memory_order_relaxed);
      for (int from = 1; from < due_to; ++from) {
        if (loops[from - 1] == nullptr) continue;
        bool any = false;
        for (int to = 0; to < due_to; ++to) {
          share->give[from][to].store(moves[from][to], std::memory_order_relaxed);
          any = any || moves[from][to] > 0;
        }
        if (any) {
          share->give_due[from].store(true, std::memory_order_release);
          stream_loop_wake_loop(loops[from - 1]);
        }
      }
      due_to = 0;
    }
  }
}

// The first loop's look at the loops, every STREAM_FULL_WAIT_MS: one more
// joins, or the last ones park, as looppolicy.cc decides.
void adjust_accepting_loops() {
  static STREAM_LOOP_POLICY policy = {};
  static auto last = std::chrono::steady_clock::now();
  // How busy the loops that accept were, for the younger processes that
  // weigh leaving new connections to this one.
  double each[kMaxStreamLoops] = {};
  int n = stream_loops_busy(each, kMaxStreamLoops);
  int taking = std::min(share != nullptr ? share->accepting.load(std::memory_order_relaxed) : 1, n);
  double taking_busy = 0;
  for (int i = 0; i < taking; ++i) taking_busy += each[i];
  csvr_room_publish_busy(taking > 0 ? taking_busy / taking : 0);
  if (share == nullptr) return;
  if (share->fixed > 0) {
    while (share->started + 1 < std::min(share->fixed, share->most)) {
      if (!start_helper_loop(share->started)) {
        share->most = share->started + 1;
        break;
      }
      share->started++;
    }
    share->accepting.store(std::min(share->fixed, share->most), std::memory_order_relaxed);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  STREAM_LOOP_LOOK look = {};
  look.loops = share->accepting.load(std::memory_order_relaxed);
  look.most = share->most;
  look.leaving = csvr_daemon_leaving();
  look.accepted = share->accepted.exchange(0, std::memory_order_relaxed);
  for (int i = 0; i < look.loops && i < n; ++i) look.busy += each[i];
  look.elapsed_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
  last = now;
  int k = look.loops;
  int next = stream_loop_decide(&policy, look);
  spread_relays(look, next, each, n);
  if (next < k) {
    share->accepting.store(next, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(share->mutex);
    for (int i = next - 1; i < k - 1; ++i)
      if (void* loop = share->loops[static_cast<size_t>(i)]) stream_loop_wake_loop(loop);
  } else if (next > k) {
    if (!ensure_helper_loop(k - 1)) return;
    share->accepting.store(k + 1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(share->mutex);
    if (void* loop = share->loops[static_cast<size_t>(k - 1)]) stream_loop_wake_loop(loop);
  }
}

// Gets the further loops ready to start (they start when first needed).
void prepare_helper_loops() {
  int n = stream_loop_count();
  if (n <= 1) return;
  share = new LoopShare;
  share->sockets.assign(static_cast<size_t>(loop_entries), -1);
  share->loops.assign(static_cast<size_t>(n - 1), nullptr);
  share->acked.assign(static_cast<size_t>(n - 1), UINT64_MAX);
  share->most = n;
  if (const char* fixed = getenv(TEST_LOOPS_VARIABLE)) share->fixed = atoi(fixed);
}

}  // namespace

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
  stream_loop_on_turn(note_turn);

  loop_table = table;
  loop_entries = count;
  idle_by_entry.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) idle_by_entry[static_cast<size_t>(i)] = service_idle(table[i].port);
  idle_table = table;
  prepare_helper_loops();

  auto entries = static_cast<size_t>(count);
  // By table entry: the listener's socket while it is open, the socket in
  // this loop's set, and whether the last wait found it ready.
  std::vector<int> open(entries, -1), in_set(entries, -1), want(entries, -1), none(entries, -1);
  std::vector<char> ready(entries, 0);
  time_t last_listen = 0;
  bool first = true;
  bool query_tried = false;
  bool stopped = false;
  bool stepped_back = false;  // left the connections to the others for now
  bool was_full = false;      // the process had no place left at its last look
  auto next_full_look = std::chrono::steady_clock::now();
  auto next_surplus_look = next_full_look;
  auto next_gather_look = next_full_look;
  auto next_busy_look = next_full_look;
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
      // The query connection comes up before the first accept (the
      // listen queues hold what comes meanwhile): a connection accepted
      // without it would go to a pool worker that waits for it, and a
      // successor started for load would hand its first round off so.
      if (!query_tried) querywardhub_connect(QUERY_UP_WAIT_MS);
      query_tried = true;
    }
    bool any_open = false;
    for (int i = 0; i < count; ++i) {
      open[i] = !stopped && (table[i].flags & LISTENER_OPEN) ? table[i].sock : -1;
      any_open = any_open || open[i] >= 0;
    }

    // A loop that was full has only waited since its last look, and that
    // wait read the closes that had come; one back from an accept round
    // reads those that came meanwhile before its count may say it is full.
    int check = was_full ? csvr_daemon_check() : stream_check_open();
    if (check < 0 && !stopped) {
      // Handed over: finish the connections in flight, accept no more. The
      // successor holds the same sockets, so they leave every loop's set
      // before they are closed here.
      share_listeners(none, true);
      watch_listeners(&in_set, none);
      for (int i = 0; i < count; ++i) close_listener(&table[i]);
      stopped = true;
      std::fill(open.begin(), open.end(), -1);
      any_open = false;
    }
    report_refused(now);
    auto steady_now = std::chrono::steady_clock::now();
    if (steady_now >= next_busy_look) {
      next_busy_look = steady_now + std::chrono::milliseconds(STREAM_FULL_WAIT_MS);
      adjust_accepting_loops();
    }
    // A copy started for load that the others do not need now takes no new
    // connections: it drains and, once idle, ends as such a copy does,
    // while the running ones carry the load (which spreads it over fewer
    // processes, each serving more per wake-up). It looks again a few
    // times a second and comes back as soon as the others' room runs low
    // or connections wait that they have no room for.
    if (check > 0 && any_open) {
      auto steady = std::chrono::steady_clock::now();
      if (steady >= next_surplus_look) {
        next_surplus_look = steady + std::chrono::milliseconds(STREAM_FULL_WAIT_MS);
        long elsewhere = csvr_daemon_room_elsewhere();
        bool back = csvr_daemon_surplus(elsewhere) && stream_connections_waiting(open) <= elsewhere;
        if (back != stepped_back) csvr_daemon_step_back(back);
        stepped_back = back;
      }
    } else if (stepped_back) {
      csvr_daemon_step_back(false);
      stepped_back = false;
    }
    // While older processes whose loops have processor time to spare have
    // room for all this one could take, it leaves new connections to them
    // (looked at a few times a second): connections that stay open gather
    // where a loop serves many per wake-up, and new ones spread again once
    // the older ones get busy.
    if (check > 0 && any_open && !stepped_back) {
      auto steady = std::chrono::steady_clock::now();
      if (steady >= next_gather_look) {
        next_gather_look = steady + std::chrono::milliseconds(STREAM_FULL_WAIT_MS);
        gathered = stream_gather_hold(gathered, older_spare, csvr_daemon_room());
      }
    } else {
      gathered = false;
    }
    // The other loops watch the open listeners unless the process has
    // stopped, stepped back or left them to older processes; each leaves
    // them itself while the process is full.
    share_listeners(check >= 0 && !stepped_back && !gathered ? open : none, false);
    bool accepting = check > 0 && any_open && !stepped_back && !gathered;
    // After a late turn, while another process's loop is on time with
    // room, the next connections are left to it: those this loop took now
    // would wait for it.
    int turn_ms = turn_began > 0 ? static_cast<int>(csvr_room_clock_ms() - turn_began) : 0;
    holding = gathered || (accepting && stream_accept_hold(turn_ms, room_on_time));
    if (holding) accepting = false;
    int wait = STREAM_ACCEPT_WAIT_MS;
    if (check == 0 && any_open) {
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
          int waiting = stream_connections_waiting(open);
          bool taken_elsewhere = waiting > 0 && waiting <= csvr_daemon_room_elsewhere();
          if (waiting > 0 && !taken_elsewhere) coming = csvr_daemon_start_for_load();
          if (taken_elsewhere) coming = true;
        }
        if (!coming)
          for (int i = 0; i < count; ++i) count_refused(user_listen_refuse_overflow(&table[i]));
      }
      wait = STREAM_FULL_WAIT_MS;
    } else if (stepped_back || gathered) {
      wait = STREAM_FULL_WAIT_MS;
    } else if (holding) {
      wait = STREAM_HOLD_WAIT_MS;
    } else if (!accepting) {
      // Nothing to accept for now: the relays and the answers go on.
      wait = 1000;
    }
    bool full_now = check == 0;
    if (accepting && was_full) {
      // Back from a full process: what waits in the listen queues is
      // taken before the listeners go back into the set. One at its limit,
      // as under a load that keeps every process full, fills up again
      // with the place that freed, and then leaves them out of the set
      // without putting them in and taking them out again, and without a
      // wake-up of its own for the connection.
      std::fill(ready.begin(), ready.end(), 1);
      bool full_again = false;
      accept_round(ready, open, &full_again);
      if (full_again) {
        accepting = false;
        full_now = true;
        wait = STREAM_FULL_WAIT_MS;
      }
    }
    was_full = full_now;
    watch_listeners(&in_set, accepting ? open : none);
    RoundLines held;
    loop_wait(wait, &ready);
    if (!accepting) continue;
    accept_round(ready, in_set, &was_full);
  }
}

}  // namespace ostrel
