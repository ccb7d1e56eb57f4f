// The TCP data relay of streamward: one buffer per direction while data is
// in flight, a slow receiver stops reading from its sender, an end of input
// is passed on as a half-close. A burst that fills a buffer goes on through
// a kernel pipe, which moves the bytes from socket to socket without
// copying them through the process; the pipe, like the buffer, exists only
// while data is in flight.
//
// The relays run on a few relay threads. Each thread waits on the sockets
// of all its relays at once and moves what their readiness allows; an idle
// relay costs no thread and no wake-up. Every new relay starts on the one
// shared thread, where short connections stay: the more relays one thread
// carries, the more ready sockets each of its wake-ups finds. In
// streamward the shared thread is the accept loop itself
// (stream_loop_run), whose set also holds its listeners and the query
// connection, so that a short connection never changes threads; a process
// with several loops relays each connection on the loop that set it up
// (until that loop parks and hands it to the first), and one set up on a
// pool worker on the first loop. A relay whose
// burst fills its buffer (a bulk stream) moves to a bulk thread, the one
// with the fewest bulk streams (another is started, up to one per two
// processors and at most four, while each has one), so that a bulk stream
// has a processor of its own and the short ones do not wait behind it.
// New relays reach a thread through its inbox and wake descriptor, which
// a kill signals too; one whose
// connect to its server is still under way goes straight into the thread's
// readiness set, and the connect's completion is its first event. A
// connect that completed within its own call (a near server) is not
// waited for: the caller moves the client's first bytes at once and puts
// the relay in the thread's set itself, and the thread takes it on its
// list at its next wake-up, which that needs not cause. The thread looks
// for killed relays among its own, and once a second for relays idle past
// their time-out. A relay's end is handed to its owner's callback on the
// thread, which closes the sockets.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/daemon/log.h"
#include "lib/daemon/stats.h"
#include "platform/net/netload.h"
#include "platform/sync/readyset.h"
#include "platform/net/winsock.h"
#include "platform/net/zerocopy.h"
#include "proxies/generic/generic.h"

namespace ostrel {

namespace {

struct Direction {
  int from;
  int to;
  char* scratch;  // the relay's read buffer, on its stack
  char* buffer;   // what a partial send left, on the heap until sent
  const char* data;  // the bytes in flight by copy: in scratch or buffer
  ZC_PIPE pipe;      // open while data moves through it
  size_t off = 0;
  size_t len = 0;        // bytes in flight: in the pipe or by copy
  bool in_pipe = false;  // the bytes in flight are in the pipe
  bool short_read = false;  // the last read by copy left the source empty
  bool bulk = false;     // this burst fills buffers: the next reads go by pipe
  bool no_pipe = false;  // the sockets refused the pipe: copy only
  bool filled = false;   // a read has filled the buffer: a bulk stream
  bool eof = false;      // the source has closed
  bool shut = false;     // the close has been passed on
  int32_t* read_count;
  int32_t* write_count;
};

void set_nonblocking(int s) {
  unsigned long on = 1;
  ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on);
}

using Clock = std::chrono::steady_clock;

enum class Step { go_on, done, fail };

// Reads (or moves) in one direction per wake-up at most.
constexpr int STREAM_ROUNDS = 8;

// Nothing in flight: an idle direction holds neither buffer nor pipe. A
// direction of a short exchange held neither (its bytes went out from the
// scratch buffer), which is the case at nearly every call: nothing to free
// or close then.
void release(Direction* d) {
  d->data = nullptr;
  d->in_pipe = false;
  if (d->buffer == nullptr && d->pipe.read_end < 0 && d->pipe.write_end < 0) return;
  free(d->buffer);
  d->buffer = nullptr;
  zc_pipe_close(&d->pipe);
}

Step read_failed(Direction* d, int err, const char** end) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
    if (err != EINTR) {
      release(d);
      d->bulk = false;
    }
    return Step::go_on;
  }
  if (err == ECONNRESET) return Step::done;
  errno = err;
  errno = WSAGetLastError();
  log_numbered("301 Internal warning: failed to read data: %m");
  *end = "I/O Error on read";
  return Step::fail;
}

// Moves what the source has into the pipe. go_on with d->len > 0 when bytes
// moved; *copy set when this read must go through the buffer instead: the
// pipe is refused, the source's queue starts with urgent data (which the
// pipe stops at while the socket reports it readable), or the source seems
// to have ended (only a plain read tells an end from that stop).
Step pipe_in(Direction* d, bool readable, bool* copy, const char** end) {
  *copy = false;
  if (d->pipe.read_end < 0 && zc_pipe_open(&d->pipe) != 0) {
    *copy = true;
    return Step::go_on;
  }
  ssize_t n = zc_from_socket(d->from, &d->pipe, ZC_PIPE_SIZE);
  if (n > 0) {
    *d->read_count += static_cast<int32_t>(n);
    d->off = 0;
    d->len = static_cast<size_t>(n);
    d->in_pipe = true;
    return Step::go_on;
  }
  int err = errno;
  if (n == 0 || (err == EAGAIN && readable) || zc_refused(err)) {
    if (n < 0 && zc_refused(err)) d->no_pipe = true;
    zc_pipe_close(&d->pipe);
    *copy = true;
    return Step::go_on;
  }
  return read_failed(d, err, end);
}

// Receives into the scratch buffer.
Step copy_in(Direction* d, const char** end) {
  ssize_t n = recv(d->from, d->scratch, STREAM_BUFFER, 0);
  if (n == 0) {
    d->eof = true;
    release(d);
    return Step::go_on;
  }
  if (n < 0) return read_failed(d, errno, end);
  *d->read_count += static_cast<int32_t>(n);
  d->data = d->scratch;
  d->off = 0;
  d->len = static_cast<size_t>(n);
  d->in_pipe = false;
  // A full buffer: more is queued, and the rest of the burst goes by pipe.
  // Less: the source had no more, and the next read waits for the wake-up.
  d->short_read = static_cast<size_t>(n) < STREAM_BUFFER;
  if (!d->short_read) {
    d->filled = true;
    if (!d->no_pipe) d->bulk = true;
  }
  return Step::go_on;
}

