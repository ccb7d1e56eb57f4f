// The operations of the ACE client that the SecurID scheme calls: open,
// server time, passcode check (with the history of refused passcodes),
// next tokencode and new PIN.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "lib/auth/ace_client.h"
#include "lib/auth/auth_util.h"

namespace ostrel {
namespace {

constexpr long OFFSET_BIAS = 100000;
constexpr int REASON_MALFORMED = 4;

bool separator(char c) {
  return c == ' ' || c == '\t' || c == '\\' || c == '/' || c == ';' || c == ':' || c == ',';
}

// Reports a malformed passcode (type 105); the reply does not matter.
void report_malformed(ACE_CONTEXT* x) {
  uint8_t random_byte = 0;
  RAND_bytes(&random_byte, 1);
  ace_msg_request(x->request, ACE_MSG_BAD_PASSCODE, ACE_PROTOCOL, 0, random_byte);
  x->request[ACE_AT_BODY] = REASON_MALFORMED;
  call_acm(ACE_MSG_BAD_PASSCODE, x, ACE_PROTOCOL);
}

// One refused passcode into the history; the third sends type 104.
void add_history(ACE_CLIENT* client, ACE_CONTEXT* x) {
  ACE_HISTORY& h = client->history[client->history_count];
  memcpy(h.value, x->parsed.value, 4);
  char typed[65];
  snprintf(typed, sizeof typed, "%s%s", client->pin, client->tokencode);
  size_t total = strlen(typed);
  size_t token_length = x->parsed.token_length;
  size_t pin_length = token_length <= total ? total - token_length : total;
  uint8_t input[68];
  if (pin_length < 4 || pin_length > 8) {
    h.pin_byte = 0x40;
  } else {
    memcpy(input, typed, pin_length);
    memcpy(input + pin_length, h.value, 4);
    uint8_t one;
    ace_mix(&one, 1, input, pin_length + 4, ACE_MIX_HISTORY_ROUNDS);
    h.pin_byte = one & 0x3f;
  }
  size_t rest = total - (pin_length <= total ? pin_length : total);
  memcpy(input, typed + (total - rest), rest);
  memcpy(input + rest, h.value, 4);
  ace_mix(h.mix, sizeof h.mix, input, rest + 4, ACE_MIX_HISTORY_ROUNDS);
  OPENSSL_cleanse(input, sizeof input);
  OPENSSL_cleanse(typed, sizeof typed);
  if (++client->history_count < 3) return;
  ace_msg_request(x->request, ACE_MSG_HISTORY, ACE_PROTOCOL, 0, 0);
  ace_msg_put_text(x->request + ACE_AT_BODY, client->user, ACE_HISTORY_USER_MAX);
  for (int i = 0; i < 3; i++) {
    uint8_t* e = x->request + ACE_AT_HISTORY + ACE_HISTORY_ENTRY * static_cast<size_t>(i);
    memcpy(e, client->history[i].value, 4);
    memcpy(e + 4, client->history[i].mix, 16);
    e[20] = client->history[i].pin_byte;
  }
  call_acm(ACE_MSG_HISTORY, x, ACE_PROTOCOL);
  OPENSSL_cleanse(client->history, sizeof client->history);
  client->history_count = 0;
}

}  // namespace

int ace_split_passcode(const char* passcode, char pin[33], char tokencode[33], bool* r_flag) {
  pin[0] = tokencode[0] = '\0';
  size_t n = strlen(passcode);
  *r_flag = n > 0 && passcode[n - 1] == 'r';
  if (*r_flag) n--;
  size_t cut = 0;
  while (cut < n && !separator(passcode[cut])) cut++;
  size_t pin_length = 0, token_at = 0;
  if (cut < n) {
    pin_length = cut;
    token_at = cut + 1;
    if (pin_length < 4 || pin_length > 8) return -1;
  }
  size_t token_length = n - token_at;
  if (token_length < 4 || token_length > 16) return -1;
  memcpy(pin, passcode, pin_length);
  pin[pin_length] = '\0';
  memcpy(tokencode, passcode + token_at, token_length);
  tokencode[token_length] = '\0';
  return 0;
}

long ace_server_time(ACE_CLIENT* client) {
  long now = static_cast<long>(time(nullptr));
  if (client->offset != 0) return now + client->offset - OFFSET_BIAS;
  ACE_CONTEXT* x = ace_context();
  ace_msg_request(x->request, ACE_MSG_TIME, ACE_PROTOCOL, 0, 0);
  if (call_acm(ACE_MSG_TIME, x, ACE_PROTOCOL) != ACE_CODE_TIME) return -1;
  long server = static_cast<long>(x->parsed.server_time);
  now = static_cast<long>(time(nullptr));
  client->offset = server - now + OFFSET_BIAS;
  return server;
}

int ace_open(ACE_CLIENT* client) {
  if (ace_open_socket() != 0) return 1;
  return ace_server_time(client) < 0 ? 1 : 0;
}

int ace_check_passcode(char* passcode, const char* user, ACE_CLIENT* client) {
  ACE_CONTEXT* x = ace_context();
  size_t length = strlen(passcode);
  for (size_t i = 0; i < length; i++) passcode[i] = static_cast<char>(tolower(static_cast<unsigned char>(passcode[i])));
  bool r_flag = false;
  int split = ace_split_passcode(passcode, client->pin, client->tokencode, &r_flag);
  // The passcode does not stay in the caller's memory.
  static const char cover[] = "SecurID PASSCODE";
  for (size_t i = 0; i < length; i++) passcode[i] = cover[i % (sizeof cover - 1)];
  if (split != 0) {
    report_malformed(x);
    return ACE_CODE_REFUSED;
  }
  auth_copy(client->user, sizeof client->user, user);
  long server = ace_server_time(client);
  if (server < 0) {
    OPENSSL_cleanse(client->pin, sizeof client->pin);
    OPENSSL_cleanse(client->tokencode, sizeof client->tokencode);
    return ACE_CODE_REFUSED;
  }
  ace_passcode_digest(client->pin, client->tokencode, x->local.sin_addr.s_addr, static_cast<uint32_t>(server / 60),
                      x->digest);
  x->has_secret = ace_read_node_secret(x->node_secret) == 0;
  bool without_secret = !x->has_secret;
  ace_msg_request(x->request, ACE_MSG_CHECK, ACE_PROTOCOL, 0, 0);
  ace_msg_put_text(x->request + ACE_AT_BODY, user, ACE_USER_MAX);
  ace_msg_put_u32(x->request + ACE_AT_NO_SECRET, without_secret ? 1 : 0);
  memcpy(x->request + ACE_AT_DIGEST, x->digest, 16);
  x->request[ACE_AT_R_FLAG] = r_flag ? 1 : 0;
  int code = call_acm(ACE_MSG_CHECK, x, ACE_PROTOCOL);
  OPENSSL_cleanse(x->node_secret, sizeof x->node_secret);
  if (without_secret && code != ACE_CODE_REFUSED && x->parsed.has_secret) put_node_secret(x->parsed.secret);
  int result;
  switch (code) {
    case ACE_CODE_OK:
      if (x->parsed.text[0]) auth_copy(client->text, sizeof client->text, x->parsed.text);
      result = ACE_CODE_OK;
      break;
    case ACE_CODE_NEXT_CODE:
      memcpy(client->next_value, x->parsed.value, 4);
      result = ACE_CODE_NEXT_CODE;
      break;
    case ACE_CODE_NEW_PIN:
      auth_copy(client->system_pin, sizeof client->system_pin, x->parsed.system_pin);
      client->pin_min = x->parsed.pin_min;
      client->pin_max = x->parsed.pin_max;
      client->pin_user_select = x->parsed.pin_user_select;
      client->pin_alnum = x->parsed.pin_alnum;
      result = ACE_CODE_NEW_PIN;
      break;
    case ACE_CODE_OK_QUIET:
      result = ACE_CODE_OK;
      break;
    default:
      add_history(client, x);
      result = ACE_CODE_REFUSED;
      break;
  }
  OPENSSL_cleanse(x->parsed.secret, sizeof x->parsed.secret);
  OPENSSL_cleanse(client->pin, sizeof client->pin);
  OPENSSL_cleanse(client->tokencode, sizeof client->tokencode);
  return result;
}

int ace_next_code(const char* tokencode, ACE_CLIENT* client) {
  ACE_CONTEXT* x = ace_context();
  ace_msg_request(x->request, ACE_MSG_NEXT_CODE, ACE_PROTOCOL, 0, 0);
  ace_msg_put_text(x->request + ACE_AT_BODY, tokencode, ACE_BODY_TEXT);
  int code = call_acm(ACE_MSG_NEXT_CODE, x, ACE_PROTOCOL);
  if (code == ACE_CODE_OK) {
    auth_copy(client->text, sizeof client->text, x->parsed.text);
    return 0;
  }
  return code == ACE_CODE_OK_QUIET ? 0 : 1;
}

int ace_set_pin(const char* pin, int cancel, ACE_CLIENT*) {
  ACE_CONTEXT* x = ace_context();
  ace_msg_request(x->request, ACE_MSG_NEW_PIN, ACE_PROTOCOL, 0, 0);
  ace_msg_put_text(x->request + ACE_AT_BODY, pin, ACE_PIN_MAX);
  x->request[ACE_AT_CANCEL] = cancel ? 1 : 0;
  return call_acm(ACE_MSG_NEW_PIN, x, ACE_PROTOCOL) == ACE_CODE_PIN_ACCEPTED ? ACE_CODE_PIN_ACCEPTED
                                                                               : ACE_CODE_PIN_REJECTED;
}

}  // namespace ostrel
