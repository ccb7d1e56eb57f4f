// The listener, peer authorisation, replies and the child reaper shared by
// skerrowd and relaygate.
#include "remote/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/auth/auth.h"
#include "lib/daemon/flavour.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "remote/lockout.h"

namespace ostrel {
namespace {

// The peers refused after wrong answers; the daemons serve one session at a
// time, so one table per process sees every answer.
RM_LOCKOUT lockout;
bool lockout_ready = false;

RM_LOCKOUT* lockout_table() {
  if (!lockout_ready) {
    const char* text = getenv("OSTREL_RM_MINUTE_MS");
    long v = text != nullptr ? strtol(text, nullptr, 10) : 0;
    if (v > 0 && v <= 3600000) lockout.minute_ms = v;
    lockout_ready = true;
  }
  return &lockout;
}

long long now_ms() { return rm_deadline(0); }

void wrong_answer(const sockaddr_in* peer) {
  if (peer == nullptr) return;
  if (!rm_lockout_wrong(lockout_table(), peer->sin_addr.s_addr, now_ms())) return;
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer->sin_addr, address, sizeof address);
  log_numbered("512 Unauthorized remote connect attempts from host %s: refused for a minute after %d incorrect "
               "answers",
               address, RM_LOCKOUT_ANSWERS);
}

}  // namespace

bool rm_peer_refused(const sockaddr_in* peer) {
  return rm_lockout_refused(lockout_table(), peer->sin_addr.s_addr, now_ms());
}

bool rm_session_challenge(RM_SESSION* session) {
  if (rm_new_challenge(session->challenge)) return true;
  log_numbered("401 Internal error: no random challenge (%s)", "RAND_bytes failed");
  return false;
}

bool rm_already_running(int port) {
  char host[257] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  NETDB_HOST entry;
  uint32_t address = htonl(INADDR_LOOPBACK);
  if (netdb_gethostbyname(host, &entry, nullptr) && entry.count > 0) address = entry.addresses[0];
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  if (flavour_set_nonblocking(s, true) != 0) {
    close(s);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = address;
  bool up = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    up = true;
  } else if (errno == EINPROGRESS) {
    if (rm_wait(s, POLLOUT, rm_deadline(rm_limit_ms(60))) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      up = getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  close(s);
  return up;
}

namespace {

constexpr int kChildRing = 32;
struct CHILD_END {
  std::atomic<int> pid;
  int signal;
};
CHILD_END child_ends[kChildRing];
std::atomic<unsigned> child_head{0};
unsigned child_tail = 0;

void reaper(int) {
  int saved = errno;
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (!WIFSIGNALED(status)) continue;
    unsigned slot = child_head.fetch_add(1) % kChildRing;
    child_ends[slot].signal = WTERMSIG(status);
    child_ends[slot].pid.store(pid);
  }
  errno = saved;
}

}  // namespace

int rm_listen(int port, const char* name) {
  if (rm_already_running(port)) {
    log_numbered("303 %s is already running", name);
    exit(1);
  }
  for (int attempt = 0; attempt < 7; attempt++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      log_numbered("401 Internal error: can't get socket (%s)", strerror(errno));
      exit(1);
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      if (listen(s, 5) == 0) return s;
    }
    int error = errno;
    close(s);
    if (attempt == 6) {
      log_numbered("401 Internal error: can't make port (%s)", strerror(error));
      break;
    }
    sleep(1u << attempt);
  }
  exit(1);
}

int rm_getkey(RM_SESSION* session, const sockaddr_in* peer, const char* ident, const char* connect_ident) {
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer->sin_addr, address, sizeof address);
  char phrase[GETPASS_KEY_SIZE] = {0};
  int found = getpassrmgt(address, phrase, ident);
  if (found < 0) {
    NETDB_HOST host;
    if (!netdb_gethostbyaddr(&peer->sin_addr, 4, AF_INET, &host)) {
      log_numbered("512 Unauthorized remote connect attempt from host %s", address);
      return -1;
    }
    found = getpassrmgt(host.name, phrase, ident);
    if (found < 0) {
      char safe[300];
      strsafe(safe, host.name, sizeof safe);
      log_numbered("512 Unauthorized remote connect attempt from host %s=%s", address, safe);
      OPENSSL_cleanse(phrase, sizeof phrase);
      return -1;
    }
  }
  if (connect_ident != nullptr)
    log_numbered("115 %s: remote management connection from host %s", connect_ident, address);
  rm_session_keys(session, phrase, sizeof phrase);
  return 0;
}

