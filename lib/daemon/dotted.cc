// Dotted-quad text of IPv4 addresses.
#include "lib/daemon/dotted.h"

#include <netinet/in.h>

#include <array>
#include <cstring>

namespace ostrel {

namespace {

// Each byte value's digits followed by a dot, padded to four bytes, and
// how many digits there are: a byte of the address is one four-byte copy.
struct Octet {
  char text[4];
  unsigned char digits;
};

constexpr std::array<Octet, 256> make_octets() {
  std::array<Octet, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    Octet& o = table[v];
    unsigned n = 0;
    if (v >= 100) o.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) o.text[n++] = static_cast<char>('0' + v / 10 % 10);
    o.text[n++] = static_cast<char>('0' + v % 10);
    o.text[n] = '.';
    o.digits = static_cast<unsigned char>(n);
  }
  return table;
}

constexpr std::array<Octet, 256> kOctets = make_octets();

}  // namespace

size_t dotted_quad(uint32_t address, char* text) {
  unsigned char bytes[4];
  memcpy(bytes, &address, sizeof bytes);  // network order: first byte first
  // The last byte's copy starts at offset 12 at most, so every copy stays
  // within the INET_ADDRSTRLEN bytes; what a copy writes past its digits is
  // overwritten by the next copy or the ending NUL.
  char* p = text;
  for (int i = 0; i < 3; ++i) {
    const Octet& o = kOctets[bytes[i]];
    memcpy(p, o.text, sizeof o.text);
    p += o.digits + 1;
  }
  const Octet& last = kOctets[bytes[3]];
  memcpy(p, last.text, sizeof last.text);
  p += last.digits;
  *p = '\0';
  return static_cast<size_t>(p - text);
}

std::string dotted_quad_string(uint32_t address) {
  char text[INET_ADDRSTRLEN];
  return std::string(text, dotted_quad(address, text));
}

}  // namespace ostrel
