// Escaping of untrusted text for a log line.

#include <cstdio>
#include <cstring>

#include "lib/daemon/log.h"

namespace ostrel {

char* strnsafe(char* destination, const char* source, size_t destination_size, size_t source_length) {
  if (destination == nullptr || destination_size == 0) return destination;
  // Stop 5 bytes before the end: room for the widest escape and the NUL.
  size_t limit = destination_size > 5 ? destination_size - 5 : 0;
  size_t out = 0;
  for (size_t i = 0; i < source_length && source[i] != '\0' && out < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(source[i]);
    const char* esc = nullptr;
    switch (c) {
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\v': esc = "\\v"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      default: break;
    }
    if (esc != nullptr) {
      destination[out++] = esc[0];
      destination[out++] = esc[1];
    } else if (c >= ' ' && c <= '~') {
      destination[out++] = static_cast<char>(c);
    } else {
      snprintf(destination + out, 5, "\\%03o", c);
      out += 4;
    }
  }
  destination[out] = '\0';
  return destination;
}

char* strsafe(char* destination, const char* source, size_t destination_size) {
  return strnsafe(destination, source, destination_size, strlen(source));
}

}  // namespace ostrel
