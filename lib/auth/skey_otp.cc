// S/Key and OTP arithmetic over the crypto unit, and the dictionary of the
// six-word form.
#include "lib/auth/skey_otp.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstring>
#include <string>

#include "lib/auth/auth_crypto.h"

namespace ostrel {
namespace {

const char* const words[2048] = {
#include "lib/auth/skey_words.inc"
};
constexpr int SHORT_WORDS = 571;  // indices 0..570: one to three letters

bool hash_fold(SkeyAlgorithm algorithm, const void* data, size_t length, uint64_t* out) {
  unsigned char d[16];
  bool ok = algorithm == SkeyAlgorithm::otp_md5 ? auth_md5(data, length, d) : auth_md4(data, length, d);
  if (!ok) return false;
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>(d[i] ^ d[i + 8]);
  *out = v;
  OPENSSL_cleanse(d, sizeof d);
  return true;
}

// Sum of the 32 two-bit groups of the value, in its low two bits.
unsigned checksum(uint64_t v) {
  unsigned sum = 0;
  for (int i = 0; i < 32; i++) sum += static_cast<unsigned>((v >> (2 * i)) & 3);
  return sum & 3;
}

// Six 11-bit indices into the 64-bit value and its checksum.
bool assemble(const int index[6], uint64_t* out) {
  uint64_t v = 0;
  unsigned low = 0;
  for (int i = 0; i < 6; i++) {
    if (index[i] < 0 || index[i] > 2047) return false;
    // 66 bits: the first five words and nine bits of the sixth form the
    // value, the last two bits of the sixth its checksum.
    if (i < 5) {
      v = (v << 11) | static_cast<uint64_t>(index[i]);
    } else {
      v = (v << 9) | static_cast<uint64_t>(index[i] >> 2);
      low = static_cast<unsigned>(index[i] & 3);
    }
  }
  if (checksum(v) != low) return false;
  *out = v;
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool skey_algorithm_of(const char* tag, SkeyAlgorithm* algorithm) {
  if (!tag || !*tag) {
    *algorithm = SkeyAlgorithm::skey_md4;
  } else if (strcmp(tag, "otp-md4") == 0) {
    *algorithm = SkeyAlgorithm::otp_md4;
  } else if (strcmp(tag, "otp-md5") == 0) {
    *algorithm = SkeyAlgorithm::otp_md5;
  } else {
    return false;
  }
  return true;
}

bool skey_keycrunch(SkeyAlgorithm algorithm, const char* seed, const char* secret, uint64_t* out) {
  std::string buffer = std::string(seed) + secret;
  size_t seed_length = strlen(seed);
  for (size_t i = 0; i < buffer.size(); i++) {
    unsigned char c = static_cast<unsigned char>(buffer[i]) & 0x7f;
    if (i < seed_length && algorithm != SkeyAlgorithm::skey_md4) c = static_cast<unsigned char>(tolower(c));
    buffer[i] = static_cast<char>(c);
  }
  bool ok = hash_fold(algorithm, buffer.data(), buffer.size(), out);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return ok;
}

bool skey_f(SkeyAlgorithm algorithm, uint64_t x, uint64_t* out) {
  unsigned char b[8];
  for (int i = 7; i >= 0; i--) {
    b[i] = static_cast<unsigned char>(x & 0xff);
    x >>= 8;
  }
  return hash_fold(algorithm, b, sizeof b, out);
}

bool skey_otp(SkeyAlgorithm algorithm, const char* seed, const char* secret, int n, uint64_t* out) {
  uint64_t v;
  if (!skey_keycrunch(algorithm, seed, secret, &v)) return false;
  for (int i = 0; i < n; i++)
    if (!skey_f(algorithm, v, &v)) return false;
  *out = v;
  return true;
}

const char* skey_word(int index) { return index >= 0 && index < 2048 ? words[index] : nullptr; }

int skey_word_index(const char* word, size_t length) {
  if (length < 1 || length > 4) return -1;
  char up[5];
  for (size_t i = 0; i < length; i++) {
    char c = static_cast<char>(toupper(static_cast<unsigned char>(word[i])));
    if (c == '1') c = 'L';
    if (c == '0') c = 'O';
    if (c == '5') c = 'S';
    up[i] = c;
  }
  up[length] = '\0';
  int low = length < 4 ? 0 : SHORT_WORDS, high = length < 4 ? SHORT_WORDS - 1 : 2047;
  while (low <= high) {
    int mid = (low + high) / 2;
    int c = strcmp(up, words[mid]);
    if (c == 0) return mid;
    if (c < 0) high = mid - 1;
    else low = mid + 1;
  }
  return -1;
}

void skey_six_words(uint64_t value, char* out, size_t size) {
  int index[6];
  for (int i = 0; i < 5; i++) index[i] = static_cast<int>((value >> (53 - 11 * i)) & 0x7ff);
  index[5] = static_cast<int>(((value & 0x1ff) << 2) | checksum(value));
  std::string text;
  for (int i = 0; i < 6; i++) {
    if (i) text += ' ';
    text += words[index[i]];
  }
  if (size == 0) return;
  size_t n = text.size() < size ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool skey_decode_words(const char* text, const SkeyAlgorithm* alternate, uint64_t* out) {
  int index[6];
  int count = 0;
  const char* p = text;
  for (;;) {
    while (blank(*p)) p++;
    if (!*p) break;
    const char* start = p;
    while (*p && !blank(*p)) p++;
    size_t length = static_cast<size_t>(p - start);
    if (count == 6) return false;
    int i = skey_word_index(start, length);
    if (i < 0 && alternate && length < 256) {
      std::string word(start, length);
      uint64_t v;
      if (!skey_keycrunch(*alternate, "", word.c_str(), &v)) return false;
      i = static_cast<int>(v & 0x7ff);
    }
    if (i < 0) return false;
    index[count++] = i;
  }
  return count == 6 && assemble(index, out);
}

bool skey_decode_hex(const char* text, uint64_t* out) {
  uint64_t v = 0;
  int digits = 0;
  const char* p = text;
  while (blank(*p)) p++;
  for (; *p; p++) {
    if (blank(*p)) continue;
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else return false;
    if (++digits > 16) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (digits != 16) return false;
  *out = v;
  return true;
}

namespace {

void split(const char* text, size_t length, size_t at, int depth, int index[6], uint64_t* out, size_t room,
           size_t* found) {
  if (*found >= room) return;
  if (depth == 6) {
    uint64_t v;
    if (at == length && assemble(index, &v)) out[(*found)++] = v;
    return;
  }
  size_t left = 6 - static_cast<size_t>(depth);  // words still to place
  for (size_t n = 1; n <= 4 && at + n <= length; n++) {
    size_t rest = length - at - n;
    if (rest < left - 1 || rest > 4 * (left - 1)) continue;
    int i = skey_word_index(text + at, n);
    if (i < 0) continue;
    index[depth] = i;
    split(text, length, at + n, depth + 1, index, out, room, found);
  }
}

}  // namespace

size_t skey_decode_joined(const char* text, uint64_t* out, size_t room) {
  size_t length = strlen(text);
  if (length < 6 || length > 24) return 0;
  int index[6];
  size_t found = 0;
  split(text, length, 0, 0, index, out, room, &found);
  return found;
}

void skey_hex(uint64_t value, char out[17]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; i--) {
    out[i] = digits[value & 15];
    value >>= 4;
  }
  out[16] = '\0';
}

void skey_seed_advance(char* seed) {
  for (size_t i = strlen(seed); i-- > 0;) {
    char& c = seed[i];
    if (c >= '0' && c < '9') {
      c++;
      return;
    }
    if (c == '9') {
      c = '0';
      continue;
    }
    if ((c >= 'a' && c < 'z') || (c >= 'A' && c < 'Z')) {
      c++;
      return;
    }
    if (c == 'z') {
      c = 'a';
      continue;
    }
    if (c == 'Z') {
      c = 'A';
      continue;
    }
    return;  // another character stops the carry
  }
}

}  // namespace ostrel
