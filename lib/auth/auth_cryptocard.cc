// The CRYPTOCard scheme ("cryptocard"): the firewall shows a random decimal
// challenge, the user keys it into the token and types the token's answer,
// and the firewall computes the same answer with DES under the token's key
// from cryptocards. Nothing is kept between dialogs.
#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/auth/cryptocard.h"

namespace ostrel {
namespace {

// Dialog states.
constexpr int ST_START = 0;
constexpr int ST_USER = 1;
constexpr int ST_CHALLENGE = 3;
constexpr int ST_DONE = 4;

constexpr const char* USER_PROMPT = "Enter CRYPTOCard username: ";

struct CC_PRIVATE {
  int state;
  int flags;
  char user[32];
  char challenge[9];
};

CC_PRIVATE* priv(AUTH_STATE* state) { return static_cast<CC_PRIVATE*>(state->priv); }

int cc_start(const char*, int flags, AUTH_STATE* state) {
  if (flags & AUTH_F_CHANGE) return 1;  // a token's key cannot be changed here
  CC_PRIVATE* p = static_cast<CC_PRIVATE*>(calloc(1, sizeof(CC_PRIVATE)));
  if (!p) return 1;
  p->flags = flags;
  state->priv = p;
  return 0;
}

void cc_end(AUTH_STATE* state) {
  CC_PRIVATE* p = priv(state);
  if (p) {
    OPENSSL_cleanse(p, sizeof *p);
    free(p);
  }
  state->priv = nullptr;
}

int cc_respond(char* prompt, int size, const char* response, AUTH_STATE* state) {
  CC_PRIVATE* p = priv(state);
  if (!p) return AUTH_REFUSED;
  const char* answer = response ? response : "";
  auth_copy(prompt, static_cast<size_t>(size), "");
  switch (p->state) {
    case ST_START:
    case ST_USER: {
      if (!*answer) {
        p->state = ST_USER;
        auth_copy(prompt, static_cast<size_t>(size), USER_PROMPT);
        return AUTH_PROMPT_ECHO;
      }
      auth_copy(p->user, sizeof p->user, answer);
      unsigned char key[8];
      long options = 0;
      bool usable = cryptocard_find_token(p->user, key, &options);
      OPENSSL_cleanse(key, sizeof key);
      if ((!usable && !(p->flags & AUTH_F_DUMMY)) || !cryptocard_challenge(p->challenge)) {
        p->state = ST_DONE;
        return AUTH_REFUSED;
      }
      char text[64];
      snprintf(text, sizeof text, "CRYPTOCard challenge %s, response: ", p->challenge);
      auth_copy(prompt, static_cast<size_t>(size), text);
      p->state = ST_CHALLENGE;
      return AUTH_PROMPT_ECHO;
    }
    case ST_CHALLENGE: {
      p->state = ST_DONE;
      unsigned char key[8];
      long options = 0;
      char expected[9];
      // Looked up again: the file may have changed while the user typed.
      bool ok = cryptocard_find_token(p->user, key, &options) &&
                cryptocard_answer(key, p->challenge, options, expected) && strcasecmp(expected, answer) == 0;
      OPENSSL_cleanse(key, sizeof key);
      OPENSSL_cleanse(expected, sizeof expected);
      return ok ? AUTH_OK : AUTH_REFUSED;
    }
    default:
      return AUTH_REFUSED;
  }
}

int cc_get_user(char* buffer, int size, AUTH_STATE* state) {
  CC_PRIVATE* p = priv(state);
  if (!p) return 1;
  auth_copy(buffer, static_cast<size_t>(size), p->user);
  return buffer[0] ? 0 : 1;
}

}  // namespace

int auth_cryptocard_init(AUTH_OPS* ops) {
  ops->start = cc_start;
  ops->end = cc_end;
  ops->respond = cc_respond;
  ops->get_user = cc_get_user;
  return 0;
}

}  // namespace ostrel
