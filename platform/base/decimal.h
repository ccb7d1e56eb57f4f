// Digits and cut copies written without the C library's formatted
// printing, for paths and names made where that code would be pages of its
// own to reach (a fork child's set-up, a program's start).
#pragma once

#include <cstddef>
#include <cstring>

namespace ostrel {

// Writes value's digits at out, without a terminator; returns the byte past
// the last digit. At most 10 bytes.
inline char* write_decimal(char* out, unsigned value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Reads a number as strtoull does in base 10: blanks, a sign, digits; one
// past the largest reads as the largest, a negative one wraps. Gives the
// byte past the digits and the value at *value, or null (and *value
// untouched) when no digit follows the blanks and the sign.
inline const char* read_decimal(const char* p, unsigned long long* value) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return nullptr;
  unsigned long long v = 0;
  bool over = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (v > (~0ull - digit) / 10) over = true;
    else v = v * 10 + digit;
  }
  *value = over ? ~0ull : negative ? 0 - v : v;
  return p;
}

// Writes value as printf's "%d" does (a '-' ahead of a negative one),
// without a terminator; returns the byte past the last digit. At most 11
// bytes.
inline char* write_int(char* out, int value) {
  if (value < 0) *out++ = '-';
  // Negated as unsigned: INT_MIN has no positive int.
  return write_decimal(out, value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value));
}

// Writes the low `digits` hexadecimal digits of value, lower case and with
// zeros ahead (printf's "%0*llx" for a value that fits), without a
// terminator; returns the byte past the last digit.
inline char* write_hex(char* out, unsigned long long value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  }
  return out + digits;
}

// Copies text into out of size bytes as snprintf's "%s" does: cut to
// size - 1 bytes and always ended; nothing is written when size is 0.
inline void copy_cut(char* out, size_t size, const char* text) {
  if (size == 0) return;
  size_t n = strnlen(text, size - 1);
  memmove(out, text, n);
  out[n] = '\0';
}

}  // namespace ostrel
