// The RADIUS scheme ("radius"): authenticates users at a RADIUS server over
// UDP port 1645 (Access-Request, -Accept, -Reject, -Challenge), relays the
// server's challenges, and takes the user's groups from the Filter-Id or
// Class attributes of the Access-Accept. The argument is "server/secret".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/auth/login_guard.h"
#include "lib/auth/radius_packet.h"
#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"

namespace ostrel {
namespace {

constexpr int RADIUS_PORT = 1645;
constexpr int ANSWER_WAIT = 3;  // seconds per send
constexpr int SENDS = 3;

// Dialog states.
constexpr int ST_USER = 0;
constexpr int ST_PASSWORD = 1;
constexpr int ST_CHALLENGE = 2;
constexpr int ST_DONE = 3;

struct RADIUS_PRIVATE {
  int socket;
  char server[256];  // the server's official name, for messages
  uint32_t nas_address;
  char secret[64];
  bool challenges;  // the server may answer with a challenge
  int flags;
  bool first;
  uint8_t id;  // identifier of the last request
  uint8_t authenticator[16];
  int state;
  char user[32];
  uint8_t* challenge_state;  // State of the last Access-Challenge
  size_t challenge_state_length;
  char groups[256];
};

RADIUS_PRIVATE* priv(AUTH_STATE* state) { return static_cast<RADIUS_PRIVATE*>(state->priv); }

void free_private(RADIUS_PRIVATE* p) {
  if (!p) return;
  if (p->socket >= 0) close(p->socket);
  free(p->challenge_state);
  OPENSSL_cleanse(p, sizeof *p);
  free(p);
}

// This host's first address, or the local address of the connected socket
// when this host's name does not resolve.
uint32_t nas_address(int s) {
  char name[256], dotted[INET_ADDRSTRLEN];
  struct in_addr a;
  if (auth_host_identity(name, sizeof name, dotted, sizeof dotted) && inet_pton(AF_INET, dotted, &a) == 1)
    return a.s_addr;
  struct sockaddr_in local;
  socklen_t length = sizeof local;
  memset(&local, 0, sizeof local);
  if (getsockname(s, reinterpret_cast<struct sockaddr*>(&local), &length) == 0) return local.sin_addr.s_addr;
  return 0;
}

// One request and its answer. Returns false when the request cannot be
// built, nothing usable comes back or the answer fails its check.
bool exchange(RADIUS_PRIVATE* p, const char* password, bool with_state, RADIUS_ANSWER* answer) {
  p->id = static_cast<uint8_t>(p->id + 1);
  if (RAND_bytes(p->authenticator, sizeof p->authenticator) != 1) return false;
  RADIUS_REQUEST r = {p->id,           p->authenticator,
                      p->user,         password,
                      p->secret,       p->nas_address,
                      with_state ? p->challenge_state : nullptr,
                      with_state ? p->challenge_state_length : 0};
  uint8_t request[RADIUS_MAX_PACKET];
  size_t length = radius_build_request(request, sizeof request, r);
  if (length == 0) return false;
  uint8_t data[RADIUS_MAX_PACKET];
  bool answered = false, done = false, ok = false;
  for (int send_count = 0; send_count < SENDS && !done; send_count++) {
    if (send(p->socket, request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) break;
    for (;;) {
      int w = wait_for_it(p->socket, ANSWER_WAIT);
      if (w < 0) {
        done = true;
        break;
      }
      if (w == 0) {
        done = answered;  // after a foreign answer, silence ends the exchange
        break;
      }
      ssize_t n = recv(p->socket, data, sizeof data, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        done = true;  // a refused port or another error on the socket
        break;
      }
      answered = true;
      if (radius_parse_answer(data, static_cast<size_t>(n), answer) != 0) {
        done = true;
        break;
      }
      if (answer->id != p->id) continue;
      done = true;
      if (!radius_answer_authentic(data, answer->length, p->authenticator, p->secret)) {
        log_numbered("343 radius Warning: Response packet from radius server %s failed the authentication "
                     "check. The shared key may be incorrect.",
                     p->server);
        break;
      }
      ok = true;
      break;
    }
  }
  OPENSSL_cleanse(request, sizeof request);
  return ok;
}

void copy_message(char* prompt, int size, const char* message) { auth_copy(prompt, static_cast<size_t>(size), message); }

int radius_start(const char* args, int flags, AUTH_STATE* state) {
  const char* text = args ? args : "";
  const char* slash = strchr(text, '/');
  char given[256];
  size_t n = slash ? static_cast<size_t>(slash - text) : strlen(text);
  if (n >= sizeof given) n = sizeof given - 1;
  memcpy(given, text, n);
  given[n] = '\0';
  NETDB_HOST host;
  int error = 0;
  if (!given[0] || netdb_gethostbyname(given, &host, &error) != 1 || host.count < 1) {
    char safe[512];
    log_numbered("343 radius Warning: The radius server '%s' cannot be resolved as a hostname",
                 strsafe(safe, given, sizeof safe));
    return 1;
  }
  RADIUS_PRIVATE* p = static_cast<RADIUS_PRIVATE*>(calloc(1, sizeof(RADIUS_PRIVATE)));
  if (!p) return 1;
  p->socket = -1;
  auth_copy(p->server, sizeof p->server, host.name[0] ? host.name : given);
  if (!(flags & AUTH_F_DUMMY)) {
    char key[300];
    snprintf(key, sizeof key, "radius.support_challenge.%s", given);
    p->challenges = config_get_bool(key, false);
  }
  auth_copy(p->secret, sizeof p->secret, slash ? slash + 1 : "");
  p->flags = flags;
  p->first = true;
  p->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(RADIUS_PORT);
  to.sin_addr.s_addr = host.addresses[0];
  if (p->socket < 0 || connect(p->socket, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0 ||
      RAND_bytes(&p->id, 1) != 1) {
    free_private(p);
    return 1;
  }
  // The first request takes this identifier plus one.
  p->id = static_cast<uint8_t>(p->id % 253);
  p->nas_address = nas_address(p->socket);
  state->priv = p;
  return 0;
}

void radius_end(AUTH_STATE* state) {
  free_private(priv(state));
  state->priv = nullptr;
}

// Shows the prompt of the current state.
int prompt_for(RADIUS_PRIVATE* p, char* prompt, int size, const char* message, int done_result) {
  switch (p->state) {
    case ST_USER:
      copy_message(prompt, size, "Enter Username: ");
      return AUTH_PROMPT_ECHO;
    case ST_PASSWORD:
      copy_message(prompt, size, "Enter Password: ");
      return AUTH_PROMPT_NOECHO;
    case ST_CHALLENGE:
      copy_message(prompt, size, message && *message ? message : "Enter Passcode: ");
      return AUTH_PROMPT_TOKEN;
    default:
      copy_message(prompt, size, message ? message : "");
      return done_result;
  }
}

int radius_respond(char* prompt, int size, const char* response, AUTH_STATE* state) {
  RADIUS_PRIVATE* p = priv(state);
  if (!p) return AUTH_REFUSED;
  bool first = p->first;
  p->first = false;
  const char* answer = response ? response : "";
  if (!*answer) return first && p->state != ST_DONE ? prompt_for(p, prompt, size, nullptr, AUTH_REFUSED) : AUTH_REFUSED;

  bool dummy_request = false;
  const char* password = answer;
  char dummy[128];
  dummy[0] = '\0';
  switch (p->state) {
    case ST_USER:
      if (!auth_user_name_ok(answer)) {
        p->state = ST_DONE;
        return AUTH_REFUSED;
      }
      auth_copy(p->user, sizeof p->user, answer);
      if (!p->challenges) {
        p->state = ST_PASSWORD;
        return prompt_for(p, prompt, size, nullptr, AUTH_REFUSED);
      }
      // A challenge-driven user gets his challenge without typing a password.
      config_get_string("radius.dummy_password", "quorbatimel73", dummy, sizeof dummy);
      password = dummy;
      dummy_request = true;
      break;
    case ST_PASSWORD:
    case ST_CHALLENGE:
      break;
    default:
      return AUTH_REFUSED;
  }

  RADIUS_ANSWER a;
  bool ok = exchange(p, password, p->state == ST_CHALLENGE, &a);
  OPENSSL_cleanse(dummy, sizeof dummy);
  if (!ok) {
    p->state = ST_DONE;
    return AUTH_REFUSED;
  }
  int result = AUTH_REFUSED;
  switch (a.code) {
    case RADIUS_ACCESS_ACCEPT:
      p->state = ST_DONE;
      result = AUTH_OK;
      auth_copy(p->groups, sizeof p->groups, a.filter_ids[0] ? a.filter_ids : a.classes);
      break;
    case RADIUS_ACCESS_REJECT:
      p->state = dummy_request ? ST_PASSWORD : ST_DONE;
      if (dummy_request) return prompt_for(p, prompt, size, nullptr, AUTH_REFUSED);
      break;
    case RADIUS_ACCESS_CHALLENGE: {
      uint8_t* copy = nullptr;
      if (a.has_state && a.state_length) {
        copy = static_cast<uint8_t*>(malloc(a.state_length));
        if (!copy) auth_no_memory("auth_radius_interact");
        memcpy(copy, a.state, a.state_length);
      }
      free(p->challenge_state);
      p->challenge_state = copy;
      p->challenge_state_length = copy ? a.state_length : 0;
      p->state = ST_CHALLENGE;
      break;
    }
    default:
      log_numbered("343 radius Warning: Invalid response code (%d) received from radius server %s", a.code,
                   p->server);
      p->state = ST_DONE;
      break;
  }
  return prompt_for(p, prompt, size, a.message, result);
}

int radius_check(const char* user, const char* password, AUTH_STATE* state) {
  RADIUS_PRIVATE* p = priv(state);
  if (!p || !auth_user_name_ok(user)) return AUTH_REFUSED;
  auth_copy(p->user, sizeof p->user, user);
  p->first = false;
  p->state = ST_DONE;
  RADIUS_ANSWER a;
  if (!exchange(p, password, false, &a) || a.code != RADIUS_ACCESS_ACCEPT) return AUTH_REFUSED;
  auth_copy(p->groups, sizeof p->groups, a.filter_ids[0] ? a.filter_ids : a.classes);
  return AUTH_OK;
}

int radius_get_user(char* buffer, int size, AUTH_STATE* state) {
  RADIUS_PRIVATE* p = priv(state);
  if (!p) return 1;
  auth_copy(buffer, static_cast<size_t>(size), p->user);
  return buffer[0] ? 0 : 1;
}

int radius_get_groups(char* buffer, int size, AUTH_STATE* state) {
  RADIUS_PRIVATE* p = priv(state);
  if (!p) return 1;
  auth_copy(buffer, static_cast<size_t>(size), p->groups);
  return buffer[0] ? 0 : 1;
}

}  // namespace

int auth_radius_init(AUTH_OPS* ops) {
  ops->start = radius_start;
  ops->end = radius_end;
  ops->respond = radius_respond;
  ops->check = radius_check;
  ops->get_user = radius_get_user;
  ops->get_groups = radius_get_groups;
  return 0;
}

}  // namespace ostrel
