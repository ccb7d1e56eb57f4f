// The ACE client's ciphers, chaining, sealing and mixing. The own cipher is
// an 8-round Feistel network whose round function draws on two constant
// tables; DES goes through the crypto unit, which keeps the key schedule of
// the last key per thread.
#include "lib/auth/ace_protect.h"

#include <openssl/crypto.h>

#include <cstring>
#include <initializer_list>

#include "lib/auth/ace_tables.inc"
#include "lib/auth/auth_crypto.h"

namespace ostrel {
namespace {

constexpr int ROUNDS = 8;

// Bit `bit` of bytes 0 to 3 as a 4-bit value, byte 0 most significant.
unsigned column(const uint8_t bytes[4], int bit) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) v = (v << 1) | ((bytes[i] >> bit) & 1u);
  return v;
}

unsigned nibble(const uint8_t* bytes, int n) { return n % 2 == 0 ? bytes[n / 2] & 0x0f : bytes[n / 2] >> 4; }

// The round function: 4 bytes of the right half and the 8-byte key.
void round_function(const uint8_t r[4], const uint8_t key[8], uint8_t out[4]) {
  uint8_t mid[8];
  for (int i = 0; i < 8; i += 2) {
    unsigned a = column(key, i), b = column(r, i), c = column(r, i + 1), d = column(key, i + 1);
    mid[i] = static_cast<uint8_t>(ace_tables::SBOX[16 * (a ^ b) + (c ^ d)] & 0xff);
    mid[i + 1] = static_cast<uint8_t>(ace_tables::SBOX[16 * (c ^ d) + (a ^ b)] & 0xff);
  }
  for (int j = 0; j < 4; j++) {
    unsigned v = 0;
    for (int n = 4 * j; n < 4 * j + 4; n++) v = (v << 2) | (ace_tables::TWO_BIT[16 * nibble(mid, n) + nibble(key, n)] & 3u);
    out[j] = static_cast<uint8_t>(v);
  }
}

void own_block(uint8_t block[8], const uint8_t key[8], bool encrypt) {
  uint8_t l[4], r[4], f[4];
  memcpy(l, block, 4);
  memcpy(r, block + 4, 4);
  for (int round = 0; round < ROUNDS; round++) {
    if (encrypt) {  // (L, R) -> (R, L ^ F(R))
      round_function(r, key, f);
      for (int i = 0; i < 4; i++) {
        uint8_t t = r[i];
        r[i] = static_cast<uint8_t>(l[i] ^ f[i]);
        l[i] = t;
      }
    } else {  // (L, R) -> (R ^ F(L), L)
      round_function(l, key, f);
      for (int i = 0; i < 4; i++) {
        uint8_t t = l[i];
        l[i] = static_cast<uint8_t>(r[i] ^ f[i]);
        r[i] = t;
      }
    }
  }
  memcpy(block, l, 4);
  memcpy(block + 4, r, 4);
}

// The DES key schedule of this thread, freed with the thread.
struct DesSchedule {
  AUTH_DES_KEY key{};
  ~DesSchedule() { auth_des_key_free(&key); }
};
thread_local DesSchedule des_schedule;

uint8_t sum(const uint8_t* bytes, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; i++) s += bytes[i];
  return static_cast<uint8_t>(s);
}

}  // namespace

bool ace_cipher_block(uint8_t block[8], const uint8_t key[8], int type, bool encrypt) {
  if (type == ACE_CIPHER_OWN) {
    own_block(block, key, encrypt);
    return true;
  }
  if (type == ACE_CIPHER_DES) return auth_des_block(&des_schedule.key, key, block, encrypt);
  return false;
}

bool ace_encrypt(uint8_t* buffer, const uint8_t key[8], size_t length, int type) {
  uint8_t previous[8] = {0};
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    for (int i = 0; i < 8; i++) buffer[at + i] ^= previous[i];
    if (!ace_cipher_block(buffer + at, key, type, true)) return false;
    memcpy(previous, buffer + at, 8);
  }
  if (at < length) {
    if (!ace_cipher_block(previous, key, type, true)) return false;
    for (size_t i = 0; at + i < length; i++) buffer[at + i] ^= previous[i];
  }
  OPENSSL_cleanse(previous, sizeof previous);
  return true;
}

bool ace_decrypt(uint8_t* buffer, const uint8_t key[8], size_t length, int type) {
  uint8_t previous[8] = {0}, cipher[8];
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    memcpy(cipher, buffer + at, 8);
    if (!ace_cipher_block(buffer + at, key, type, false)) return false;
    for (int i = 0; i < 8; i++) buffer[at + i] ^= previous[i];
    memcpy(previous, cipher, 8);
  }
  if (at < length) {
    if (!ace_cipher_block(previous, key, type, true)) return false;
    for (size_t i = 0; at + i < length; i++) buffer[at + i] ^= previous[i];
  }
  OPENSSL_cleanse(previous, sizeof previous);
  return true;
}

int ace_seal(uint8_t* block, const uint8_t key[8], size_t length, int type) {
  if (length < 2) return -1;
  block[length - 1] = sum(block, length - 1);
  return ace_encrypt(block, key, length, type) ? 0 : -1;
}

int ace_unseal(uint8_t* block, const uint8_t key[8], size_t length, int type) {
  if (length < 2 || !ace_decrypt(block, key, length, type)) return -1;
  return block[length - 1] == sum(block, length - 1) ? 0 : -1;
}

void ace_mix(uint8_t* output, size_t n, const uint8_t* input, size_t m, int rounds) {
  if (n == 0) return;
  memset(output, 0, n);
  if (m == 0) return;
  size_t p = 0, q = 0;
  unsigned d = 0;
  uint8_t x = 0, y = 0;
  for (int round = 0; round < rounds; round++) {
    uint8_t byte = static_cast<uint8_t>((ace_tables::MIX_A[x] ^ input[q]) + ace_tables::MIX_B[y] + output[p] + d);
    output[p] = byte;
    p = (p + 1) % n;
    d = (d + 1) % 251;
    q = (q + 1) % m;
    y = x;
    x = byte;
  }
}

void ace_passcode_digest(const char* pin, const char* tokencode, uint32_t agent_address, uint32_t minutes,
                         uint8_t output[ACE_DIGEST_SIZE]) {
  uint8_t input[40] = {0};
  size_t at = 0;
  for (const char* part : {pin, tokencode})
    for (const char* c = part ? part : ""; *c && at < 32; c++) input[at++] = static_cast<uint8_t>(*c);
  input[32] = static_cast<uint8_t>(minutes >> 24);
  input[33] = static_cast<uint8_t>(minutes >> 16);
  input[34] = static_cast<uint8_t>(minutes >> 8);
  input[35] = static_cast<uint8_t>(minutes);
  memcpy(input + 36, &agent_address, 4);
  ace_mix(output, ACE_DIGEST_SIZE, input, sizeof input, ACE_MIX_DIGEST_ROUNDS);
  output[0] = static_cast<uint8_t>((output[0] & ~3u) | (minutes & 3u));
  OPENSSL_cleanse(input, sizeof input);
}

}  // namespace ostrel
