// RADIUS Access-Request building, User-Password hiding and the answer
// parser. Every length is checked before the bytes it covers are read.
#include "lib/auth/radius_packet.h"

#include <openssl/crypto.h>

#include <cstring>

#include "lib/auth/auth_crypto.h"

namespace ostrel {
namespace {

bool put_attribute(uint8_t* out, size_t room, size_t* at, uint8_t type, const void* value, size_t length) {
  if (length > 253 || *at + 2 + length > room) return false;
  out[*at] = type;
  out[*at + 1] = static_cast<uint8_t>(length + 2);
  if (length) memcpy(out + *at + 2, value, length);
  *at += 2 + length;
  return true;
}

// Appends `length` bytes to a terminated text, after `separator` when the
// text is not empty; NUL bytes of the value are left out and the text is
// cut at its size.
void join(char* text, size_t size, char separator, const uint8_t* value, size_t length) {
  size_t n = strlen(text);
  if (n && n + 1 < size) text[n++] = separator;
  for (size_t i = 0; i < length && n + 1 < size; i++)
    if (value[i]) text[n++] = static_cast<char>(value[i]);
  text[n] = '\0';
}

}  // namespace

size_t radius_build_request(uint8_t* out, size_t room, const RADIUS_REQUEST& r) {
  size_t user_length = r.user ? strlen(r.user) : 0;
  size_t password_length = r.password ? strlen(r.password) : 0;
  if (user_length == 0 || user_length > 253 || password_length > RADIUS_MAX_PASSWORD || !r.secret) return 0;
  if (r.state && (r.state_length == 0 || r.state_length > RADIUS_MAX_STATE)) return 0;
  if (room < RADIUS_HEADER_SIZE) return 0;
  out[0] = RADIUS_ACCESS_REQUEST;
  out[1] = r.id;
  memcpy(out + 4, r.authenticator, 16);
  size_t at = RADIUS_HEADER_SIZE;
  if (!put_attribute(out, room, &at, RADIUS_USER_NAME, r.user, user_length)) return 0;

  // The password, zero-padded to a multiple of 16 (at least 16), XORed block
  // by block with MD5(secret + previous block), the first previous block
  // being the Request Authenticator.
  uint8_t hidden[RADIUS_MAX_PASSWORD];
  size_t padded = password_length ? (password_length + 15) / 16 * 16 : 16;
  memset(hidden, 0, sizeof hidden);
  if (password_length) memcpy(hidden, r.password, password_length);
  const uint8_t* previous = r.authenticator;
  bool ok = true;
  for (size_t block = 0; block < padded && ok; block += 16) {
    uint8_t pad[16];
    AUTH_PIECE pieces[] = {{r.secret, strlen(r.secret)}, {previous, 16}};
    ok = auth_md5_pieces(pieces, 2, pad);
    for (size_t i = 0; i < 16; i++) hidden[block + i] ^= pad[i];
    previous = hidden + block;
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ok = ok && put_attribute(out, room, &at, RADIUS_USER_PASSWORD, hidden, padded);
  OPENSSL_cleanse(hidden, sizeof hidden);
  if (!ok) return 0;
  if (!put_attribute(out, room, &at, RADIUS_NAS_IP_ADDRESS, &r.nas_address, 4)) return 0;
  if (r.state && !put_attribute(out, room, &at, RADIUS_STATE, r.state, r.state_length)) return 0;
  out[2] = static_cast<uint8_t>(at >> 8);
  out[3] = static_cast<uint8_t>(at & 0xff);
  return at;
}

int radius_parse_answer(const uint8_t* data, size_t size, RADIUS_ANSWER* a) {
  memset(a, 0, sizeof *a);
  if (size < RADIUS_HEADER_SIZE) return -1;
  size_t length = (static_cast<size_t>(data[2]) << 8) | data[3];
  if (length < RADIUS_HEADER_SIZE || length > RADIUS_MAX_PACKET || length > size) return -1;
  a->code = data[0];
  a->id = data[1];
  a->length = length;
  for (size_t at = RADIUS_HEADER_SIZE; at < length;) {
    if (length - at < 2) return -1;
    size_t attribute_length = data[at + 1];
    if (attribute_length < 2 || attribute_length > length - at) return -1;
    const uint8_t* value = data + at + 2;
    size_t n = attribute_length - 2;
    switch (data[at]) {
      case RADIUS_REPLY_MESSAGE:
        join(a->message, sizeof a->message, '\n', value, n);
        break;
      case RADIUS_FILTER_ID:
        join(a->filter_ids, sizeof a->filter_ids, ',', value, n);
        break;
      case RADIUS_CLASS:
        join(a->classes, sizeof a->classes, ',', value, n);
        break;
      case RADIUS_STATE:
        memcpy(a->state, value, n);  // n is at most 253
        a->state_length = n;
        a->has_state = true;
        break;
      default:
        break;
    }
    at += attribute_length;
  }
  return 0;
}

bool radius_answer_authentic(const uint8_t* data, size_t length, const uint8_t request_authenticator[16],
                             const char* secret) {
  if (length < RADIUS_HEADER_SIZE) return false;
  uint8_t digest[16];
  AUTH_PIECE pieces[] = {{data, 4},
                         {request_authenticator, 16},
                         {data + RADIUS_HEADER_SIZE, length - RADIUS_HEADER_SIZE},
                         {secret, strlen(secret)}};
  if (!auth_md5_pieces(pieces, 4, digest)) return false;
  return CRYPTO_memcmp(digest, data + 4, 16) == 0;
}

size_t radius_build_answer(uint8_t* out, size_t room, uint8_t code, uint8_t id, const uint8_t request_authenticator[16],
                           const uint8_t* attributes, size_t attributes_length, const char* secret) {
  size_t length = RADIUS_HEADER_SIZE + attributes_length;
  if (length > room || length > RADIUS_MAX_PACKET) return 0;
  out[0] = code;
  out[1] = id;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length & 0xff);
  if (attributes_length) memcpy(out + RADIUS_HEADER_SIZE, attributes, attributes_length);
  uint8_t digest[16];
  AUTH_PIECE pieces[] = {{out, 4}, {request_authenticator, 16}, {attributes, attributes_length}, {secret, strlen(secret)}};
  if (!auth_md5_pieces(pieces, 4, digest)) return 0;
  memcpy(out + 4, digest, 16);
  return length;
}

}  // namespace ostrel
