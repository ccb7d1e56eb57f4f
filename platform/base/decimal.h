// Decimal digits written without the C library's formatted printing, for
// paths and names made where that code would be pages of its own to reach
// (a fork child's set-up).
#pragma once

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

}  // namespace ostrel
