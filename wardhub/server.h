// The control daemon's query server: the listener on 127.0.0.1:419, the
// descriptor records of query clients and of control connections to the
// proxies, the single-threaded poll loop with its timer step, signals taken
// through a self-pipe, the child reaper, the counter dump and the exit path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "lib/daemon/unixio.h"

namespace ostrel {

struct csvrdesc;

constexpr int QUERY_PORT = 419;
constexpr size_t FDDESC_BUFFER = 2048;
// A query client's request bytes held at once: several pipelined request
// lines are taken with one read. A single line stays shorter than
// FDDESC_BUFFER.
constexpr size_t FDDESC_INPUT = 4 * FDDESC_BUFFER;
// Answers a query client's batch collects before they are sent with one
// send: the requests of one read are answered together.
constexpr size_t FDDESC_OUTPUT = 8 * FDDESC_BUFFER;
// Open descriptors the loop serves at once (query clients and control
// connections); an accept beyond it is closed at once.
constexpr int FDDESC_MAX = 1000;
// Query connections one user other than root and the daemon's own user may
// hold open at once.
constexpr int QUERY_CLIENTS_PER_UID = 32;
// A query connection holding a partial request line is closed after this
// many seconds.
constexpr int PARTIAL_LINE_SECONDS = 10;
// Refusals of query connections are logged at most once in this many
// seconds, with their count.
constexpr int REFUSAL_LOG_SECONDS = 60;

constexpr int FD_QUERY_CLIENT = 0;
constexpr int FD_CONTROL = 1;
constexpr int FD_RULES = 2;  // the rules text of a re-read, from port 414
constexpr int CLIENT_LIST = 1;
constexpr int CLIENT_KILL = 2;
constexpr int CLIENT_FLUSH = 3;  // RECONFIG to the HTTP proxy: its rule caches go

// What the loop waits for on a descriptor.
constexpr int WANT_NONE = 0;
constexpr int WANT_READ = 1;
constexpr int WANT_WRITE = 2;

struct fddesc {
  int fd = -1;
  unsigned long serial = 0;        // unique per record, never reused
  unsigned long dump_position = 0; // sequence number of the last D line sent
  size_t pending = 0;              // bytes in buffer
  size_t sent = 0;                 // bytes of an answer already written
  char buffer[FDDESC_BUFFER];
  int type = FD_QUERY_CLIENT;
  int clienttype = 0;
  int linked = -1;
  std::string reply;  // control connection: reply bytes so far
  time_t deadline = 0;
  csvrdesc* csvr = nullptr;
  int want = WANT_NONE;
  bool dumping = false;   // a D answer is being streamed
  bool dump_done = false;  // its "EOF" line is the one in the buffer
  // Query client: request bytes read, of which those from input_start on
  // are not yet handled (whole lines and at most one partial line after
  // them), and since when a partial line is held. Handled lines are taken
  // off the front once per read, not after each line.
  char input[FDDESC_INPUT];
  size_t input_length = 0;
  size_t input_start = 0;
  // Query client: answers not yet sent (sent counts what went of them), and
  // whether the connection closes once they are out.
  std::string output;
  bool close_after_output = false;
  time_t partial_since = 0;
  // Query client: the user owning the peer's socket (-1 unknown), and
  // whether that is root or the daemon's own user.
  long peer_uid = -1;
  bool trusted = false;
  // Query client: an R waiting for the rules fetch under way (1) or for
  // the one after it (2); its requests after the R wait with it.
  int reread_wait = 0;
};

// ---- clock --------------------------------------------------------------
time_t wh_now();
// Test seam: the clock of the daemon's timers (null restores time()).
void wh_set_clock(time_t (*now)());
// Test seam: the seconds after which a partial request line is given up
// (0 restores PARTIAL_LINE_SECONDS).
void wh_set_partial_line_seconds(int seconds);

// ---- descriptor records (also used by the connection table) ------------
fddesc* fd_add(int fd, int type, int want);
void fd_set_want(fddesc* d, int want);
// Closes the descriptor and frees its record (unlinking, kill connection
// and proxy use count as described with the record).
void fd_close(fddesc* d);
fddesc* fd_find(int fd);
// Calls f for every record, newest first; f may close the record it gets.
void fd_each(const std::function<void(fddesc*)>& f);
// The query socket whose request is being handled, -1 outside a request.
int wh_request_socket();
// The owner of the query connection whose request is being handled, and
// whether it is root or the daemon's own user; outside a request the
// daemon itself (its effective user, trusted).
long wh_request_uid();
bool wh_request_trusted();

// ---- the server -----------------------------------------------------------
// Opens the query port: -1 (after "303 wardhub is already running") when a
// copy already listens or the listener cannot be made.
int wh_open_listener();
// One turn of the loop: wait at most max_wait_ms (10 s in the daemon), run
// the timer, serve what is ready, act on signals that arrived.
void wh_loop_once(int max_wait_ms);
// Serves requests forever.
[[noreturn]] void wh_serve();
// Installs the signal handling and the self-pipe.
void wh_signals_init();
// Prepares the 607 line of the fault-signal handler (log file, host, ident
// and process id); called again after the process id changes.
void wh_fatal_prepare();
// The fault-signal handler: writes "607 Daemon exited on signal (N)" to the
// log file with async-signal-safe calls only, then aborts.
[[noreturn]] void wh_fatal_signal(int sig);
// Closes the log and every descriptor and ends the process.
[[noreturn]] void wh_exit(int status);
// Test seam: replaces the process end of wh_exit (the hook must not return
// normally; it may throw).
void wh_set_exit_hook(void (*hook)(int status));
// Forgets every descriptor record and the listener (tests).
void wh_server_reset();

// The timer step, after every wait that did not fail.
void wardhub_timer();
// The counter dump of SIGUSR1 and the child reaper of SIGCHLD.
void wh_dump_memstat();
void wh_reap_children();

// closeallfds (closes 0..255 except those set in keep): lib/daemon/unixio.h.

// The whole program.
int wardhub_main(int argc, char** argv);

}  // namespace ostrel
