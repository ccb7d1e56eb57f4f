// Hash and cipher blocks of the authentication schemes: MD5, MD4 and
// single-DES ECB. MD4 and DES come from OpenSSL's legacy provider, loaded
// into a library context of our own so the process's default context never
// offers them to anyone else.
#pragma once

#include <openssl/types.h>

#include <cstddef>

namespace ostrel {

// True when MD4 and DES are available. The first call loads the providers;
// a failure logs one 401 line and every later call returns false at once.
bool auth_crypto_legacy_ready();

// Digests of `length` bytes into 16 bytes of `out`; false on failure.
bool auth_md5(const void* data, size_t length, unsigned char out[16]);
bool auth_md4(const void* data, size_t length, unsigned char out[16]);

// MD5 over several pieces in turn (pieces with a null pointer are skipped).
struct AUTH_PIECE {
  const void* data;
  size_t length;
};
bool auth_md5_pieces(const AUTH_PIECE* pieces, size_t count, unsigned char out[16]);

// One or more 8-byte blocks (length a multiple of 8) through single DES in
// ECB mode under the 8-byte key; false on failure or a bad length.
bool auth_des_ecb_encrypt(const unsigned char key[8], const unsigned char* in, size_t length, unsigned char* out);
bool auth_des_ecb_decrypt(const unsigned char key[8], const unsigned char* in, size_t length, unsigned char* out);

// A DES key with its key schedule, rebuilt only when the key bytes change.
// Zero-initialise; free with auth_des_key_free.
struct AUTH_DES_KEY {
  unsigned char key[8];
  bool set;
  EVP_CIPHER_CTX* encrypt;
  EVP_CIPHER_CTX* decrypt;
};
// One 8-byte block in place under the key; false on failure.
bool auth_des_block(AUTH_DES_KEY* schedule, const unsigned char key[8], unsigned char block[8], bool encrypt);
void auth_des_key_free(AUTH_DES_KEY* schedule);

}  // namespace ostrel
