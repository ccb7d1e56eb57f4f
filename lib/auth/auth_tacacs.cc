// The TACACS+ scheme ("Tacacsp", "Tacacs+"): authenticates at a TACACS+
// daemon over TCP port 49, relays its prompts, and reads the user's groups
// from an authorization reply. The argument is "host/key/port text".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/auth/login_guard.h"
#include "lib/auth/tacacs_packet.h"
#include "lib/daemon/config.h"
#include "lib/daemon/flavour.h"
#include "lib/daemon/log.h"

namespace ostrel {
namespace {

constexpr int TACACS_PORT = 49;
constexpr size_t MAX_SEND_BODY = 2048;

long reply_timeout = 20;

struct TACACS_PRIVATE {
  int socket;
  struct sockaddr_in address;
  char key[64];
  char port[64];
  bool first;
  int flags;
  int status;     // status of the last reply
  uint8_t seq;    // sequence number of the last packet sent
  uint32_t session;
  bool have_session;
  char user[32];
};

TACACS_PRIVATE* priv(AUTH_STATE* state) { return static_cast<TACACS_PRIVATE*>(state->priv); }

// Copies part `index` of "a/b/c" (the last part takes the rest).
void arg_part(const char* args, int index, char* out, size_t size) {
  const char* p = args ? args : "";
  for (int i = 0; i < index; i++) {
    const char* slash = strchr(p, '/');
    if (!slash) {
      out[0] = '\0';
      return;
    }
    p = slash + 1;
  }
  const char* end = index < 2 ? strchr(p, '/') : nullptr;
  size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
  if (n >= size) n = size - 1;
  memcpy(out, p, n);
  out[n] = '\0';
}

int connect_daemon(TACACS_PRIVATE* p) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  flavour_set_nonblocking(s, true);
  int r = connect(s, reinterpret_cast<struct sockaddr*>(&p->address), sizeof p->address);
  if (r != 0 && errno != EINPROGRESS) {
    close(s);
    return -1;
  }
  if (r != 0) {
    struct pollfd pfd = {s, POLLOUT, 0};
    int wait_ms = (p->flags & AUTH_F_SUBAUTH) ? 5000 : 10000;
    int error = 0;
    socklen_t len = sizeof error;
    if (poll(&pfd, 1, wait_ms) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error) {
      close(s);
      return -1;
    }
  }
  flavour_set_nonblocking(s, false);
  // A reply that stalls half-way ends at the same time-out as a silent one.
  struct timeval tv = {static_cast<time_t>(reply_timeout > 0 ? reply_timeout : 1), 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  p->socket = s;
  return 0;
}

void close_daemon(TACACS_PRIVATE* p) {
  if (p->socket >= 0) close(p->socket);
  p->socket = -1;
}

bool read_all(int s, uint8_t* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = recv(s, buffer + got, length - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool send_packet(TACACS_PRIVATE* p, uint8_t type, uint8_t seq, uint8_t* body, size_t length) {
  if (!p->have_session) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&p->session), sizeof p->session) != 1) return false;
    p->have_session = true;
  }
  TAC_HEADER h = {TAC_VERSION, type, seq, static_cast<uint8_t>(p->key[0] ? 0 : TAC_FLAG_UNENCRYPTED),
                  p->session, static_cast<uint32_t>(length)};
  uint8_t packet[TAC_HEADER_SIZE + MAX_SEND_BODY];
  tac_header_encode(h, packet);
  tac_obfuscate(body, length, h, p->key);
  memcpy(packet + TAC_HEADER_SIZE, body, length);
  size_t total = TAC_HEADER_SIZE + length, sent = 0;
  bool ok = true;
  while (sent < total) {
    ssize_t n = send(p->socket, packet + sent, total - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;
      break;
    }
  }
  OPENSSL_cleanse(packet, sizeof packet);
  p->seq = seq;
  return ok;
}

// Reads a reply header; false when it cannot be read.
bool read_header(TACACS_PRIVATE* p, TAC_HEADER* h) {
  uint8_t raw[TAC_HEADER_SIZE];
  if (!read_all(p->socket, raw, sizeof raw)) return false;
  tac_header_decode(raw, h);
  return true;
}

