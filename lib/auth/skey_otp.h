// One-time password arithmetic of S/Key (RFC 1760, MD4) and OTP (RFC 2289,
// MD4 or MD5): the keycrunch of seed and secret, the step function, the
// six-word form over the RFC 1760 dictionary (and the RFC 2289 alternate
// dictionary), the hexadecimal form, and the seed odometer. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

enum class SkeyAlgorithm { skey_md4, otp_md4, otp_md5 };

// The algorithm of a skeykeys tag ("" or null: S/Key MD4); false for an
// unknown tag.
bool skey_algorithm_of(const char* tag, SkeyAlgorithm* algorithm);

// Seed then secret (the seed lower-cased for OTP), each byte's top bit
// cleared, hashed and folded to 64 bits. False when the hash is unavailable.
bool skey_keycrunch(SkeyAlgorithm algorithm, const char* seed, const char* secret, uint64_t* out);
// One more application of the hash to the 8 bytes of x, folded.
bool skey_f(SkeyAlgorithm algorithm, uint64_t x, uint64_t* out);
// The one-time password for sequence number n: f applied n times.
bool skey_otp(SkeyAlgorithm algorithm, const char* seed, const char* secret, int n, uint64_t* out);

// The dictionary word of an index (0..2047) and the index of a word (any
// case; '1', '0' and '5' read as 'L', 'O' and 'S'), or -1.
const char* skey_word(int index);
int skey_word_index(const char* word, size_t length);

// The six words of a value, upper case, separated by blanks (out holds at
// least 30 bytes).
void skey_six_words(uint64_t value, char* out, size_t size);

// Decoders; each returns true with *out set.
// Six words separated by blanks or tabs, each in the standard dictionary
// (with `alternate`, a word outside it stands for the low 11 bits of the
// keycrunch of the word with an empty seed); the checksum must hold.
bool skey_decode_words(const char* text, const SkeyAlgorithm* alternate, uint64_t* out);
// 16 hexadecimal digits, blanks and tabs allowed between them.
bool skey_decode_hex(const char* text, uint64_t* out);
// Six standard words typed without blanks: every split into words of 1 to
// 4 letters whose checksum holds, at most `room` of them, into out; their
// count.
size_t skey_decode_joined(const char* text, uint64_t* out, size_t room);

// 16 lower-case hexadecimal digits and a NUL.
void skey_hex(uint64_t value, char out[17]);

// Advances a seed by one, as an odometer from its last character: a digit
// below '9' or a letter below 'z'/'Z' goes up by one, '9', 'z' and 'Z' turn
// to '0', 'a' and 'A' and carry. Other characters are left alone.
void skey_seed_advance(char* seed);

}  // namespace ostrel