int rm_send_reply(RM_SESSION* session, int result, int error, const void* data, size_t length, bool with_reason) {
  static unsigned char record[RM_REPLY_HEAD + RM_DATA_MAX];
  if (length > RM_DATA_MAX) length = RM_DATA_MAX;
  size_t n = rm_build_reply(record, sizeof record, session->challenge, result, rm_errno_to_wire(error), data, length);
  int r = enc_write(session->sock, record, static_cast<int>(n), &session->write_schedule, &session->write_iv,
                    rm_limit_ms(RM_WRITE_LIMIT_SECONDS));
  if (r == ENC_TIMEOUT) {
    log_numbered("401 Internal error: net write timed out");
    return -1;
  }
  if (r < 0) {
    if (with_reason)
      log_numbered("401 Internal error: net write failed (%s)", strerror(errno));
    else
      log_numbered("401 Internal error: net write failed");
    return -1;
  }
  return 0;
}

void rm_install_reaper() {
  struct sigaction action = {};
  action.sa_handler = reaper;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
}

void rm_log_children() {
  while (child_tail != child_head.load()) {
    CHILD_END& end = child_ends[child_tail % kChildRing];
    int pid = end.pid.exchange(0);
    if (pid > 0) log_numbered("601 Child process (%d) killed, signal %d", pid, end.signal);
    child_tail++;
  }
}

void rm_detach_stdio() {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
  if (null > 2) close(null);
}

int rm_accept(int* listener, int port, const char* name, sockaddr_in* peer) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(*listener, &set);
  int r = select(*listener + 1, &set, nullptr, nullptr, nullptr);
  rm_log_children();
  if (r < 0) {
    if (errno == EINTR || errno == EAGAIN) return -1;
    log_numbered("301 Internal warning: select failed (%s)", strerror(errno));
    close(*listener);
    *listener = rm_listen(port, name);
    return -1;
  }
  socklen_t length = sizeof *peer;
  int s = accept(*listener, reinterpret_cast<sockaddr*>(peer), &length);
  if (s < 0) {
    if (errno != EINTR && errno != EAGAIN) log_numbered("301 Internal warning: accept failed (%s)", strerror(errno));
    return -1;
  }
  // Programs that a session runs do not inherit the peer's connection.
  fcntl(s, F_SETFD, FD_CLOEXEC);
  return s;
}

int rm_read_request(RM_SESSION* session, unsigned char* record, int max, bool answered) {
  int n = enc_read(session->sock, record, max, &session->read_schedule, &session->read_iv,
                   rm_limit_ms(answered ? RM_READ_LIMIT_SECONDS : RM_ANSWER_LIMIT_SECONDS));
  if (n == ENC_TIMEOUT) log_numbered("401 Internal error: net read timed out");
  return n;
}

bool rm_request_ok(const unsigned char* record, int length, const char* challenge, const char* tag,
                   const sockaddr_in* peer) {
  switch (rm_check_request(record, static_cast<size_t>(length), challenge)) {
    case RM_CHECK_SHORT:
      log_numbered("401 Internal error: no valid command provided (%s: %d)", tag, length);
      return false;
    case RM_CHECK_DIGEST:
      log_numbered("510 Remote Management - Incorrect Data Checksum");
      wrong_answer(peer);
      return false;
    case RM_CHECK_CHALLENGE:
      log_numbered("511 Remote Management - Incorrect Challenge");
      wrong_answer(peer);
      return false;
    case RM_CHECK_OK:
      break;
  }
  return true;
}

void rm_serve_connection(RM_SESSION* session, int sock, const sockaddr_in* peer, const char* ident,
                         const char* connect_ident, const std::function<void()>& serve) {
  rm_session_clear(session);
  session->sock = sock;
  enc_reset();
  if (rm_getkey(session, peer, ident, connect_ident) == 0) serve();
  if (session->fd >= 0) close(session->fd);
  close(sock);
  rm_session_clear(session);
  enc_reset();
}

void rm_serve_requests(RM_SESSION* session, unsigned char* record, int max, const RM_REQUEST_LOOP& loop,
                       const sockaddr_in* peer, const std::function<bool(const unsigned char*, size_t)>& serve) {
  // The first request answers the challenge and gets the short limit: a
  // silent peer would hold off every other console.
  bool answered = false;
  for (;;) {
    int n = rm_read_request(session, record, max, answered);
    if (n == ENC_TIMEOUT) return;
    if (n < 0) {
      if (loop.read_reason)
        log_numbered("401 Internal error: net read failed (%s)", strerror(EBADMSG));
      else
        log_numbered("401 Internal error: net read failed");
      return;
    }
    if (n == 0) {
      if (loop.completed != nullptr) log_numbered("116 %s: remote management completed", loop.completed);
      return;
    }
    record[n] = 0;
    if (!rm_request_ok(record, n, session->challenge, loop.tag, peer)) return;
    answered = true;
    if (!serve(record, static_cast<size_t>(n))) return;
  }
}

}  // namespace ostrel
