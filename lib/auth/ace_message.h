// The ACE client's 124-byte message block: request layout and the fields of
// a reply. No I/O; protection is applied by the caller (ace_protect.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

constexpr size_t ACE_MSG_SIZE = 124;

// Message types the client sends.
constexpr int ACE_MSG_NEXT_CODE = 2;
constexpr int ACE_MSG_NEW_PIN = 5;
constexpr int ACE_MSG_CHECK = 101;
constexpr int ACE_MSG_TIME = 103;
constexpr int ACE_MSG_HISTORY = 104;
constexpr int ACE_MSG_BAD_PASSCODE = 105;

// Reply codes the client tells apart.
constexpr int ACE_CODE_OK = 0;
constexpr int ACE_CODE_REFUSED = 1;
constexpr int ACE_CODE_NEXT_CODE = 2;
constexpr int ACE_CODE_NEW_PIN = 5;
constexpr int ACE_CODE_PIN_ACCEPTED = 6;
constexpr int ACE_CODE_PIN_REJECTED = 7;
constexpr int ACE_CODE_TIME = 10;
constexpr int ACE_CODE_OK_QUIET = 17;

constexpr int ACE_PROTOCOL = 2;

// Offsets in the block.
constexpr size_t ACE_AT_TYPE = 0;
constexpr size_t ACE_AT_PROTOCOL = 1;
constexpr size_t ACE_AT_SIZE = 2;
constexpr size_t ACE_AT_ECHO = 7;
constexpr size_t ACE_AT_BODY = 8;  // request body text; reply code
constexpr size_t ACE_BODY_TEXT = 64;
constexpr size_t ACE_AT_DATA = 12;  // reply data
constexpr size_t ACE_AT_CANCEL = 24;
constexpr size_t ACE_AT_HISTORY = 40;
constexpr size_t ACE_HISTORY_ENTRY = 24;
constexpr size_t ACE_AT_NO_SECRET = 72;
constexpr size_t ACE_AT_DIGEST = 76;
constexpr size_t ACE_AT_R_FLAG = 116;
// Sealed regions: requests of types 2 and 5 and every sealed reply from
// byte 8; a passcode check under the node secret from byte 76. The
// checksum is the last byte of the block.
constexpr size_t ACE_SEAL_FROM = 8;
constexpr size_t ACE_SEAL_SECRET_FROM = 76;
constexpr size_t ACE_USER_MAX = 48;   // user name in a passcode check
constexpr size_t ACE_PIN_MAX = 16;    // PIN in a new-PIN request
constexpr size_t ACE_HISTORY_USER_MAX = 31;  // user name before the entries at 40

// A zeroed request with its header: type, protocol, the size 16 (type 105:
// the random byte) and, for types 2 and 5, the echoed byte.
void ace_msg_request(uint8_t m[ACE_MSG_SIZE], int type, int protocol, uint8_t echo, uint8_t random_byte);
// Copies at most `room` characters of text to m + at (not terminated when
// it fills the room).
void ace_msg_put_text(uint8_t* at, const char* text, size_t room);
void ace_msg_put_u32(uint8_t* at, uint32_t value);
uint32_t ace_msg_get_u32(const uint8_t* at);
// Reads a text field of `room` bytes, with or without a NUL, into out
// (room + 1 bytes).
void ace_msg_get_text(char* out, const uint8_t* at, size_t room);

// The fields of a reply, read by its code.
struct ACE_REPLY {
  int32_t code;
  uint8_t echo;            // byte 7
  uint8_t value[4];        // bytes 12-15 as received
  uint8_t token_length;    // byte 18 of a refusal
  char text[ACE_BODY_TEXT + 1];  // code 0
  uint32_t server_time;    // code 10
  char system_pin[ACE_PIN_MAX + 1];  // code 5
  int pin_min, pin_max, pin_user_select, pin_alnum;  // code 5
  bool has_secret;         // codes 0, 2, 5, 17 carry a node secret field
  uint8_t secret[16];
};
// Reads a reply whose code bytes are already in network order at byte 8.
void ace_msg_parse_reply(const uint8_t m[ACE_MSG_SIZE], ACE_REPLY* reply);
// Where a reply of this code carries a new node secret, or 0 for none.
size_t ace_msg_secret_offset(int code);

}  // namespace ostrel
