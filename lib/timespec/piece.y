/* Grammar and scanner of one date and time piece of a time-range
   expression. The scanner works on the piece's bytes; the actions fill
   piece_state. */
%define api.prefix {tsp_}
%define api.value.type {long long}
%define parse.error verbose
%expect 8

%code requires {
#include <cstdint>
}

%code {
#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib/timespec/piece.h"

namespace ostrel {
PIECE_STATE piece_state;
}

using ostrel::piece_state;

static const char* scan_pos;
static const char* scan_end;
static char syntax_message[128];

static int tsp_lex();
static void tsp_error(const char* message);

/* Saturating arithmetic keeps huge numbers from overflowing: a value that
   large makes the piece fail its range checks later. */
static const long long kLimit = 1000000000000000LL;
static long long clampll(long long v) { return v > kLimit ? kLimit : (v < -kLimit ? -kLimit : v); }
static long long mul(long long a, long long b) {
  __int128 r = static_cast<__int128>(a) * b;
  if (r > kLimit) return kLimit;
  if (r < -kLimit) return -kLimit;
  return static_cast<long long>(r);
}
static void add_seconds(long long v) { piece_state.rel_seconds = clampll(piece_state.rel_seconds + v); }
static void add_months(long long v) { piece_state.rel_months = clampll(piece_state.rel_months + v); }
static void set_signed_zone(long long s) {
  piece_state.meridian = ostrel::MER_24;
  piece_state.dst = ostrel::DST_OFF;
  piece_state.zone = -(s % 100 + 60 * (s / 100));
}
}

%token UNSIGNED SIGNED AMPM MONTHNAME DAYNAME ZONENAME SUMMERZONE SUMMER
%token MINUTES SECONDS MONTHS BACK UNKNOWNWORD

%%

piece
  : %empty
  | piece part
  ;

part
  : clock    { piece_state.times++; }
  | zonepart { piece_state.zones++; }
  | calendar { piece_state.dates++; }
  | weekday  { piece_state.weekdays++; }
  | offset   { piece_state.offsets++; }
  | bare
  ;

clock
  : UNSIGNED AMPM {
      piece_state.hour = $1; piece_state.minutes = 0; piece_state.seconds = 0;
      piece_state.meridian = $2;
    }
  | UNSIGNED ':' UNSIGNED ampm {
      piece_state.hour = $1; piece_state.minutes = $3; piece_state.seconds = 0;
      piece_state.meridian = $4;
    }
  | UNSIGNED ':' UNSIGNED SIGNED {
      piece_state.hour = $1; piece_state.minutes = $3;
      set_signed_zone($4);
    }
  | UNSIGNED ':' UNSIGNED ':' UNSIGNED ampm {
      piece_state.hour = $1; piece_state.minutes = $3; piece_state.seconds = $5;
      piece_state.meridian = $6;
    }
  | UNSIGNED ':' UNSIGNED ':' UNSIGNED SIGNED {
      piece_state.hour = $1; piece_state.minutes = $3; piece_state.seconds = $5;
      set_signed_zone($6);
    }
  ;

zonepart
  : ZONENAME { piece_state.zone = $1; piece_state.dst = ostrel::DST_OFF; }
  | SUMMERZONE { piece_state.zone = $1; piece_state.dst = ostrel::DST_ON; }
  | ZONENAME SUMMER { piece_state.zone = $1; piece_state.dst = ostrel::DST_ON; }
  ;

weekday
  : DAYNAME { piece_state.day_ordinal = 1; piece_state.day_number = $1; }
  | DAYNAME ',' { piece_state.day_ordinal = 1; piece_state.day_number = $1; }
  | UNSIGNED DAYNAME { piece_state.day_ordinal = $1; piece_state.day_number = $2; }
  ;

calendar
  : UNSIGNED '/' UNSIGNED { piece_state.month = $1; piece_state.day = $3; }
  | UNSIGNED '/' UNSIGNED '/' UNSIGNED {
      piece_state.month = $1; piece_state.day = $3; piece_state.year = $5;
    }
  | MONTHNAME UNSIGNED { piece_state.month = $1; piece_state.day = $2; }
  | MONTHNAME UNSIGNED ',' UNSIGNED {
      piece_state.month = $1; piece_state.day = $2; piece_state.year = $4;
    }
  | UNSIGNED MONTHNAME { piece_state.month = $2; piece_state.day = $1; }
  | UNSIGNED MONTHNAME UNSIGNED {
      piece_state.month = $2; piece_state.day = $1; piece_state.year = $3;
    }
  ;

offset
  : offsetunit BACK {
      piece_state.rel_seconds = -piece_state.rel_seconds;
      piece_state.rel_months = -piece_state.rel_months;
    }
  | offsetunit
  ;

offsetunit
  : UNSIGNED MINUTES { add_seconds(mul(mul($1, $2), 60)); }
  | SIGNED MINUTES   { add_seconds(mul(mul($1, $2), 60)); }
  | MINUTES          { add_seconds(mul($1, 60)); }
  | SIGNED SECONDS   { add_seconds($1); }
  | UNSIGNED SECONDS { add_seconds($1); }
  | SECONDS          { add_seconds($1); }
  | SIGNED MONTHS    { add_months(mul($1, $2)); }
  | UNSIGNED MONTHS  { add_months(mul($1, $2)); }
  | MONTHS           { add_months($1); }
  ;

