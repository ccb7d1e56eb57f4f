// The query protocol's framing: request lines are taken from a query
// client's input, handed to the request handlers, and their one-line answers
// (a dump: several lines) written back.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/daemon/log.h"
#include "wardhub/handlers.h"
#include "wardhub/server.h"
#include "wardhub/server_internal.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

// The query connection whose request is being handled, -1 between requests.
int g_request_socket = -1;
fddesc* g_request_client = nullptr;

// Appends the answer line (letter, text, line feed) to the client's unsent
// answers, the text cut so that the line fits in FDDESC_BUFFER.
void put_answer(fddesc* d, char letter, const char* text) {
  size_t n = strlen(text);
  if (n > FDDESC_BUFFER - 2) n = FDDESC_BUFFER - 2;
  d->output.push_back(letter);
  d->output.append(text, n);
  d->output.push_back('\n');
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
  // Password checks, the lists of users and connections, and the choice of
  // a user's rule neither: another local user gets no answer at all, so it
  // can neither guess passwords nor learn users, groups or who is connected,
  // nor have a denial logged against another user's connection.
  if ((letter == 'U' || letter == 'G' || letter == 'D' || letter == 'A') && !d->trusted) {
    wh_log("301 Internal warning: %c request from uid %ld refused", letter, d->peer_uid);
    return false;
  }
  g_request_socket = d->fd;
  g_request_client = d;
  // A new connection's question and the user checks see the user files as
  // they are now; an authorize request goes on with the set its verify saw.
  if (letter == 'V' || letter == 'Q' || letter == 'U' || letter == 'G') reread_users_if_changed();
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
      result = reread_request(d);
      if (!result) {
        // Answered once the rules text is in (query_reread_answered).
        g_request_socket = -1;
        g_request_client = nullptr;
        return true;
      }
      break;
    case 'S':
      result = shutdown_command(args);
      break;
    default: {
      char text[2] = {letter, '\0'};
      wh_log("301 Internal warning: unknown command received (%s) (%02X)", wh_safe(text).c_str(),
             static_cast<unsigned>(static_cast<unsigned char>(letter)));
      g_request_socket = -1;
      g_request_client = nullptr;
      return false;
    }
  }
  g_request_socket = -1;
  g_request_client = nullptr;
  put_answer(d, letter, result);
  return true;
}

// Holds the thread's log lines while it lives.
struct LOG_HOLD {
  LOG_HOLD() { log_hold_begin(); }
  ~LOG_HOLD() { log_hold_end(); }
  LOG_HOLD(const LOG_HOLD&) = delete;
  LOG_HOLD& operator=(const LOG_HOLD&) = delete;
};

// Takes the first complete request line of the input and answers it:
// WANT_WRITE with the answer in the buffer, WANT_READ while no whole line is
// held, 0 to close (a line longer than the buffer, an unknown letter).
int next_request(fddesc* d) {
  char* start = d->input + d->input_start;
  size_t held = d->input_length - d->input_start;
  char* lf = static_cast<char*>(memchr(start, '\n', held));
  // A line that does not fit in FDDESC_BUFFER closes the connection.
  if (lf && static_cast<size_t>(lf - start) >= FDDESC_BUFFER) return 0;
  if (!lf) {
    if (held >= FDDESC_BUFFER) return 0;
    if (held == 0) {
      d->partial_since = 0;
    } else if (d->partial_since == 0) {
      d->partial_since = wh_now();
    }
    return WANT_READ;
  }
  size_t used = static_cast<size_t>(lf - start) + 1;
  char line[FDDESC_BUFFER];
  memcpy(line, start, used - 1);
  line[used - 1] = '\0';
  if (used >= 2 && line[used - 2] == '\r') line[used - 2] = '\0';
  // A U request carries a password: no copy of the line stays behind.
  explicit_bzero(start, used);
  d->input_start += used;
  if (d->input_start == d->input_length) d->input_start = d->input_length = 0;
  d->partial_since = 0;
  bool answered = handle_request(d, line);
  explicit_bzero(line, used);
  return answered ? WANT_WRITE : 0;
}

// Moves the bytes not yet handled to the front of the input, so that the
// next read has the room behind them; what they leave is cleared.
void compact_input(fddesc* d) {
  if (d->input_start == 0) return;
  size_t held = d->input_length - d->input_start;
  memmove(d->input, d->input + d->input_start, held);
  explicit_bzero(d->input + held, d->input_start);
  d->input_length = held;
  d->input_start = 0;
}

// Answers the whole request lines held, in order, into the client's unsent
// answers, until no whole line is left or the answers fill FDDESC_OUTPUT; a
// D answer is streamed line by line the same way. WANT_WRITE when answers
// wait, WANT_READ when none do, 0 to close now.
int answer_held_requests(fddesc* d) {
  // The log lines of these requests go to the file in one write, before
  // their answers are sent (also when a test's exit hook throws out of a
  // request).
  LOG_HOLD hold;
  while (d->output.size() < FDDESC_OUTPUT && !d->close_after_output && d->reread_wait == 0) {
    if (d->dumping && !d->dump_done) {
      const char* result = dump_command(d);
      d->dump_done = strcmp(result, "EOF") == 0;
      put_answer(d, 'D', result);
      continue;
    }
    d->dumping = false;
    d->dump_done = false;
    int r = next_request(d);
    if (r == WANT_READ) break;
    // Closed without an answer: the answers before it still go out first.
    if (r == 0) d->close_after_output = true;
  }
  if (!d->output.empty()) return WANT_WRITE;
  if (d->close_after_output) return 0;
  // Waiting for its R's answer: nothing more is read meanwhile.
  return d->reread_wait != 0 ? 3 : WANT_READ;
}

}  // namespace

int wh_request_socket() { return g_request_socket; }
long wh_request_uid() { return g_request_client ? g_request_client->peer_uid : static_cast<long>(geteuid()); }
bool wh_request_trusted() { return g_request_client ? g_request_client->trusted : true; }

int query_reread_answered(fddesc* d, const char* result) {
  put_answer(d, 'R', result);
  // While answers before it are still being sent, the write side takes up
  // the held requests once they are out.
  if (d->want == WANT_WRITE) return WANT_WRITE;
  answer_held_requests(d);
  return WANT_WRITE;
}

// Read side of a query client: 0 close, 1 keep reading, 2 answers ready.
// Every whole request line of the read is answered before anything is
// sent, so that pipelined requests get their answers with one send.
int query_read(fddesc* d) {
  compact_input(d);
  if (d->input_length >= sizeof d->input) return 0;
  ssize_t n;
  do {
    n = recv(d->fd, d->input + d->input_length, sizeof d->input - d->input_length, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WANT_READ;
  if (n <= 0) return 0;
  d->input_length += static_cast<size_t>(n);
  return answer_held_requests(d);
}

// Write side of a query client: 0 close, 1 back to reading, 2 keep writing.
int query_write(fddesc* d) {
  // A few batches at most before the loop serves the other clients.
  for (int batches = 0; batches < 4; batches++) {
    while (d->sent < d->output.size()) {
      ssize_t n = send(d->fd, d->output.data() + d->sent, d->output.size() - d->sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WANT_WRITE;
        return 0;
      }
      d->sent += static_cast<size_t>(n);
    }
    d->output.clear();
    d->sent = 0;
    if (d->close_after_output) return 0;
    int r = answer_held_requests(d);
    if (r != WANT_WRITE) return r;
  }
  return WANT_WRITE;
}
}  // namespace ostrel
