// The SecurID scheme ("ace"): user name and passcode checked at the
// ACE/Server through the ACE client, the next-tokencode procedure and the
// new-PIN procedure; the groups come from the server's text on success.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/auth/ace_client.h"
#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/config.h"

namespace ostrel {
namespace {

// Dialog states.
constexpr int ST_START = 0;
constexpr int ST_USER = 1;
constexpr int ST_PASSCODE = 2;
constexpr int ST_NEXT_CODE = 3;
constexpr int ST_NEW_PIN = 4;
constexpr int ST_PIN_AGAIN = 5;
constexpr int ST_PIN_SHOWN = 6;
constexpr int ST_PIN_ACCEPTED = 7;
constexpr int ST_PIN_REJECTED = 8;

constexpr char CTRL_D = 4;

struct ACE_PRIVATE {
  int state;
  bool new_pin_running;
  bool client_open;
  int flags;
  ACE_CLIENT client;
  char user[32];
  char new_pin[32];
};

ACE_PRIVATE* priv(AUTH_STATE* state) { return static_cast<ACE_PRIVATE*>(state->priv); }

int ace_start(const char*, int flags, AUTH_STATE* state) {
  ACE_PRIVATE* p = static_cast<ACE_PRIVATE*>(calloc(1, sizeof(ACE_PRIVATE)));
  if (!p) return 1;
  if (ace_open(&p->client) != 0) {
    ace_close();
    free(p);
    return 1;
  }
  p->client_open = true;
  p->flags = flags;
  state->priv = p;
  return 0;
}

void ace_end(AUTH_STATE* state) {
  ACE_PRIVATE* p = priv(state);
  if (!p) return;
  if (p->new_pin_running) ace_set_pin("", 1, &p->client);
  if (p->client_open) ace_close();
  OPENSSL_cleanse(p, sizeof *p);
  free(p);
  state->priv = nullptr;
}

int prompt_for(ACE_PRIVATE* p, char* prompt, int size, bool cleared) {
  size_t room = static_cast<size_t>(size);
  switch (p->state) {
    case ST_USER:
      auth_copy(prompt, room, "Enter SecureID Username: ");
      return AUTH_PROMPT_ECHO;
    case ST_PASSCODE:
      auth_copy(prompt, room, "Enter SecureID Passcode: ");
      return AUTH_PROMPT_TOKEN;
    case ST_NEXT_CODE:
      auth_copy(prompt, room, "Please enter the next code from your card: ");
      return AUTH_PROMPT_TOKEN;
    case ST_NEW_PIN:
      if (p->client.pin_user_select) {
        char range[32] = "";
        if (p->client.pin_max != p->client.pin_min) snprintf(range, sizeof range, " to %d", p->client.pin_max);
        snprintf(prompt, room,
                 "Enter     your new PIN containing %d%s %s,\r\nor        <RETURN> to generate a new PIN and display "
                 "it,\r\nor\t  <ctrl-d> to cancel the new PIN procedure: ",
                 p->client.pin_min, range, p->client.pin_alnum ? "characters" : "digits");
      } else {
        auth_copy(prompt, room,
                  "Press     <RETURN> to generate a new PIN and display it,\r\nor\t  <ctrl-d> to leave your card in "
                  "the new PIN mode: ");
      }
      return AUTH_PROMPT_TOKEN;
    case ST_PIN_AGAIN:
      auth_copy(prompt, room, "Please re-enter the new PIN: ");
      return AUTH_PROMPT_TOKEN;
    case ST_PIN_SHOWN:
      snprintf(prompt, room, "PIN:     %s\r\nPress <RETURN> to clear screen: ", p->new_pin);
      return AUTH_PROMPT_ECHO;
    case ST_PIN_ACCEPTED:
    case ST_PIN_REJECTED: {
      // After the PIN was shown it scrolls off and the screen is cleared.
      char clear[40] = "";
      if (cleared) {
        strcpy(clear, "\r\n");
        for (int i = 0; i < 23; i++) strcat(clear, "\n");
        strcat(clear, "\f\033[H\033[2J");
      }
      snprintf(prompt, room, "%s%s", clear,
               p->state == ST_PIN_ACCEPTED ? "Wait for the code on your card to change, then log in with the new PIN\r\n"
                                           : "PIN rejected. Please try again.\r\n");
      return AUTH_REFUSED;
    }
    default:
      return AUTH_REFUSED;
  }
}

int ace_respond(char* prompt, int size, const char* response, AUTH_STATE* state) {
  ACE_PRIVATE* p = priv(state);
  if (!p) return AUTH_REFUSED;
  const char* answer = response ? response : "";
  switch (p->state) {
    case ST_START:
    case ST_USER:
      if (!*answer) {
        if (p->state == ST_USER) return AUTH_REFUSED;
        p->state = ST_USER;
        return prompt_for(p, prompt, size, false);
      }
      auth_copy(p->user, sizeof p->user, answer);
      auth_copy(p->client.user, sizeof p->client.user, p->user);
      p->state = ST_PASSCODE;
      return prompt_for(p, prompt, size, false);
    case ST_PASSCODE: {
      if (!*answer) return AUTH_REFUSED;
      char passcode[128];
      auth_copy(passcode, sizeof passcode, answer);
      int code = ace_check_passcode(passcode, p->user, &p->client);
      OPENSSL_cleanse(passcode, sizeof passcode);
      if (code == ACE_CODE_OK) return AUTH_OK;
      if (code == ACE_CODE_NEXT_CODE) {
        p->state = ST_NEXT_CODE;
      } else if (code == ACE_CODE_NEW_PIN) {
        p->state = ST_NEW_PIN;
        p->new_pin_running = true;
      } else {
        return AUTH_REFUSED;
      }
      return prompt_for(p, prompt, size, false);
    }
    case ST_NEXT_CODE:
      if (!*answer || ace_next_code(answer, &p->client) != 0) return AUTH_REFUSED;
      return AUTH_OK;
    case ST_NEW_PIN:
      if (answer[0] == CTRL_D) {
        ace_set_pin("", 1, &p->client);
        p->new_pin_running = false;
        return AUTH_REFUSED;
      }
      if (p->client.pin_user_select && *answer) {
        auth_copy(p->new_pin, sizeof p->new_pin, answer);
        p->state = ST_PIN_AGAIN;
      } else {
        auth_copy(p->new_pin, sizeof p->new_pin, p->client.system_pin);
        p->state = ST_PIN_SHOWN;
      }
      return prompt_for(p, prompt, size, false);
    case ST_PIN_AGAIN:
    case ST_PIN_SHOWN: {
      bool shown = p->state == ST_PIN_SHOWN;
      const char* again = shown ? p->new_pin : answer;
      p->new_pin_running = false;
      if (strcmp(again, p->new_pin) != 0) {
        ace_set_pin("", 1, &p->client);
        OPENSSL_cleanse(p->new_pin, sizeof p->new_pin);
        return AUTH_REFUSED;
      }
      p->state = ace_set_pin(p->new_pin, 0, &p->client) == ACE_CODE_PIN_ACCEPTED ? ST_PIN_ACCEPTED : ST_PIN_REJECTED;
      OPENSSL_cleanse(p->new_pin, sizeof p->new_pin);
      return prompt_for(p, prompt, size, shown);
    }
    default:
      return AUTH_REFUSED;
  }
}

int ace_get_user(char* buffer, int size, AUTH_STATE* state) {
  ACE_PRIVATE* p = priv(state);
  if (!p) return 1;
  auth_copy(buffer, static_cast<size_t>(size), p->user);
  return buffer[0] ? 0 : 1;
}

int ace_get_groups(char* buffer, int size, AUTH_STATE* state) {
  ACE_PRIVATE* p = priv(state);
  if (!p || size <= 0) return 1;
  char key[64];
  config_get_string("ace.group_string", "group=", key, sizeof key);
  buffer[0] = '\0';
  const char* at = key[0] ? strstr(p->client.text, key) : nullptr;
  if (!at) return 1;
  at += strlen(key);
  size_t n = 0;
  while (at[n] && at[n] != ' ' && at[n] != '\t' && at[n] != '\r' && at[n] != '\n') n++;
  if (n == 0) return 1;
  if (n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
  memcpy(buffer, at, n);
  buffer[n] = '\0';
  return 0;
}

}  // namespace

int auth_ace_init(AUTH_OPS* ops) {
  if (ace_read_config() != 0) return 1;
  ops->start = ace_start;
  ops->end = ace_end;
  ops->respond = ace_respond;
  ops->get_user = ace_get_user;
  ops->get_groups = ace_get_groups;
  return 0;
}

}  // namespace ostrel
