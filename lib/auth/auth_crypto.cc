// MD5, MD4 and single-DES ECB for the schemes. OpenSSL 3 serves MD4 and DES
// only from its legacy provider; loading that into the default context would
// offer the weak algorithms to every other user of OpenSSL in the process,
// so they live in a library context of their own, set up once.
#include "lib/auth/auth_crypto.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "lib/daemon/log.h"

namespace ostrel {
namespace {

struct LEGACY {
  OSSL_LIB_CTX* context = nullptr;
  EVP_MD* md4 = nullptr;
  EVP_CIPHER* des = nullptr;
  bool ready = false;
};

std::once_flag legacy_once;
LEGACY legacy;

// Loaded once and kept for the life of the process.
void load_legacy() {
  legacy.context = OSSL_LIB_CTX_new();
  if (legacy.context && OSSL_PROVIDER_load(legacy.context, "legacy") && OSSL_PROVIDER_load(legacy.context, "default")) {
    legacy.md4 = EVP_MD_fetch(legacy.context, "MD4", nullptr);
    legacy.des = EVP_CIPHER_fetch(legacy.context, "DES-ECB", nullptr);
  }
  legacy.ready = legacy.md4 && legacy.des;
  if (!legacy.ready) log_numbered("401 Internal error: the legacy crypto provider (MD4, DES) cannot be loaded");
}

bool digest(const EVP_MD* md, const AUTH_PIECE* pieces, size_t count, unsigned char out[16]) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) return false;
  unsigned int n = 0;
  bool ok = EVP_DigestInit_ex2(c, md, nullptr) == 1;
  for (size_t i = 0; ok && i < count; i++)
    if (pieces[i].data && pieces[i].length) ok = EVP_DigestUpdate(c, pieces[i].data, pieces[i].length) == 1;
  ok = ok && EVP_DigestFinal_ex(c, out, &n) == 1 && n == 16;
  EVP_MD_CTX_free(c);
  return ok;
}

bool des_ecb(const unsigned char key[8], const unsigned char* in, size_t length, unsigned char* out, bool encrypt) {
  if (length % 8 != 0 || length > 0x7fffffff || !auth_crypto_legacy_ready()) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  int n = 0, tail = 0;
  bool ok = encrypt ? EVP_EncryptInit_ex2(c, legacy.des, key, nullptr, nullptr) == 1
                    : EVP_DecryptInit_ex2(c, legacy.des, key, nullptr, nullptr) == 1;
  ok = ok && EVP_CIPHER_CTX_set_padding(c, 0) == 1;
  if (encrypt) {
    ok = ok && EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(length)) == 1 &&
         EVP_EncryptFinal_ex(c, out + n, &tail) == 1;
  } else {
    ok = ok && EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(length)) == 1 &&
         EVP_DecryptFinal_ex(c, out + n, &tail) == 1;
  }
  EVP_CIPHER_CTX_free(c);
  return ok && static_cast<size_t>(n + tail) == length;
}

}  // namespace

bool auth_crypto_legacy_ready() {
  std::call_once(legacy_once, load_legacy);
  return legacy.ready;
}

bool auth_md5_pieces(const AUTH_PIECE* pieces, size_t count, unsigned char out[16]) {
  return digest(EVP_md5(), pieces, count, out);
}

bool auth_md5(const void* data, size_t length, unsigned char out[16]) {
  AUTH_PIECE p = {data, length};
  return digest(EVP_md5(), &p, 1, out);
}

bool auth_md4(const void* data, size_t length, unsigned char out[16]) {
  if (!auth_crypto_legacy_ready()) return false;
  AUTH_PIECE p = {data, length};
  return digest(legacy.md4, &p, 1, out);
}

bool auth_des_ecb_encrypt(const unsigned char key[8], const unsigned char* in, size_t length, unsigned char* out) {
  return des_ecb(key, in, length, out, true);
}

bool auth_des_ecb_decrypt(const unsigned char key[8], const unsigned char* in, size_t length, unsigned char* out) {
  return des_ecb(key, in, length, out, false);
}

bool auth_des_block(AUTH_DES_KEY* k, const unsigned char key[8], unsigned char block[8], bool encrypt) {
  if (!auth_crypto_legacy_ready()) return false;
  if (!k->set || memcmp(k->key, key, 8) != 0) {
    k->set = false;
    if (!k->encrypt) k->encrypt = EVP_CIPHER_CTX_new();
    if (!k->decrypt) k->decrypt = EVP_CIPHER_CTX_new();
    if (!k->encrypt || !k->decrypt || EVP_EncryptInit_ex2(k->encrypt, legacy.des, key, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(k->decrypt, legacy.des, key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(k->encrypt, 0) != 1 || EVP_CIPHER_CTX_set_padding(k->decrypt, 0) != 1)
      return false;
    memcpy(k->key, key, 8);
    k->set = true;
  }
  unsigned char out[8];
  int n = 0;
  bool ok = encrypt ? EVP_EncryptUpdate(k->encrypt, out, &n, block, 8) == 1
                    : EVP_DecryptUpdate(k->decrypt, out, &n, block, 8) == 1;
  if (!ok || n != 8) return false;
  memcpy(block, out, 8);
  OPENSSL_cleanse(out, sizeof out);
  return true;
}

void auth_des_key_free(AUTH_DES_KEY* k) {
  EVP_CIPHER_CTX_free(k->encrypt);
  EVP_CIPHER_CTX_free(k->decrypt);
  OPENSSL_cleanse(k, sizeof *k);
}

}  // namespace ostrel
