// Protection of the ACE client's messages and files: the client's own
// 64-bit block cipher (type 0) and DES (type 1), chaining with a partial
// final block, the sealing checksum, the mixing function and the passcode
// digest. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

constexpr int ACE_CIPHER_OWN = 0;
constexpr int ACE_CIPHER_DES = 1;

// One 8-byte block in place under the 8-byte key; false when the cipher
// type is unknown or DES is not available.
bool ace_cipher_block(uint8_t block[8], const uint8_t key[8], int type, bool encrypt);

// CBC with an all-zero initial value over the 8-byte blocks; a final partial
// block is XORed with the encipherment of the previous cipher block (of the
// zero block when there is none). False on a cipher failure.
bool ace_encrypt(uint8_t* buffer, const uint8_t key[8], size_t length, int type);
bool ace_decrypt(uint8_t* buffer, const uint8_t key[8], size_t length, int type);

// Stores the 8-bit sum of the first length - 1 bytes in the last byte, then
// enciphers. ace_unseal deciphers and returns 0 when the last byte is the
// sum of the others, else -1. length is at least 2.
int ace_seal(uint8_t* block, const uint8_t key[8], size_t length, int type);
int ace_unseal(uint8_t* block, const uint8_t key[8], size_t length, int type);

// The mixing function: `rounds` steps over the input into n output bytes.
constexpr int ACE_MIX_HISTORY_ROUNDS = 1234;
constexpr int ACE_MIX_DIGEST_ROUNDS = 56789;
void ace_mix(uint8_t* output, size_t n, const uint8_t* input, size_t m, int rounds);

// Digest of PIN, tokencode, the minutes of server time and the agent's IPv4
// address (as stored, network order) into 64 bytes; the low 2 bits of the
// first byte are those of the minutes.
constexpr size_t ACE_DIGEST_SIZE = 64;
void ace_passcode_digest(const char* pin, const char* tokencode, uint32_t agent_address, uint32_t minutes,
                         uint8_t output[ACE_DIGEST_SIZE]);

}  // namespace ostrel
