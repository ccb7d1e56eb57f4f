// The TCP data relay of streamward: one buffer per direction while data is
// in flight, a slow receiver stops reading from its sender, an end of input
// is passed on as a half-close, and an idle relay sleeps until one of its
// sockets or its kill wake descriptor needs it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <cstring>

#include "lib/daemon/log.h"
#include "lib/daemon/stats.h"
#include "platform/netload.h"
#include "platform/winsock.h"
#include "proxies/generic/generic.h"

namespace ostrel {

namespace {

struct Direction {
  int from;
  int to;
  char* buffer;  // allocated while data is in flight
  size_t off = 0;
  size_t len = 0;
  bool eof = false;   // the source has closed
  bool shut = false;  // the close has been passed on
  int32_t* read_count;
  int32_t* write_count;
};

void set_nonblocking(int s) {
  unsigned long on = 1;
  ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on);
}

enum class Step { go_on, done, fail };

// Buffers copied in one direction per wake-up at most.
constexpr int STREAM_ROUNDS = 8;

// Receives into an empty buffer. Sets *end on a failure.
void release(Direction* d) {
  free(d->buffer);
  d->buffer = nullptr;
}

Step copy_in(Direction* d, const char** end) {
  if (!d->buffer) {
    d->buffer = static_cast<char*>(malloc(STREAM_BUFFER));
    if (!d->buffer) {
      log_numbered("401 Internal error: out of memory");
      *end = "I/O Error on read";
      return Step::fail;
    }
  }
  ssize_t n = recv(d->from, d->buffer, STREAM_BUFFER, 0);
  if (n == 0) {
    d->eof = true;
    release(d);
    return Step::go_on;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // Nothing in flight: an idle connection holds no buffer.
      if (errno != EINTR) release(d);
      return Step::go_on;
    }
    if (errno == ECONNRESET) return Step::done;
    errno = WSAGetLastError();
    log_numbered("301 Internal warning: failed to read data: %m");
    *end = "I/O Error on read";
    return Step::fail;
  }
  *d->read_count += static_cast<int32_t>(n);
  d->off = 0;
  d->len = static_cast<size_t>(n);
  return Step::go_on;
}

// Sends what the buffer holds; a partial send keeps the rest.
Step copy_out(Direction* d, const char** end) {
  ssize_t n = send(d->to, d->buffer + d->off, d->len, MSG_NOSIGNAL);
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

const char* relay_loop(Direction* (&dirs)[2], int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle);

// Called under the connection chain's lock: only signals.
void kill_wake(CSVR_INFO* info) {
  wake_signal(static_cast<int>(reinterpret_cast<intptr_t>(info->owner)) - 1);
}

}  // namespace

int stream_kill_wake_init(CSVR_INFO* csvr) {
  int fd = wake_create();
  if (fd < 0) return -1;
  csvr->owner = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
  csvr->kill = kill_wake;
  return fd;
}

void stream_kill_wake_free(CSVR_INFO* csvr) {
  if (csvr->kill != kill_wake) return;
  wake_close(static_cast<int>(reinterpret_cast<intptr_t>(csvr->owner)) - 1);
  csvr->kill = nullptr;
  csvr->owner = nullptr;
}

const char* stream_relay(int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle) {
  set_nonblocking(client);
  set_nonblocking(server);
  Direction up{client, server, nullptr, 0, 0, false, false, &stats->from_client, &stats->to_server};
  Direction down{server, client, nullptr, 0, 0, false, false, &stats->from_server, &stats->to_client};
  Direction* dirs[2] = {&up, &down};
  const char* end = relay_loop(dirs, client, server, stats, csvr, idle);
  release(&up);
  release(&down);
  return end;
}

namespace {

const char* relay_loop(Direction* (&dirs)[2], int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle) {
  using Clock = std::chrono::steady_clock;
  Direction& up = *dirs[0];
  Direction& down = *dirs[1];
  // Without a wake descriptor the kill mark is looked at between waits.
  int wake = csvr->kill == kill_wake ? static_cast<int>(reinterpret_cast<intptr_t>(csvr->owner)) - 1 : -1;
  Clock::time_point last = Clock::now();

  for (;;) {
    if (__atomic_load_n(&csvr->flags, __ATOMIC_ACQUIRE) & CSVR_KILLED) return "Killed by operator";
    if (up.shut && down.shut) return nullptr;

    pollfd fds[3] = {{client, 0, 0}, {server, 0, 0}, {wake, POLLIN, 0}};
    for (Direction* d : dirs) {
      pollfd& in = d->from == client ? fds[0] : fds[1];
      pollfd& out = d->to == client ? fds[0] : fds[1];
      if (d->len == 0 && !d->eof) in.events |= POLLIN;
      if (d->len > 0) out.events |= POLLOUT;
    }
    // A socket with nothing asked of it is left out, so that its hang-up
    // does not wake the wait again and again.
    for (pollfd& p : fds)
      if (p.events == 0) p.fd = -1;
    int wait_ms = wake >= 0 ? -1 : STREAM_KILL_POLL_MS;
    if (idle > 0) {
      auto left = std::chrono::seconds(idle) - (Clock::now() - last);
      long left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      if (left_ms <= 0) return "Idle timeout";
      if (wait_ms < 0 || left_ms < wait_ms) wait_ms = static_cast<int>(left_ms < INT_MAX ? left_ms : INT_MAX);
    }
    int rc = poll(fds, 3, wait_ms);
    if (rc == 0) continue;
    if (rc > 0 && fds[2].revents && !(fds[0].revents | fds[1].revents)) continue;  // the kill
    if (rc < 0) {
      if (errno != EINTR) {
        log_numbered("301 Internal warning: select failed (%m); continuing");
        sleep(1);
      }
      continue;
    }
    last = Clock::now();

    bool moved = false;
    for (Direction* d : dirs) {
      const pollfd& in = d->from == client ? fds[0] : fds[1];
      const pollfd& out = d->to == client ? fds[0] : fds[1];
      const char* end = nullptr;
      bool readable = (in.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      bool writable = (out.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      // While data flows, keep copying without a wait in between: each
      // buffer that was sent whole is followed by another read, up to a
      // few rounds, so that a busy connection costs few waits and the
      // other direction still gets its turn.
      for (int round = 0; round < STREAM_ROUNDS; ++round) {
        bool fresh = false;
        if (d->len == 0 && !d->eof && (readable || round > 0)) {
          Step s = copy_in(d, &end);
          if (s == Step::fail) return end;
          if (s == Step::done) return nullptr;
          fresh = d->len > 0;
          if (!fresh) break;
        }
        if (d->len == 0 || !(fresh || writable)) break;
        if (copy_out(d, &end) == Step::fail) return end;
        moved = true;
        if (d->len > 0) break;  // the destination is full: wait for room
      }
      if (d->eof && d->len == 0 && !d->shut) {
        shutdown(d->to, SHUT_WR);
        d->shut = true;
      }
    }
    if (moved) stats_interval(stats, 0);
  }
}

}  // namespace

}  // namespace ostrel
