// Escaping of untrusted text for a log line, for writers that build a line
// in place (strnsafe and strsafe, in log.h, are the same escaping into a
// buffer of their own).
#pragma once

#include <cstddef>

namespace ostrel {

// Escapes at most source_length bytes of source (fewer at a NUL) into
// destination as strnsafe does, stopping 5 bytes before destination_size so
// that the widest escape and the NUL always fit; writes the NUL. Returns the
// bytes written before the NUL; *consumed, when given, is set to the source
// bytes taken. destination_size must be at least 1.
size_t escape_text(char* destination, size_t destination_size, const char* source, size_t source_length,
                   size_t* consumed);

}  // namespace ostrel
