// The query protocol's framing: request lines are taken from a query
// client's input, handed to the request handlers, and their one-line answers
// (a dump: several lines) written back.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "wardhub/handlers.h"
#include "wardhub/server.h"
#include "wardhub/server_internal.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

// The query connection whose request is being handled, -1 between requests.
int g_request_socket = -1;

// Puts the answer line (letter, text, line feed) into the record's buffer,
// cut so that it fits.
void put_answer(fddesc* d, char letter, const char* text) {
  size_t n = strlen(text);
  if (n > FDDESC_BUFFER - 2) n = FDDESC_BUFFER - 2;
  d->buffer[0] = letter;
  memcpy(d->buffer + 1, text, n);
  d->buffer[n + 1] = '\n';
  d->pending = n + 2;
  d->sent = 0;
}

// A U request answered "NO": the user it named (never the password) and
// who asked.
void log_failed_user_check(const char* args, long uid) {
  while (*args == ' ') args++;
  std::string name(args, strcspn(args, " "));
  wh_log("301 Internal warning: U request for user %s from uid %ld failed", wh_safe(name).c_str(), uid);
}

// Handles one complete request line (line feed removed). False when the
// connection is to be closed without an answer.
bool handle_request(fddesc* d, char* line) {
  char letter = line[0];
  char* args = line + 1;
  const char* result = nullptr;
  // Re-reads, kills and the shutdown are taken only from root and from the
  // daemon's own user.
  if ((letter == 'R' || letter == 'S') && !d->trusted) {
    wh_log("301 Internal warning: %c request from uid %ld refused", letter, d->peer_uid);
    put_answer(d, letter, "NO");
    return true;
  }
  // Password checks and the lists of users and connections neither: another
  // local user gets no answer at all, so it can neither guess passwords nor
  // learn who is connected.
  if ((letter == 'U' || letter == 'G' || letter == 'D') && !d->trusted) {
    wh_log("301 Internal warning: %c request from uid %ld refused", letter, d->peer_uid);
    return false;
  }
  g_request_socket = d->fd;
  switch (letter) {
    case 'V':
      result = verify_command(args);
      break;
    case 'Q':
      result = query_command(args);
      break;
    case 'A':
      result = authorize_command(args, 0);
      break;
    case 'U':
      result = user_command(args);
      if (strncmp(result, "NO", 2) == 0) log_failed_user_check(args, d->peer_uid);
      break;
    case 'G':
      result = group_command(args);
      break;
    case 'D':
      d->dump_position = 0;
      d->dumping = true;
      result = dump_command(d);
      d->dump_done = strcmp(result, "EOF") == 0;
      break;
    case 'R':
      result = reread_config(false);
      break;
    case 'S':
      result = shutdown_command(args);
      break;
    default: {
      char text[2] = {letter, '\0'};
      wh_log("301 Internal warning: unknown command received (%s) (%02X)", wh_safe(text).c_str(),
             static_cast<unsigned>(static_cast<unsigned char>(letter)));
      g_request_socket = -1;
      return false;
    }
  }
  g_request_socket = -1;
  put_answer(d, letter, result);
  return true;
}

// Takes the first complete request line of the input and answers it:
// WANT_WRITE with the answer in the buffer, WANT_READ while no whole line is
// held, 0 to close (a line longer than the buffer, an unknown letter).
int next_request(fddesc* d) {
  char* lf = static_cast<char*>(memchr(d->input, '\n', d->input_length));
  if (!lf) {
    if (d->input_length >= FDDESC_BUFFER) return 0;
    if (d->input_length == 0) {
      d->partial_since = 0;
    } else if (d->partial_since == 0) {
      d->partial_since = wh_now();
    }
    return WANT_READ;
  }
  size_t used = static_cast<size_t>(lf - d->input) + 1;
  char line[FDDESC_BUFFER];
  memcpy(line, d->input, used - 1);
  line[used - 1] = '\0';
  if (used >= 2 && line[used - 2] == '\r') line[used - 2] = '\0';
  d->input_length -= used;
  memmove(d->input, d->input + used, d->input_length);
  // A U request carries a password: no copy of the line stays behind.
  explicit_bzero(d->input + d->input_length, used);
  d->partial_since = 0;
  bool answered = handle_request(d, line);
  explicit_bzero(line, used);
  return answered ? WANT_WRITE : 0;
}

}  // namespace

int wh_request_socket() { return g_request_socket; }

// Read side of a query client: 0 close, 1 keep reading, 2 answer ready.
int query_read(fddesc* d) {
  if (d->input_length >= FDDESC_BUFFER) return 0;
  ssize_t n;
  do {
    n = recv(d->fd, d->input + d->input_length, FDDESC_BUFFER - d->input_length, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WANT_READ;
  if (n <= 0) return 0;
  d->input_length += static_cast<size_t>(n);
  return next_request(d);
}

// Write side of a query client: 0 close, 1 back to reading, 2 keep writing.
int query_write(fddesc* d) {
  int lines = 0;
  for (;;) {
    while (d->sent < d->pending) {
      ssize_t n = send(d->fd, d->buffer + d->sent, d->pending - d->sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WANT_WRITE;
        return 0;
      }
      d->sent += static_cast<size_t>(n);
    }
    d->pending = d->sent = 0;
    if (d->dumping && !d->dump_done) {
      const char* result = dump_command(d);
      d->dump_done = strcmp(result, "EOF") == 0;
      put_answer(d, 'D', result);
    } else {
      // The next request line that came with the last read, if any.
      d->dumping = false;
      d->dump_done = false;
      int r = next_request(d);
      if (r != WANT_WRITE) return r;
    }
    if (++lines >= 20) return WANT_WRITE;
  }
}
}  // namespace ostrel
