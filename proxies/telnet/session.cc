// One Telnet connection: reads and writes with their time-outs and texts,
// the host and user dialog, the rule queries, the connect, the hand-over of
// the Telnet options and the relay. Every refusal ends the process with
// status 0 after its client text, every technical failure with status 1;
// the statistics line is written at exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/auth/auth.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "lib/daemon/stats.h"
#include "proxies/telnet/ttyward.h"

namespace ostrel {
namespace {

constexpr size_t RELAY_CHUNK = 1024;

bool temporary(int error) { return error == EINTR || error == EAGAIN || error == ENOBUFS || error == ENOSR; }

// The operator's SIGTERM ends the session through the normal exit.
void check_killed() {
  if (session_killed()) session_exit(0);
}

void flush_dialog(TTY_SESSION* s) {
  TELNET_DIALOG* d = &s->dialog;
  if (d->out_len > 0) {
    size_t n = d->out_len;
    d->out_len = 0;
    write_all(s, s->client_out, d->out, n);
  }
  if (d->neg_dropped && !s->neg_warned) {
    s->neg_warned = true;
    log_numbered("301 Internal warning: Telnet options from the client overflow the negotiation buffer; the rest are "
                 "dropped");
  }
}

void send_text(TTY_SESSION* s, const char* format, const char* argument) {
  char text[512];
  snprintf(text, sizeof text, format, argument);
  send_client(s, text);
}

// Waits until fd is readable: 1, 0 after ms, -1 on a failed wait.
int wait_readable(int fd, int ms) {
  for (;;) {
    check_killed();
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r >= 0) return r;
    if (!temporary(errno)) return -1;
  }
}

void refuse(TTY_SESSION* s, const char* text, const char* result) {
  send_client(s, text);
  if (s->stats->result == nullptr) s->stats->result = result;
  session_exit(0);
}

}  // namespace

void session_init(TTY_SESSION* s, STATS_INFO* stats) {
  memset(s, 0, sizeof *s);
  s->client_in = 0;
  s->client_out = 1;
  s->server = -1;
  dialog_init(&s->dialog);
  s->service.port = 23;
  rule_label(23, s->label, sizeof s->label);
  s->idle = 3600;
  s->dialog_timeout = TTY_DIALOG_TIMEOUT;
  s->handover_timeout = TTY_HANDOVER_TIMEOUT;
  s->stats = stats;
}

void session_exit(int status) { exit(status); }

size_t timed_read(TTY_SESSION* s, int seconds) {
  for (;;) {
    int r = wait_readable(s->client_in, seconds * 1000);
    if (r < 0) {
      send_text(s, "\r\nNetwork error - %s.\r\n", strerror(errno));
      session_exit(1);
    }
    if (r == 0) {
      send_client(s, "\r\nConnection timed out.\r\n");
      session_exit(1);
    }
    // Urgent data may have taken what poll saw: never block here.
    ssize_t n = recv(s->client_in, s->input, sizeof s->input, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) session_exit(0);
    s->in_pos = 0;
    s->in_count = static_cast<size_t>(n);
    s->stats->from_client += static_cast<int32_t>(n);
    return s->in_count;
  }
}

void write_all(TTY_SESSION* s, int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t off = 0;
  while (off < n) {
    check_killed();
    ssize_t w = send(fd, p + off, n - off, MSG_NOSIGNAL);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w == 0) session_exit(0);
    if (temporary(errno)) {
      if (errno != EINTR) sleep(1);
      continue;
    }
    if (fd == s->server) {
      int error = errno;
      send_text(s, "\r\nNetwork error - %s\r\n", strerror(error));
    }
    session_exit(1);
  }
  if (fd == s->client_out || fd == s->client_in)
    s->stats->to_client += static_cast<int32_t>(n);
  else
    s->stats->to_server += static_cast<int32_t>(n);
}

void send_client(TTY_SESSION* s, const char* text) { write_all(s, s->client_out, text, strlen(text)); }

int read_line(TTY_SESSION* s, const char* prompt, bool echo, char* line, size_t size) {
  TELNET_DIALOG* d = &s->dialog;
  dialog_begin_line(d, prompt, echo, line, size);
  for (;;) {
    if (s->in_pos == s->in_count) {
      flush_dialog(s);
      timed_read(s, s->dialog_timeout);
    }
    size_t used = 0;
    DialogResult r = dialog_feed(d, s->input + s->in_pos, s->in_count - s->in_pos, &used);
    s->in_pos += used;
    // What the client typed without echo is a secret: the raw bytes go.
    if (!echo) OPENSSL_cleanse(s->input, s->in_pos);
    flush_dialog(s);
    if (r == DIALOG_LINE) return static_cast<int>(d->len);
    if (r == DIALOG_EOF || r == DIALOG_FULL) {
      if (!echo) OPENSSL_cleanse(line, size);
      return -1;
    }
  }
}

