// Escaping of untrusted text for a log line.

#include "lib/daemon/log_escape.h"

#include <algorithm>
#include <array>

#include "lib/daemon/log.h"

namespace ostrel {

namespace {

// What a byte becomes: itself (0), the end of the text (kStop), a
// backslash and three octal digits (kOctal), or a backslash and the letter
// given. A line is written for every connection, so the usual text (all of
// it printable) costs one look-up and one copy a byte.
constexpr char kStop = 1;
constexpr char kOctal = 2;
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= ' ' && c <= '~') ? 0 : kOctal;
  t[0] = kStop;
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\v'] = 'v';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

}  // namespace

size_t escape_text(char* destination, size_t destination_size, const char* source, size_t source_length,
                   size_t* consumed) {
  // Stop 5 bytes before the end: room for the widest escape and the NUL.
  size_t limit = destination_size > 5 ? destination_size - 5 : 0;
  size_t out = 0;
  size_t i = 0;
  while (i < source_length && out < limit) {
    // A run of bytes that stand for themselves, as far as both ends allow.
    size_t run = std::min(source_length - i, limit - out);
    size_t j = 0;
    while (j < run && kEscapes[static_cast<unsigned char>(source[i + j])] == 0) {
      destination[out + j] = source[i + j];
      ++j;
    }
    i += j;
    out += j;
    if (j == run) continue;
    unsigned char c = static_cast<unsigned char>(source[i]);
    char e = kEscapes[c];
    if (e == kStop) break;
    ++i;
    if (e == kOctal) {
      destination[out] = '\\';
      destination[out + 1] = static_cast<char>('0' + (c >> 6));
      destination[out + 2] = static_cast<char>('0' + ((c >> 3) & 7));
      destination[out + 3] = static_cast<char>('0' + (c & 7));
      out += 4;
    } else {
      destination[out] = '\\';
      destination[out + 1] = e;
      out += 2;
    }
  }
  destination[out] = '\0';
  if (consumed) *consumed = i;
  return out;
}

char* strnsafe(char* destination, const char* source, size_t destination_size, size_t source_length) {
  if (destination == nullptr || destination_size == 0) return destination;
  escape_text(destination, destination_size, source, source_length, nullptr);
  return destination;
}

char* strsafe(char* destination, const char* source, size_t destination_size) {
  // The escaping stops at the NUL: no length is needed first.
  return strnsafe(destination, source, destination_size, static_cast<size_t>(-1));
}

}  // namespace ostrel