bare
  : UNSIGNED {
      if (piece_state.dates && !piece_state.offsets) {
        piece_state.year = $1;
      } else {
        piece_state.times++;
        if ($1 < 100) {
          piece_state.hour = $1;
          piece_state.minutes = 0;
        } else {
          piece_state.hour = $1 / 100;
          piece_state.minutes = $1 % 100;
        }
        piece_state.seconds = 0;
        piece_state.meridian = ostrel::MER_24;
        if ($1 > 10000) {
          piece_state.dates++;
          piece_state.invalid = true;
        }
      }
    }
  ;

ampm
  : %empty { $$ = ostrel::MER_24; }
  | AMPM   { $$ = $1; }
  ;

%%

namespace {

struct WORD_ENTRY {
  const char* name;
  int kind;
  int value;
};

const WORD_ENTRY kMonthsDays[] = {
  {"january", MONTHNAME, 1}, {"february", MONTHNAME, 2}, {"march", MONTHNAME, 3},
  {"april", MONTHNAME, 4}, {"may", MONTHNAME, 5}, {"june", MONTHNAME, 6},
  {"july", MONTHNAME, 7}, {"august", MONTHNAME, 8}, {"september", MONTHNAME, 9},
  {"sept", MONTHNAME, 9}, {"october", MONTHNAME, 10}, {"november", MONTHNAME, 11},
  {"december", MONTHNAME, 12},
  {"sunday", DAYNAME, 0}, {"monday", DAYNAME, 1}, {"tuesday", DAYNAME, 2},
  {"tues", DAYNAME, 2}, {"wednesday", DAYNAME, 3}, {"wednes", DAYNAME, 3},
  {"thursday", DAYNAME, 4}, {"thur", DAYNAME, 4}, {"thurs", DAYNAME, 4},
  {"friday", DAYNAME, 5}, {"saturday", DAYNAME, 6},
};

const WORD_ENTRY kUnits[] = {
  {"year", MONTHS, 12}, {"month", MONTHS, 1}, {"fortnight", MINUTES, 20160},
  {"week", MINUTES, 10080}, {"day", MINUTES, 1440}, {"hour", MINUTES, 60},
  {"minute", MINUTES, 1}, {"min", MINUTES, 1}, {"second", SECONDS, 1},
  {"sec", SECONDS, 1},
};

const WORD_ENTRY kOther[] = {
  {"tomorrow", MINUTES, 1440}, {"yesterday", MINUTES, -1440}, {"today", MINUTES, 0},
  {"now", MINUTES, 0}, {"midnight", UNSIGNED, 0}, {"noon", UNSIGNED, 12},
  {"last", UNSIGNED, -1}, {"this", MINUTES, 0}, {"next", UNSIGNED, 2},
  {"first", UNSIGNED, 1}, {"third", UNSIGNED, 3}, {"fourth", UNSIGNED, 4},
  {"fifth", UNSIGNED, 5}, {"sixth", UNSIGNED, 6}, {"seventh", UNSIGNED, 7},
  {"eighth", UNSIGNED, 8}, {"ninth", UNSIGNED, 9}, {"tenth", UNSIGNED, 10},
  {"eleventh", UNSIGNED, 11}, {"twelfth", UNSIGNED, 12}, {"ago", BACK, 1},
};

#define S SUMMERZONE
#define Z ZONENAME
const WORD_ENTRY kZones[] = {
  {"gmt", Z, 0}, {"ut", Z, 0}, {"utc", Z, 0}, {"wet", Z, 0}, {"bst", S, 0},
  {"wat", Z, 60}, {"at", Z, 120}, {"bst", Z, 180}, {"gst", Z, 180}, {"nft", Z, 210},
  {"nst", Z, 210}, {"ndt", S, 210}, {"ast", Z, 240}, {"adt", S, 240}, {"est", Z, 300},
  {"edt", S, 300}, {"cst", Z, 360}, {"cdt", S, 360}, {"mst", Z, 420}, {"mdt", S, 420},
  {"pst", Z, 480}, {"pdt", S, 480}, {"yst", Z, 540}, {"ydt", S, 540}, {"hst", Z, 600},
  {"hdt", S, 600}, {"cat", Z, 600}, {"ahst", Z, 600}, {"nt", Z, 660}, {"idlw", Z, 720},
  {"cet", Z, -60}, {"met", Z, -60}, {"mewt", Z, -60}, {"mest", S, -60}, {"swt", Z, -60},
  {"sst", S, -60}, {"fst", S, -60}, {"eet", Z, -120}, {"bt", Z, -180}, {"it", Z, -210},
  {"zp4", Z, -240}, {"zp5", Z, -300}, {"ist", Z, -330}, {"zp6", Z, -360}, {"nst", Z, -390},
  {"sst", Z, -420}, {"wast", Z, -420}, {"wadt", S, -420}, {"jt", Z, -450}, {"cct", Z, -480},
  {"jst", Z, -540}, {"cast", Z, -570}, {"cadt", S, -570}, {"east", Z, -600}, {"eadt", S, -600},
  {"gst", Z, -600}, {"nzt", Z, -720}, {"nzst", Z, -720}, {"nzdt", S, -720}, {"idle", Z, -720},
};
#undef S
#undef Z

template <size_t N>
const WORD_ENTRY* find_exact(const WORD_ENTRY (&table)[N], const char* word) {
  for (const WORD_ENTRY& e : table)
    if (std::strcmp(e.name, word) == 0) return &e;
  return nullptr;
}

int lookup_word(char* word, long long* value) {
  for (char* p = word; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  if (!std::strcmp(word, "am") || !std::strcmp(word, "a.m.")) { *value = ostrel::MER_AM; return AMPM; }
  if (!std::strcmp(word, "pm") || !std::strcmp(word, "p.m.")) { *value = ostrel::MER_PM; return AMPM; }

  size_t len = std::strlen(word);
  bool abbreviation = len == 3 || (len == 4 && word[3] == '.');
  for (const WORD_ENTRY& e : kMonthsDays) {
    if (abbreviation ? std::strncmp(e.name, word, 3) == 0 : std::strcmp(e.name, word) == 0) {
      *value = e.value;
      return e.kind;
    }
  }
  if (const WORD_ENTRY* e = find_exact(kZones, word)) { *value = e->value; return e->kind; }
  if (!std::strcmp(word, "dst")) { *value = 0; return SUMMER; }
  if (const WORD_ENTRY* e = find_exact(kUnits, word)) { *value = e->value; return e->kind; }
  if (len > 1 && word[len - 1] == 's') {
    word[len - 1] = '\0';
    const WORD_ENTRY* e = find_exact(kUnits, word);
    word[len - 1] = 's';
    if (e) { *value = e->value; return e->kind; }
  }
  if (const WORD_ENTRY* e = find_exact(kOther, word)) { *value = e->value; return e->kind; }
  if (len == 1 && std::isalpha(static_cast<unsigned char>(word[0]))) {
    char c = word[0];
    if (c >= 'a' && c <= 'i') { *value = 60 * (c - 'a' + 1); return ZONENAME; }
    if (c >= 'k' && c <= 'm') { *value = 600 + 60 * (c - 'k'); return ZONENAME; }
    if (c >= 'n' && c <= 'y') { *value = -60 * (c - 'n' + 1); return ZONENAME; }
    if (c == 'z') { *value = 0; return ZONENAME; }
  }
  if (std::strchr(word, '.')) {
    char stripped[256];
    size_t n = 0;
    for (const char* p = word; *p; ++p)
      if (*p != '.') stripped[n++] = *p;
    stripped[n] = '\0';
    if (const WORD_ENTRY* e = find_exact(kZones, stripped)) { *value = e->value; return e->kind; }
  }
  return UNKNOWNWORD;
}

}  // namespace

static int tsp_lex() {
  long long* value = &tsp_lval;
  for (;;) {
    while (scan_pos < scan_end && std::isspace(static_cast<unsigned char>(*scan_pos))) ++scan_pos;
    if (scan_pos >= scan_end) return 0;
    unsigned char c = static_cast<unsigned char>(*scan_pos);
    if (std::isdigit(c) || (c == '+' && scan_pos + 1 < scan_end &&
                            std::isdigit(static_cast<unsigned char>(scan_pos[1])))) {
      bool is_signed = c == '+';
      if (is_signed) ++scan_pos;
      long long v = 0;
      while (scan_pos < scan_end && std::isdigit(static_cast<unsigned char>(*scan_pos))) {
        v = v * 10 + (*scan_pos++ - '0');
        if (v > kLimit) v = kLimit;
      }
      *value = v;
      return is_signed ? SIGNED : UNSIGNED;
    }
    if (c == '+') {
      ++scan_pos;
      continue;
    }
    if (std::isalpha(c) || c == '.') {
      char word[256];
      size_t n = 0;
      while (scan_pos < scan_end &&
             (std::isalpha(static_cast<unsigned char>(*scan_pos)) || *scan_pos == '.')) {
        if (n < sizeof word - 1) word[n++] = *scan_pos;
        ++scan_pos;
      }
      word[n] = '\0';
      return lookup_word(word, value);
    }
    if (c == '(') {
      int depth = 0;
      do {
        if (scan_pos >= scan_end) return 0;
        if (*scan_pos == '(') depth++;
        else if (*scan_pos == ')') depth--;
        ++scan_pos;
      } while (depth > 0);
      continue;
    }
    ++scan_pos;
    *value = 0;
    return c;
  }
}

static void tsp_error(const char* message) {
  std::snprintf(syntax_message, sizeof syntax_message, "%s", message);
}

namespace ostrel {

int piece_parse(const char* begin, const char* end) {
  scan_pos = begin;
  scan_end = end;
  syntax_message[0] = '\0';
  return tsp_parse();
}

const char* piece_syntax_message() { return syntax_message; }

}  // namespace ostrel
