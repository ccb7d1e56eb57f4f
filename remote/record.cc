// The record envelope, the wire error codes, the session keys and the
// command payload parser.
#include "remote/record.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel {
namespace {

struct WIRE_CODE {
  int error;
  int code;
};

// By name: the numbers of this platform differ from the wire's. EAGAIN and
// EWOULDBLOCK are one value here; the first row wins in both directions
// except that 62 still maps back.
const WIRE_CODE wire_codes[] = {
    {EPERM, 47},   {ENOENT, 40},    {EINTR, 23},     {EIO, 24},         {ENXIO, 45},        {EBADF, 4},
    {EAGAIN, 2},   {ENOMEM, 41},    {EACCES, 1},     {EFAULT, 21},      {EEXIST, 9},        {ENODEV, 29},
    {ENOTDIR, 43}, {EISDIR, 26},    {EINVAL, 20},    {ETXTBSY, 61},     {EFBIG, 22},        {ENOSPC, 42},
    {ESPIPE, 49},  {EPIPE, 48},     {EWOULDBLOCK, 62}, {EALREADY, 3},   {ENOTSOCK, 44},     {EOPNOTSUPP, 46},
    {ENOBUFS, 28}, {EISCONN, 25},   {ETIMEDOUT, 60}, {ECONNREFUSED, 7}, {ENAMETOOLONG, 27}, {EDQUOT, 8},
    {ENOMSG, 6},   {EBADMSG, 5},
};

void digest_into(unsigned char* record, size_t length) {
  MD5(record + RM_DIGEST, length - RM_DIGEST, record);
}

}  // namespace

void rm_session_clear(RM_SESSION* session) {
  OPENSSL_cleanse(session, sizeof *session);
  session->next = nullptr;
  session->sock = -1;
  session->fd = -1;
}

void rm_session_keys(RM_SESSION* session, char* phrase, size_t size) {
  char limited[65] = {0};
  size_t n = strnlen(phrase, size);
  if (n > 64) n = 64;
  memcpy(limited, phrase, n);
  DES_cblock key;
  string2key(limited, &key);
  DES_set_key_unchecked(&key, &session->read_schedule);
  DES_set_key_unchecked(&key, &session->write_schedule);
  memset(session->read_iv, 0, sizeof session->read_iv);
  memset(session->write_iv, 0, sizeof session->write_iv);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(limited, sizeof limited);
  OPENSSL_cleanse(phrase, size);
}

void rm_put_number(unsigned char* field, int value) {
  char text[RM_NUMBER + 1] = {0};
  snprintf(text, sizeof text, "%d", value);
  memcpy(field, text, RM_NUMBER);
}

int rm_get_number(const unsigned char* field) {
  char text[RM_NUMBER + 1] = {0};
  memcpy(text, field, RM_NUMBER);
  // Twelve characters can hold more than an int: such values stay at the
  // limits instead of wrapping into a small count.
  long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool rm_new_challenge(char challenge[RM_CHALLENGE]) {
  // 95 printable characters; bytes of 190 and above are drawn again so that
  // every character is equally likely.
  constexpr unsigned kPrintable = 0x7e - 0x20 + 1;
  size_t have = 0;
  for (int round = 0; have < RM_CHALLENGE && round < 64; round++) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) break;
    for (unsigned char b : bytes) {
      if (b >= 2 * kPrintable) continue;
      challenge[have++] = static_cast<char>(0x20 + b % kPrintable);
      if (have == RM_CHALLENGE) break;
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
  }
  return have == RM_CHALLENGE;
}

size_t rm_build_request(unsigned char* out, size_t room, const char challenge[RM_CHALLENGE], char letter,
                        const void* payload, size_t length) {
  size_t total = RM_REQUEST_MIN + length;
  if (total > room) return 0;
  memcpy(out + RM_DIGEST, challenge, RM_CHALLENGE);
  out[20] = static_cast<unsigned char>(letter);
  if (length > 0) memcpy(out + RM_REQUEST_MIN, payload, length);
  digest_into(out, total);
  return total;
}

size_t rm_build_reply(unsigned char* out, size_t room, const char challenge[RM_CHALLENGE], int result, int wire_error,
                      const void* data, size_t length) {
  size_t total = RM_REPLY_HEAD + length;
  if (total > room) return 0;
  memcpy(out + RM_DIGEST, challenge, RM_CHALLENGE);
  rm_put_number(out + 20, result);
  rm_put_number(out + 32, wire_error);
  if (length > 0) memcpy(out + RM_REPLY_HEAD, data, length);
  digest_into(out, total);
  return total;
}

bool rm_digest_ok(const unsigned char* record, size_t length) {
  if (length < RM_DIGEST) return false;
  unsigned char digest[RM_DIGEST];
  MD5(record + RM_DIGEST, length - RM_DIGEST, digest);
  return CRYPTO_memcmp(digest, record, RM_DIGEST) == 0;
}

