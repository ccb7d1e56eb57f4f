// Between the ratings files' scanner and their parser (ratings.cc holds
// these helpers).
#pragma once

#include <cstddef>
#include <string>

// Longest text of an escaped string.
constexpr size_t RATING_ESC_MAX = 511;

// A token's text as a new string owned by the parse until a rule takes it
// (cut at a NUL byte).
std::string* rating_keep(const char* text, size_t length);
// Value of a NUMBER token.
double rating_number(const char* text);
// Records the text of the token in hand, for the parse-error message.
void rating_scan_text(const char* text, size_t length);
// One more line.
void rating_scan_newline();
// Starts the scanner on a buffer in its first mode; ends it.
void rating_scan_begin(const char* text, size_t length);
void rating_scan_end();
int rtg_scan();