// Checks the header of a reply to our last packet and reads its body
// (de-obfuscated). Returns the body length, or -1.
long read_body(TACACS_PRIVATE* p, const TAC_HEADER& h, uint8_t type, uint8_t* body) {
  if (h.length > TAC_MAX_REPLY_BODY) return -1;
  bool unencrypted = (h.flags & TAC_FLAG_UNENCRYPTED) != 0;
  if ((h.version >> 4) != (TAC_VERSION >> 4) || h.type != type || h.seq != static_cast<uint8_t>(p->seq + 1) ||
      h.session != p->session || unencrypted != (p->key[0] == '\0'))
    return -1;
  if (!read_all(p->socket, body, h.length)) return -1;
  tac_obfuscate(body, h.length, h, p->key);
  return static_cast<long>(h.length);
}

bool wait_reply(TACACS_PRIVATE* p) {
  int w = wait_for_it(p->socket, static_cast<int>(reply_timeout));
  if (w == 0) {
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &p->address.sin_addr, dotted, sizeof dotted);
    log_numbered("343 tacacs+ Warning: timed out waiting for response from tacacs+ daemon at %s.", dotted);
  }
  return w == 1;
}

int tac_start(const char* args, int flags, AUTH_STATE* state) {
  char host[256];
  arg_part(args, 0, host, sizeof host);
  unsigned int a;
  if (!auth_resolve_ipv4(host, &a)) return 1;
  TACACS_PRIVATE* p = static_cast<TACACS_PRIVATE*>(calloc(1, sizeof(TACACS_PRIVATE)));
  if (!p) return 1;
  p->socket = -1;
  p->address.sin_family = AF_INET;
  p->address.sin_port = htons(TACACS_PORT);
  p->address.sin_addr.s_addr = a;
  arg_part(args, 1, p->key, sizeof p->key);
  arg_part(args, 2, p->port, sizeof p->port);
  p->first = true;
  p->flags = flags;
  if (connect_daemon(p) != 0) {
    OPENSSL_cleanse(p, sizeof *p);
    free(p);
    return 1;
  }
  state->priv = p;
  return 0;
}

void tac_end(AUTH_STATE* state) {
  TACACS_PRIVATE* p = priv(state);
  if (!p) return;
  close_daemon(p);
  OPENSSL_cleanse(p, sizeof *p);
  free(p);
  state->priv = nullptr;
}

int tac_respond(char* prompt, int size, const char* response, AUTH_STATE* state) {
  TACACS_PRIVATE* p = priv(state);
  // No room for the prompt: refused before anything is sent.
  if (!p || p->socket < 0 || prompt == nullptr || size <= 0) return AUTH_REFUSED;
  const char* answer = response ? response : "";
  uint8_t body[MAX_SEND_BODY];
  size_t length;
  uint8_t seq;
  if (p->first) {
    p->first = false;
    if (*answer) {
      if (!auth_user_name_ok(answer)) return AUTH_REFUSED;
      auth_copy(p->user, sizeof p->user, answer);
    }
    length = tac_authen_start(body, sizeof body, (p->flags & AUTH_F_CHANGE) ? TAC_ACTION_CHPASS : TAC_ACTION_LOGIN,
                              p->user, p->port);
    seq = 1;
  } else {
    if (p->status == TAC_AUTHEN_GETUSER) {
      if (!auth_user_name_ok(answer)) return AUTH_REFUSED;
      auth_copy(p->user, sizeof p->user, answer);
    }
    if (p->seq >= 254) return AUTH_REFUSED;  // the session's sequence numbers are used up
    length = tac_authen_continue(body, sizeof body, answer);
    seq = static_cast<uint8_t>(p->seq + 1);  // p->seq holds the daemon's last reply
  }
  if (length == 0) return AUTH_REFUSED;
  bool sent = send_packet(p, TAC_TYPE_AUTHEN, seq, body, length);
  OPENSSL_cleanse(body, sizeof body);
  if (!sent || !wait_reply(p)) return AUTH_REFUSED;

  TAC_HEADER h;
  uint8_t reply_body[TAC_MAX_REPLY_BODY];
  if (!read_header(p, &h)) return AUTH_REFUSED;
  long n = read_body(p, h, TAC_TYPE_AUTHEN, reply_body);
  TAC_AUTHEN_REPLY reply;
  if (n < 0 || tac_parse_authen_reply(reply_body, static_cast<size_t>(n), &reply) != 0) return AUTH_REFUSED;
  p->seq = h.seq;

  int result;
  switch (reply.status) {
    case TAC_AUTHEN_PASS:
      result = AUTH_OK;
      break;
    case TAC_AUTHEN_GETUSER:
      if (p->user[0]) {
        result = AUTH_REFUSED;
        break;
      }
      [[fallthrough]];
    case TAC_AUTHEN_GETDATA:
    case TAC_AUTHEN_GETPASS:
      result = (reply.flags & TAC_REPLY_NOECHO) ? AUTH_PROMPT_NOECHO : AUTH_PROMPT_ECHO;
      break;
    default:
      result = AUTH_REFUSED;
  }
  p->status = reply.status;
  size_t m = reply.message_length < static_cast<size_t>(size) ? reply.message_length : static_cast<size_t>(size) - 1;
  memcpy(prompt, reply.message, m);
  prompt[m] = '\0';
  return result;
}

