// Time-range expressions: when a rule, or a schedule of the notification
// daemon, applies. An expression is a list of date and time pieces joined
// by '-' (a range), '@' (all ranges of an alternative must hold) and ';'
// (alternatives). The text is parsed anew on every evaluation.
#pragma once

#include <ctime>

namespace ostrel {

// 1 when the current time lies inside the expression, 0 when outside, -1
// when the text is invalid. A null or empty text gives 1. Overlapping
// alternatives log message 306 (the result stands).
int check_timespec(const char* text);

// One piece ("Mon", "9am", "Dec 24", "tomorrow") as an absolute time,
// relative to now; -1 when the piece is invalid. The piece's counters stay
// behind for the range adjustment (piece_counters).
time_t piece_to_time(const char* piece, time_t now);

// Counters of the last piece converted.
struct PIECE_COUNTERS {
  int times;
  int zones;
  int dates;
  int weekdays;
  int offsets;
};
const PIECE_COUNTERS& piece_counters();

// The clock that check_timespec reads (time() unless a test sets another).
using timespec_clock_fn = time_t (*)();
void timespec_set_clock(timespec_clock_fn clock);

// Where message 306 goes (log_numbered unless replaced; a test or another
// program may install its own).
using timespec_log_fn = void (*)(const char* text);
void timespec_set_warning_sink(timespec_log_fn sink);

// Called with the parser's message when a piece has a syntax error; the
// control daemon leaves it unset (silent), the notification daemon logs it.
using timespec_syntax_fn = void (*)(const char* message);
void timespec_set_syntax_error_hook(timespec_syntax_fn hook);

}  // namespace ostrel
