// The transport of the rule queries: one connection per process to the
// control daemon's query port, shared by every thread and pipelined.
//
// The control daemon answers the lines of one connection in order, one line
// each, so a request is sent whole under the lock and put at the tail of
// the connection's queue in the same step: the order of the queue is the
// order on the wire. One reader thread takes the answers off the connection
// and hands each to the request at the head of the queue, which wakes its
// asker. A request whose asker stopped waiting (its time ran out) stays in
// the queue, so that its late answer is taken off the line and not read as
// another's.
//
// A request may also be sent without a waiting asker (querywardhub_send):
// its answer goes to a callback that the reader calls, and the reader
// watches its time. Such a request is sent only on a connection that is up;
// anything that would have the sender wait (connecting, a full queue, a
// send that does not go out at once) is left to querywardhub_ask. A sender
// with several requests at once may hold them back (more): they join the
// queue at once but go out together, with the next send or flush, in one
// write. Every line that goes out first sends what is held, so the wire
// keeps the queue's order.
//
// A connection that ends, or that is given up, wakes every request still
// on it. Those of a connection that had answered before (a kept one that
// the daemon ended as it restarted) are sent once more on a fresh one; the
// others are refused, as no answer means no connection. Only one thread
// connects at a time; the others wait for its outcome and share it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

using Clock = std::chrono::steady_clock;

// Requests waiting for their answers on the connection at most; past it a
// request is refused at once (the daemon has stopped answering).
constexpr size_t kMaxWaiting = 4096;
// The reader's buffer; no answer line is longer than the buffer its asker
// gave, and none of those is longer than this.
constexpr size_t kReadBuffer = 65536;
// Answer bytes (the ending zero included) that a request sent without a
// waiting asker holds in its own record.
constexpr size_t kInlineAnswer = 96;

struct Request {
  enum State { kWaiting, kAnswered, kLost, kFailed };
  char* answer;  // the asker's buffer: written under the lock while it waits
  size_t size;
  State state = kWaiting;
  int error = 0;
  bool abandoned = false;   // the asker gave up; the answer is dropped
  bool kept = false;        // lost on a connection that had answered before
  bool held = false;        // in the queue, its line not sent yet
  uint32_t ended = 0;       // set (and woken) once state is final; the asker
                            // waits on it without the lock
  // A request sent without a waiting asker: its callback takes the final
  // state on the reader thread, and the reader ends it at its deadline.
  QueryDone done = nullptr;
  void* argument = nullptr;
  Clock::time_point deadline{};
  // The answer of such a request: in the record when it is short, as
  // answers are; a longer one (up to size) is given the heap when it comes.
  char inline_answer[kInlineAnswer];
  std::unique_ptr<char[]> own;
};

void log_no_answer();

// Tells the asker that its request has its final state; called without the
// lock for a request with a callback (which may log or take other locks).
void wake_asker(Request* r) {
  if (r->done != nullptr) {
    QueryResult result = r->state == Request::kAnswered ? QueryResult::kAnswered
                         : r->state == Request::kLost && r->kept ? QueryResult::kAskAgain
                                                                 : QueryResult::kFailed;
    if (r->state == Request::kFailed && r->error == ETIMEDOUT) log_no_answer();
    QueryDone done = r->done;
    r->done = nullptr;
    done(r->argument, result, r->error, result == QueryResult::kAnswered ? r->answer : nullptr);
    return;
  }
  __atomic_store_n(&r->ended, 1, __ATOMIC_RELEASE);
  WakeByAddressSingle(&r->ended);
}

struct Link {
  explicit Link(int socket) : fd(socket) {}
  ~Link() { close(fd); }
  int fd;
  uint64_t serial = 0;    // connections made before it, plus one
  bool answered = false;  // has given an answer: a kept connection
  bool dead = false;
  bool ticking = false;   // reads time out once a second to watch deadlines
  std::deque<std::shared_ptr<Request>> waiting;  // sent (or held), in order
  // What the caller's loop has read and not yet handed on (the part of a
  // line), where it reads the connection itself.
  std::unique_ptr<char[]> partial;
  size_t have = 0;
  std::string held;  // the lines of the held requests, sent with the next line
  size_t held_count = 0;  // the held requests, the last ones of waiting
};

