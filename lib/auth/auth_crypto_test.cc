// The crypto unit against published values, and that the legacy algorithms
// stay out of the process's default library context.
#include "lib/auth/auth_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace ostrel {
namespace {

std::string hex(const unsigned char* b, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

TEST(AuthCrypto, DigestsOfKnownTexts) {
  unsigned char d[16];
  ASSERT_TRUE(auth_md4("abc", 3, d));
  EXPECT_EQ(hex(d, 16), "a448017aaf21d8525fc10ae87aa6729d");
  ASSERT_TRUE(auth_md4("", 0, d));
  EXPECT_EQ(hex(d, 16), "31d6cfe0d16ae931b73c59d7e0c089c0");
  ASSERT_TRUE(auth_md5("abc", 3, d));
  EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
  // Pieces hash as their concatenation; null pieces are skipped.
  AUTH_PIECE pieces[] = {{"a", 1}, {nullptr, 5}, {"bc", 2}};
  ASSERT_TRUE(auth_md5_pieces(pieces, 3, d));
  EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(AuthCrypto, DesEcbBlocks) {
  const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  unsigned char out[16], back[16];
  ASSERT_TRUE(auth_des_ecb_encrypt(key, reinterpret_cast<const unsigned char*>("Now is t"), 8, out));
  EXPECT_EQ(hex(out, 8), "3fa40e8a984d4815");
  // Two blocks, no padding block added; decryption gives the text back.
  const unsigned char* text = reinterpret_cast<const unsigned char*>("Now is the time ");
  ASSERT_TRUE(auth_des_ecb_encrypt(key, text, 16, out));
  EXPECT_EQ(hex(out, 8), "3fa40e8a984d4815");
  ASSERT_TRUE(auth_des_ecb_decrypt(key, out, 16, back));
  EXPECT_EQ(memcmp(back, text, 16), 0);
  EXPECT_FALSE(auth_des_ecb_encrypt(key, text, 7, out));
}

TEST(AuthCrypto, DefaultContextStaysFree) {
  ASSERT_TRUE(auth_crypto_legacy_ready());
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_EQ(md4, nullptr);
  EVP_MD_free(md4);
}

}  // namespace
}  // namespace ostrel