RM_CHECK rm_check_request(const unsigned char* record, size_t length, const char challenge[RM_CHALLENGE]) {
  if (length < RM_REQUEST_MIN) return RM_CHECK_SHORT;
  if (!rm_digest_ok(record, length)) return RM_CHECK_DIGEST;
  if (memcmp(record + RM_DIGEST, challenge, RM_CHALLENGE) != 0) return RM_CHECK_CHALLENGE;
  return RM_CHECK_OK;
}

int rm_errno_to_wire(int error) {
  for (const WIRE_CODE& w : wire_codes)
    if (w.error == error) return w.code;
  return 0;
}

int rm_wire_to_errno(int code) {
  for (const WIRE_CODE& w : wire_codes)
    if (w.code == code) return w.error;
  return code;
}

int rm_flags_to_wire(int open_flags) {
  int wire = 0;
  if ((open_flags & O_ACCMODE) == O_WRONLY) wire |= RM_O_WRONLY;
  if ((open_flags & O_ACCMODE) == O_RDWR) wire |= RM_O_RDWR;
  if (open_flags & O_APPEND) wire |= RM_O_APPEND;
  if (open_flags & O_CREAT) wire |= RM_O_CREAT;
  if (open_flags & O_TRUNC) wire |= RM_O_TRUNC;
  return wire;
}

int rm_flags_from_wire(int wire) {
  int flags = O_RDONLY;
  if (wire & RM_O_RDWR)
    flags = O_RDWR;
  else if (wire & RM_O_WRONLY)
    flags = O_WRONLY;
  if (wire & RM_O_CREAT) flags |= O_CREAT;
  if (wire & RM_O_TRUNC) flags |= O_TRUNC;
  if (wire & RM_O_APPEND) flags |= O_APPEND;
  return flags;
}

bool rm_check_name(const unsigned char* name, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char c = name[i];
    if ((c >= 0x20 && c <= 0x7e) || c == '\n') continue;
    if (c == 0 && i + 1 == length) continue;
    return false;
  }
  return true;
}

RM_PARSE rm_parse_command(char letter, const unsigned char* payload, size_t length, RM_COMMAND* command) {
  memset(command, 0, sizeof *command);
  command->letter = letter;
  switch (letter) {
    case 'C': {
      if (length < 2 * RM_NUMBER) return RM_PARSE_BAD;
      command->flags = rm_get_number(payload);
      command->mode = rm_get_number(payload + RM_NUMBER);
      command->data = payload + 2 * RM_NUMBER;
      command->data_length = length - 2 * RM_NUMBER;
      if (!rm_check_name(command->data, command->data_length)) return RM_PARSE_NAME;
      if (command->data_length >= RM_NAME_MAX) return RM_PARSE_TOO_LONG;
      return RM_PARSE_OK;
    }
    case 'E':
      if (length != RM_NUMBER) return RM_PARSE_END;
      command->count = rm_get_number(payload);
      if (command->count < 0 || command->count > RM_COUNT_MAX) return RM_PARSE_BAD;
      return RM_PARSE_OK;
    case 'F': {
      if (length < RM_NUMBER) return RM_PARSE_BAD;
      int count = rm_get_number(payload);
      // A negative count would be a negative write length.
      if (count < 0) return RM_PARSE_BAD;
      command->data = payload + RM_NUMBER;
      command->data_length = length - RM_NUMBER;
      command->count = static_cast<size_t>(count) < command->data_length ? count
                                                                          : static_cast<int>(command->data_length);
      return RM_PARSE_OK;
    }
    case 'G':
      command->data = payload;
      command->data_length = length;
      if (!rm_check_name(payload, length)) return RM_PARSE_NAME;
      if (length >= RM_NAME_MAX) return RM_PARSE_TOO_LONG;
      return RM_PARSE_OK;
    case 'H':
      if (length < 2 * RM_NUMBER) return RM_PARSE_BAD;
      command->offset = rm_get_number(payload);
      command->whence = rm_get_number(payload + RM_NUMBER);
      return RM_PARSE_OK;
    case 'J':
      command->data = payload;
      command->data_length = length;
      if (!rm_check_name(payload, length)) return RM_PARSE_NAME;
      return RM_PARSE_OK;
    case 'M':
    case 'N':
    case 'O':
      return length == 0 ? RM_PARSE_OK : RM_PARSE_END;
    default:
      return RM_PARSE_OK;
  }
}

}  // namespace ostrel

namespace ostrel {

int rm_limit_ms(int seconds) {
  const char* text = getenv("OSTREL_RM_LIMIT_MS");
  if (text != nullptr) {
    long v = strtol(text, nullptr, 10);
    if (v > 0 && v < 3600000) return static_cast<int>(v);
  }
  return seconds * 1000;
}

}  // namespace ostrel