// Everything below is guarded by the mutex. A forked child starts with all
// of it anew (reset_after_fork).
struct State {
  std::mutex mutex;
  std::shared_ptr<Link> current;
  std::condition_variable reader_wake;
  std::condition_variable round_over;
  std::vector<std::shared_ptr<Request>> to_wake;  // the reader's, woken after it unlocks
  bool reader_running = false;
  bool connecting = false;
  uint64_t round = 0;        // connect rounds finished
  uint64_t links_made = 0;   // connections made so far
  int round_error = 0;       // how the last one failed
  bool round_logged = false;  // it gave up after its attempts
  std::atomic<int> keep_mode{0};
  bool random_seeded = false;
  bool waiting_full_logged = false;
  // The caller's loop reads the connection (querywardhub_read_here): up
  // tells it of a new one; pumped is the one it watches, kept open until
  // it has let go of its socket.
  bool read_here = false;
  void (*up)() = nullptr;
  std::shared_ptr<Link> pumped;
  Clock::time_point next_expire{};
  // A loop's own connection (querywardhub_own_link): up_with(up_context)
  // tells its loop of a new one, which a thread of its own makes
  // (own_connecting while it runs).
  bool own = false;
  bool own_connecting = false;
  void (*up_with)(void*) = nullptr;
  void* up_context = nullptr;
};

// The process's connection, which every thread shares unless it has one of
// its own.
State* shared_state() {
  static State* s = new State;
  return s;
}

// The connections of the loops that have their own, for the child of a
// fork; they live as long as the process.
constexpr int kMaxOwn = 64;
State* own_states[kMaxOwn] = {};
std::atomic<int> own_count{0};
thread_local State* own_state = nullptr;

State* state() { return own_state != nullptr ? own_state : shared_state(); }

// Forgets a state's connection and requests in the child of a fork,
// closing its copies of the sockets.
void forget(State* s) {
  int fd = s->current ? s->current->fd : -1;
  int pumped = s->pumped && s->pumped != s->current ? s->pumped->fd : -1;
  int keep = s->keep_mode.load();
  new (s) State;
  s->keep_mode.store(keep);
  if (fd >= 0) close(fd);
  if (pumped >= 0) close(pumped);
}

// The child of a fork has no reader thread and no loop of the parent's and
// must not share the parent's connections: it forgets the parent's state
// (its requests belong to threads the child does not have) and closes its
// copies of the sockets; the forking thread asks on the shared connection
// from then on.
void reset_after_fork() {
  forget(shared_state());
  int n = own_count.load();
  for (int i = 0; i < n && i < kMaxOwn; ++i)
    if (own_states[i] != nullptr) forget(own_states[i]);
  own_state = nullptr;
}

void fork_handler_once() {
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, reset_after_fork); });
}

// Gives the connection up: no request is sent on it any more, and every
// request on it is woken with error (those given up by their askers are
// dropped). The socket closes with the last holder of the record.
void break_link(State* s, std::shared_ptr<Link> link, int error) {
  if (link->dead) return;
  link->dead = true;
  shutdown(link->fd, SHUT_RDWR);
  if (s->current == link) s->current.reset();
  for (auto& r : link->waiting) {
    if (r->abandoned) continue;
    r->state = Request::kLost;
    r->error = error;
    // A line never sent was not refused by anyone: it is asked anew.
    r->kept = link->answered || r->held;
    // A callback runs once the lock is let go (by the reader).
    if (r->done != nullptr) s->to_wake.push_back(r);
    else wake_asker(r.get());
  }
  link->waiting.clear();
  link->held.clear();
  link->held_count = 0;
  if (!s->to_wake.empty()) s->reader_wake.notify_one();
}

