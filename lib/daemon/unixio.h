// Small UNIX-side helpers of the daemon library shared by the daemons: the
// line reader of the text files and the descriptor sweep before a child
// goes its own way.
#pragma once

#include <cstdio>

namespace ostrel {

// Reads one line like fgets (at most size - 1 bytes); a carriage return and
// line feed at its end become a single line feed. The buffer, or none at
// end of file or on an error.
char* fgets_crlf(char* buffer, int size, FILE* stream);

// Closes descriptors 0 to 255 except those set in keep (32 bytes, bit n of
// byte n / 8; or none), stopping after 10 consecutive failed closes.
void closeallfds(const unsigned char* keep);

}  // namespace ostrel
