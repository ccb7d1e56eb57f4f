// relaygate: start-up, the connection to the control daemon, and the E, F
// and B commands of a session.
#include "remote/relaygate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/config.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "remote/server.h"

namespace ostrel {
namespace {

constexpr size_t kRequestMax = 4129;
constexpr int kPort = 416;
constexpr const char* kIdent = "relaygate";

// The connection to the control daemon; -1 with errno set.
int connect_wardhub() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int error = errno;
    log_numbered("401 Internal error: socket failed (%s)", strerror(error));
    errno = error;
    return -1;
  }
  if (!querywardhub_sockopts(s)) {
    int error = errno;
    log_numbered("401 Internal error: opts failed (%s)", strerror(error));
    close(s);
    errno = error;
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(QUERY_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  for (int retry = 0; r != 0 && (errno == EINTR || errno == EAGAIN) && retry < 3; retry++) {
    sleep(1);
    r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) {
    int error = errno;
    log_numbered("401 Internal error: connect to wardhub failed (%s)", strerror(error));
    close(s);
    errno = error;
    return -1;
  }
  return s;
}

enum { kGoOn = 0, kEnd = 1 };

int reply(RM_SESSION* s, int result, int error, const void* data = nullptr, size_t length = 0) {
  return rm_send_reply(s, result, result < 0 ? error : 0, data, length, true) == 0 ? kGoOn : kEnd;
}

int command_read(RM_SESSION* s, const unsigned char* payload, size_t size) {
  if (s->fd < 0) return reply(s, -1, EBADF);
  RM_COMMAND c;
  RM_PARSE p = rm_parse_command('E', payload, size, &c);
  if (p != RM_PARSE_OK) {
    log_numbered("401 Internal error: bad command provided");
    return p == RM_PARSE_END ? kEnd : reply(s, -1, EINVAL);
  }
  unsigned char data[RM_COUNT_MAX];
  ssize_t n = 0;
  if (c.count > 0) {
    int w = rm_wait(s->fd, POLLIN, rm_deadline(rm_limit_ms(RM_WRITE_LIMIT_SECONDS)));
    if (w == 0) {
      log_numbered("401 Internal error: wardhub read timed out");
      return kEnd;
    }
    do {
      n = read(s->fd, data, static_cast<size_t>(c.count));
    } while (n < 0 && errno == EINTR);
  } else {
    n = read(s->fd, data, 0);
  }
  if (n < 0) return reply(s, -1, errno);
  return reply(s, static_cast<int>(n), 0, data, static_cast<size_t>(n));
}

int command_write(RM_SESSION* s, const unsigned char* payload, size_t size) {
  if (s->fd < 0) return reply(s, -1, EBADF);
  RM_COMMAND c;
  if (rm_parse_command('F', payload, size, &c) != RM_PARSE_OK) {
    log_numbered("401 Internal error: bad command provided");
    return reply(s, -1, EINVAL);
  }
  long long deadline = rm_deadline(rm_limit_ms(RM_WRITE_LIMIT_SECONDS));
  size_t done = 0, want = static_cast<size_t>(c.count);
  while (done < want) {
    int w = rm_wait(s->fd, POLLOUT, deadline);
    if (w == 0) {
      log_numbered("401 Internal error: wardhub write timed out");
      return reply(s, -1, ETIMEDOUT);
    }
    ssize_t n = send(s->fd, c.data + done, want - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return reply(s, -1, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return reply(s, static_cast<int>(done), 0);
}

// One request; false when the session ends.
bool serve_request(RM_SESSION* s, const unsigned char* record, size_t length) {
  const unsigned char* payload = record + RM_REQUEST_MIN;
  size_t size = length - RM_REQUEST_MIN;
  switch (record[20]) {
    case 'B':
      close(s->fd);
      s->fd = -1;
      return false;
    case 'E':
      return command_read(s, payload, size) == kGoOn;
    case 'F':
      return command_write(s, payload, size) == kGoOn;
    default:
      return reply(s, -1, EOPNOTSUPP) == kGoOn;
  }
}

void serve_session(RM_SESSION* s, const sockaddr_in* peer) {
  static unsigned char record[kRequestMax + 1];
  const RM_REQUEST_LOOP loop = {"a", true, kIdent};
  rm_serve_requests(s, record, static_cast<int>(kRequestMax), loop, peer,
                    [s](const unsigned char* request, size_t length) { return serve_request(s, request, length); });
}

}  // namespace

int relaygate_main(int argc, char** argv) {
  openlog(kIdent, 4, LOG_LOCAL0);
  log_numbered("117 Daemon starting");
  if (!config_enabled(kIdent)) {
    log_numbered("118 Daemon exiting");
    closelog();
    return 1;
  }
  int listener = rm_listen(kPort, kIdent);
  if (daemonize(0, 1, 1, kIdent, 0) < 0) {
    log_numbered("603 fork failed (%m)");
    return 1;
  }
  rm_detach_stdio();
  RM_SESSION* session = static_cast<RM_SESSION*>(calloc(1, sizeof(RM_SESSION)));
  if (session == nullptr) {
    log_numbered("701 FATAL: can't allocate memory");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  for (;;) {
    sockaddr_in peer{};
    int s = rm_accept(&listener, kPort, kIdent, &peer);
    if (s < 0) continue;
    if (rm_peer_refused(&peer)) {
      close(s);
      continue;
    }
    rm_serve_connection(session, s, &peer, kIdent, nullptr, [&] {
      session->fd = connect_wardhub();
      int error = errno;
      if (rm_session_challenge(session) &&
          rm_send_reply(session, session->fd < 0 ? -1 : 0, session->fd < 0 ? error : 0, nullptr, 0, true) == 0 &&
          session->fd >= 0)
        serve_session(session, &peer);
    });
  }
}

}  // namespace ostrel