// Sends the held lines, and with them (data, length) when given, in one
// write; true when all of it went out. Otherwise the connection is given
// up (a part of a line would join the next one) unless nothing went out
// and nothing was held: then *untouched tells the caller that the
// connection still stands. Called with the lock held.
bool send_with_held(State* s, const std::shared_ptr<Link>& link, const char* data, size_t length, int* error,
                    bool* untouched) {
  *untouched = false;
  ssize_t n;
  size_t total;
  int sent_error = 0;
  if (link->held.empty()) {
    total = length;
    n = send(link->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    sent_error = errno;
  } else {
    // The held lines and the new one in one buffer and one send (the
    // runtime build has no gathering send).
    size_t held = link->held.size();
    try {
      if (length > 0) link->held.append(data, length);
    } catch (const std::bad_alloc&) {
      *error = ENOMEM;
      break_link(s, link, ECONNABORTED);
      return false;
    }
    total = link->held.size();
    n = send(link->fd, link->held.data(), total, MSG_NOSIGNAL | MSG_DONTWAIT);
    sent_error = errno;
    if (n != static_cast<ssize_t>(total)) link->held.resize(held);
  }
  if (n == static_cast<ssize_t>(total)) {
    for (size_t i = link->waiting.size() - link->held_count; i < link->waiting.size(); ++i)
      link->waiting[i]->held = false;
    link->held.clear();
    link->held_count = 0;
    return true;
  }
  *error = n < 0 ? sent_error : EAGAIN;
  if (n < 0 && (*error == EAGAIN || *error == EWOULDBLOCK) && link->held.empty()) {
    *untouched = true;
    return false;
  }
  break_link(s, link, ECONNABORTED);
  return false;
}

// Whether the request's answer buffer takes bytes (no more than its size):
// an answer longer than the record holds gets the heap.
bool answer_room(Request* r, size_t bytes) {
  if (r->answer != r->inline_answer || bytes <= kInlineAnswer) return true;
  r->own.reset(new (std::nothrow) char[bytes]);
  if (r->own == nullptr) return false;
  r->answer = r->own.get();
  return true;
}

// One whole answer line (line feed included) for the request at the head.
void deliver(State* s, const std::shared_ptr<Link>& link, const char* line, size_t length) {
  if (link->waiting.empty()) {
    // An answer nobody asked for: the two ends no longer agree.
    break_link(s, link, EPROTO);
    return;
  }
  std::shared_ptr<Request> r = std::move(link->waiting.front());
  link->waiting.pop_front();
  link->answered = true;
  if (r->abandoned) return;
  if (length + 1 > r->size || !answer_room(r.get(), length + 1)) {
    r->state = Request::kFailed;
    r->error = ENOMEM;
  } else {
    memcpy(r->answer, line, length);
    r->answer[length] = '\0';
    r->state = Request::kAnswered;
  }
  // Woken once the reader lets go of the lock, so that the asker does not
  // wait for it.
  s->to_wake.push_back(std::move(r));
}

// Wakes the askers and runs the callbacks of the requests that reached
// their final state, without the lock.
void wake_finished(State* s, std::unique_lock<std::mutex>& lock, std::vector<std::shared_ptr<Request>>* woken) {
  if (s->to_wake.empty()) return;
  woken->swap(s->to_wake);
  lock.unlock();
  for (auto& r : *woken) wake_asker(r.get());
  woken->clear();
  lock.lock();
}

// A request sent without an asker that is past its deadline fails as a
// waiting asker's would: the connection is given up, so that the next
// request starts on a fresh one.
void expire(State* s, const std::shared_ptr<Link>& link) {
  Clock::time_point now = Clock::now();
  for (auto& r : link->waiting) {
    if (r->done == nullptr || r->abandoned || now < r->deadline) continue;
    r->abandoned = true;
    r->state = Request::kFailed;
    r->error = ETIMEDOUT;
    s->to_wake.push_back(r);
    break_link(s, link, ECONNABORTED);
    return;
  }
}

// Hands the whole lines of what was read (*have bytes of buffer) to their
// requests and keeps the part of a line that follows at the buffer's start.
void take_lines(State* s, const std::shared_ptr<Link>& link, char* buffer, size_t* have) {
  size_t start = 0;
  while (!link->dead) {
    auto* lf = static_cast<char*>(memchr(buffer + start, '\n', *have - start));
    if (lf == nullptr) break;
    size_t length = static_cast<size_t>(lf - (buffer + start)) + 1;
    deliver(s, link, buffer + start, length);
    start += length;
  }
  if (link->dead) return;
  memmove(buffer, buffer + start, *have - start);
  *have -= start;
  if (*have == 0) return;
  // A part of a line: it must still fit the buffer of the request it
  // answers, or that request fails and the connection is given up (the
  // rest of that line cannot be told from the next answer).
  if (link->waiting.empty()) {
    break_link(s, link, EPROTO);
  } else if (*have + 1 >= link->waiting.front()->size || *have >= kReadBuffer) {
    std::shared_ptr<Request> r = std::move(link->waiting.front());
    link->waiting.pop_front();
    if (!r->abandoned) {
      r->state = Request::kFailed;
      r->error = ENOMEM;
      s->to_wake.push_back(std::move(r));
    }
    break_link(s, link, ECONNABORTED);
  }
}

// Reads answers off the connection of the moment, until it ends; then
// waits for the next one. Where the caller's loop reads the connection
// (querywardhub_read_here), the reader only runs the callbacks of requests
// that other threads ended.
void reader_main() {
  State* s = state();
  auto* buffer = static_cast<char*>(malloc(kReadBuffer));
  if (buffer == nullptr) abort();
  std::unique_lock<std::mutex> lock(s->mutex);
  std::vector<std::shared_ptr<Request>> woken;
  for (;;) {
    s->reader_wake.wait(lock, [s] { return (s->current != nullptr && !s->read_here) || !s->to_wake.empty(); });
    wake_finished(s, lock, &woken);
    if (s->current == nullptr || s->read_here) continue;
    std::shared_ptr<Link> link = s->current;
    size_t have = 0;
    while (!link->dead) {
      wake_finished(s, lock, &woken);
      lock.unlock();
      ssize_t n = recv(link->fd, buffer + have, kReadBuffer - have, 0);
      int error = errno;
      lock.lock();
      if (n < 0 && error == EINTR) continue;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK) && link->ticking) {
        expire(s, link);
        continue;
      }
      if (n <= 0) {
        break_link(s, link, n == 0 ? EPIPE : error);
        break;
      }
      have += static_cast<size_t>(n);
      take_lines(s, link, buffer, &have);
      if (link->dead) break;
      if (link->ticking) expire(s, link);
    }
    wake_finished(s, lock, &woken);
    link.reset();  // the last holder closes the socket
  }
}

