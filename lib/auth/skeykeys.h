// The skeykeys file of the "skey" scheme: one line per user, "user count
// seed key date" with an optional algorithm tag ("otp-md4", "otp-md5")
// anywhere after the key. The parser and the in-place line rewrite work on
// buffers; no I/O here.
#pragma once

#include <cstddef>
#include <ctime>

namespace ostrel {

constexpr const char* SKEYKEYS_PATH = "/Velmor/Ostrel/sg/skeykeys";
constexpr size_t SKEY_MAX_SEED = 16;  // the most the rewrite can hold

struct SKEY_LINE {
  char user[64];
  long count;
  char seed[64];
  char key[17];  // 16 lower-case hexadecimal digits
  char tag[16];  // "" for S/Key
  size_t keep;   // bytes of the line a rewrite may cover: up to the tag, else the whole line
};

// Parses one line (its bytes up to the first CR or LF, at most `length`).
// 0 parsed; 1 a comment or blank line; -1 malformed (a missing field, a
// count that is not a decimal number, a key that is not 16 hexadecimal
// digits, a field too long for its buffer).
int skeykeys_parse_line(const char* line, size_t length, SKEY_LINE* out);

// The text that replaces the first `old.keep` bytes of a line: "%s %04d
// %-16s %s %-21s" (user, count, seed, key, date " %b %d,%Y %X" in the C
// locale, of `when` in local time), padded with blanks to old.keep. False
// when it would not fit: longer than old.keep, or not leaving a blank before
// a tag, or a count outside 0..9999.
bool skeykeys_format_line(const SKEY_LINE& old, long count, const char* seed, const char* key, time_t when,
                          char* out, size_t size);

}  // namespace ostrel
