// The ACE client's ciphers, chaining, sealing, mixing and digest.
#include "lib/auth/ace_protect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ostrel {
namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 2));
  return v;
}

const uint8_t KEY_A[8] = {'4', '0', '7', '1', '8', '3', '5', '2'};
const uint8_t KEY_B[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};

TEST(AceProtect, RoundTripsOfWholeAndPartialBlocks) {
  for (int type : {ACE_CIPHER_OWN, ACE_CIPHER_DES})
    for (size_t length : {size_t{16}, size_t{13}, size_t{5}, size_t{116}})
      for (const uint8_t* key : {KEY_A, KEY_B}) {
        std::vector<uint8_t> plain = bytes(length, static_cast<uint8_t>(length)), buffer = plain;
        ASSERT_TRUE(ace_encrypt(buffer.data(), key, length, type));
        EXPECT_NE(buffer, plain) << type << " " << length;
        ASSERT_TRUE(ace_decrypt(buffer.data(), key, length, type));
        EXPECT_EQ(buffer, plain) << type << " " << length;
      }
  uint8_t block[8] = {0};
  EXPECT_FALSE(ace_encrypt(block, KEY_A, sizeof block, 2));
}

TEST(AceProtect, OwnCipherDependsOnKeyAndEveryBlock) {
  std::vector<uint8_t> a = bytes(16, 1), b = a, c = a;
  ASSERT_TRUE(ace_encrypt(a.data(), KEY_A, 16, ACE_CIPHER_OWN));
  ASSERT_TRUE(ace_encrypt(b.data(), KEY_B, 16, ACE_CIPHER_OWN));
  EXPECT_NE(a, b);
  c[0] ^= 1;  // chaining carries a change in the first block into the second
  ASSERT_TRUE(ace_encrypt(c.data(), KEY_A, 16, ACE_CIPHER_OWN));
  EXPECT_NE(memcmp(a.data() + 8, c.data() + 8, 8), 0);
}

TEST(AceProtect, FlippedBitsFailTheSeal) {
  for (int type : {ACE_CIPHER_OWN, ACE_CIPHER_DES}) {
    // A flipped bit in the last full block garbles it: most flips fail.
    int failed = 0;
    for (int bit = 0; bit < 64; bit++) {
      std::vector<uint8_t> block = bytes(16, 9);
      ASSERT_EQ(ace_seal(block.data(), KEY_B, 16, type), 0);
      std::vector<uint8_t> good = block;
      EXPECT_EQ(ace_unseal(good.data(), KEY_B, 16, type), 0);
      block[8 + bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      if (ace_unseal(block.data(), KEY_B, 16, type) != 0) failed++;
    }
    EXPECT_GE(failed, 60) << type;
    // In a partial final block every flip fails.
    for (int bit = 0; bit < 40; bit++) {
      std::vector<uint8_t> block = bytes(13, 3);
      ASSERT_EQ(ace_seal(block.data(), KEY_A, 13, type), 0);
      block[8 + bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_EQ(ace_unseal(block.data(), KEY_A, 13, type), -1) << type << " bit " << bit;
    }
  }
}

TEST(AceProtect, DesMatchesPublishedVectors) {
  struct Case {
    uint8_t key[8], plain[8], cipher[8];
  } cases[] = {
      {{0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1},
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
       {0x85, 0xe8, 0x13, 0x54, 0x0f, 0x0a, 0xb4, 0x05}},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
       {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'},
       {0x3f, 0xa4, 0x0e, 0x8a, 0x98, 0x4d, 0x48, 0x15}},
      {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
       {0x95, 0xf8, 0xa5, 0xe5, 0xdd, 0x31, 0xd9, 0x00},
       {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  // Twice round, so the kept key schedule is rebuilt on every key change.
  for (int pass = 0; pass < 2; pass++)
    for (const Case& c : cases) {
      uint8_t block[8];
      memcpy(block, c.plain, 8);
      ASSERT_TRUE(ace_cipher_block(block, c.key, ACE_CIPHER_DES, true));
      EXPECT_EQ(memcmp(block, c.cipher, 8), 0);
      ASSERT_TRUE(ace_cipher_block(block, c.key, ACE_CIPHER_DES, false));
      EXPECT_EQ(memcmp(block, c.plain, 8), 0);
    }
  // One block through the chaining is plain DES (zero initial value).
  uint8_t block[8];
  memcpy(block, cases[0].plain, 8);
  ASSERT_TRUE(ace_encrypt(block, cases[0].key, 8, ACE_CIPHER_DES));
  EXPECT_EQ(memcmp(block, cases[0].cipher, 8), 0);
}

TEST(AceProtect, DigestCarriesTheMinutesAndEveryInput) {
  uint8_t base[ACE_DIGEST_SIZE], other[ACE_DIGEST_SIZE];
  for (uint32_t minutes = 29000000; minutes < 29000008; minutes++) {
    ace_passcode_digest("1234", "567890", 0x0100007f, minutes, base);
    EXPECT_EQ(base[0] & 3u, minutes & 3u);
  }
  ace_passcode_digest("1234", "567890", 0x0100007f, 29000000, base);
  ace_passcode_digest("1234", "567890", 0x0100007f, 29000000, other);
  EXPECT_EQ(memcmp(base, other, sizeof base), 0);
  ace_passcode_digest("1235", "567890", 0x0100007f, 29000000, other);
  EXPECT_NE(memcmp(base, other, sizeof base), 0);
  ace_passcode_digest("1234", "567891", 0x0100007f, 29000000, other);
  EXPECT_NE(memcmp(base, other, sizeof base), 0);
  ace_passcode_digest("1234", "567890", 0x0200007f, 29000000, other);
  EXPECT_NE(memcmp(base, other, sizeof base), 0);
  ace_passcode_digest("1234", "567890", 0x0100007f, 29000004, other);
  EXPECT_NE(memcmp(base + 1, other + 1, sizeof base - 1), 0);
}

TEST(AceProtect, MixCyclesOverShortInputs) {
  uint8_t in[3] = {1, 2, 3}, out[16], again[16];
  ace_mix(out, sizeof out, in, sizeof in, ACE_MIX_HISTORY_ROUNDS);
  ace_mix(again, sizeof again, in, sizeof in, ACE_MIX_HISTORY_ROUNDS);
  EXPECT_EQ(memcmp(out, again, sizeof out), 0);
  uint8_t one;
  ace_mix(&one, 1, in, sizeof in, ACE_MIX_HISTORY_ROUNDS);
  in[2] = 4;
  ace_mix(again, sizeof again, in, sizeof in, ACE_MIX_HISTORY_ROUNDS);
  EXPECT_NE(memcmp(out, again, sizeof out), 0);
}

}  // namespace
}  // namespace ostrel
