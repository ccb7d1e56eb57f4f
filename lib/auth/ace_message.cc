// Layout of the ACE client's requests and the reading of replies. Every
// field lies inside the fixed 124-byte block, so no read depends on what
// the peer sent beyond the block.
#include "lib/auth/ace_message.h"

#include <cstring>

namespace ostrel {

void ace_msg_put_u32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

uint32_t ace_msg_get_u32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

void ace_msg_request(uint8_t m[ACE_MSG_SIZE], int type, int protocol, uint8_t echo, uint8_t random_byte) {
  memset(m, 0, ACE_MSG_SIZE);
  m[ACE_AT_TYPE] = static_cast<uint8_t>(type);
  m[ACE_AT_PROTOCOL] = static_cast<uint8_t>(protocol);
  m[ACE_AT_SIZE] = 0;
  m[ACE_AT_SIZE + 1] = type == ACE_MSG_BAD_PASSCODE ? random_byte : 16;
  if (type == ACE_MSG_NEXT_CODE || type == ACE_MSG_NEW_PIN) m[ACE_AT_ECHO] = echo;
}

void ace_msg_put_text(uint8_t* at, const char* text, size_t room) {
  size_t n = text ? strnlen(text, room) : 0;
  memcpy(at, text ? text : "", n);
}

void ace_msg_get_text(char* out, const uint8_t* at, size_t room) {
  size_t n = 0;
  while (n < room && at[n]) n++;
  memcpy(out, at, n);
  out[n] = '\0';
}

size_t ace_msg_secret_offset(int code) {
  switch (code) {
    case ACE_CODE_OK: return 76;
    case ACE_CODE_NEXT_CODE: return 16;
    case ACE_CODE_NEW_PIN: return 32;
    case ACE_CODE_OK_QUIET: return 92;
    default: return 0;
  }
}

void ace_msg_parse_reply(const uint8_t m[ACE_MSG_SIZE], ACE_REPLY* r) {
  memset(r, 0, sizeof *r);
  r->code = static_cast<int32_t>(ace_msg_get_u32(m + ACE_AT_BODY));
  r->echo = m[ACE_AT_ECHO];
  memcpy(r->value, m + ACE_AT_DATA, 4);
  r->token_length = m[18];
  switch (r->code) {
    case ACE_CODE_OK:
      ace_msg_get_text(r->text, m + ACE_AT_DATA, ACE_BODY_TEXT);
      break;
    case ACE_CODE_TIME:
      r->server_time = ace_msg_get_u32(m + ACE_AT_DATA);
      break;
    case ACE_CODE_NEW_PIN:
      ace_msg_get_text(r->system_pin, m + ACE_AT_DATA, ACE_PIN_MAX);
      r->pin_min = m[28];
      r->pin_max = m[29];
      r->pin_user_select = m[30];
      r->pin_alnum = m[31];
      break;
    default:
      break;
  }
  size_t at = ace_msg_secret_offset(r->code);
  if (at) {
    r->has_secret = true;
    memcpy(r->secret, m + at, sizeof r->secret);
  }
}

}  // namespace ostrel
