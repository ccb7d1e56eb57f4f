#include "wardhub/reqscan.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ostrel {

namespace {
// The blanks of the C locale, the only one the daemon runs in.
constexpr bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The characters that end a word: the blanks and the end of the text; and
// the blanks alone, looked up rather than compared.
struct WORD_ENDS {
  bool ends[256] = {};
  bool blanks[256] = {};
  constexpr WORD_ENDS() {
    for (int c = 0; c < 256; c++) {
      blanks[c] = blank(static_cast<char>(c));
      ends[c] = c == '\0' || blanks[c];
    }
  }
};
constexpr WORD_ENDS kWordEnds;
}  // namespace

REQ_SCAN::REQ_SCAN(const char* text) : p_(text), end_(text + strlen(text)) {}

bool REQ_SCAN::next() {
  if (failed_) return false;
  const char* p = p_;
  while (kWordEnds.blanks[static_cast<unsigned char>(*p)]) p++;
  p_ = p;
  if (*p == '\0') {
    failed_ = ended_ = true;
    return false;
  }
  return true;
}

size_t REQ_SCAN::word_length(const char* p, size_t width) const {
  size_t n = 0;
  // Eight bytes at a time while none of them is below '!': every byte that
  // ends a word is (the blanks and the NUL), and the rest below it are
  // rare. Only whole groups inside the text and inside the width. In the
  // group that has one, the lowest flag marks exactly the first such byte
  // (a borrow only runs upward from it): the bytes before it are skipped
  // too, and the byte-wise look goes on from it.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  while (n + 8 <= width && end_ - (p + n) >= 8) {
    uint64_t group;
    memcpy(&group, p + n, 8);
    uint64_t below = (group - kOnes * '!') & ~group & kHigh;
    if (below != 0) {
      if constexpr (std::endian::native == std::endian::little) n += static_cast<size_t>(std::countr_zero(below)) / 8;
      break;
    }
    n += 8;
  }
  while (n < width && !kWordEnds.ends[static_cast<unsigned char>(p[n])]) n++;
  return n;
}

bool REQ_SCAN::word(char* out, size_t width) {
  if (!next()) return false;
  size_t n = word_length(p_, width);
  memcpy(out, p_, n);
  out[n] = '\0';
  p_ += n;
  count_++;
  return true;
}

bool REQ_SCAN::word(const char** start, size_t* length, size_t width) {
  if (!next()) return false;
  size_t n = word_length(p_, width);
  *start = p_;
  *length = n;
  p_ += n;
  count_++;
  return true;
}

int REQ_SCAN::words(const char** start, size_t* length, int count, size_t width) {
  if (failed_) return 0;
  const char* p = p_;
  int i = 0;
  for (; i < count; i++) {
    while (kWordEnds.blanks[static_cast<unsigned char>(*p)]) p++;
    if (*p == '\0') {
      failed_ = ended_ = true;
      break;
    }
    size_t n = word_length(p, width);
    start[i] = p;
    length[i] = n;
    p += n;
  }
  p_ = p;
  count_ += i;
  return i;
}

bool REQ_SCAN::number(long long* out) {
  if (!next()) return false;
  const char* digits = p_ + (*p_ == '+' || *p_ == '-');
  auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0'); };
  // Eighteen digits cannot pass the range: their value is taken in the
  // same pass that finds them.
  const char* end = digits;
  long long value = 0;
  for (unsigned d; end - digits < 18 && (d = digit(*end)) <= 9; end++) value = value * 10 + d;
  if (end == digits) {
    failed_ = true;
    return false;
  }
  if (digit(*end) > 9) {
    *out = *p_ == '-' ? -value : value;
  } else {
    // More: strtoll takes exactly these characters and clamps as sscanf
    // does.
    while (digit(*end) <= 9) end++;
    *out = strtoll(p_, nullptr, 10);
  }
  p_ = end;
  count_++;
  return true;
}

namespace {
// The four parts of an address from p on, as req_address reads them: the
// end of the fourth part, or null when the text there does not begin with
// four such parts.
const unsigned char* address_parts(const unsigned char* p, const unsigned char* end, uint32_t* address) {
  uint32_t value = 0;
  for (int i = 0;; i++) {
    if (p == end) return nullptr;
    unsigned part = *p++ - static_cast<unsigned>('0');
    if (part > 9) return nullptr;
    // Up to two more digits after a first one that is not 0; a digit after
    // these, or after a leading 0, is where the point should be.
    if (part != 0) {
      for (int more = 0; more < 2 && p < end; more++) {
        unsigned digit = *p - static_cast<unsigned>('0');
        if (digit > 9) break;
        part = part * 10 + digit;
        p++;
      }
      if (part > 255) return nullptr;
    }
    value = value << 8 | part;
    if (i == 3) break;
    if (p == end || *p != '.') return nullptr;
    ++p;
  }
  *address = value;
  return p;
}
}  // namespace

bool req_address(const char* text, size_t length, uint32_t* address) {
  // "0.0.0.0" to "255.255.255.255": any other length is no address.
  if (length < 7 || length > 15) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  return address_parts(p, p + length, address) == p + length;
}

void req_endpoint(const char* text, size_t length, uint32_t* address, uint32_t* interface) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + length;
  *address = 0;
  *interface = 0;
  const unsigned char* at = address_parts(p, end, address);
  // Four parts read hold no '@': the first one is where they end, if any.
  if (at == end) return;
  if (!at || *at != '@') {
    *address = 0;
    at = static_cast<const unsigned char*>(memchr(at ? at : p, '@', static_cast<size_t>(end - (at ? at : p))));
    if (!at) return;
  }
  uint32_t value;
  if (req_address(reinterpret_cast<const char*>(at + 1), static_cast<size_t>(end - at - 1), &value)) *interface = value;
}

}  // namespace ostrel
