// The TCP data relay of streamward: one buffer per direction while data is
// in flight, a slow receiver stops reading from its sender, an end of input
// is passed on as a half-close, and an idle relay sleeps until one of its
// sockets or its kill wake descriptor needs it. A burst that fills a buffer
// goes on through a kernel pipe, which moves the bytes from socket to
// socket without copying them through the process; the pipe, like the
// buffer, exists only while data is in flight.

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
#include "platform/zerocopy.h"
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
  bool eof = false;      // the source has closed
  bool shut = false;     // the close has been passed on
  int32_t* read_count;
  int32_t* write_count;
};

void set_nonblocking(int s) {
  unsigned long on = 1;
  ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on);
}

enum class Step { go_on, done, fail };

// Reads (or moves) in one direction per wake-up at most.
constexpr int STREAM_ROUNDS = 8;

// Nothing in flight: an idle direction holds neither buffer nor pipe.
void release(Direction* d) {
  free(d->buffer);
  d->buffer = nullptr;
  d->data = nullptr;
  zc_pipe_close(&d->pipe);
  d->in_pipe = false;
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
  if (!d->short_read && !d->no_pipe) d->bulk = true;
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
  char scratch[STREAM_BUFFER];
  Direction up{client, server, scratch, nullptr, nullptr, {}, 0, 0, false, false, false, false, false, false,
               &stats->from_client, &stats->to_server};
  Direction down{server, client, scratch, nullptr, nullptr, {}, 0, 0, false, false, false, false, false, false,
                 &stats->from_server, &stats->to_client};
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
  Clock::time_point stats_due = last;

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
          Step s = take_in(d, readable && round == 0, &end);
          if (s == Step::fail) return end;
          if (s == Step::done) return nullptr;
          fresh = d->len > 0;
          if (!fresh) break;
        }
        if (d->len == 0 || !(fresh || writable)) break;
        if (copy_out(d, &end) == Step::fail) return end;
        moved = true;
        if (d->len > 0) {
          // The destination is full: wait for room.
          if (!keep_rest(d)) {
            log_numbered("401 Internal error: out of memory");
            return "I/O Error on read";
          }
          break;
        }
        if (d->short_read && !d->in_pipe) break;  // the source is empty for now
      }
      // Nothing in flight when the rounds end: the wait holds no buffer
      // or pipe either.
      if (d->len == 0) release(d);
      if (d->eof && d->len == 0 && !d->shut) {
        shutdown(d->to, SHUT_WR);
        d->shut = true;
      }
    }
    // The interval line is due at most once a second; between the times
    // the statistics name, the relay does not ask (one second early, as
    // they count in whole seconds).
    if (moved && last >= stats_due) {
      int left = stats_interval(stats, 0);
      stats_due = last + std::chrono::seconds(left > 1 ? left - 1 : 0);
    }
  }
}

}  // namespace

}  // namespace ostrel
