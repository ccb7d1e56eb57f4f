// The password tools' console routines: text out, a line in with echo, and
// a prompt read without echo. All of it goes to the console (the terminal),
// not to standard input and output. A tool without a console, or whose
// console refuses the input mode, ends with status 1.
#pragma once

#include <cstddef>

namespace ostrel {

void console_write(const char* text);
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reads one line with echo into buffer, its CR LF turned into LF. 1 for a
// line, 0 for none (end of input, or a line too long for the buffer, which
// is then read to its end and dropped).
int console_read_line(char* buffer, size_t size);

// Writes a LF (unless the prompt begins with one) and the prompt, drops
// typed-ahead input, and reads at most 255 characters (and size - 1)
// without echo; then a LF, and the input mode as it was. The text without
// its line end in buffer: 1, or 0 when the input ended (an aborted entry).
// What the buffer held is the caller's to wipe.
int console_read_noecho(const char* prompt, char* buffer, size_t size);

}  // namespace ostrel
