// CRYPTOCard key texts, challenges and answers, and the readers of the two
// files the scheme keeps its tokens in.
#include "lib/auth/cryptocard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/auth/auth_crypto.h"
#include "lib/auth/auth_util.h"

namespace ostrel {
namespace {

std::mutex pin_lock;
std::string pinned;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int cryptocard_parse_line(const char* line, size_t length, CC_LINE* out) {
  const char* lf = static_cast<const char*>(memchr(line, '\n', length));
  if (lf) length = static_cast<size_t>(lf - line);
  memset(out, 0, sizeof *out);
  if (length > CC_LINE_MAX) return 1;
  // The first three fields and the presence of a fourth.
  struct {
    const char* at;
    size_t length;
  } field[4] = {};
  size_t i = 0;
  int count = 0;
  while (count < 4) {
    while (i < length && blank(line[i])) i++;
    if (i >= length) break;
    field[count].at = line + i;
    while (i < length && !blank(line[i])) i++;
    field[count].length = static_cast<size_t>(line + i - field[count].at);
    count++;
  }
  if (count < 4) return 1;
  memcpy(out->user, field[0].at, field[0].length);  // fits: the line does
  out->user[field[0].length] = '\0';
  if (strlen(out->user) != field[0].length) return 1;  // a NUL inside the name
  bool ok = field[1].length == 48;
  for (size_t k = 0; ok && k < 24; k++) {
    int high = hex_value(static_cast<unsigned char>(field[1].at[2 * k]));
    int low = hex_value(static_cast<unsigned char>(field[1].at[2 * k + 1]));
    ok = high >= 0 && low >= 0;
    out->text[k] = static_cast<unsigned char>(high << 4 | low);
  }
  // The options: a decimal number of at most 9 digits.
  ok = ok && field[2].length >= 1 && field[2].length <= 9;
  long options = 0;
  for (size_t k = 0; ok && k < field[2].length; k++) {
    char c = field[2].at[k];
    ok = c >= '0' && c <= '9';
    options = options * 10 + (c - '0');
  }
  out->options = ok ? options : 0;
  out->usable = ok;
  return 0;
}

bool cryptocard_key_text(const unsigned char text[24], unsigned char key[8]) {
  if (text[0] == '0' && text[1] == 'x') {
    for (int k = 0; k < 8; k++) {
      int high = hex_value(text[2 + 2 * k]);
      int low = hex_value(text[3 + 2 * k]);
      if (high < 0 || low < 0) return false;
      key[k] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
  }
  for (int k = 0; k < 8; k++) {
    int value = 0;
    for (int d = 0; d < 3; d++) {
      unsigned char c = text[3 * k + d];
      if (c < '0' || c > '7') return false;
      value = value * 8 + (c - '0');
    }
    if (value > 0377) return false;  // never a truncated key byte
    key[k] = static_cast<unsigned char>(value);
  }
  return true;
}

bool cryptocard_decipher(const char* secret, const char* user, const unsigned char text[24], unsigned char key[8]) {
  unsigned char plain[24], pad[16];
  AUTH_PIECE first[2] = {{secret, strlen(secret)}, {user, strlen(user)}};
  AUTH_PIECE second[2] = {{secret, strlen(secret)}, {text, 16}};
  bool ok = auth_md5_pieces(first, 2, pad);
  for (int k = 0; ok && k < 16; k++) plain[k] = text[k] ^ pad[k];
  ok = ok && auth_md5_pieces(second, 2, pad);
  for (int k = 0; ok && k < 8; k++) plain[16 + k] = text[16 + k] ^ pad[k];
  ok = ok && cryptocard_key_text(plain, key);
  OPENSSL_cleanse(plain, sizeof plain);
  OPENSSL_cleanse(pad, sizeof pad);
  return ok;
}

void cryptocard_pin_challenge(const char* challenge) {
  std::lock_guard<std::mutex> g(pin_lock);
  pinned = challenge ? challenge : "";
}

bool cryptocard_challenge(char out[9]) {
  {
    std::lock_guard<std::mutex> g(pin_lock);
    if (!pinned.empty()) {
      auth_copy(out, 9, pinned.c_str());
      return true;
    }
  }
  // Each digit from one random byte below 250, so every digit is as likely.
  int n = 0;
  while (n < 8) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    for (size_t k = 0; k < sizeof bytes && n < 8; k++)
      if (bytes[k] < 250) out[n++] = static_cast<char>('0' + bytes[k] % 10);
  }
  out[8] = '\0';
  return true;
}

bool cryptocard_answer(const unsigned char key[8], const char challenge[8], long options, char out[9]) {
  static const char hex_set[] = "0123456789ABCDEF";
  static const char digit_set[] = "0123456789012345";
  const char* set = options & CC_OPT_DIGITS ? digit_set : hex_set;
  unsigned char block[8];
  if (!auth_des_ecb_encrypt(key, reinterpret_cast<const unsigned char*>(challenge), 8, block)) return false;
  for (int k = 0; k < 4; k++) {
    out[2 * k] = set[block[k] >> 4];
    out[2 * k + 1] = set[block[k] & 15];
  }
  if (options & CC_OPT_DASH) out[3] = '-';
  out[8] = '\0';
  return true;
}

bool cryptocard_read_secret(char* out, size_t size) {
  // The site secret and the cards decide who passes: files another user can
  // change are not read.
  FILE* f = auth_open_guarded_file(CCSECRET_PATH);
  if (!f) return false;
  char line[CC_LINE_MAX + 1];
  bool found = false;
  while (!found && auth_read_line(f, line, sizeof line)) {
    if (line[0] == '\0' || line[0] == '#') continue;
    auth_copy(out, size, line);
    found = true;
  }
  OPENSSL_cleanse(line, sizeof line);
  fclose(f);
  return found;
}

bool cryptocard_find_token(const char* user, unsigned char key[8], long* options) {
  FILE* f = auth_open_guarded_file(CRYPTOCARDS_PATH);
  if (!f) return false;
  char line[CC_LINE_MAX + 2];  // one more than a line may hold shows an over-long one
  CC_LINE token;
  bool found = false;
  while (auth_read_line(f, line, sizeof line)) {
    if (cryptocard_parse_line(line, strlen(line), &token) == 0 && strcasecmp(token.user, user) == 0) {
      found = true;
      break;
    }
  }
  fclose(f);
  char secret[CC_LINE_MAX + 1];
  bool ok = found && token.usable && cryptocard_read_secret(secret, sizeof secret) &&
            cryptocard_decipher(secret, token.user, token.text, key);
  if (ok) *options = token.options;
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(&token, sizeof token);
  return ok;
}

}  // namespace ostrel
