// Evaluation of time-range expressions: splitting into pieces, converting
// each piece to an absolute time, combining ranges, and the overlap warning.
#include "lib/timespec/timespec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/daemon/log.h"
#include "lib/timespec/piece.h"

namespace ostrel {

namespace {

time_t system_clock() { return time(nullptr); }
timespec_clock_fn g_clock = system_clock;

void log_overlap(const char* text) { log_numbered("306 Warning: overlapping time range: %s", text); }
timespec_log_fn g_warning_sink = log_overlap;
timespec_syntax_fn g_syntax_hook = nullptr;

PIECE_COUNTERS g_counters;

constexpr int64_t kEpochYear = 1970;
constexpr int64_t kDay = 86400;

bool gregorian_leap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool local_tm(time_t t, struct tm* out) { return localtime_r(&t, out) != nullptr; }

// Minutes west of UTC of the host's standard time (summer hour removed).
int64_t standard_zone(time_t now) {
  struct tm local;
  if (!local_tm(now, &local)) return 0;
  const bool summer = local.tm_isdst > 0;
  int64_t local_seconds = static_cast<int64_t>(timegm(&local));  // normalises local
  if (summer) local_seconds -= 3600;
  return (static_cast<int64_t>(now) - local_seconds) / 60;
}

// Calendar time of a broken-down local date and time; -1 when a field is
// out of range.
int64_t convert(int64_t month, int64_t day, int64_t year, int64_t hours, int64_t minutes,
                int64_t seconds, int meridian, int dst, int64_t zone) {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 0) year = -year;
  if (year < 70) year += 2000;
  else if (year < 100) year += 1900;
  if (year < kEpochYear || year > 9999 || month < 1 || month > 12) return -1;
  int64_t month_days = kMonthDays[month - 1] + (month == 2 && gregorian_leap(year) ? 1 : 0);
  if (day < 1 || day > month_days) return -1;
  if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return -1;
  switch (meridian) {
    case MER_24:
      if (hours < 0 || hours > 23) return -1;
      break;
    case MER_AM:
      if (hours < 1 || hours > 12) return -1;
      if (hours == 12) hours = 24;  // 12 a.m. is the end of the day
      break;
    default:
      if (hours < 1 || hours > 12) return -1;
      if (hours != 12) hours += 12;
      break;
  }
  int64_t days = day - 1;
  for (int64_t m = 1; m < month; ++m) days += kMonthDays[m - 1] + (m == 2 && gregorian_leap(year) ? 1 : 0);
  for (int64_t y = kEpochYear; y < year; ++y) days += 365 + (y % 4 == 0 ? 1 : 0);
  int64_t t = days * kDay + zone * 60 + hours * 3600 + minutes * 60 + seconds;
  if (dst == DST_ON) {
    t -= 3600;
  } else if (dst == DST_MAYBE) {
    struct tm tm;
    if (local_tm(static_cast<time_t>(t), &tm) && tm.tm_isdst > 0) t -= 3600;
  }
  return t;
}

// Keeps the local wall-clock hour across a summer-time change between start
// and the moved instant.
int64_t dst_correct(int64_t start, int64_t moved) {
  struct tm a, b;
  if (!local_tm(static_cast<time_t>(start), &a) || !local_tm(static_cast<time_t>(moved), &b)) return -1;
  int64_t start_hour = (a.tm_hour + 1) % 24;
  int64_t moved_hour = (b.tm_hour + 1) % 24;
  return moved + (start_hour - moved_hour) * 3600;
}

// The same local date and time some months (or years) later.
int64_t move_months(int64_t t, int64_t months, int64_t zone) {
  struct tm tm;
  if (!local_tm(static_cast<time_t>(t), &tm)) return -1;
  int64_t total = (tm.tm_year + 1900) * 12 + tm.tm_mon + months;
  if (total < 0) return -1;
  int64_t year = total / 12;
  int64_t month = total % 12 + 1;
  return convert(month, tm.tm_mday, year, tm.tm_hour, tm.tm_min, tm.tm_sec, MER_24, DST_MAYBE, zone);
}

constexpr int64_t kTimeLimit = int64_t{1} << 40;

struct RANGE {
  int64_t start;
  int64_t end;
};

}  // namespace

void timespec_set_clock(timespec_clock_fn clock) { g_clock = clock ? clock : system_clock; }
void timespec_set_warning_sink(timespec_log_fn sink) { g_warning_sink = sink ? sink : log_overlap; }
void timespec_set_syntax_error_hook(timespec_syntax_fn hook) { g_syntax_hook = hook; }
const PIECE_COUNTERS& piece_counters() { return g_counters; }

