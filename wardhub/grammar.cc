#include "wardhub/grammar.h"

#include <cstring>

namespace ostrel {

std::string parse_error_text(const char* const* expected, int count) {
  std::string text = "parse error";
  if (count <= 0 || count >= 5) return text;
  for (int i = 0; i < count; ++i) {
    text += i == 0 ? ", expecting `" : " or `";
    const char* name = expected[i];
    if (std::strcmp(name, "\"end of file\"") == 0 || std::strcmp(name, "end of file") == 0) name = "$end";
    text += name;
    text += '\'';
  }
  return text;
}

const char* generator_message(const char* message) {
  if (std::strstr(message, "exhausted") || std::strstr(message, "overflow")) return "parser stack overflow";
  return "parse error";
}

}  // namespace ostrel
