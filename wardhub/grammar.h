// Helpers shared by the control daemon's generated parsers.
#pragma once

#include <string>

namespace ostrel {

// "parse error", followed by ", expecting `A' or `B'..." when between one and
// four tokens could have followed (names as the grammar gives them; the end
// of input is "$end").
std::string parse_error_text(const char* const* expected, int count);

// The message for a generator's own text: its stack-exhaustion message
// becomes "parser stack overflow", anything else "parse error".
const char* generator_message(const char* message);

}  // namespace ostrel