// A partial send from the scratch buffer: the rest moves to the heap, as the
// scratch buffer serves the other direction's next read.
bool keep_rest(Direction* d) {
  if (d->in_pipe || d->len == 0 || d->data != d->scratch) return true;
  char* rest = static_cast<char*>(malloc(d->len));
  if (!rest) return false;
  memcpy(rest, d->data + d->off, d->len);
  d->buffer = rest;
  d->data = rest;
  d->off = 0;
  return true;
}

// Takes the next bytes from the source: by pipe in a burst that fills
// buffers, else by copy.
Step take_in(Direction* d, bool readable, const char** end) {
  if (d->bulk && !d->no_pipe) {
    bool copy = false;
    Step s = pipe_in(d, readable, &copy, end);
    if (!copy) return s;
    d->bulk = false;
  }
  return copy_in(d, end);
}

// The destination refused the pipe: what the pipe holds goes on by copy.
bool pipe_to_buffer(Direction* d) {
  char* buffer = static_cast<char*>(malloc(d->len > STREAM_BUFFER ? d->len : STREAM_BUFFER));
  if (!buffer) return false;
  size_t got = 0;
  while (got < d->len) {
    ssize_t n = read(d->pipe.read_end, buffer + got, d->len - got);
    if (n <= 0) {
      free(buffer);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  zc_pipe_close(&d->pipe);
  free(d->buffer);
  d->buffer = buffer;
  d->data = buffer;
  d->off = 0;
  d->in_pipe = false;
  d->no_pipe = true;
  d->bulk = false;
  return true;
}

// Sends what is in flight; a partial send keeps the rest.
Step copy_out(Direction* d, const char** end) {
  ssize_t n;
  if (d->in_pipe) {
    n = zc_to_socket(&d->pipe, d->to, d->len);
    if (n < 0 && zc_refused(errno)) {
      if (!pipe_to_buffer(d)) {
        log_numbered("401 Internal error: out of memory");
        *end = "I/O Error on write";
        return Step::fail;
      }
      return copy_out(d, end);
    }
  } else {
    n = send(d->to, d->data + d->off, d->len, MSG_NOSIGNAL);
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Step::go_on;
    *end = "I/O Error on write";
    return Step::fail;
  }
  if (static_cast<size_t>(n) > d->len) {
    log_numbered("401 Internal error: attempted to write %d, actually wrote %d", static_cast<int>(d->len),
                 static_cast<int>(n));
    *end = "I/O Error on write";
    return Step::fail;
  }
  *d->write_count += static_cast<int32_t>(n);
  d->off += static_cast<size_t>(n);
  d->len -= static_cast<size_t>(n);
  return Step::go_on;
}

// ---- the relay threads -------------------------------------------------

struct RelayThread;

struct Relay {
  Direction up;
  Direction down;
  int client;
  int server;
  STATS_INFO* stats;
  CSVR_INFO* csvr;
  long idle;
  Clock::time_point born;
  Clock::time_point last;
  Clock::time_point stats_due;
  uint32_t client_events = 0;  // asked of the readiness set now
  uint32_t server_events = 0;  // READY_ONCE alone: a spent one-time wait
  uint32_t client_ready = 0;   // gathered from the wait being handled
  uint32_t server_ready = 0;
  uint8_t server_wakes = 0;  // one-time waits of the server socket reported
  bool touched = false;
  bool listed = false;  // on the thread's list
  bool armed = false;   // in the thread's set already when left in its inbox
  bool closed_at_end = false;  // done closes the sockets at once
  bool move_asked = false;  // its move to a bulk thread was asked for
  bool on_bulk = false;     // moved to a bulk thread, where it stays
  // The client's first bytes were looked for while the connect was under
  // way (read_early), and some taken (took_early): the relay does not look
  // once more at its start, and a connect that fails after bytes were taken
  // resets the client, as the close with those bytes unread would have.
  bool read_early = false;
  bool took_early = false;
  // Waiting for the connect to the server to complete: then connected
  // decides whether the relay starts.
  bool (*connected)(void*, int, const char**) = nullptr;
  void (*done)(void*, const char*) = nullptr;
  void* argument = nullptr;
  RelayThread* thread = nullptr;
  Relay* next = nullptr;  // the thread's list, or its inbox
  Relay* previous = nullptr;
  // Its slot in the key table and the slot's generation (see key_of).
  uint32_t slot = 0;
  uint32_t generation = 0;
};

// The inbox's lock. It is held only for a few instructions or (by a thread
// that starts a relay itself) two changes of the readiness set, so a
// thread that meets it taken spins a little before it sleeps.
class InboxLock {
 public:
  InboxLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  InboxLock(const InboxLock&) = delete;
  InboxLock& operator=(const InboxLock&) = delete;
  ~InboxLock() { pthread_mutex_destroy(&mutex_); }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// One thread of the pool: its readiness set, the relays it serves, and the
// inbox where other threads leave new ones (its wake descriptor tells it).
struct RelayThread {
  int set = -1;
  int wake = -1;
  InboxLock inbox_mutex;
  Relay* inbox = nullptr;
  bool signalled = false;  // the wake descriptor tells of the inbox
  bool sleeps = false;     // the thread waits with no time limit
  std::atomic<int> bulk{0};  // bulk streams moved to it and not yet ended
  bool bulk_role = false;    // a bulk thread
  // A loop's time between its waits so far (told at each wait), when its
  // last wait ended, and what its first loop last read (stream_loops_busy).
  std::atomic<int64_t> busy_ns{0};
  Clock::time_point woke{};
  int64_t busy_seen = 0;
  std::atomic<bool> kill_scan{false};
  Relay* relays = nullptr;  // the thread's own
  // Their number, kept by the thread itself and read by the first loop
  // when it spreads its relays over the others.
  std::atomic<int> relay_count{0};
  int with_idle = 0;        // relays with an idle time-out
  // Run by the accept loop of the process (stream_loop_run), not by a
  // thread of its own: owner is that thread.
  bool loop = false;
  pthread_t owner{};
  std::vector<Relay*> touched;  // relays with events in the wake-up at hand
  Clock::time_point next_sweep = Clock::now();
  char scratch[STREAM_BUFFER];
};

constexpr uint64_t WAKE_KEY = 1;
constexpr int SIDE_SERVER = 1;

// The shared thread (or the event loops), then the bulk threads and any
// further loops as they start. Slots are filled once, under the start
// lock, and read without it: a kill signals every thread started so far.
constexpr int kMaxBulkThreads = 4;
constexpr int kMaxLoops = 16;
RelayThread* threads[kMaxLoops + kMaxBulkThreads] = {};
std::atomic<int> started{0};
int bulk_limit = 0;    // bulk threads at most
int bulk_started = 0;  // under the start lock
std::mutex start_mutex;
std::once_flag pool_once;
int pool_error = 0;
// The shared thread is the first accept loop's (stream_loop_init); a
// process may run more loops, each relaying its own connections.
bool loop_mode = false;
RelayThread* loops[kMaxLoops] = {};
std::atomic<int> loop_count{0};
// The loop the calling thread runs, if any.
thread_local RelayThread* my_loop = nullptr;
// Told of the first loop's turns (stream_loop_on_turn).
std::atomic<void (*)(int64_t)> turn_hook{nullptr};

RelayThread* shared_thread() { return threads[0]; }

// The relay thread of a connection set up on the calling thread: the
// caller's own loop, else (a pool worker) the first loop, which runs
// whenever the process does; the further loops may be parked.
RelayThread* home_thread() { return my_loop != nullptr ? my_loop : shared_thread(); }

// ---- the relays' keys ----------------------------------------------------
//
// A relay's sockets carry a key in the readiness set, not its address: the
// generation of a slot in one table of the process (bits 32 to 63, never
// 0, so that every key lies above the loops' own), the slot (bits 1 to
// 31) and the side (bit 0). A relay whose sockets the done callback closes
// at its end does not take them out of the set first: their close does
// that, as long as no other process holds the same sockets. A successor
// started meanwhile does, with its copy of the descriptors, until it closes
// them before its exec; a registration then outlives the close and may
// tell of readiness at each wait until the copy is gone. Its key no longer
// resolves: the relay's end gave its slot a new generation, so the event
// is dropped and the freed relay (or the next one in its slot) is not
// reached. Where the sockets stay open (a relay that moves to another
// thread, or whose caller closes them later) they leave the set as before.
// A slot is taken by the thread that makes the relay and given back by
// the thread that ends it; the table grows by chunks that stay put, so a
// thread may look up a key while another takes or gives back a slot.

struct RelaySlot {
  std::atomic<uint32_t> generation{1};
  std::atomic<Relay*> relay{nullptr};
  uint32_t next_free = 0;  // in the free list: the next free slot + 1 (0: none)
};

constexpr uint32_t kSlotsPerChunk = 4096;
constexpr uint32_t kSlotChunks = 1024;  // relays at once at most: 4M
std::atomic<RelaySlot*> slot_chunks[kSlotChunks] = {};
std::mutex slot_mutex;
uint32_t slots_made = 0;  // under slot_mutex
uint32_t slot_free = 0;   // the first free slot + 1 (0: none); under slot_mutex

RelaySlot* slot_at(uint32_t index) {
  RelaySlot* chunk = slot_chunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[index % kSlotsPerChunk] : nullptr;
}

// Gives the relay a slot; false (errno ENOMEM) when none can be had.
bool slot_take(Relay* r) {
  std::lock_guard<std::mutex> lock(slot_mutex);
  uint32_t index;
  if (slot_free != 0) {
    index = slot_free - 1;
    slot_free = slot_at(index)->next_free;
  } else {
    if (slots_made == kSlotsPerChunk * kSlotChunks) {
      errno = ENOMEM;
      return false;
    }
    index = slots_made;
    if (index % kSlotsPerChunk == 0) {
      auto* chunk = new (std::nothrow) RelaySlot[kSlotsPerChunk];
      if (chunk == nullptr) {
        errno = ENOMEM;
        return false;
      }
      slot_chunks[index / kSlotsPerChunk].store(chunk, std::memory_order_release);
    }
    slots_made++;
  }
  RelaySlot* slot = slot_at(index);
  slot->relay.store(r, std::memory_order_release);
  r->slot = index;
  r->generation = slot->generation.load(std::memory_order_relaxed);
  return true;
}

// The relay ends: its keys resolve to nothing from now on.
void slot_give_back(Relay* r) {
  std::lock_guard<std::mutex> lock(slot_mutex);
  RelaySlot* slot = slot_at(r->slot);
  uint32_t next = r->generation + 1;
  slot->generation.store(next != 0 ? next : 1, std::memory_order_release);
  slot->relay.store(nullptr, std::memory_order_release);
  slot->next_free = slot_free;
  slot_free = r->slot + 1;
}

uint64_t key_of(const Relay* r, int side) {
  return static_cast<uint64_t>(r->generation) << 32 | static_cast<uint64_t>(r->slot) << 1 |
         static_cast<uint64_t>(side);
}

// The live relay a key names; none for a key of one that has ended.
Relay* relay_of(uint64_t key) {
  auto index = static_cast<uint32_t>(key) >> 1;
  if (index >= kSlotsPerChunk * kSlotChunks) return nullptr;
  RelaySlot* slot = slot_at(index);
  if (slot == nullptr || slot->generation.load(std::memory_order_acquire) != static_cast<uint32_t>(key >> 32))
    return nullptr;
  return slot->relay.load(std::memory_order_acquire);
}

// What the relay waits for on each socket: a read where the direction it
// feeds holds nothing and its source has not ended, a write where bytes
// wait for the destination.
void wanted(const Relay* r, uint32_t* client, uint32_t* server) {
  *client = *server = 0;
  if (r->connected != nullptr) {
    *server = READY_OUT;  // the connect's completion; the client waits
    return;
  }
  for (const Direction* d : {&r->up, &r->down}) {
    uint32_t* in = d->from == r->client ? client : server;
    uint32_t* out = d->to == r->client ? client : server;
    if (d->len == 0 && !d->eof) *in |= READY_IN | READY_RDHUP | READY_PRI;
    if (d->len > 0) *out |= READY_OUT;
  }
}

// The server socket's first waits are one-time ones (the connect's
// completion, the answer, the answer's end): a short connection's server
// most often ends within them, and its spent wait then stays in the set
// asking for nothing until the close takes it out, with no change of its
// own. Later waits are lasting ones, so that a long connection's reads
// need no change per wake-up.
constexpr uint8_t kServerOnceWakes = 3;

// Brings the readiness set to what the relay waits for; false when the set
// refused a change.
bool arm(Relay* r) {
  uint32_t client, server;
  wanted(r, &client, &server);
  RelayThread* t = r->thread;
  if (ready_set_change(t->set, r->client, r->client_events, client, key_of(r, 0)) != 0) return false;
  r->client_events = client;
  if (server == 0 && r->server_events == READY_ONCE) return true;  // spent: it wakes no one
  if (server != 0 && r->server_wakes < kServerOnceWakes) server |= READY_ONCE;
  if (ready_set_change(t->set, r->server, r->server_events, server, key_of(r, SIDE_SERVER)) != 0) return false;
  r->server_events = server;
  return true;
}

// The relay leaves its thread's set and list. closing: its sockets are
// about to be closed, which takes them out of the set (see key_of).
void leave(Relay* r, bool closing = false) {
  RelayThread* t = r->thread;
  if (!closing) {
    ready_set_change(t->set, r->client, r->client_events, 0, 0);
    ready_set_change(t->set, r->server, r->server_events, 0, 0);
  }
  r->client_events = r->server_events = 0;
  if (r->listed) {
    if (r->previous) r->previous->next = r->next;
    else t->relays = r->next;
    if (r->next) r->next->previous = r->previous;
    if (r->idle > 0) t->with_idle--;
    t->relay_count.store(t->relay_count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    r->listed = false;
  }
}

// Puts the relay in the thread's inbox, where the thread takes it on at
// its next look; one signal tells of everything left before it looks.
void hand_to(RelayThread* t, Relay* r) {
  // The loop that serves the thread's relays itself looks at its inbox
  // before its next wait: no signal for it.
  bool here = t->loop && pthread_equal(t->owner, pthread_self());
  bool signal;
  {
    std::lock_guard<InboxLock> lock(t->inbox_mutex);
    r->next = t->inbox;
    t->inbox = r;
    signal = !here && !t->signalled;
    if (signal) t->signalled = true;
  }
  if (signal) wake_signal(t->wake);
}

// The relay ends: it leaves the set and the list, lets go of its buffers
// and pipes, and hands its end to its owner, who closes the sockets.
void finish(Relay* r, const char* end) {
  RelayThread* t = r->thread;
  leave(r, r->closed_at_end);
  slot_give_back(r);
  if (r->on_bulk) t->bulk.fetch_sub(1, std::memory_order_relaxed);
  release(&r->up);
  release(&r->down);
  void (*done)(void*, const char*) = r->done;
  void* argument = r->argument;
  delete r;
  done(argument, end);
}

bool killed(const Relay* r) { return (__atomic_load_n(&r->csvr->flags, __ATOMIC_ACQUIRE) & CSVR_KILLED) != 0; }

// Whether a relay whose connect completed reads the client's first bytes
// at once, before any wait: by what such reads found on this thread
// lately. Clients most often have sent by then, and the read saves them a
// round through the wait; where most have not (clients slow to send, as
// many at once make them), the read would come back empty, so the
// client's socket is waited on instead, and one connection in eight still
// reads at once so that the thread sees when that changes.
struct FirstRead {
  unsigned tries = 0;
  unsigned found = 0;  // of the tries, those that found bytes or the end
  unsigned passed = 0;

  bool worth() {
    if (tries < kLearn || found * 2 >= tries) return true;
    return ++passed % kSample == 0;
  }
  void note(bool got) {
    tries++;
    if (got) found++;
    if (tries >= kWindow) {
      tries /= 2;
      found /= 2;
    }
  }

  static constexpr unsigned kLearn = 8;
  static constexpr unsigned kSample = 8;
  static constexpr unsigned kWindow = 64;
};
thread_local FirstRead first_read;

// The socket's close resets the connection instead of ending it in order.
void reset_on_close(int sock) {
  linger hard{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Moves what the sockets' readiness allows, as one wake-up of a relay of
// its own did: each direction copies a few rounds while data flows, an end
// of input is passed on once its bytes are delivered. Returns true when
// the relay ended (*end its message, none for an orderly end).
bool step(Relay* r, Clock::time_point now, char* scratch, const char** end) {
  *end = nullptr;
  bool first_try = false;  // the client's first bytes are read before any wait
  if (killed(r)) {
    *end = "Killed by operator";
    return true;
  }
  if (r->connected != nullptr) {
    // The connect completed: the relay starts with what waits by then. A
    // socket that became writable without an error or hang-up connected;
    // only a failed one is asked for its error.
    int error = 0;
    if (r->server_ready & (READY_ERR | READY_HUP)) {
      socklen_t length = sizeof error;
      if (getsockopt(r->server, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    bool (*connected)(void*, int, const char**) = r->connected;
    r->connected = nullptr;
    r->server_ready = 0;
    r->last = now;
    if (!connected(r->argument, error, end)) {
      if (r->took_early) reset_on_close(r->client);
      return true;
    }
    // Bytes taken while the connect was under way go on now.
    if (r->took_early) r->server_ready = READY_OUT;
    // The client has most often sent its first bytes by now.
    if (!r->read_early && first_read.worth()) {
      r->client_ready = READY_IN;
      first_try = true;
    }
  }
  if (r->client_ready | r->server_ready) r->last = now;
  bool moved = false;
  for (Direction* d : {&r->up, &r->down}) {
    uint32_t in = d->from == r->client ? r->client_ready : r->server_ready;
    uint32_t out = d->to == r->client ? r->client_ready : r->server_ready;
    bool readable = (in & (READY_IN | READY_RDHUP | READY_HUP | READY_ERR)) != 0;
    // The source has closed: what it still holds is read now, and its end
    // with it, not at a wake-up of its own.
    bool closing = (in & READY_RDHUP) != 0;
    // Its end had come by the wait, with no urgent mark queued and no
    // error: a TCP socket's queue then holds everything up to the end, so
    // a read that leaves room in the buffer has taken all of it, and the
    // end needs no read of its own (which would return 0). A read stops
    // short at an urgent mark, which the wait tells as READY_PRI; after a
    // reset or with both sides shut, the end is read as before.
    bool drained_at_short_read = closing && !(in & (READY_PRI | READY_ERR | READY_HUP));
    bool writable = (out & (READY_OUT | READY_ERR | READY_HUP)) != 0;
    d->scratch = scratch;
    for (int round = 0; round < STREAM_ROUNDS; ++round) {
      bool fresh = false;
      if (d->len == 0 && !d->eof && (readable || round > 0)) {
        Step s = take_in(d, readable && round == 0, end);
        if (first_try && d == &r->up && round == 0) first_read.note(s != Step::go_on || d->len > 0 || d->eof);
        if (s == Step::fail) return true;
        if (s == Step::done) return true;
        fresh = d->len > 0;
        if (!fresh) break;
      }
      if (d->len == 0 || !(fresh || writable)) break;
      if (copy_out(d, end) == Step::fail) return true;
      moved = true;
      if (d->len > 0) {
        // The destination is full: wait for room. The scratch buffer
        // serves the thread's other relays meanwhile.
        if (!keep_rest(d)) {
          log_numbered("401 Internal error: out of memory");
          *end = "I/O Error on read";
          return true;
        }
        break;
      }
      if (d->short_read && !d->in_pipe) {
        if (drained_at_short_read) d->eof = true;  // the end follows what was read
        if (drained_at_short_read || !closing) break;  // the source is empty for now
      }
    }
    // Nothing in flight when the rounds end: the wait holds no buffer or
    // pipe either.
    if (d->len == 0) release(d);
    if (d->eof && d->len == 0 && !d->shut) {
      // The last end of input ends the relay; where the sockets are closed
      // then, the close passes it on.
      const Direction* other = d == &r->up ? &r->down : &r->up;
      if (!(r->closed_at_end && other->shut)) shutdown(d->to, SHUT_WR);
      d->shut = true;
    }
  }
  r->client_ready = r->server_ready = 0;
  if (r->up.shut && r->down.shut) return true;
  // The interval line is due at most once a second; between the times the
  // statistics name, the relay does not ask (one second early, as they
  // count in whole seconds).
  if (moved && now >= r->stats_due) {
    int left = stats_interval(r->stats, 0);
    r->stats_due = now + std::chrono::seconds(left > 1 ? left - 1 : 0);
  }
  return false;
}

// Puts a relay on the thread's list, where kills and idle time-outs are
// looked for.
void adopt(RelayThread* t, Relay* r, Clock::time_point now) {
  r->listed = true;
  r->previous = nullptr;
  r->next = t->relays;
  if (t->relays) t->relays->previous = r;
  t->relays = r;
  if (r->idle > 0) t->with_idle++;
  t->relay_count.store(t->relay_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  r->last = now;
  if (!r->armed) r->stats_due = now;
}

// Takes the relays left in the inbox into the thread's list and set.
void take_inbox(RelayThread* t, Clock::time_point now) {
  Relay* fresh;
  {
    std::lock_guard<InboxLock> lock(t->inbox_mutex);
    fresh = t->inbox;
    t->inbox = nullptr;
    t->signalled = false;
    t->sleeps = false;
  }
  while (fresh != nullptr) {
    Relay* r = fresh;
    fresh = r->next;
    adopt(t, r, now);
    if (killed(r)) {
      finish(r, "Killed by operator");
    } else if (!r->armed && !arm(r)) {
      log_numbered("301 Internal warning: select failed (%m); continuing");
      finish(r, "I/O Error on read");
    }
  }
}

// Ends the relays whose connection was killed or stayed idle too long.
void sweep(RelayThread* t, Clock::time_point now, bool kills) {
  for (Relay* r = t->relays; r != nullptr;) {
    Relay* next = r->next;
    if (kills && killed(r)) {
      finish(r, "Killed by operator");
    } else if (r->idle > 0 && r->connected == nullptr && now - r->last >= std::chrono::seconds(r->idle)) {
      finish(r, "Idle timeout");
    }
    r = next;
  }
}

RelayThread* bulk_thread();

// A relay on the shared thread that turned bulk moves to a bulk thread: it
// leaves this thread's set and list and enters the other's inbox, which
// puts it in its set. False when no bulk thread can be had: it stays.
bool move_to_bulk(Relay* r) {
  r->move_asked = true;
  RelayThread* to = bulk_thread();
  if (to == nullptr || to == r->thread) return false;
  leave(r);
  r->on_bulk = true;
  to->bulk.fetch_add(1, std::memory_order_relaxed);
  r->thread = to;
  r->armed = false;
  hand_to(to, r);
  return true;
}

// How long the thread may wait: until the next idle time-out may be due,
// looked at once a second while relays have one (they count whole seconds).
int wait_ms(const RelayThread* t) { return t->with_idle > 0 ? 1000 : -1; }

// One wait of a relay thread (at most cap ms, -1: no cap) and the work of
// what it brought. Events of keys below STREAM_LOOP_KEYS are not relays'
// but the loop's own sockets: they go to outside (at most max_outside) and
// their number is returned.
int relay_round(RelayThread* t, int cap, READY_EVENT* outside, int max_outside) {
  READY_EVENT events[256];
  int ms;
  {
    // A relay left in the inbox without a signal is taken at the next
    // wake-up; one that would never come is asked for.
    std::lock_guard<InboxLock> lock(t->inbox_mutex);
    ms = t->inbox != nullptr ? 0 : wait_ms(t);
    if (cap >= 0 && (ms < 0 || ms > cap)) ms = cap;
    t->sleeps = ms < 0;
  }
  if (t->loop && t->woke != Clock::time_point{})
    t->busy_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t->woke).count(),
                         std::memory_order_relaxed);
  void (*turn)(int64_t) = t->loop && t == threads[0] ? turn_hook.load(std::memory_order_relaxed) : nullptr;
  if (turn != nullptr) turn(0);
  int n = ready_set_wait(t->set, events, 256, ms);
  // One clock read per wake-up: the loop's busy time, the turn and the
  // relays' times all start from it.
  Clock::time_point now = Clock::now();
  if (t->loop) t->woke = now;
  if (turn != nullptr) turn(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  if (n < 0) {
    if (errno != EINTR) {
      log_numbered("301 Internal warning: select failed (%m); continuing");
      sleep(1);
    }
    return 0;
  }
  // Before the events: a relay in the set whose event is here may have
  // been left in the inbox.
  take_inbox(t, now);
  bool woken = false;
  int got = 0;
  std::vector<Relay*>& touched = t->touched;
  touched.clear();
  for (int i = 0; i < n; ++i) {
    if (events[i].key == WAKE_KEY) {
      woken = true;
      continue;
    }
    if (events[i].key < STREAM_LOOP_KEYS) {
      if (got < max_outside) outside[got++] = events[i];
      continue;
    }
    Relay* r = relay_of(events[i].key);
    // A closed socket whose registration a successor's copy kept.
    if (r == nullptr) continue;
    if (events[i].key & SIDE_SERVER) {
      r->server_ready |= events[i].events;
      // A one-time wait is spent once reported.
      if ((r->server_events & READY_ONCE) && r->server_events != READY_ONCE) {
        r->server_events = READY_ONCE;
        r->server_wakes++;
      }
    } else {
      r->client_ready |= events[i].events;
    }
    if (!r->touched) {
      r->touched = true;
      touched.push_back(r);
    }
  }
  for (Relay* r : touched) {
    r->touched = false;
    // One put in the set by the thread that started its connect is
    // met here first.
    if (!r->listed) adopt(t, r, now);
    const char* end = nullptr;
    if (step(r, now, t->scratch, &end)) {
      finish(r, end);
    } else if (!r->move_asked && (r->up.filled || r->down.filled) && move_to_bulk(r)) {
      // Carried on by its bulk thread.
    } else if (!arm(r)) {
      log_numbered("301 Internal warning: select failed (%m); continuing");
      finish(r, "I/O Error on read");
    }
  }
  if (woken) {
    // One read takes every signal given so far.
    uint64_t count;
    if (read(t->wake, &count, sizeof count) < 0 && errno != EAGAIN) {
      log_numbered("301 Internal warning: select failed (%m); continuing");
    }
  }
  bool kills = t->kill_scan.exchange(false, std::memory_order_acq_rel);
  if (kills || (t->with_idle > 0 && now >= t->next_sweep)) {
    sweep(t, now, kills);
    t->next_sweep = now + std::chrono::seconds(1);
  }
  return got;
}

void relay_thread(RelayThread* t) {
  for (;;) relay_round(t, -1, nullptr, 0);
}

// Starts one relay thread, which takes no signal (they stay with the
// threads that expect them); none when it cannot start (errno set). Of
// the loop (loop true), only the record, for the calling thread to run.
RelayThread* start_thread(bool loop = false) {
  auto* t = new (std::nothrow) RelayThread;
  if (t == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  t->set = ready_set_create();
  t->wake = t->set >= 0 ? wake_create() : -1;
  bool ok = t->wake >= 0 && ready_set_change(t->set, t->wake, 0, READY_IN, WAKE_KEY) == 0;
  if (ok && loop) {
    t->loop = true;
    t->owner = pthread_self();
  } else if (ok) {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
      std::thread(relay_thread, t).detach();
    } catch (const std::system_error&) {
      ok = false;
      errno = EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  if (ok) return t;
  int error = errno;
  ready_set_close(t->set);
  wake_close(t->wake);
  delete t;
  errno = error;
  return nullptr;
}

// Starts the shared thread. The bulk threads start as bulk streams come:
// one per two processors, at most four (none on a single processor).
void pool_start() {
  unsigned count = std::thread::hardware_concurrency() / 2;
  bulk_limit = static_cast<int>(count > kMaxBulkThreads ? kMaxBulkThreads : count);
  std::lock_guard<std::mutex> lock(start_mutex);
  RelayThread* t = start_thread(loop_mode);
  if (t == nullptr) {
    pool_error = errno;
    return;
  }
  threads[0] = t;
  if (loop_mode) {
    loops[0] = t;
    my_loop = t;
    loop_count.store(1, std::memory_order_release);
  }
  started.store(1, std::memory_order_release);
}

// The bulk thread for a stream that turned bulk: the one with the fewest
// bulk streams, or a new one while each has one and the limit allows; none
// when no bulk thread can be had.
RelayThread* bulk_thread() {
  int n = started.load(std::memory_order_acquire);
  RelayThread* best = nullptr;
  int best_load = 0;
  for (int i = 1; i < n; ++i) {
    if (!threads[i]->bulk_role) continue;
    int load = threads[i]->bulk.load(std::memory_order_relaxed);
    if (best == nullptr || load < best_load) {
      best = threads[i];
      best_load = load;
    }
  }
  if (best == nullptr || best_load > 0) {
    std::lock_guard<std::mutex> lock(start_mutex);
    n = started.load(std::memory_order_relaxed);
    if (bulk_started < bulk_limit && n < kMaxLoops + kMaxBulkThreads) {
      if (RelayThread* t = start_thread()) {
        t->bulk_role = true;
        threads[n] = t;
        bulk_started++;
        started.store(n + 1, std::memory_order_release);
        return t;
      }
    }
  }
  return best;
}

// Called under the connection chain's lock: only marks and signals. A
// relay may move between threads, so every thread looks among its own.
void relay_kill(CSVR_INFO*) {
  int n = started.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    threads[i]->kill_scan.store(true, std::memory_order_release);
    wake_signal(threads[i]->wake);
  }
}

// What a waiting caller of stream_relay holds.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  const char* end = nullptr;
};

void wake_waiter(void* argument, const char* end) {
  auto* w = static_cast<Waiter*>(argument);
  std::lock_guard<std::mutex> lock(w->mutex);
  w->end = end;
  w->ended = true;
  w->done.notify_one();
}

// The read buffer of a thread that starts relays itself.
char* caller_scratch() {
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch.reset(new (std::nothrow) char[STREAM_BUFFER]);
  return scratch.get();
}

// A relay whose connect completed (events: the server socket's readiness)
// takes its first step on the caller's thread: the connect's outcome, then
// what the client sent meanwhile. Then the loop that runs it takes it on
// at once, or, called elsewhere, it enters its thread's set and inbox
// together, so that the thread has it on its list before it meets an event
// of it, and the thread is woken only when it would wait for ever.
// False (nothing done) when the caller has no buffer for it.
bool start_here(Relay* r, short events) {
  const char* end = nullptr;
  char* scratch = caller_scratch();
  if (scratch == nullptr) return false;
  r->server_ready = static_cast<uint32_t>(events);
  if (step(r, Clock::now(), scratch, &end)) {
    finish(r, end);
    return true;
  }
  RelayThread* t = r->thread;
  if (t->loop && pthread_equal(t->owner, pthread_self())) {
    // The caller runs the relay's own loop: straight onto its list and
    // into its set. Left in the inbox, it would cut the loop's next wait
    // to nothing only to take it from there.
    r->armed = true;
    adopt(t, r, Clock::now());
    if (!arm(r)) {
      log_numbered("301 Internal warning: select failed (%m); continuing");
      finish(r, "I/O Error on read");
    }
    return true;
  }
  bool signal = false, armed = true;
  {
    // In the inbox before it is in the set: once the thread may meet an
    // event of it, it finds it there (the lock is held across both).
    std::lock_guard<InboxLock> lock(t->inbox_mutex);
    r->armed = true;
    r->next = t->inbox;
    t->inbox = r;
    if (!arm(r)) {
      t->inbox = r->next;
      r->armed = armed = false;
    } else if (t->sleeps && !t->signalled) {
      t->signalled = true;
      signal = true;
    }
  }
  // Once in the inbox the relay is its thread's: it may have ended by now.
  if (!armed) {
    log_numbered("301 Internal warning: select failed (%m); continuing");
    finish(r, "I/O Error on read");
  } else if (signal) {
    wake_signal(t->wake);
  }
  return true;
}

// How a connect under way was met by the client's first bytes.
enum class Early { not_tried, handled, waits };

// The client's first bytes go to the server while its connect is under
// way, and the send tells the connect's outcome with no look of its own at
// the socket (a connect to a near server has most often completed by
// then): bytes taken, it is done and the relay starts here (start_here);
// a socket not ready yet (EAGAIN), it is still under way and the bytes wait
// in the relay's buffer for its completion in the wait (waits); any other
// error is the connect's failure, told to connected (handled, the relay
// ended). A client with nothing to send yet, or one that has ended, is
// left to the connect's look as before (not_tried).
Early send_early(Relay* r) {
  r->read_early = true;
  if (!first_read.worth()) return Early::not_tried;
  char* scratch = caller_scratch();
  if (scratch == nullptr) return Early::not_tried;
  Direction* d = &r->up;
  d->scratch = scratch;
  const char* end = nullptr;
  Step s = copy_in(d, &end);
  first_read.note(s != Step::go_on || d->len > 0 || d->eof);
  if (s != Step::go_on) {
    // The client failed or reset before its first bytes: the relay ends
    // as it would at its first read.
    finish(r, end);
    return Early::handled;
  }
  if (d->len == 0) return Early::not_tried;
  r->took_early = true;
  ssize_t n = send(r->server, d->data + d->off, d->len, MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    int error = errno;
    bool (*connected)(void*, int, const char**) = r->connected;
    r->connected = nullptr;
    if (!connected(r->argument, error, &end)) reset_on_close(r->client);
    finish(r, end != nullptr ? end : "I/O Error on write");
    return Early::handled;
  }
  if (n > 0) {
    *d->write_count += static_cast<int32_t>(n);
    d->off += static_cast<size_t>(n);
    d->len -= static_cast<size_t>(n);
  }
  if (!keep_rest(d)) {
    log_numbered("401 Internal error: out of memory");
    finish(r, "I/O Error on read");
    return Early::handled;
  }
  if (n < 0) return Early::waits;
  if (!start_here(r, POLLOUT)) {
    // Not reached: the caller's buffer exists by now.
    return Early::waits;
  }
  return Early::handled;
}

}  // namespace

int stream_relay_pool_init() {
  std::call_once(pool_once, pool_start);
  if (started.load(std::memory_order_acquire) > 0) return 0;
  errno = pool_error != 0 ? pool_error : EAGAIN;
  return -1;
}

int stream_loop_init() {
  if (my_loop != nullptr) return 0;
  if (started.load(std::memory_order_acquire) == 0) loop_mode = true;
  std::call_once(pool_once, pool_start);
  if (my_loop != nullptr) return 0;
  RelayThread* first = started.load(std::memory_order_acquire) > 0 ? shared_thread() : nullptr;
  if (first == nullptr) {
    errno = pool_error != 0 ? pool_error : EAGAIN;
    return -1;
  }
  if (!first->loop) {
    errno = EBUSY;
    return -1;
  }
  // A further loop of the process.
  std::lock_guard<std::mutex> lock(start_mutex);
  int n = started.load(std::memory_order_relaxed);
  int k = loop_count.load(std::memory_order_relaxed);
  if (k >= kMaxLoops || n >= kMaxLoops + kMaxBulkThreads) {
    errno = EAGAIN;
    return -1;
  }
  RelayThread* t = start_thread(true);
  if (t == nullptr) return -1;
  threads[n] = t;
  loops[k] = t;
  my_loop = t;
  started.store(n + 1, std::memory_order_release);
  loop_count.store(k + 1, std::memory_order_release);
  return 0;
}

void* stream_loop_self() { return my_loop; }

int stream_loops_busy(double* each, int max) {
  static Clock::time_point last = Clock::now();
  Clock::time_point now = Clock::now();
  int64_t span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
  last = now;
  int n = std::min(loop_count.load(std::memory_order_acquire), max);
  for (int i = 0; i < n; ++i) {
    RelayThread* t = loops[i];
    int64_t total = t->busy_ns.load(std::memory_order_relaxed);
    int64_t part = total - t->busy_seen;
    t->busy_seen = total;
    each[i] = span > 0 ? std::min(1.0, static_cast<double>(part) / static_cast<double>(span)) : 0;
  }
  return n;
}

int stream_loop_hand_back(int lived_ms) {
  RelayThread* t = my_loop;
  RelayThread* first = shared_thread();
  if (t == nullptr || t == first) return 0;
  Clock::time_point born_before = Clock::now() - std::chrono::milliseconds(lived_ms);
  int kept = 0;
  for (Relay* r = t->relays; r != nullptr;) {
    Relay* next = r->next;
    // One whose connect is under way moves once it is connected.
    if (r->connected == nullptr && r->born <= born_before) {
      leave(r);
      r->thread = first;
      r->armed = false;
      hand_to(first, r);
    } else {
      kept++;
    }
    r = next;
  }
  return kept;
}

int stream_loop_relays() {
  int n = 0;
  if (my_loop != nullptr)
    for (Relay* r = my_loop->relays; r != nullptr; r = r->next) n++;
  return n;
}

int stream_loop_relays_of(void* loop) {
  return loop != nullptr ? static_cast<RelayThread*>(loop)->relay_count.load(std::memory_order_relaxed) : 0;
}

int stream_loop_hand_over(void* loop, int count) {
  RelayThread* t = my_loop;
  auto* to = static_cast<RelayThread*>(loop);
  if (t == nullptr || to == nullptr || to == t) return 0;
  int moved = 0;
  for (Relay* r = t->relays; r != nullptr && moved < count;) {
    Relay* next = r->next;
    // One whose connect is under way stays: its completion is told here.
    if (r->connected == nullptr) {
      leave(r);
      r->thread = to;
      r->armed = false;
      hand_to(to, r);
      moved++;
    }
    r = next;
  }
  return moved;
}

int stream_loop_watch(int sock, uint32_t had, uint32_t events, uint64_t key) {
  return ready_set_change(my_loop->set, sock, had, events, key);
}

int stream_loop_run(int ms, READY_EVENT* events, int max) { return relay_round(my_loop, ms, events, max); }

void stream_loop_on_turn(void (*turn)(int64_t)) { turn_hook.store(turn, std::memory_order_relaxed); }

void stream_loop_wake() { stream_loop_wake_loop(shared_thread()); }

void stream_loop_wake_loop(void* loop) {
  auto* t = static_cast<RelayThread*>(loop);
  bool signal;
  {
    std::lock_guard<InboxLock> lock(t->inbox_mutex);
    signal = !t->signalled;
    t->signalled = true;
  }
  if (signal) wake_signal(t->wake);
}

int stream_kill_wake_init(CSVR_INFO* csvr) {
  if (stream_relay_pool_init() != 0) return -1;
  csvr->owner = home_thread();
  csvr->kill = relay_kill;
  return 0;
}

void stream_kill_wake_free(CSVR_INFO* csvr) {
  if (csvr->kill != relay_kill) return;
  csvr->kill = nullptr;
  csvr->owner = nullptr;
}

int stream_relay_start(int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle,
                       void (*done)(void*, const char*), void* argument) {
  return stream_relay_connecting(client, server, stats, csvr, idle, nullptr, done, argument);
}

int stream_relay_connecting(int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle,
                            bool (*connected)(void* argument, int error, const char** end),
                            void (*done)(void* argument, const char* end), void* argument, bool nonblocking,
                            bool closed_at_end, bool send_first) {
  if (csvr->kill != relay_kill && stream_kill_wake_init(csvr) != 0) return -1;
  auto* r = new (std::nothrow) Relay{
      {client, server, nullptr, nullptr, nullptr, {}, 0, 0, false, false, false, false, false, false, false,
       &stats->from_client, &stats->to_server},
      {server, client, nullptr, nullptr, nullptr, {}, 0, 0, false, false, false, false, false, false, false,
       &stats->from_server, &stats->to_client},
      client, server, stats, csvr, idle, Clock::now(), {}, {}};
  if (r == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (!slot_take(r)) {
    delete r;
    return -1;
  }
  if (!nonblocking) {
    set_nonblocking(client);
    set_nonblocking(server);
  }
  r->connected = connected;
  r->closed_at_end = closed_at_end;
  r->done = done;
  r->argument = argument;
  r->thread = static_cast<RelayThread*>(csvr->owner);
  if (connected != nullptr) {
    Early early = send_first ? send_early(r) : Early::not_tried;
    if (early == Early::handled) return 0;
    pollfd p{server, POLLOUT, 0};
    if (early == Early::not_tried && poll(&p, 1, 0) == 1 && start_here(r, p.revents)) return 0;
    // Straight into the thread's set: the connect's completion is the
    // relay's first event, and the thread takes it on then, with no wake-up
    // of its own.
    r->server_events = READY_OUT | READY_ONCE;
    if (ready_set_change(r->thread->set, server, 0, r->server_events, key_of(r, SIDE_SERVER)) == 0) return 0;
    r->server_events = 0;
  }
  hand_to(r->thread, r);
  return 0;
}

const char* stream_relay(int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle) {
  Waiter w;
  if (stream_relay_start(client, server, stats, csvr, idle, wake_waiter, &w) != 0) {
    log_numbered("401 Internal error: Unable to create thread to handle new call: %m");
    return "I/O Error on read";
  }
  std::unique_lock<std::mutex> lock(w.mutex);
  w.done.wait(lock, [&w] { return w.ended; });
  return w.end;
}

}  // namespace ostrel