time_t piece_to_time(const char* piece, time_t now) {
  struct tm local;
  PIECE_STATE& s = piece_state;
  g_counters = PIECE_COUNTERS{};
  if (!local_tm(now, &local)) return -1;
  s = PIECE_STATE{};
  s.year = local.tm_year + 1900;
  s.month = local.tm_mon + 1;
  s.day = local.tm_mday;
  s.hour = local.tm_hour;
  s.minutes = local.tm_min;
  s.seconds = local.tm_sec;
  s.meridian = MER_24;
  s.dst = DST_MAYBE;
  s.zone = standard_zone(now);

  int rc = piece_parse(piece, piece + std::strlen(piece));
  g_counters = PIECE_COUNTERS{s.times, s.zones, s.dates, s.weekdays, s.offsets};
  if (rc != 0) {
    if (g_syntax_hook) g_syntax_hook(piece_syntax_message());
    return -1;
  }
  if (s.invalid || s.times > 1 || s.zones > 1 || s.dates > 1 || s.weekdays > 1) return -1;

  int64_t t;
  if (s.dates || s.times || s.weekdays) {
    t = convert(s.month, s.day, s.year, s.hour, s.minutes, s.seconds, s.meridian, s.dst, s.zone);
    if (t < 0) return -1;
  } else {
    t = now;
    if (!s.offsets) {
      int64_t time_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
      if (local.tm_isdst > 0) time_of_day -= 3600;
      t -= time_of_day;
    }
  }
  t += s.rel_seconds;
  if (t < 0 || t > kTimeLimit) return -1;
  if (s.rel_months != 0) {
    t = move_months(t, s.rel_months, s.zone);
    if (t < 0) return -1;
  }
  if (s.weekdays && !s.dates) {
    struct tm tm;
    if (!local_tm(static_cast<time_t>(t), &tm)) return -1;
    int64_t delta = s.day_number - tm.tm_wday;
    int64_t moved = t + delta * kDay;
    if (s.day_ordinal > 0) {
      moved += (s.day_ordinal - 1) * 7 * kDay;
    } else if (delta >= 0) {
      moved += s.day_ordinal * 7 * kDay;
    }
    if (moved < 0 || moved > kTimeLimit) return -1;
    t = dst_correct(t, moved);
  }
  if (t < 0 || t > kTimeLimit) return -1;
  return static_cast<time_t>(t);
}

namespace {

// Moves a range whose end lies before its start, by the end piece's
// counters. False when nothing applies.
bool adjust_range(RANGE* r, int64_t now, const PIECE_COUNTERS& c) {
  if (now >= r->end) {
    if (c.dates) r->end = move_months(r->end, 12, standard_zone(static_cast<time_t>(r->end)));
    else if (c.weekdays) r->end = dst_correct(r->end, r->end + 7 * kDay);
    else if (c.times) r->end = dst_correct(r->end, r->end + kDay);
    else return false;
  } else {
    if (c.dates) r->start = move_months(r->start, -12, standard_zone(static_cast<time_t>(r->start)));
    else if (c.weekdays) r->start = dst_correct(r->start, r->start - 7 * kDay);
    else if (c.times) r->start = dst_correct(r->start, r->start - kDay);
    else return false;
  }
  return true;
}

void warn_overlaps(const std::vector<RANGE>& ranges, const char* text) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t j = 0; j < ranges.size(); ++j) {
      if (i == j) continue;
      const RANGE& a = ranges[i];
      const RANGE& b = ranges[j];
      if ((a.start >= b.start && a.start <= b.end) || (a.end >= b.start && a.end <= b.end)) {
        g_warning_sink(text);
        return;
      }
    }
  }
}

}  // namespace

int check_timespec(const char* text) {
  if (text == nullptr || *text == '\0') return 1;
  const std::string copy(text);
  const int64_t now = static_cast<int64_t>(g_clock());
  std::vector<RANGE> ranges;
  ranges.reserve(256);

  int result = 0;
  int all = 1;
  bool pending = false;
  int64_t pending_start = 0;
  bool invalid = false;

  size_t begin = 0;
  for (;;) {
    size_t cut = copy.find_first_of("-@;", begin);
    char separator = cut == std::string::npos ? '\0' : copy[cut];
    std::string piece = copy.substr(begin, cut == std::string::npos ? std::string::npos : cut - begin);
    int64_t t = piece_to_time(piece.c_str(), static_cast<time_t>(now));
    if (t < 0) {
      invalid = true;
      break;
    }
    if (separator == '-') {
      if (pending) {
        invalid = true;
        break;
      }
      pending = true;
      pending_start = t;
    } else {
      RANGE r{pending ? pending_start : t, t};
      if (r.end < r.start && g_counters.offsets == 0) {
        if (!adjust_range(&r, now, g_counters) || r.start < 0 || r.end < 0) {
          invalid = true;
          break;
        }
      }
      if (r.end < r.start) {
        invalid = true;
        break;
      }
      int inside = r.start <= now && now <= r.end;
      if (separator == '@') {
        all = all && inside;
      } else {
        result = result || (inside && all);
        all = 1;
        ranges.push_back(r);
      }
      pending = false;
    }
    if (separator == '\0') break;
    begin = cut + 1;
  }
  warn_overlaps(ranges, text);
  return invalid ? -1 : result;
}

}  // namespace ostrel
