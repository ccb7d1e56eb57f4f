// The generic TCP and UDP proxies: the service file gsp.cf that both read,
// the TCP proxy streamward (listeners, accept loop, the checks of a
// connection without waiting where they can, else on a pool worker, the
// relay threads) and the UDP proxy dgramward (socket records,
// session pairs, first-datagram checks, forwarding and expiry).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/daemon/csvr.h"

namespace ostrel {

struct STATS_INFO;
struct LISTENER;
struct READY_EVENT;

// ---- gsp.cc: the service file ------------------------------------------

constexpr const char* GSP_CF_PATH = "/Velmor/Ostrel/sg/gsp.cf";
// Longest line the reader takes (characters, line feed excluded).
constexpr int GSP_LINE_MAX = 255;

constexpr int GSP_PLUS = 1;       // "+": send the client's address first (TCP)
constexpr int GSP_COUNTDENY = 2;  // "countdeny": counting rule queries

struct GSP_LINE {
  int proto;              // IPPROTO_TCP, IPPROTO_UDP, or 0 for a bare number
  int port;               // host order
  char destination[256];  // "ANY" when the line names none
  int options;            // GSP_PLUS | GSP_COUNTDENY
};

// Parses one line of gsp.cf (program names the reader in messages). 1 with
// the line filled; 0 for a comment or a line without fields; -1 for a line
// skipped with its 423 or 425 message.
int gsp_parse_line(const char* program, const char* line, int lineno, GSP_LINE* out);
// True when a TCP line's port may be used: 21 and 23 only with the setting
// "streamward.allow_reserved_services"; otherwise logs 424.
bool gsp_tcp_port_allowed(const char* program, int port, int lineno);
// True when a line's port is not one where the system's own daemons listen
// (the control daemon's query port 419, the configuration server's 414);
// otherwise logs 424. No setting allows them.
bool gsp_port_not_system(const char* program, int proto, int port, int lineno);

// ---- stream.cc: streamward ---------------------------------------------

// Most TCP services the listening table takes.
constexpr int STREAM_MAX_SERVICES = 1000;
// The relay's copy buffer; a read that fills it starts moving by pipe.
constexpr size_t STREAM_BUFFER = 16384;
// Stack of a connection's worker: the checks with the control daemon and
// the connect need far less than a default thread stack; the sanitizers'
// frames need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t STREAM_STACK = 1024 * 1024;
#else
constexpr size_t STREAM_STACK = 256 * 1024;
#endif
// Seconds between the lines that count refused connections.
constexpr int STREAM_REFUSED_INTERVAL = 10;
// How often a process at its connection limit looks at its listen queues
// for connections that would overflow them (ms).
constexpr int STREAM_FULL_WAIT_MS = 100;
// How long the accept loop waits for a connection before it looks at the
// listen queues again (ms): a process woken for a connection that then
// stops at its limit leaves it to the others at the latest then.
constexpr int STREAM_ACCEPT_WAIT_MS = 250;

struct STREAM_JOB {
  int sock;
  sockaddr_in client;
  LISTENER* listener;
};

int stream_main(int argc, char** argv);
// Reads gsp.cf into a new table: *table holds old_count entries taken over
// (or closed) on the way in and the new table on the way out. Returns the
// number of entries.
int stream_read_config(LISTENER** table, int old_count);
int stream_default_timeout();
// A pool worker's part of a connection (its argument the connection's
// record): what of the checks with the control daemon and the connect is
// left, each step waited for, and then the relay.
void stream_worker(void* connection);
// The process's restart check (csvr_daemon_check) with only the connections
// still open counted: when the count puts the process at its limit, the
// calling loop first reads, without blocking, the ends of its relays that
// already wait in its set (a connection closed by both ends counts until
// its loop has read that) and then asks again. Call it on a loop's thread.
int stream_check_open();
// A place for one connection under the process's limit, as
// csvr_daemon_take_room takes it; when the count says there is none, the
// calling loop reads the ends waiting in its set as stream_check_open does
// and tries once more, unless *closes_read says it has done so already in
// this round (it is set then).
bool stream_take_room_open(bool* closes_read);

// ---- looppolicy.cc: when further event loops join and park ---------------

// What the first loop saw in the last window.
struct STREAM_LOOP_LOOK {
  int loops;        // accepting now, the first included
  int most;         // that may accept
  bool leaving;     // the process leaves new connections to others
  long accepted;    // new connections in the window, by every loop
  double busy;      // summed busy share of the accepting loops (0 to loops)
  int elapsed_ms;   // the window's length
};
// The policy's state between looks; zero to start.
struct STREAM_LOOP_POLICY {
  int join_looks;
  double join_rate_sum;
  int park_looks;
  int trial_left;      // windows until a join is judged
  long trial_accepted;
  long trial_ms;
  double rate_before;  // new connections per second before the join
  int hold_ms;         // no join until this has passed
  int hold_next_ms;    // the hold after the next join that does not pay
};
// The number of loops that accept from now on: one more, one fewer, the
// same, or 1 once the process leaves new connections to others.
int stream_loop_decide(STREAM_LOOP_POLICY* policy, const STREAM_LOOP_LOOK& look);

// What the first loop saw of the loops that serve relays in the last
// window: kept-alive connections stay on the loop that took them, so a
// burst of them may leave one loop saturated with relays while the
// process takes hardly any new connections.
struct STREAM_SPREAD_LOOK {
  int loops;          // serving relays now, the first included
  int most;           // that may serve
  bool leaving;       // the process leaves new connections to others
  long accepted;      // new connections in the window
  double first_busy;  // the first loop's busy share (0 to 1)
  double busy;        // summed busy share of the serving loops
  int first_relays;   // relays on the first loop
  int elapsed_ms;     // the window's length
  int fewest_relays;  // on the serving loop beside the first that has fewest
};
// The spread's state between looks; zero to start.
struct STREAM_SPREAD_POLICY {
  bool spread_seen;   // the last window would have spread by all but busy time
  double last_busy;   // the first loop's busy share in that window
  int park_looks;
  bool even_out;      // set by a look: the first hands the serving loops
                      // that hold less than an equal share what they lack
};
// The number of loops that serve relays from now on: one more (the first
// loop then hands that loop its share of its relays), one fewer (that loop
// hands its relays back), the same, or 1 once the process leaves new
// connections to others. policy->even_out tells whether the first loop
// evens its relays out over the serving loops now: after a spread, and
// when it is saturated while one of them holds far fewer (its connections
// ended and new ones gathered on the first).
int stream_spread_decide(STREAM_SPREAD_POLICY* policy, const STREAM_SPREAD_LOOK& look);

// Loops a streamward process runs at most.
constexpr int STREAM_MOST_LOOPS = 4;
// How the serving loops even their relays out: moves[from][to] relays go
// from loop from to loop to (0 the first loop), so that every one of the
// loops that held fewer than an equal share (the total over loops, rounded
// down) holds that share, taken from those above it, the first loop's
// first; those above keep what is left over. held[i] is what loop i holds;
// loops is at most STREAM_MOST_LOOPS.
void stream_even_moves(const int* held, int loops, int moves[STREAM_MOST_LOOPS][STREAM_MOST_LOOPS]);

// A turn of a process's first loop at least this long (ms, from the end of
// its wait to the next) means a loop that was off its processor meanwhile.
constexpr int STREAM_LATE_TURN_MS = 5;
// How long a loop that holds back waits before it looks again (ms).
constexpr int STREAM_HOLD_WAIT_MS = 20;
// Whether the first loop of a process whose last turn took turn_ms leaves
// new connections to the other processes sharing the listeners for its
// next wait: only after a late turn, and only while another process's
// loop is on time with room (room_on_time, asked only then), so that of
// processes that are all late none holds back.
bool stream_accept_hold(int turn_ms, long (*room_on_time)());
// Whether a process leaves new connections to the processes older than
// itself that share the listeners: older_spare(busy_below) is the room of
// those whose loops were busy less than that share of the last window,
// own_room the process's own (below its limit). It steps
// aside while such older ones have room for all it could take, and comes
// back once their room falls below half of that or they get busier (held:
// it stepped aside at the last look; the mark is then higher, so that the
// load the gathered connections bring does not turn it at once).
// Long-lived connections so gather where a loop serves many of them per
// wake-up, while load that keeps the older loops busy spreads over the
// younger ones. A process at its limit is not held by this rule.
bool stream_gather_hold(bool held, long (*older_spare)(double busy_below), long own_room);

// ---- relay.cc: the TCP data relay --------------------------------------

// The relays of a process run on a few relay threads, each waiting on the
// sockets of its relays at once, so that a connection costs no thread of
// its own: new relays share one thread, and bulk streams move to threads
// of their own (one per two processors, at most four). A relay copies data both
// ways until both sides have closed (each end of input is passed on as a
// half-close once the bytes read before it are delivered), an error, the
// idle time-out (seconds; 0 or less = none) or a kill.

// Starts the relay threads once; 0, or -1 with errno set.
int stream_relay_pool_init();

// The accept loop as the shared relay thread: the thread that calls
// stream_loop_init serves the new relays itself, in the waits of its
// stream_loop_run, which also report the sockets of its own that it put in
// the same set (listeners, the query connection). A connection then stays
// on that thread from its accept to its end unless it turns bulk or must
// wait on a pool worker. Call it before any relay starts; 0, or -1 with
// errno set (EBUSY: the relay threads run already). Further threads that
// call it become further loops of the process (at most 16), each with a
// set and relays of its own: a connection set up on a loop is relayed
// there, one set up on a pool worker on the first loop. The calls below
// act on the calling thread's loop.
int stream_loop_init();
// The calling thread's loop (none when it runs none), for
// stream_loop_wake_loop.
void* stream_loop_self();
// Keys of the loop's own sockets lie in [2, STREAM_LOOP_KEYS); the relays'
// lie above.
constexpr uint64_t STREAM_LOOP_KEYS = 4096;
// Changes what the loop waits for on a socket of its own, as
// ready_set_change does.
int stream_loop_watch(int sock, uint32_t had, uint32_t events, uint64_t key);
// One wait of at most ms milliseconds (shorter when relays are due) and
// the relays' work; the loop's own ready sockets go to events (at most
// max). Returns their number.
int stream_loop_run(int ms, READY_EVENT* events, int max);
// The first loop tells turn at the end of each wait (the monotonic clock
// in ms, as csvr_room_clock_ms reads it) and 0 before each; none: nothing.
void stream_loop_on_turn(void (*turn)(int64_t began_ms));
// How busy each of the process's loops was (the share of the time since
// the last call that it spent out of its wait, 0 to 1), in the order they
// started, into each (at most max); returns their number. For one thread,
// the first loop.
int stream_loops_busy(double* each, int max);
// On a further loop: hands the relays it serves that have lived at least
// lived_ms (and whose connect is done) to the first loop, so that
// long-lived connections gather on one loop while this one is not needed
// for new ones. Returns the relays it keeps.
int stream_loop_hand_back(int lived_ms);
// The relays the calling thread's loop serves now.
int stream_loop_relays();
// The relays the loop given (from stream_loop_self) serves, as its own
// thread last counted them; for the first loop's spread.
int stream_loop_relays_of(void* loop);
// Hands up to count of the relays the calling thread's loop serves (those
// whose connect is done) to the loop given (from stream_loop_self), which
// serves them from its next wait on: kept-alive connections gathered on a
// saturated first loop so spread over the process's loops. Returns the
// relays handed over.
int stream_loop_hand_over(void* loop, int count);
// Ends the first loop's wait at once; for other threads.
void stream_loop_wake();
// Ends the wait of the loop given (from stream_loop_self) at once.
void stream_loop_wake_loop(void* loop);
// Gives the connection the relay thread that will serve it (the shared
// one) and points its kill at the relay threads; call before the block is
// registered. 0, or -1 with
// errno set when the relay threads cannot start.
int stream_kill_wake_init(CSVR_INFO* csvr);
// Drops the kill; call after the block is unregistered.
void stream_kill_wake_free(CSVR_INFO* csvr);
// Hands the two sockets to a relay thread; when the relay ends, done is
// called there with argument and the end message (none for an orderly
// end), after the relay let go of both sockets, which the caller owns. 0,
// or -1 with errno set (done is not called).
int stream_relay_start(int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle,
                       void (*done)(void* argument, const char* end), void* argument);
// The same for a server socket whose connect is under way: once it
// completes, connected is called with its error (0: connected) and the
// relay starts when it returns true; false ends the relay with *end. A
// connect complete already is told on the calling thread, which then also
// moves what the client sent meanwhile (and, when the relay ends at once,
// calls done before returning); else both run on the relay thread.
// nonblocking: both sockets are non-blocking already. closed_at_end: done
// closes both sockets, so the end of input that ends the relay is passed on
// by that close, not by a shutdown of its own. send_first: what the client
// has sent by then goes to the server at once, and that send tells the
// connect's outcome (connected is then told after those bytes went, so it
// must not send ahead of them); a connect that fails after the client's
// bytes were read resets the client.
int stream_relay_connecting(int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle,
                            bool (*connected)(void* argument, int error, const char** end),
                            void (*done)(void* argument, const char* end), void* argument,
                            bool nonblocking = false, bool closed_at_end = false, bool send_first = false);
// The same, waiting for the end; returns the end message or none.
const char* stream_relay(int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle);

// ---- dgram.cc: dgramward -----------------------------------------------

constexpr int DS_CONFIGURED = 1;  // socket record: a configured port
constexpr int DS_NAMED = 2;       // named in the gsp.cf being read
constexpr int DS_COUNTDENY = 4;

// Largest datagram received and forwarded whole.
constexpr size_t DGRAM_MAX = 65536;
// First-datagram checks waiting for a worker at most.
constexpr int DGRAM_MAX_PENDING = 256;

struct DGRAM_SOCKET {
  DGRAM_SOCKET* next;
  int sock;
  uint16_t port;       // network order
  int flags;           // DS_*
  bool unassigned;
  time_t last_use;
  int timeout;         // seconds
  sockaddr_in dest;    // configured ports only
  uint64_t serial;     // tells a record from a later one at the same address
};

constexpr int US_SHARED = 1;  // server side shares the configured socket
constexpr int US_CLIENT = 2;  // client-side session (has statistics)

struct UDP_SESSION {
  CSVR_INFO csvr;         // registered for client-side sessions only
  STATS_INFO* stats;      // client-side sessions only
  sockaddr_in remote;
  DGRAM_SOCKET* socket;
  UDP_SESSION* pair;
  UDP_SESSION* next;      // session list
  time_t last;
  int timeout;
  int flags;
  char label[20];
};

int dgram_main(int argc, char** argv);
void dgram_loop();
void dgram_receive(DGRAM_SOCKET* record);
void dgram_packet(DGRAM_SOCKET* record, const char* data, size_t length, const sockaddr_in* source);
void dgram_authorize(void* job);
// Ends sessions and outgoing sockets idle for their time-out, shortened by a
// quarter for each level above 0 (levels 1 and 2 free room when sockets run
// short), and those of killed connections; seconds until the next one is due.
int dgram_expire(int level);
// The clock of idle times and their expiry, in seconds: time(nullptr) unless
// a test set its own (nullptr puts the real one back).
using DgramClock = time_t (*)();
time_t dgram_now();
void dgram_set_clock(DgramClock clock);
// Puts a session in the tree and on the session list; false when the tree
// already holds one for the same remote and local port.
bool dgram_session_add(UDP_SESSION* s);
DGRAM_SOCKET* dgram_bind_port(int port);
void dgram_read_config();
int dgram_session_compare(const void* node_item, const void* key_item);
void dgram_session_free(UDP_SESSION* session);
void dgram_session_killed(CSVR_INFO* info);
// Time-out of a configured port from the settings.
int dgram_port_timeout(int port);

}  // namespace ostrel
