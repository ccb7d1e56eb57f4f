// Line-buffered socket connection.
#include "lib/daemon/connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/daemon/flavour.h"
#include "platform/net/winsock.h"

namespace ostrel {

namespace {

ssize_t conn_raw_read(CONNECTION* c, char* buf, size_t size) {
  if (c->flags & CONN_FD_IO) return ::read(c->sock, buf, size);
  return ::recv(c->sock, buf, size, 0);
}

ssize_t conn_raw_write(CONNECTION* c, const char* buf, size_t size) {
  if (c->flags & CONN_FD_IO) return ::write(c->sock, buf, size);
  return ::send(c->sock, buf, size, MSG_NOSIGNAL);
}

// Resizes a buffer, keeping the offsets of the pointers into it.
bool conn_resize(char** start, char** end, char** p1, char** p2, size_t new_size) {
  size_t o1 = *p1 - *start, o2 = *p2 - *start;
  char* n = static_cast<char*>(realloc(*start, new_size));
  if (!n) return false;
  *start = n;
  *end = n + new_size;
  *p1 = n + o1;
  *p2 = n + o2;
  return true;
}

void conn_timed_out() {
  errno = EWOULDBLOCK;
  WSASetLastError(WSAEWOULDBLOCK);
}

// Waits for the event on the socket with the connection's time-out.
int conn_wait(CONNECTION* c, short events) {
  struct pollfd p = {c->sock, events, 0};
  int ms = c->timeout > 0 ? c->timeout * 1000 : -1;
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r > 0) return 0;
    if (r == 0) {
      conn_timed_out();
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

// Finds the first line feed in the unconsumed input.
void conn_find_line(CONNECTION* c) {
  c->line_feed = static_cast<char*>(memchr(c->in_next, '\n', c->in_data_end - c->in_next));
}

}  // namespace

CONNECTION* conn_new(int sock, int size, int limit, int flags) {
  if (sock < 0 || size <= 0 || (limit != -1 && limit <= 0)) {
    errno = EINVAL;
    return nullptr;
  }
  CONNECTION* c = static_cast<CONNECTION*>(calloc(1, sizeof(CONNECTION)));
  if (!c) {
    errno = ENOMEM;
    return nullptr;
  }
  c->in_start = static_cast<char*>(malloc(size));
  c->out_start = static_cast<char*>(malloc(size));
  if (!c->in_start || !c->out_start) {
    free(c->in_start);
    free(c->out_start);
    free(c);
    errno = ENOMEM;
    return nullptr;
  }
  c->in_end = c->in_start + size;
  c->in_next = c->in_data_end = c->in_start;
  c->out_end = c->out_start + size;
  c->out_next = c->out_data_end = c->out_start;
  c->sock = sock;
  c->state = CONN_NORMAL;
  c->flags = flags;
  c->grow = size;
  c->limit = limit;
  if (!(flags & (CONN_FD_IO | CONN_BLOCKING))) {
    flavour_set_nonblocking(sock, true);
  }
  return c;
}

void conn_free(CONNECTION* c) {
  if (!c) return;
  free(c->in_start);
  free(c->out_start);
  free(c);
}

bool conn_has_line(CONNECTION* c) {
  if (!c->line_feed) conn_find_line(c);
  return c->line_feed != nullptr;
}

int conn_read_line(CONNECTION* c, char** line, int* length) {
  *line = nullptr;
  *length = 0;
  if (conn_has_line(c)) {
    *line = c->in_next;
    *length = static_cast<int>(c->line_feed + 1 - c->in_next);
    c->in_next = c->line_feed + 1;
    c->line_feed = nullptr;
    return 0;
  }
  if (c->state & CONN_EOF) return -1;

  // Move unconsumed data to the start.
  size_t pending = c->in_data_end - c->in_next;
  if (c->in_next != c->in_start) {
    memmove(c->in_start, c->in_next, pending);
    c->in_next = c->in_start;
    c->in_data_end = c->in_start + pending;
  }
  if (c->in_data_end == c->in_end) {
    size_t size = c->in_end - c->in_start;
    size_t new_size = size + c->grow;
    bool discard = false;
    if (c->limit != -1) {
      if (size >= static_cast<size_t>(c->limit))
        discard = true;
      else if (new_size > static_cast<size_t>(c->limit))
        new_size = c->limit;
    }
    if (!discard && !conn_resize(&c->in_start, &c->in_end, &c->in_next, &c->in_data_end, new_size))
      discard = true;
    if (discard) {
      c->in_next = c->in_data_end = c->in_start;
      c->state = CONN_DISCARDING;
    }
  }

  ssize_t n = conn_raw_read(c, c->in_data_end, c->in_end - c->in_data_end);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }
  if (n == 0) {
    c->state = CONN_EOF;
    return -1;
  }
  if (c->in_count) *c->in_count += static_cast<int>(n);
  char* fresh = c->in_data_end;
  c->in_data_end += n;
  if (c->state == CONN_DISCARDING) {
    char* lf = static_cast<char*>(memchr(fresh, '\n', c->in_data_end - fresh));
    if (!lf) {
      c->in_next = c->in_data_end = c->in_start;
      return 0;
    }
    c->in_next = lf + 1;
    c->state = CONN_NORMAL;
  }
  if (conn_has_line(c)) return conn_read_line(c, line, length);
  return 0;
}

int conn_write_line(CONNECTION* c, const char* text, int length) {
  size_t len = length < 0 ? strlen(text) : static_cast<size_t>(length);
  size_t need = len + 2;
  if (static_cast<size_t>(c->out_end - c->out_data_end) < need) {
    size_t queued = c->out_data_end - c->out_next;
    if (c->out_next != c->out_start) {
      memmove(c->out_start, c->out_next, queued);
      c->out_next = c->out_start;
      c->out_data_end = c->out_start + queued;
    }
    size_t size = c->out_end - c->out_start;
    if (size - queued < need) {
      size_t steps = (queued + need - size + c->grow - 1) / c->grow;
      if (!conn_resize(&c->out_start, &c->out_end, &c->out_next, &c->out_data_end,
                       size + steps * c->grow)) {
        errno = ENOMEM;
        return -1;
      }
    }
  }
  memcpy(c->out_data_end, text, len);
  c->out_data_end[len] = '\r';
  c->out_data_end[len + 1] = '\n';
  c->out_data_end += need;
  return 0;
}

int conn_out_pending(CONNECTION* c) { return static_cast<int>(c->out_data_end - c->out_next); }

int conn_send(CONNECTION* c) {
  size_t queued = c->out_data_end - c->out_next;
  if (queued == 0) return 0;
  ssize_t n = conn_raw_write(c, c->out_next, queued);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }
  if (c->out_count) *c->out_count += static_cast<int>(n);
  c->out_next += n;
  if (c->out_next == c->out_data_end) c->out_next = c->out_data_end = c->out_start;
  return static_cast<int>(n);
}

int conn_flush(CONNECTION* c) {
  while (conn_out_pending(c) > 0) {
    if (conn_wait(c, POLLOUT) < 0) return -1;
    if (conn_send(c) < 0) return -1;
  }
  return 0;
}

void conn_set_timeout(CONNECTION* c, int seconds) { c->timeout = seconds; }

int conn_wait_readable(CONNECTION* c) { return conn_wait(c, POLLIN); }

}  // namespace ostrel
