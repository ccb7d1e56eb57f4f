#include "wardhub/reqscan.h"

#include <cstdlib>
#include <cstring>

namespace ostrel {

namespace {
// The blanks of the C locale, the only one the daemon runs in.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

bool REQ_SCAN::next() {
  if (failed_) return false;
  while (blank(*p_)) p_++;
  if (*p_ == '\0') {
    failed_ = ended_ = true;
    return false;
  }
  return true;
}

bool REQ_SCAN::word(char* out, size_t width) {
  if (!next()) return false;
  size_t n = 0;
  while (n < width && p_[n] != '\0' && !blank(p_[n])) n++;
  memcpy(out, p_, n);
  out[n] = '\0';
  p_ += n;
  count_++;
  return true;
}

bool REQ_SCAN::number(long long* out) {
  if (!next()) return false;
  const char* digits = p_ + (*p_ == '+' || *p_ == '-');
  const char* end = digits;
  while (*end >= '0' && *end <= '9') end++;
  if (end == digits) {
    failed_ = true;
    return false;
  }
  // strtoll takes exactly these characters and clamps as sscanf does.
  *out = strtoll(p_, nullptr, 10);
  p_ = end;
  count_++;
  return true;
}

}  // namespace ostrel
