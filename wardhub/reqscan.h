// The fields of a request line, taken as the sscanf conversions "%Ns" and
// "%lld" take them (blanks before each skipped, a word cut at N bytes, a
// number of an optional sign and decimal digits, clamped to the range of
// long long), at a fraction of the cost of the format machinery on the
// path of every new connection. Each call after a failed one fails too, so
// that the count is sscanf's result for the same conversions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

class REQ_SCAN {
 public:
  explicit REQ_SCAN(const char* text);
  // "%<width>s": the next word, at most width bytes, into out (width + 1
  // bytes, terminated).
  bool word(char* out, size_t width);
  // The same word left where it is: its start and length in the text.
  bool word(const char** start, size_t* length, size_t width);
  // Up to count such words in one pass, as many calls of word() would take
  // them; the number taken.
  int words(const char** start, size_t* length, int count, size_t width);
  // "%lld".
  bool number(long long* out);
  // What sscanf returns: the conversions made, or -1 when the text ended
  // before the first.
  int result() const { return ended_ && count_ == 0 ? -1 : count_; }

 private:
  // Skips blanks; false (the scan failed) at the end of the text.
  bool next();
  // The length of the word at p, at most width.
  size_t word_length(const char* p, size_t width) const;
  const char* p_;
  const char* end_;  // the text's terminating NUL
  int count_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

// The address of a request's address field as inet_pton(AF_INET) reads it:
// exactly four decimal parts of 0 to 255, each without leading zeros,
// separated by single points, and nothing else. In host byte order; false
// when the text is not such an address.
bool req_address(const char* text, size_t length, uint32_t* address);

// "address[@interface]" of a request, read in one pass: each part an
// address as req_address reads it, else 0; the address is what comes
// before the first '@', the interface what comes after it.
void req_endpoint(const char* text, size_t length, uint32_t* address, uint32_t* interface);

}  // namespace ostrel
