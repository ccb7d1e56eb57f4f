// Between the rules file's scanner and its parser.
#pragma once

#include <cstddef>

// Keeps a token's text for the rest of the parse.
const char* gwfile_keep(const char* text, size_t length);
// Notes the text of each token the scanner matches, so that a syntax error
// can name the token it stopped at.
void gwfile_note_token(const char* text, size_t length);
// Decimal value of a digit run (saturated).
long long gwfile_number(const char* digits);
// Starts the scanner on a buffer in the rule mode at the start of a line.
void gwfile_scan_begin(const char* text, size_t length);
void gwfile_scan_end();
int gwf_scan();
// Tokens returned since gwfile_scan_begin.
extern long gwfile_tokens;
