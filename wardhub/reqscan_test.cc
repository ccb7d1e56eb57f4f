// Request fields read as sscanf reads them: the same count, words (copied
// out or left in place) and numbers for the daemon's formats, on a table of awkward lines and on
// random ones over an alphabet of blanks, signs, digits and letters; and
// address fields as inet_pton reads them.
#include "wardhub/reqscan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {
namespace {

// "%3s %3s %lld %lld%1s" both ways (short widths, so that words are cut).
struct FIELDS {
  int n = 0;
  char a[4] = "?", b[4] = "?", extra[2] = "?";
  long long x = 7, y = 7;
  bool operator==(const FIELDS& o) const {
    return n == o.n && std::string(a) == o.a && std::string(b) == o.b && x == o.x && y == o.y &&
           std::string(extra) == o.extra;
  }
};
std::ostream& operator<<(std::ostream& os, const FIELDS& f) {
  return os << f.n << " [" << f.a << "] [" << f.b << "] " << f.x << " " << f.y << " [" << f.extra << "]";
}

FIELDS by_sscanf(const char* text) {
  FIELDS f;
  f.n = sscanf(text, "%3s %3s %lld %lld%1s", f.a, f.b, &f.x, &f.y, f.extra);
  return f;
}

// A word taken where it lies, copied out to be compared.
bool word_in_place(REQ_SCAN& scan, char* out, size_t max) {
  const char* at = nullptr;
  size_t length = 0;
  if (!scan.word(&at, &length, max)) return false;
  memcpy(out, at, length);
  out[length] = '\0';
  return true;
}

FIELDS by_scan(const char* text) {
  FIELDS f;
  REQ_SCAN scan(text);
  // The second word is taken where it lies.
  bool words = scan.word(f.a, 3) && word_in_place(scan, f.b, 3);
  (void)(words && scan.number(&f.x) && scan.number(&f.y) && scan.word(f.extra, 1));
  f.n = scan.result();
  return f;
}

// Both words taken in one pass where they lie.
FIELDS by_scan_words(const char* text) {
  FIELDS f;
  REQ_SCAN scan(text);
  const char* at[2] = {};
  size_t length[2] = {};
  const int taken = scan.words(at, length, 2, 3);
  char* out[2] = {f.a, f.b};
  for (int i = 0; i < taken; i++) {
    memcpy(out[i], at[i], length[i]);
    out[i][length[i]] = '\0';
  }
  bool words = taken == 2;
  (void)(words && scan.number(&f.x) && scan.number(&f.y) && scan.word(f.extra, 1));
  f.n = scan.result();
  return f;
}

TEST(ReqScan, ReadsAsSscanfOnAwkwardLines) {
  const char* lines[] = {
      "ab cd 12 34",          // the plain form
      "ab cd 12 34 x",        // a field too many
      "ab cd 12",             // one number
      "ab cd",                // none
      "",                     // nothing: -1
      " \t\r\n\v\f",          // blanks only: -1
      "abcdef gh 1 2",        // a word cut at its width: the rest is the next word
      "ab cd 12x 3",          // digits then a letter
      "ab cd +5 -6",          // signs
      "ab cd - 6",            // a sign alone
      "ab cd --5 6",          // two signs
      "ab cd 0x10 1",         // no hexadecimal
      "ab cd 99999999999999999999 -99999999999999999999",  // clamped
      "ab cd 4294967298 -1",  // beyond 32 bits
      "\tab\v\vcd\f12\r34",   // every blank between fields
      "ab cd 1 2\n",          // a line feed after
      "ab cd 1 2-",           // a sign after the last number
      "ab cd 0001 -0",        // leading zeros, minus zero
      "ab cd 999999999999999999 -999999999999999999",     // eighteen digits
      "ab cd 9223372036854775807 -9223372036854775808",   // the range's ends
      "ab cd 9223372036854775808 000000000000000000012",  // one beyond; many zeros first
      "ab cd 123456789012345678x 1234567890123456789x",   // eighteen and nineteen, then a letter
  };
  for (const char* line : lines) {
    EXPECT_EQ(by_scan(line), by_sscanf(line)) << "[" << line << "]";
    EXPECT_EQ(by_scan_words(line), by_sscanf(line)) << "[" << line << "]";
  }
}

TEST(ReqScan, ReadsAsSscanfOnRandomLines) {
  const char alphabet[] = " \t\v+-019ax";
  std::mt19937 random(20261216);
  for (int i = 0; i < 20000; i++) {
    std::string line(random() % 24, ' ');
    for (char& c : line) c = alphabet[random() % (sizeof alphabet - 1)];
    ASSERT_EQ(by_scan(line.c_str()), by_sscanf(line.c_str())) << "[" << line << "]";
    ASSERT_EQ(by_scan_words(line.c_str()), by_sscanf(line.c_str())) << "[" << line << "]";
  }
}

// "%20s %20s%1s": words long enough to be read in groups of bytes, ending
// (by a blank, the end of the text or the width) at every place in a group,
// and holding bytes below '!' that are no blanks and bytes above 127.
struct WIDE {
  int n = 0;
  char a[21] = "?", b[21] = "?", extra[2] = "?";
  bool operator==(const WIDE& o) const {
    return n == o.n && std::string(a) == o.a && std::string(b) == o.b && std::string(extra) == o.extra;
  }
};
std::ostream& operator<<(std::ostream& os, const WIDE& f) {
  return os << f.n << " [" << f.a << "] [" << f.b << "] [" << f.extra << "]";
}

TEST(ReqScan, LongWordsReadAsSscanf) {
  auto by_sscanf = [](const std::string& text) {
    WIDE f;
    f.n = sscanf(text.c_str(), "%20s %20s%1s", f.a, f.b, f.extra);
    return f;
  };
  auto by_scan = [](const std::string& text) {
    WIDE f;
    REQ_SCAN scan(text.c_str());
    bool words = scan.word(f.a, 20) && word_in_place(scan, f.b, 20);
    (void)(words && scan.word(f.extra, 1));
    f.n = scan.result();
    return f;
  };
  const std::string fillers[] = {"abcdefghijklmnopqrstuvwxyz0123456789", "\x01\x02\x1f\x7f\x80\xff!~\x0e\x08"};
  for (const std::string& filler : fillers) {
    for (size_t first = 0; first <= 30; first++) {
      for (const char* gap : {" ", "\t\v", "\n", ""}) {
        std::string word1, word2;
        for (size_t i = 0; i < first; i++) word1 += filler[i % filler.size()];
        for (size_t i = 0; i < 17; i++) word2 += filler[(i + 5) % filler.size()];
        for (const std::string& text : {word1, word1 + gap + word2, word1 + gap + word2 + " z"}) {
          EXPECT_EQ(by_scan(text), by_sscanf(text)) << first << " [" << text << "]";
        }
      }
    }
  }
  const char alphabet[] = " \t\n\x01\x1f\x80\xff!aZ";
  std::mt19937 random(20261217);
  for (int i = 0; i < 20000; i++) {
    std::string line(random() % 64, ' ');
    for (char& c : line) c = alphabet[random() % (sizeof alphabet - 1)];
    ASSERT_EQ(by_scan(line), by_sscanf(line)) << "[" << line << "]";
  }
}

// Address fields read as inet_pton(AF_INET) reads them.
bool by_inet_pton(const std::string& text, uint32_t* address) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = ntohl(a.s_addr);
  return true;
}

