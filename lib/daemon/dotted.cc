// Dotted-quad text of IPv4 addresses.
#include "lib/daemon/dotted.h"

#include <netinet/in.h>

#include <cstring>

namespace ostrel {

size_t dotted_quad(uint32_t address, char* text) {
  unsigned char bytes[4];
  memcpy(bytes, &address, sizeof bytes);  // network order: first byte first
  char* p = text;
  for (int i = 0; i < 4; ++i) {
    unsigned v = bytes[i];
    if (i > 0) *p++ = '.';
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p = '\0';
  return static_cast<size_t>(p - text);
}

std::string dotted_quad_string(uint32_t address) {
  char text[INET_ADDRSTRLEN];
  return std::string(text, dotted_quad(address, text));
}

}  // namespace ostrel
