// TACACS+ packets: the 12-byte header, MD5 body obfuscation, the bodies the
// client sends and the parsers of the replies it reads. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

constexpr size_t TAC_HEADER_SIZE = 12;
constexpr size_t TAC_MAX_REPLY_BODY = 520;
constexpr uint8_t TAC_VERSION = 0xC0;
constexpr uint8_t TAC_TYPE_AUTHEN = 1;
constexpr uint8_t TAC_TYPE_AUTHOR = 2;
constexpr uint8_t TAC_FLAG_UNENCRYPTED = 0x01;

// Authentication START fields.
constexpr uint8_t TAC_ACTION_LOGIN = 1;
constexpr uint8_t TAC_ACTION_CHPASS = 2;
constexpr uint8_t TAC_PRIV_USER = 1;
constexpr uint8_t TAC_AUTHEN_ASCII = 1;
constexpr uint8_t TAC_SERVICE_LOGIN = 1;
constexpr uint8_t TAC_METHOD_TACACSPLUS = 6;

// Authentication reply statuses and flags.
constexpr int TAC_AUTHEN_PASS = 1;
constexpr int TAC_AUTHEN_FAIL = 2;
constexpr int TAC_AUTHEN_GETDATA = 3;
constexpr int TAC_AUTHEN_GETUSER = 4;
constexpr int TAC_AUTHEN_GETPASS = 5;
constexpr int TAC_REPLY_NOECHO = 0x01;
// Authorization reply statuses.
constexpr int TAC_AUTHOR_PASS_ADD = 1;
constexpr int TAC_AUTHOR_PASS_REPL = 2;

struct TAC_HEADER {
  uint8_t version;
  uint8_t type;
  uint8_t seq;
  uint8_t flags;
  uint32_t session;  // host order
  uint32_t length;   // host order
};

void tac_header_encode(const TAC_HEADER& h, uint8_t* out);
void tac_header_decode(const uint8_t* in, TAC_HEADER* h);

// XORs the body with the MD5 pad of the session, key, version and sequence
// number; the same call obfuscates and restores. Does nothing for an empty key.
void tac_obfuscate(uint8_t* body, size_t length, const TAC_HEADER& h, const char* key);

// Bodies; each returns its length, or 0 when it does not fit room or a field
// is too long for its length byte.
size_t tac_authen_start(uint8_t* out, size_t room, uint8_t action, const char* user, const char* port);
size_t tac_authen_continue(uint8_t* out, size_t room, const char* message);
size_t tac_author_request(uint8_t* out, size_t room, const char* user, const char* port,
                          const char* const* args, int arg_count);

struct TAC_AUTHEN_REPLY {
  int status;
  int flags;
  const uint8_t* message;
  size_t message_length;
};
// 0 parsed, -1 malformed (lengths that do not add up to the body).
int tac_parse_authen_reply(const uint8_t* body, size_t length, TAC_AUTHEN_REPLY* reply);

constexpr int TAC_MAX_ARGS = 255;
struct TAC_AUTHOR_REPLY {
  int status;
  int arg_count;
  const uint8_t* args[TAC_MAX_ARGS];
  size_t arg_length[TAC_MAX_ARGS];
};
int tac_parse_author_reply(const uint8_t* body, size_t length, TAC_AUTHOR_REPLY* reply);

// The groups of a passing authorization reply: the value of every argument
// named attribute (any case) followed by '=' or '*', white space removed,
// joined with ','. Returns true when any group text was found.
bool tac_reply_groups(const TAC_AUTHOR_REPLY& reply, const char* attribute, char* out, size_t size);

}  // namespace ostrel