// Starts the reader thread once per process; false (errno set) when it
// cannot start.
bool reader_started(State* s) {
  if (s->reader_running) return true;
  fork_handler_once();
  // The reader takes no signal: they stay with the threads that expect
  // them (a single-threaded program's own handlers included).
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  bool started = true;
  try {
    std::thread(reader_main).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (!started) {
    errno = EAGAIN;
    return false;
  }
  s->reader_running = true;
  return true;
}

// Whether config_get_int takes the text as it is (it warns of any other).
bool whole_number(const char* text) {
  char* end = nullptr;
  strtol(text, &end, 0);
  return *end == '\0' || isspace(static_cast<unsigned char>(*end));
}

// How long one query may wait for the control daemon, connecting and
// answering included: "query.timeout" seconds in config.cf (default 30).
// Every request asks for its time-out: the setting is kept by each thread
// while the settings stay as they were (config_cache_version), except an
// unreadable one, which is looked up, and warned of, each time as before.
Clock::duration query_timeout() {
  thread_local unsigned kept_version = 0;
  thread_local long kept_seconds = 0;
  unsigned version = config_cache_version();
  long seconds;
  if (version != 0 && version == kept_version) {
    seconds = kept_seconds;
  } else {
    char value[64];
    bool kept = config_lookup(CONFIG_CF_PATH, "query.timeout", value, sizeof value) < 0 || whole_number(value);
    seconds = config_get_int("query.timeout", 30);
    kept_version = kept ? version : 0;
    kept_seconds = seconds;
  }
  if (seconds < 1) seconds = 1;
  if (seconds > 3600) seconds = 3600;
  return std::chrono::seconds(seconds);
}

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// A new connection to the query port, or -1 (errno set). *fatal when the
// socket itself could not be made, which no retry mends.
int connect_query_port(Clock::time_point deadline, bool* fatal) {
  *fatal = false;
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || !querywardhub_sockopts(sock)) {
    int saved = errno;
    if (sock >= 0) close(sock);
    errno = saved;
    *fatal = true;
    return -1;
  }
  // A connect that the daemon's full backlog leaves hanging ends with the
  // deadline too.
  int left = ms_left(deadline);
  timeval tv{left / 1000, (left % 1000) * 1000};
  if (left == 0) tv.tv_usec = 1000;
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(QUERY_PORT);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    int saved = errno == EINPROGRESS || errno == EAGAIN ? ETIMEDOUT : errno;
    close(sock);
    errno = saved;
    return -1;
  }
  return sock;
}

