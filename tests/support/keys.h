// Test support: a stored key as the remote-management key tool writes it
// into skerrowkeys and fledgels: the pass phrase enciphered with DES-ECB
// under the identity key of the named host (its address text and name), in
// upper-case hexadecimal.
#pragma once

#include <openssl/des.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace ostrel::testing {

// The stored form is single DES by definition; the low-level calls that
// compute it are deprecated, not wrong.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline std::string encode_key(const std::string& phrase, const std::string& host, const std::string& address) {
  uint32_t fold = 0;
  for (char c : address + host) fold = fold * 31 + static_cast<unsigned char>(c);
  char folded[9];
  snprintf(folded, sizeof folded, "%08X", fold);
  DES_cblock key;
  DES_string_to_key(folded, &key);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  std::string padded = phrase;
  padded.resize((phrase.size() + 7) / 8 * 8, '\0');
  std::string hex;
  for (size_t off = 0; off < padded.size(); off += 8) {
    DES_cblock in, out;
    memcpy(in, padded.data() + off, 8);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    char two[3];
    for (int i = 0; i < 8; i++) {
      snprintf(two, sizeof two, "%02X", out[i]);
      hex += two;
    }
  }
  return hex;
}
#pragma GCC diagnostic pop

}  // namespace ostrel::testing
