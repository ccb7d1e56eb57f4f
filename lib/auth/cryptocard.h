// CRYPTOCard tokens: the cryptocards line parser, the deciphering of a
// token's key text under the site secret, the challenge and the answer the
// token computes. The parser and the arithmetic work on buffers; the two
// file readers at the end open ccsecret and cryptocards.
#pragma once

#include <cstddef>

namespace ostrel {

constexpr const char* CCSECRET_PATH = "/Velmor/Ostrel/sg/ccsecret";
constexpr const char* CRYPTOCARDS_PATH = "/Velmor/Ostrel/sg/cryptocards";
constexpr size_t CC_LINE_MAX = 127;  // characters of a line of either file

// Token options.
constexpr long CC_OPT_DASH = 0x01;    // the answer shows '-' as its fourth character
constexpr long CC_OPT_DIGITS = 0x02;  // hexadecimal 10..15 shown as the digits 0..5

struct CC_LINE {
  char user[CC_LINE_MAX + 1];  // as spelt in the file
  bool usable;                 // the key text is 48 hexadecimal digits and the options a decimal number
  unsigned char text[24];      // the enciphered key text
  long options;
};

// Parses one line of cryptocards (its bytes up to the first LF, at most
// `length`): 0 a token line (usable or not); 1 a line passed over (fewer
// than four fields, or longer than CC_LINE_MAX).
int cryptocard_parse_line(const char* line, size_t length, CC_LINE* out);

// The 8 key bytes of a token from its enciphered key text, the site secret
// and the user name as spelt in the file. False when the deciphered text is
// neither "0x" and 16 hexadecimal digits nor 8 groups of three octal digits
// each at most 377.
bool cryptocard_decipher(const char* secret, const char* user, const unsigned char text[24], unsigned char key[8]);

// The key bytes of a deciphered key text (the third step of the above).
bool cryptocard_key_text(const unsigned char text[24], unsigned char key[8]);

// A new challenge: 8 decimal digits and a NUL. False when no random bytes
// can be had.
bool cryptocard_challenge(char out[9]);
// Tests pin the next challenges (null: random again).
void cryptocard_pin_challenge(const char* challenge);

// The answer the token shows for the challenge (8 characters and a NUL).
bool cryptocard_answer(const unsigned char key[8], const char challenge[8], long options, char out[9]);

// ---- file readers --------------------------------------------------------

// The site secret: the first line of ccsecret that is neither empty nor a
// comment ('#'). False when the file is missing or holds no such line.
bool cryptocard_read_secret(char* out, size_t size);

// The token of a user (name compared without regard to case): true with
// its key and options when the user has a line, ccsecret holds a secret
// and the key text deciphers.
bool cryptocard_find_token(const char* user, unsigned char key[8], long* options);

}  // namespace ostrel
