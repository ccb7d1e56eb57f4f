// RADIUS packets of the "radius" scheme: the Access-Request it sends (with
// the hidden User-Password) and the parser and authenticator check of the
// answers it reads. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

constexpr size_t RADIUS_HEADER_SIZE = 20;
constexpr size_t RADIUS_MAX_PACKET = 4096;  // the most an answer may hold
constexpr uint8_t RADIUS_ACCESS_REQUEST = 1;
constexpr uint8_t RADIUS_ACCESS_ACCEPT = 2;
constexpr uint8_t RADIUS_ACCESS_REJECT = 3;
constexpr uint8_t RADIUS_ACCESS_CHALLENGE = 11;

constexpr uint8_t RADIUS_USER_NAME = 1;
constexpr uint8_t RADIUS_USER_PASSWORD = 2;
constexpr uint8_t RADIUS_NAS_IP_ADDRESS = 4;
constexpr uint8_t RADIUS_FILTER_ID = 11;
constexpr uint8_t RADIUS_REPLY_MESSAGE = 18;
constexpr uint8_t RADIUS_STATE = 24;
constexpr uint8_t RADIUS_CLASS = 25;

constexpr size_t RADIUS_MAX_PASSWORD = 64;
constexpr size_t RADIUS_MAX_STATE = 253;

struct RADIUS_REQUEST {
  uint8_t id;
  const uint8_t* authenticator;  // 16 bytes
  const char* user;
  const char* password;
  const char* secret;
  uint32_t nas_address;          // network order
  const uint8_t* state;          // null: no State attribute
  size_t state_length;
};

// Builds an Access-Request: User-Name, User-Password hidden under the secret
// and the Request Authenticator, NAS-IP-Address and, when given, State.
// Returns its length, or 0 when it cannot be built (a password over 64
// bytes, an empty or over-long user name or state, too little room).
size_t radius_build_request(uint8_t* out, size_t room, const RADIUS_REQUEST& request);

struct RADIUS_ANSWER {
  int code;
  int id;
  size_t length;                    // the length field
  char message[512];                // Reply-Message attributes joined by "\n"
  char filter_ids[256];             // Filter-Id attributes joined by ","
  char classes[256];                // Class attributes joined by ","
  uint8_t state[RADIUS_MAX_STATE];  // the last State attribute
  size_t state_length;
  bool has_state;
};

// Parses an answer of `size` bytes: 0 parsed; -1 when it is shorter than the
// header or than its length field, the length field is below 20 or above
// 4096, or an attribute is shorter than 2 bytes or runs past the end.
// Bytes after the length field are ignored.
int radius_parse_answer(const uint8_t* data, size_t size, RADIUS_ANSWER* answer);

// True when the Response Authenticator of a parsed answer equals MD5 over
// its code, identifier and length, the Request Authenticator, its attributes
// and the secret.
bool radius_answer_authentic(const uint8_t* data, size_t length, const uint8_t request_authenticator[16],
                             const char* secret);

// Writes an answer (for tests and the test server): code, id, the attributes
// as given and the Response Authenticator. Returns its length or 0.
size_t radius_build_answer(uint8_t* out, size_t room, uint8_t code, uint8_t id, const uint8_t request_authenticator[16],
                           const uint8_t* attributes, size_t attributes_length, const char* secret);

}  // namespace ostrel