int ask_host(TTY_SESSION* s) {
  char line[256];
  for (;;) {
    if (read_line(s, "\r\nHostname: ", true, line, sizeof line) < 0) return -1;
    char host[129] = "";
    char word[65] = "";
    if (sscanf(line, "%128s %64s", host, word) < 1) continue;
    TTY_SERVICE service;
    if (parse_service(word, &service) != 0) {
      send_text(s, "\r\nService `%s' unknown\r\n", word[0] == '-' ? word + 1 : word);
      continue;
    }
    s->service = service;
    rule_label(service.port, s->label, sizeof s->label);
    return tr_set_dest(&s->info, host, service.name[0] ? service.name : "23") == 0 ? 0 : -1;
  }
}

int authenticate_user(TTY_SESSION* s, const char* user) {
  char response[256];
  char prompt[300] = "";
  snprintf(response, sizeof response, "%s", user);
  for (;;) {
    int r = auth_respond(prompt, sizeof prompt, response, &s->auth);
    OPENSSL_cleanse(response, sizeof response);
    if (r == AUTH_OK) {
      auth_get_user(s->auth_user, sizeof s->auth_user, &s->auth);
      auth_status(s->auth_status, sizeof s->auth_status, &s->auth);
      s->stats->user = s->auth_user[0] ? s->auth_user : nullptr;
      s->stats->auth = s->auth_status[0] ? s->auth_status : nullptr;
      if (prompt[0]) send_client(s, prompt);  // a final word of the scheme (password ageing)
      return 0;
    }
    if (r == AUTH_PROMPT_ECHO || r == AUTH_PROMPT_NOECHO || r == AUTH_PROMPT_TOKEN) {
      if (read_line(s, prompt, r == AUTH_PROMPT_ECHO, response, sizeof response) < 0) {
        OPENSSL_cleanse(response, sizeof response);
        return -1;
      }
      continue;
    }
    auth_get_user(s->auth_user, sizeof s->auth_user, &s->auth);
    auth_status(s->auth_status, sizeof s->auth_status, &s->auth);
    s->stats->user = s->auth_user[0] ? s->auth_user : nullptr;
    s->stats->auth = s->auth_status[0] ? s->auth_status : nullptr;
    if (s->auth_user[0]) {
      char safe_user[300];
      char safe_host[300];
      char safe_status[400];
      strnsafe(safe_user, s->auth_user, sizeof safe_user, strlen(s->auth_user));
      strsafe(safe_host, s->info.source.hostname ? s->info.source.hostname : "", sizeof safe_host);
      strsafe(safe_status, s->auth_status, sizeof safe_status);
      log_numbered("313 Warning: user %s from host %s gave bad authentication information (%s)", safe_user,
                   safe_host, safe_status);
    }
    if (prompt[0]) {
      send_client(s, prompt);
      return -2;
    }
    return -1;
  }
}

void verify_connection(TTY_SESSION* s) {
  STATS_INFO* stats = s->stats;
  stats->result = nullptr;
  uint32_t id = static_cast<uint32_t>(getpid());
  char** list = nullptr;
  int r = tr_verify(&list, s->label, &s->info, id, &s->auth, stats);
  if (r == 1) {
    if (!s->will_sent) {
      const unsigned char offers[6] = {TN_IAC, TN_WILL, TN_ECHO, TN_IAC, TN_WILL, TN_SGA};
      write_all(s, s->client_out, offers, sizeof offers);
      s->will_sent = true;
    }
    for (;;) {
      char line[256];
      if (read_line(s, "\r\nEnter Gateway Username: ", true, line, sizeof line) < 0) {
        send_client(s, "\r\nAccess Denied");
        if (stats->result != nullptr) {
          send_client(s, " - ");
          send_client(s, stats->result);
        }
        send_client(s, "\r\n");
        if (stats->result == nullptr) stats->result = "Access Denied";
        session_exit(0);
      }
      char word[129] = "";
      if (sscanf(line, "%128s", word) == 1) {
        snprintf(s->user, sizeof s->user, "%s", word);
        break;
      }
    }
    free(list);
    list = nullptr;
    r = tr_verify_user(&list, s->label, &s->info, s->user, id, &s->auth, stats);
  }
  if (r == 2) {
    int a = authenticate_user(s, s->user);
    if (a != 0) {
      auth_end(&s->auth);
      free(list);
      if (a == -1) send_client(s, "\r\nAccess Denied\r\n");
      if (stats->result == nullptr) stats->result = "Authentication Failed";
      session_exit(0);
    }
    r = 0;
  }
  if (r == 0) r = tr_verify_auth(&list, &s->info, id, &s->auth, stats);
  auth_end(&s->auth);
  free(list);
  if (r != 0) refuse(s, "\r\nAccess Denied\r\n", "Access Denied");
}