enum class Connect { kDone, kFailed, kGaveUp };

// Makes the connection, or waits for the thread that is making it and
// shares its outcome. Called and returns with the lock held; connecting
// and the pauses between attempts happen without it. kGaveUp: the attempts
// ran out (the caller logs it); kFailed: an error no retry mends.
Connect connect_link(State* s, std::unique_lock<std::mutex>& lock, Clock::time_point deadline, int* error) {
  if (s->connecting) {
    uint64_t round = s->round;
    if (!s->round_over.wait_until(lock, deadline, [s, round] { return s->round != round; })) {
      *error = ETIMEDOUT;
      return Connect::kGaveUp;
    }
    // A round that connected is done even when its connection ended again
    // meanwhile: the caller looks for one anew.
    if (s->current || s->round_error == 0) return Connect::kDone;
    *error = s->round_error;
    return s->round_logged ? Connect::kGaveUp : Connect::kFailed;
  }
  s->connecting = true;
  if (!s->random_seeded) {
    srand(static_cast<unsigned>(getpid()));
    s->random_seeded = true;
  }
  lock.unlock();
  int sock = -1;
  Connect outcome = Connect::kDone;
  for (int attempt = 1;; attempt++) {
    bool fatal = false;
    sock = connect_query_port(deadline, &fatal);
    if (sock >= 0) break;
    *error = errno;
    if (fatal || *error == ENOENT) {
      outcome = Connect::kFailed;
      break;
    }
    long micros = (rand() & 0xFFFF) + 50000L * attempt;
    auto pause = std::chrono::milliseconds((micros + 999) / 1000);
    if (attempt >= QUERY_ATTEMPTS || Clock::now() + pause >= deadline) {
      outcome = Connect::kGaveUp;
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  lock.lock();
  s->connecting = false;
  s->round++;
  if (sock >= 0) {
    s->round_error = 0;
    s->current = std::make_shared<Link>(sock);
    s->current->serial = ++s->links_made;
    // A connection kept for good may carry requests without a waiting
    // asker: its reads time out once a second, so that the reader sees
    // their deadlines pass even when nothing comes (a read already waiting
    // would not take a later time-out).
    if (s->keep_mode < 0) {
      timeval tick{1, 0};
      s->current->ticking = setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) == 0;
    }
    if (s->up_with != nullptr) s->up_with(s->up_context);
    else if (s->read_here) s->up();
    else s->reader_wake.notify_one();
  } else {
    s->round_error = *error;
    s->round_logged = outcome == Connect::kGaveUp;
  }
  s->round_over.notify_all();
  return outcome;
}

// A query that got no answer: refused (fail closed), with a 301 line when
// the daemon took it and did not answer in time.
int answer_failed(int error, Clock::duration timeout) {
  if (error == ETIMEDOUT) {
    log_numbered("301 Internal warning: no answer from wardhub within %ld seconds; connection refused",
                 static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  errno = error;
  return -1;
}

void log_no_answer() { answer_failed(ETIMEDOUT, query_timeout()); }

int connect_failed(int error) {
  errno = error;
  log_numbered("301 Internal warning: Unable to connect to wardhub: %m");
  errno = error;
  return -1;
}

// Makes a loop's own connection on a thread of its own, so that the loop
// never waits for it; until it is up the loop's requests are asked on the
// shared connection (querywardhub_send refuses them). Called with the
// state's lock held. A failure is not logged here: the askers that meet
// it on the shared connection log it.
void connect_own(State* s) {
  s->own_connecting = true;
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    std::thread([s] {
      std::unique_lock<std::mutex> lock(s->mutex);
      int error = 0;
      connect_link(s, lock, Clock::now() + query_timeout(), &error);
      s->own_connecting = false;
      s->round_over.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    s->own_connecting = false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

int querywardhub_sockopts(int socket) {
  linger lg{1, 0};
  int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return 0;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return 0;
  return 1;
}

void querywardhub_keep(int mode) {
  State* s = state();
  if (s->keep_mode.load(std::memory_order_relaxed) < 0) return;  // kept for good
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->keep_mode < 0) return;
  s->keep_mode = mode;
  if (mode == 0 && s->current && s->current->waiting.empty()) break_link(s, s->current, ECONNABORTED);
}

void query_reset() {
  State* s = state();
  std::lock_guard<std::mutex> lock(s->mutex);
  s->keep_mode = 0;
  if (s->current) break_link(s, s->current, ECONNABORTED);
}

int querywardhub_ask(const char* request, char* answer, size_t size) {
  Clock::duration timeout = query_timeout();
  Clock::time_point deadline = Clock::now() + timeout;
  size_t length = strlen(request);
  // One line exactly, or the answers would no longer pair with the
  // requests on the shared connection.
  if (length == 0 || memchr(request, '\n', length) != request + length - 1 || size < 2) {
    errno = EINVAL;
    return -1;
  }
  if (size > kReadBuffer) size = kReadBuffer;

  // A waiting asker never waits on a loop's own connection: its loop is the
  // one that would read the answer.
  State* s = shared_state();
  auto r = std::make_shared<Request>();
  r->answer = answer;
  r->size = size;
  std::unique_lock<std::mutex> lock(s->mutex);
  if (!reader_started(s)) return -1;
  bool resent = false;
  for (int sends = 1;; sends++) {
    if (sends > 1 && Clock::now() >= deadline) {
      lock.unlock();
      return answer_failed(ETIMEDOUT, timeout);
    }
    if (!s->current) {
      int error = 0;
      Connect c = connect_link(s, lock, deadline, &error);
      if (c != Connect::kDone) {
        lock.unlock();
        if (c == Connect::kGaveUp) return connect_failed(error);
        errno = error;
        return -1;
      }
      if (!s->current) continue;  // ended again already: connect anew
    }
    std::shared_ptr<Link> link = s->current;
    if (link->waiting.size() >= kMaxWaiting) {
      bool first = !s->waiting_full_logged;
      s->waiting_full_logged = true;
      lock.unlock();
      if (first)
        log_numbered("301 Internal warning: %zu queries wait for wardhub's answers; connection refused", kMaxWaiting);
      errno = EAGAIN;
      return -1;
    }
    // The line goes out whole (after what is held) or the connection is
    // given up: a part of it would join the next request's line.
    int send_error = 0;
    bool untouched = false;
    if (!send_with_held(s, link, request, length, &send_error, &untouched)) {
      if (untouched) break_link(s, link, ECONNABORTED);
      if (sends < QUERY_ATTEMPTS && Clock::now() < deadline) continue;
      lock.unlock();
      return connect_failed(send_error);
    }
    r->state = Request::kWaiting;
    r->ended = 0;
    link->waiting.push_back(r);
    lock.unlock();
    // The reader sets the final state and then the word; the wait needs no
    // lock, and an answer in a connection kept for good is taken without
    // one.
    for (;;) {
      if (__atomic_load_n(&r->ended, __ATOMIC_ACQUIRE) != 0) break;
      int ms = ms_left(deadline);
      if (ms == 0) break;
      uint32_t zero = 0;
      WaitOnAddress(&r->ended, &zero, sizeof zero, static_cast<DWORD>(ms));
    }
    if (__atomic_load_n(&r->ended, __ATOMIC_ACQUIRE) != 0 && r->state == Request::kAnswered &&
        s->keep_mode.load(std::memory_order_relaxed) < 0)
      return 0;
    lock.lock();
    if (r->state == Request::kWaiting) {
      // The daemon took the line and did not answer in time: the connection
      // is given up, so that the next request starts on a fresh one.
      r->abandoned = true;
      break_link(s, link, ECONNABORTED);
      lock.unlock();
      return answer_failed(ETIMEDOUT, timeout);
    }
    switch (r->state) {
      case Request::kAnswered:
        if (s->keep_mode == 0 && link->waiting.empty()) break_link(s, link, ECONNABORTED);
        return 0;
      case Request::kLost:
        // A kept connection that the control daemon ended (it restarted)
        // never answered the request there: it is sent once more.
        if (r->kept && !resent && Clock::now() < deadline) {
          resent = true;
          continue;
        }
        break;
      default:
        break;
    }
    int error = r->error;
    lock.unlock();
    return answer_failed(error, timeout);
  }
}

int querywardhub_send(const char* request, size_t size, QueryDone done, void* argument, bool more) {
  size_t length = strlen(request);
  if (length == 0 || memchr(request, '\n', length) != request + length - 1 || size < 2 || done == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (size > kReadBuffer) size = kReadBuffer;
  Clock::time_point deadline = Clock::now() + query_timeout();
  State* s = state();
  std::unique_lock<std::mutex> lock(s->mutex);
  // Only on a connection kept for good (whose reads tick) and up now:
  // connecting, a full queue and the closing of a connection that falls
  // idle are the waiting asker's.
  std::shared_ptr<Link> link = s->current;
  if (s->own && !link && !s->own_connecting) connect_own(s);
  if (s->keep_mode < 0 && s->reader_running && link && !link->dead && link->waiting.size() < kMaxWaiting) {
    if (link->ticking) {
      auto r = std::make_shared<Request>();
      r->answer = r->inline_answer;
      r->size = size;
      r->done = done;
      r->argument = argument;
      r->deadline = deadline;
      if (more) {
        try {
          link->held.append(request, length);
        } catch (const std::bad_alloc&) {
          errno = ENOMEM;
          return -1;
        }
        r->held = true;
        link->waiting.push_back(std::move(r));
        link->held_count++;
        return 0;
      }
      int error = 0;
      bool untouched = false;
      if (send_with_held(s, link, request, length, &error, &untouched)) {
        link->waiting.push_back(std::move(r));
        return 0;
      }
    }
  }
  errno = EWOULDBLOCK;
  return -1;
}

void querywardhub_flush() {
  State* s = state();
  std::lock_guard<std::mutex> lock(s->mutex);
  std::shared_ptr<Link> link = s->current;
  if (!link || link->dead || link->held.empty()) return;
  // What cannot go out now is asked anew through the callbacks (the
  // connection is given up, and held requests come back as "ask again").
  int error = 0;
  bool untouched = false;
  send_with_held(s, link, nullptr, 0, &error, &untouched);
}

void querywardhub_read_here(void (*up)()) {
  State* s = state();
  std::lock_guard<std::mutex> lock(s->mutex);
  s->read_here = up != nullptr;
  s->up = up;
  if (!s->read_here) {
    // The reader takes the connection back.
    s->pumped.reset();
    s->reader_wake.notify_one();
  }
}

int querywardhub_own_link(void (*up)(void*), void* context) {
  if (own_state != nullptr) return 0;
  int slot = own_count.fetch_add(1);
  if (slot >= kMaxOwn) {
    own_count.fetch_sub(1);
    errno = EMFILE;
    return -1;
  }
  auto* s = new (std::nothrow) State;
  if (s == nullptr) {
    own_count.fetch_sub(1);
    errno = ENOMEM;
    return -1;
  }
  fork_handler_once();
  s->keep_mode.store(shared_state()->keep_mode.load());
  s->own = true;
  s->read_here = true;
  s->reader_running = true;  // the loop is its reader
  s->up_with = up;
  s->up_context = context;
  own_states[slot] = s;
  own_state = s;
  std::lock_guard<std::mutex> lock(s->mutex);
  connect_own(s);
  return 0;
}

bool querywardhub_connect(int ms) {
  State* s = state();
  std::unique_lock<std::mutex> lock(s->mutex);
  // The process's connection is read by the reader unless a loop reads it;
  // either way the reader runs the callbacks, and a request is sent
  // without waiting only once it runs.
  if (!reader_started(s)) return false;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  // A loop's own connection that its thread is making: its outcome.
  s->round_over.wait_until(lock, deadline, [s] { return !s->own_connecting; });
  if ((!s->current || s->current->dead) && !s->own_connecting) {
    int error = 0;
    connect_link(s, lock, deadline, &error);
  }
  return s->current && !s->current->dead;
}

void querywardhub_pump(bool readable, void (*watch)(int had, int fd)) {
  State* s = state();
  std::unique_lock<std::mutex> lock(s->mutex);
  std::shared_ptr<Link> link = s->pumped;
  if (link && !link->dead && readable) {
    if (!link->partial) link->partial.reset(new (std::nothrow) char[kReadBuffer]);
    if (!link->partial) break_link(s, link, ENOMEM);
    while (!link->dead) {
      size_t room = kReadBuffer - link->have;
      ssize_t n = recv(link->fd, link->partial.get() + link->have, room, MSG_DONTWAIT);
      int error = errno;
      if (n < 0 && error == EINTR) continue;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) break;
      if (n <= 0) {
        break_link(s, link, n == 0 ? EPIPE : error);
        break;
      }
      link->have += static_cast<size_t>(n);
      take_lines(s, link, link->partial.get(), &link->have);
      if (static_cast<size_t>(n) < room) break;  // nothing more for now
    }
  }
  // Requests past their deadline, looked for a few times a second.
  Clock::time_point now = Clock::now();
  if (link && !link->dead && now >= s->next_expire) {
    s->next_expire = now + std::chrono::milliseconds(100);
    expire(s, link);
  }
  std::vector<std::shared_ptr<Request>> woken;
  wake_finished(s, lock, &woken);
  std::shared_ptr<Link> up = s->current && !s->current->dead ? s->current : nullptr;
  if (up == s->pumped) return;
  // The old socket stays open (held here) until the loop has let go of it,
  // so that its number is not another's meanwhile.
  std::shared_ptr<Link> old = std::move(s->pumped);
  s->pumped = up;
  int had = old ? old->fd : -1;
  int fd = up ? up->fd : -1;
  lock.unlock();
  watch(had, fd);
}

namespace {

// The query connection that gave every answer kept since the caches were
// last emptied: the one up then, or else the next one made.
uint64_t answering_link() {
  State* s = state();
  std::lock_guard<std::mutex> lock(s->mutex);
  return s->current && !s->current->dead ? s->current->serial : s->links_made + 1;
}

// Whether that connection is still up: then the daemon that gave those
// answers is still there, whatever the watch missed meanwhile.
bool answering_link_up(uint64_t serial) {
  State* s = state();
  std::lock_guard<std::mutex> lock(s->mutex);
  if (!s->current || s->current->dead || s->current->serial != serial) return false;
  pollfd p{s->current->fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 0;
}

// The watch: a connection to the query port that carries no request. The
// control daemon never writes on it, so it turns readable only when it
// ends, and the daemon that gave the answers seen so far is gone.
void watch_wardhub(void (*changed)()) {
  bool gap = false;      // no watched connection since the last call
  bool watched = false;  // a daemon was watched before
  uint64_t answering = 1;  // the first query connection of the process
  for (;;) {
    bool fatal = false;
    int sock = connect_query_port(Clock::now() + std::chrono::seconds(2), &fatal);
    if (sock < 0) {
      gap = true;
      // At start-up the daemon usually comes up with the proxy: the first
      // watch is made soon after it listens, before many answers are kept
      // that its start would empty again.
      std::this_thread::sleep_for(watched ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100));
      continue;
    }
    watched = true;
    // A daemon reached after a time without one may be another than the
    // one that answered meanwhile, unless that one's query connection
    // has stayed up all along.
    if (gap && !answering_link_up(answering)) changed();
    gap = false;
    pollfd p{sock, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(sock);
    answering = answering_link();
    changed();
    gap = true;
    // A daemon that closes new connections at once (its table full) is
    // not asked again at once.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

bool querywardhub_watch(void (*changed)()) {
  try {
    std::thread(watch_wardhub, changed).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace ostrel
