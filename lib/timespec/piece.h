// State of the piece parser, shared between the grammar (piece.y) and the
// conversion (timespec.cc). One instance, reset for every piece: the
// evaluation runs on one thread.
#pragma once

#include <cstdint>

namespace ostrel {

enum { MER_AM, MER_PM, MER_24 };
enum { DST_ON, DST_OFF, DST_MAYBE };

struct PIECE_STATE {
  int64_t year, month, day, hour, minutes, seconds;
  int meridian;
  int dst;
  int64_t zone;  // minutes west of UTC
  int64_t rel_seconds;
  int64_t rel_months;
  int64_t day_ordinal;
  int64_t day_number;
  int times, zones, dates, weekdays, offsets;
  bool invalid;  // a bare number above 10000
};

extern PIECE_STATE piece_state;

// Parses [begin, end) into piece_state (whose defaults the caller has set).
// 0 on success, non-zero on a syntax error.
int piece_parse(const char* begin, const char* end);

// The parser's message of the last syntax error.
const char* piece_syntax_message();

}  // namespace ostrel