void connect_server(TTY_SESSION* s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_numbered("401 Internal error: socket failed (%m)");
    session_exit(1);
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    log_numbered(
        "301 Internal warning: set KEEPALIVE failed on server socket. Connection timeouts may not work correctly. "
        "(%m)");
  int tos = IPTOS_LOWDELAY;
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  s->server = fd;
  if (tr_connect(fd, &s->info.destination, s->info.reserved) != 0) {
    int error = errno;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s->info.destination.address.sin_addr, dotted, sizeof dotted);
    const char* name = s->info.destination.hostname;
    char safe[300];
    strsafe(safe, name && *name ? name : dotted, sizeof safe);
    errno = error;
    log_numbered("228 %s: can't connect to %s port %d (%%m)", s->label, safe,
                 ntohs(s->info.destination.address.sin_port));
    send_text(s, "Can't connect to host - %s\r\n\r\n", strerror(error));
    s->stats->result = "Unable to connect";
    session_exit(1);
  }
  session_set_server(fd);
}

void handover_options(TTY_SESSION* s) {
  TELNET_DIALOG* d = &s->dialog;
  if (d->neg_len > 0 && s->service.plain) {
    // The server answers the client's options itself.
    write_all(s, s->server, d->neg, d->neg_len);
    d->neg_len = 0;
  } else if (d->neg_len > 0 && d->echo_state == TN_DO) {
    // A port of another service: the proxy gives its echo back, and the
    // client's answer to that stays between the two.
    const unsigned char wont[3] = {TN_IAC, TN_WONT, TN_ECHO};
    write_all(s, s->client_out, wont, sizeof wont);
    negotiation_strip_echo(d->neg, &d->neg_len);
    ECHO_ANSWER answer = {};
    unsigned char out[3];
    size_t n = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s->handover_timeout);
    for (;;) {
      unsigned char c;
      if (s->in_pos < s->in_count) {
        c = s->input[s->in_pos++];
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int r = wait_readable(s->client_in, static_cast<int>(left.count()));
        if (r < 0) {
          send_text(s, "\r\nNetwork error - %s.\r\n", strerror(errno));
          session_exit(1);
        }
        if (r == 0) break;  // no answer: the session goes on without it
        ssize_t got = recv(s->client_in, &c, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) session_exit(0);
        s->stats->from_client += 1;
        // The rest of the last line end is no data for the server.
        unsigned char partner = d->partner;
        d->partner = 0;
        if (partner != 0 && (c == 0 || c == partner)) continue;
      }
      if (echo_answer_feed(&answer, c, out, &n)) break;
      if (n > 0) write_all(s, s->server, out, n);
    }
    echo_answer_flush(&answer, out, &n);
    if (n > 0) write_all(s, s->server, out, n);
  }
  if (s->in_pos < s->in_count) {
    write_all(s, s->server, s->input + s->in_pos, s->in_count - s->in_pos);
    s->in_pos = s->in_count;
  }
}

void relay(TTY_SESSION* s) {
  TELNET_DIALOG* d = &s->dialog;
  unsigned char buffer[RELAY_CHUNK];
  int timeout_ms = s->idle > INT_MAX / 1000 ? INT_MAX : static_cast<int>(s->idle * 1000);
  for (;;) {
    check_killed();
    pollfd fds[2] = {{s->client_in, POLLIN, 0}, {s->server, POLLIN, 0}};
    int r = poll(fds, 2, timeout_ms);
    if (r < 0) {
      if (temporary(errno)) continue;
      log_numbered("401 Internal error: select failed (%m)");
      session_exit(1);
    }
    if (r == 0) {
      send_client(s, "\r\nConnection idle time out.\r\n");
      session_exit(1);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Urgent data may have taken what poll saw: never block here.
      ssize_t n = recv(s->client_in, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      s->stats->from_client += static_cast<int32_t>(n);
      size_t skip = 0;
      if (d->partner != 0 && (buffer[0] == 0 || buffer[0] == d->partner)) skip = 1;
      d->partner = 0;
      if (static_cast<size_t>(n) > skip) write_all(s, s->server, buffer + skip, static_cast<size_t>(n) - skip);
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(s->server, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        send_text(s, "\r\nNetwork error - %s\r\n", strerror(errno));
        return;
      }
      if (n == 0) return;
      s->stats->from_server += static_cast<int32_t>(n);
      if (d->neg_len > 0) {
        // Only a server that speaks Telnet gets the client's options.
        if (buffer[0] == TN_IAC) write_all(s, s->server, d->neg, d->neg_len);
        d->neg_len = 0;
      }
      write_all(s, s->client_out, buffer, static_cast<size_t>(n));
    }
    stats_interval(s->stats, 0);
  }
}

}  // namespace ostrel
