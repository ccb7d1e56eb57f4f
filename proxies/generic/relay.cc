// The TCP data relay of streamward: one fixed buffer per direction, a slow
// receiver stops reading from its sender, an end of input is passed on as a
// half-close, and a kill is seen within a fraction of a second even on an
// idle connection.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/daemon/log.h"
#include "lib/daemon/stats.h"
#include "platform/winsock.h"
#include "proxies/generic/generic.h"

namespace ostrel {

namespace {

struct Direction {
  int from;
  int to;
  char buffer[STREAM_BUFFER];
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
Step copy_in(Direction* d, const char** end) {
  ssize_t n = recv(d->from, d->buffer, sizeof d->buffer, 0);
  if (n == 0) {
    d->eof = true;
    return Step::go_on;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Step::go_on;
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

}  // namespace

const char* stream_relay(int client, int server, STATS_INFO* stats, CSVR_INFO* csvr, long idle) {
  using Clock = std::chrono::steady_clock;
  set_nonblocking(client);
  set_nonblocking(server);
  static_assert(sizeof(Direction) > STREAM_BUFFER);
  Direction up{client, server, {}, 0, 0, false, false, &stats->from_client, &stats->to_server};
  Direction down{server, client, {}, 0, 0, false, false, &stats->from_server, &stats->to_client};
  Direction* dirs[2] = {&up, &down};
  Clock::time_point last = Clock::now();

  for (;;) {
    if (csvr->flags & CSVR_KILLED) return "Killed by operator";
    if (up.shut && down.shut) return nullptr;

    pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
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
    int wait_ms = STREAM_KILL_POLL_MS;
    if (idle > 0) {
      auto left = std::chrono::seconds(idle) - (Clock::now() - last);
      long left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      if (left_ms <= 0) return "Idle timeout";
      if (left_ms < wait_ms) wait_ms = static_cast<int>(left_ms);
    }
    int rc = poll(fds, 2, wait_ms);
    if (rc == 0) continue;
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

}  // namespace ostrel