TEST(ReqScan, AddressesAsInetPton) {
  const char* texts[] = {
      "192.0.2.10", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4.", ".1.2.3.4",
      "1..2.3",     "01.2.3.4", "1.2.3.00",       "1.2.3.0",   "",          "1.2.3.4 ", "1.2.3.-4", "0x1.2.3.4",
      "1.2.3.4x",   "4294967295", "1.2.3.0255",   "9999.1.1.1", "1.2.3.4@5",
  };
  for (const char* text : texts) {
    uint32_t mine = 1, theirs = 1;
    bool ok = req_address(text, strlen(text), &mine);
    ASSERT_EQ(ok, by_inet_pton(text, &theirs)) << "[" << text << "]";
    if (ok) {
      EXPECT_EQ(mine, theirs) << "[" << text << "]";
    }
  }
  // The length bounds the text: what follows is not read.
  uint32_t address = 0;
  EXPECT_TRUE(req_address("10.1.2.3@192.0.2.1", 8, &address));
  EXPECT_EQ(address, 0x0A010203u);
  EXPECT_FALSE(req_address("10.1.2.3", 7, &address));

  const char alphabet[] = "0125.9x";
  std::mt19937 random(20261216);
  for (int i = 0; i < 50000; i++) {
    std::string text(random() % 18, '0');
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    uint32_t mine = 1, theirs = 1;
    bool ok = req_address(text.data(), text.size(), &mine);
    ASSERT_EQ(ok, by_inet_pton(text, &theirs)) << "[" << text << "]";
    if (ok) {
      ASSERT_EQ(mine, theirs) << "[" << text << "]";
    }
  }
}

// "address[@interface]": split at the first '@', each side an address as
// inet_pton reads it or 0; fields of digits, points, '@' and other bytes,
// fixed and random. The field's length bounds what is read.
TEST(ReqScan, EndpointsAsSplitAndInetPton) {
  auto expected = [](const std::string& field) {
    size_t at = field.find('@');
    uint32_t address = 0, interface = 0;
    if (!by_inet_pton(field.substr(0, at), &address)) address = 0;
    if (at != std::string::npos && !by_inet_pton(field.substr(at + 1), &interface)) interface = 0;
    return std::pair{address, interface};
  };
  auto check = [&](const std::string& field) {
    // Copied into storage of exactly its length, so that a read past the
    // end is caught.
    std::vector<char> text(field.begin(), field.end());
    uint32_t address = 1, interface = 1;
    req_endpoint(text.data(), text.size(), &address, &interface);
    return std::pair{address, interface} == expected(field);
  };
  const char* fields[] = {"10.1.2.3",        "10.1.2.3@192.0.2.1", "@192.0.2.1",       "10.1.2.3@",
                          "10.1.2.3@@1.2.3.4", "10.1.2.34x@1.2.3.4", "10.1.2.3.4@1.2.3.4", "10.1.2@1.2.3.4",
                          "010.1.2.3@1.2.3.4", "1.2.3.04",          "1.2.3.0@1.2.3.04", "x@1.2.3.4@5.6.7.8",
                          "255.255.255.255@0.0.0.0", "256.1.1.1@1.1.1.256", "", "@"};
  for (const char* field : fields) EXPECT_TRUE(check(field)) << "[" << field << "]";
  const char alphabet[] = "0125.9x@";
  std::mt19937 random(20261217);
  for (int i = 0; i < 50000; i++) {
    std::string field(random() % 24, '0');
    for (char& c : field) c = alphabet[random() % (sizeof alphabet - 1)];
    ASSERT_TRUE(check(field)) << "[" << field << "]";
  }
}

}  // namespace
}  // namespace ostrel