int tac_get_user(char* buffer, int size, AUTH_STATE* state) {
  TACACS_PRIVATE* p = priv(state);
  if (!p || buffer == nullptr || size <= 0) return 1;
  auth_copy(buffer, static_cast<size_t>(size), p->user);
  return buffer[0] ? 0 : 1;
}

// One authorization exchange; 1 when the request or the reply header failed
// (worth a new connection), 2 on any later failure, 0 with the reply read.
int authorize_once(TACACS_PRIVATE* p, const char* argument, uint8_t* reply_body, long* length) {
  uint8_t body[MAX_SEND_BODY];
  const char* args[1] = {argument};
  size_t n = tac_author_request(body, sizeof body, p->user, p->port, args, 1);
  if (n == 0) return 2;
  if (p->socket < 0 || !send_packet(p, TAC_TYPE_AUTHOR, 1, body, n)) return 1;
  if (!wait_reply(p)) return 2;
  TAC_HEADER h;
  if (!read_header(p, &h)) return 1;
  *length = read_body(p, h, TAC_TYPE_AUTHOR, reply_body);
  return *length < 0 ? 2 : 0;
}

int tac_get_groups(char* buffer, int size, AUTH_STATE* state) {
  TACACS_PRIVATE* p = priv(state);
  if (!p || size <= 0) return 1;
  char service[128], attribute[128], argument[160];
  config_get_string("tacacs.service", "firewall", service, sizeof service);
  config_get_string("tacacs.ostrelgroup_attr", "ostrelgroup", attribute, sizeof attribute);
  snprintf(argument, sizeof argument, "service=%s", service);
  uint8_t reply_body[TAC_MAX_REPLY_BODY];
  long length = -1;
  int r = authorize_once(p, argument, reply_body, &length);
  if (r == 1) {
    close_daemon(p);
    if (connect_daemon(p) != 0) return 1;
    r = authorize_once(p, argument, reply_body, &length);
  }
  if (r != 0) return 1;
  TAC_AUTHOR_REPLY reply;
  if (tac_parse_author_reply(reply_body, static_cast<size_t>(length), &reply) != 0) return 1;
  if (reply.status != TAC_AUTHOR_PASS_ADD && reply.status != TAC_AUTHOR_PASS_REPL) return 1;
  return tac_reply_groups(reply, attribute, buffer, static_cast<size_t>(size)) ? 0 : 1;
}

}  // namespace

int auth_tacacs_init(AUTH_OPS* ops) {
  reply_timeout = config_get_int("auth.tacacs.timeout", 20);
  if (reply_timeout < 0) reply_timeout = 0;
  ops->start = tac_start;
  ops->end = tac_end;
  ops->respond = tac_respond;
  ops->get_user = tac_get_user;
  ops->get_groups = tac_get_groups;
  return 0;
}

}  // namespace ostrel
