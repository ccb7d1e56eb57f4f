// skeykeys lines: parsing and the fixed-width rewrite over the old bytes.
#include "lib/auth/skeykeys.h"

#include <locale.h>

#include <cstdio>
#include <cstring>

namespace ostrel {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The next field of [*p, end): its start and length; false when none.
bool field(const char** p, const char* end, const char** start, size_t* length) {
  while (*p < end && blank(**p)) (*p)++;
  if (*p >= end) return false;
  *start = *p;
  while (*p < end && !blank(**p)) (*p)++;
  *length = static_cast<size_t>(*p - *start);
  return true;
}

bool copy_field(char* out, size_t size, const char* start, size_t length) {
  if (length >= size) return false;
  memcpy(out, start, length);
  out[length] = '\0';
  return true;
}

}  // namespace

int skeykeys_parse_line(const char* line, size_t length, SKEY_LINE* out) {
  memset(out, 0, sizeof *out);
  const char* end = line;
  while (end < line + length && *end != '\r' && *end != '\n') end++;
  const char* p = line;
  const char* start;
  size_t n;
  if (!field(&p, end, &start, &n) || *start == '#') return 1;
  if (!copy_field(out->user, sizeof out->user, start, n)) return -1;

  char count[8];
  if (!field(&p, end, &start, &n) || !copy_field(count, sizeof count, start, n)) return -1;
  out->count = 0;
  for (const char* c = count; *c; c++) {
    if (*c < '0' || *c > '9') return -1;
    out->count = out->count * 10 + (*c - '0');
  }

  if (!field(&p, end, &start, &n) || !copy_field(out->seed, sizeof out->seed, start, n)) return -1;

  if (!field(&p, end, &start, &n) || n != 16) return -1;
  for (size_t i = 0; i < 16; i++) {
    char c = start[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return -1;
    out->key[i] = c;
  }
  out->key[16] = '\0';

  out->keep = static_cast<size_t>(end - line);
  while (field(&p, end, &start, &n)) {
    if (n > 4 && strncmp(start, "otp-", 4) == 0) {
      if (!copy_field(out->tag, sizeof out->tag, start, n)) return -1;
      out->keep = static_cast<size_t>(start - line);
      break;
    }
  }
  return 0;
}

bool skeykeys_format_line(const SKEY_LINE& old, long count, const char* seed, const char* key, time_t when,
                          char* out, size_t size) {
  if (count < 0 || count > 9999 || strlen(seed) > SKEY_MAX_SEED) return false;
  char date[64];
  struct tm tm;
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!c_locale || !localtime_r(&when, &tm) || strftime_l(date, sizeof date, " %b %d,%Y %X", &tm, c_locale) == 0) {
    if (c_locale) freelocale(c_locale);
    return false;
  }
  freelocale(c_locale);
  char text[256];
  int n = snprintf(text, sizeof text, "%s %04ld %-16s %s %-21s", old.user, count, seed, key, date);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
  size_t length = static_cast<size_t>(n);
  // A tag keeps a blank before it.
  size_t room = old.tag[0] ? old.keep - (old.keep > 0 ? 1 : 0) : old.keep;
  if (length > room || old.keep >= size) return false;
  memcpy(out, text, length);
  memset(out + length, ' ', old.keep - length);
  out[old.keep] = '\0';
  return true;
}

}  // namespace ostrel
