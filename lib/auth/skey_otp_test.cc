// One-time password arithmetic against the RFC 2289 test vectors, and the
// decoders of the forms a user may type.
#include "lib/auth/skey_otp.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace ostrel {
namespace {

struct Vector {
  SkeyAlgorithm algorithm;
  const char* secret;
  const char* seed;
  int count;
  const char* hex;
  const char* words;
};

const Vector vectors[] = {
    {SkeyAlgorithm::otp_md4, "This is a test.", "TeSt", 0, "d1854218ebbb0b51", "ROME MUG FRED SCAN LIVE LACE"},
    {SkeyAlgorithm::otp_md4, "This is a test.", "TeSt", 1, "63473ef01cd0b444", "CARD SAD MINI RYE COL KIN"},
    {SkeyAlgorithm::otp_md4, "This is a test.", "TeSt", 99, "c5e612776e6c237a", "NOTE OUT IBIS SINK NAVE MODE"},
    {SkeyAlgorithm::otp_md4, "AbCdEfGhIjK", "alpha1", 0, "50076f47eb1ade4e", "AWAY SEN ROOK SALT LICE MAP"},
    {SkeyAlgorithm::otp_md4, "AbCdEfGhIjK", "alpha1", 1, "65d20d1949b5f7ab", "CHEW GRIM WU HANG BUCK SAID"},
    {SkeyAlgorithm::otp_md4, "AbCdEfGhIjK", "alpha1", 99, "d150c82cce6f62d1", "ROIL FREE COG HUNK WAIT COCA"},
    {SkeyAlgorithm::otp_md4, "OTP's are good", "correct", 0, "849c79d4f6f55388", "FOOL STEM DONE TOOL BECK NILE"},
    {SkeyAlgorithm::otp_md4, "OTP's are good", "correct", 1, "8c0992fb250847b1", "GIST AMOS MOOT AIDS FOOD SEEM"},
    {SkeyAlgorithm::otp_md4, "OTP's are good", "correct", 99, "3f3bf4b4145fd74b", "TAG SLOW NOV MIN WOOL KENO"},
    {SkeyAlgorithm::otp_md5, "This is a test.", "TeSt", 0, "9e876134d90499dd", "INCH SEA ANNE LONG AHEM TOUR"},
    {SkeyAlgorithm::otp_md5, "This is a test.", "TeSt", 1, "7965e05436f5029f", "EASE OIL FUM CURE AWRY AVIS"},
    {SkeyAlgorithm::otp_md5, "This is a test.", "TeSt", 99, "50fe1962c4965880", "BAIL TUFT BITS GANG CHEF THY"},
    {SkeyAlgorithm::otp_md5, "AbCdEfGhIjK", "alpha1", 0, "87066dd9644bf206", "FULL PEW DOWN ONCE MORT ARC"},
    {SkeyAlgorithm::otp_md5, "AbCdEfGhIjK", "alpha1", 1, "7cd34c1040add14b", "FACT HOOF AT FIST SITE KENT"},
    {SkeyAlgorithm::otp_md5, "AbCdEfGhIjK", "alpha1", 99, "5aa37a81f212146c", "BODE HOP JAKE STOW JUT RAP"},
    {SkeyAlgorithm::otp_md5, "OTP's are good", "correct", 0, "f205753943de4cf9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {SkeyAlgorithm::otp_md5, "OTP's are good", "correct", 1, "ddcdac956f234937", "SKIM CULT LOB SLAM POE HOWL"},
    {SkeyAlgorithm::otp_md5, "OTP's are good", "correct", 99, "b203e28fa525be47", "LONG IVY JULY AJAR BOND LEE"},
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// What a user may type for the words: lower case, '0' for 'O', '1' for 'L'
// and '5' for 'S', or no blanks at all.
std::string typed(std::string words) {
  words = lower(words);
  for (char& c : words) {
    if (c == 'o') c = '0';
    else if (c == 'l') c = '1';
    else if (c == 's') c = '5';
  }
  return words;
}
std::string joined(std::string words) {
  std::string out;
  for (char c : words)
    if (c != ' ') out += c;
  return out;
}

TEST(SkeyOtp, Rfc2289Vectors) {
  for (const Vector& v : vectors) {
    std::string id = std::string(v.seed) + "/" + std::to_string(v.count) +
                     (v.algorithm == SkeyAlgorithm::otp_md5 ? " md5" : " md4");
    uint64_t value;
    ASSERT_TRUE(skey_otp(v.algorithm, v.seed, v.secret, v.count, &value)) << id;
    char hex[17], words[64];
    skey_hex(value, hex);
    EXPECT_STREQ(hex, v.hex) << id;
    skey_six_words(value, words, sizeof words);
    EXPECT_STREQ(words, v.words) << id;
    // Every form a user may type decodes to the same value.
    uint64_t back = 0;
    EXPECT_TRUE(skey_decode_words(v.words, nullptr, &back) && back == value) << id;
    EXPECT_TRUE(skey_decode_words(typed(v.words).c_str(), nullptr, &back) && back == value) << id;
    EXPECT_TRUE(skey_decode_hex(v.hex, &back) && back == value) << id;
    std::string spaced = std::string(v.hex).insert(8, " \t ");
    EXPECT_TRUE(skey_decode_hex(spaced.c_str(), &back) && back == value) << id;
    uint64_t found[64];
    size_t n = skey_decode_joined(joined(typed(v.words)).c_str(), found, 64);
    bool among = false;
    for (size_t i = 0; i < n; i++) among = among || found[i] == value;
    EXPECT_TRUE(among) << id;
  }
}

TEST(SkeyOtp, StepAndSkeySeedCase) {
  // f applied once more leads from sequence number n to n + 1.
  uint64_t v0, v1, f;
  ASSERT_TRUE(skey_otp(SkeyAlgorithm::otp_md5, "alpha1", "AbCdEfGhIjK", 0, &v0));
  ASSERT_TRUE(skey_otp(SkeyAlgorithm::otp_md5, "alpha1", "AbCdEfGhIjK", 1, &v1));
  ASSERT_TRUE(skey_f(SkeyAlgorithm::otp_md5, v0, &f));
  EXPECT_EQ(f, v1);
  // OTP lower-cases the seed; S/Key hashes it as written.
  uint64_t a, b;
  ASSERT_TRUE(skey_keycrunch(SkeyAlgorithm::otp_md4, "TeSt", "This is a test.", &a));
  ASSERT_TRUE(skey_keycrunch(SkeyAlgorithm::skey_md4, "test", "This is a test.", &b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(skey_keycrunch(SkeyAlgorithm::skey_md4, "TeSt", "This is a test.", &b));
  EXPECT_NE(a, b);
}

TEST(SkeyOtp, Dictionary) {
  for (int i = 0; i < 2048; i++) {
    const char* w = skey_word(i);
    ASSERT_NE(w, nullptr);
    size_t n = strlen(w);
    EXPECT_TRUE(i < 571 ? n >= 1 && n <= 3 : n == 4) << i << " " << w;
    if (i != 0 && i != 571) { EXPECT_LT(strcmp(skey_word(i - 1), w), 0) << i; }  // each range sorted
    EXPECT_EQ(skey_word_index(w, n), i) << w;
  }
  EXPECT_EQ(skey_word(2048), nullptr);
  EXPECT_EQ(skey_word_index("ZZZZ", 4), -1);
  EXPECT_EQ(skey_word_index("ABCDE", 5), -1);
}

TEST(SkeyOtp, BadInputs) {
  uint64_t v;
  // The neighbour of the last word differs from it in a checksum bit only.
  std::string wrong_sum = std::string("ROME MUG FRED SCAN LIVE ") + skey_word(skey_word_index("LACE", 4) ^ 1);
  const char* not_words[] = {"ROME MUG FRED SCAN LIVE",            // five words
                             "ROME MUG FRED SCAN LIVE LACE LACE",  // seven
                             wrong_sum.c_str(),                    // checksum fails
                             "ROME MUG FRED SCAN LIVE LACEY",      // not a word
                             ""};
  for (const char* t : not_words) EXPECT_FALSE(skey_decode_words(t, nullptr, &v)) << t;
  const char* not_hex[] = {"d1854218ebbb0b5", "d1854218ebbb0b511", "d1854218ebbb0b5g", "", "   "};
  for (const char* t : not_hex) EXPECT_FALSE(skey_decode_hex(t, &v)) << t;
  uint64_t found[4];
  EXPECT_EQ(skey_decode_joined("abcde", found, 4), 0u);
  EXPECT_EQ(skey_decode_joined(std::string(25, 'a').c_str(), found, 4), 0u);
}

TEST(SkeyOtp, AlternateDictionary) {
  // A word outside the standard dictionary stands for the low 11 bits of its
  // keycrunch with an empty seed: find one for the last word of a vector.
  const Vector& v = vectors[15];  // ULAN NEW ARMY FUSE SUIT EYED, MD5
  int wanted = skey_word_index("EYED", 4);
  std::string word;
  for (int i = 0; i < 200000 && word.empty(); i++) {
    std::string candidate = "zyx" + std::to_string(i);
    uint64_t h;
    ASSERT_TRUE(skey_keycrunch(SkeyAlgorithm::otp_md5, "", candidate.c_str(), &h));
    if (static_cast<int>(h & 0x7ff) == wanted) word = candidate;
  }
  ASSERT_FALSE(word.empty());
  std::string text = "ULAN NEW ARMY FUSE SUIT " + word;
  SkeyAlgorithm md5 = SkeyAlgorithm::otp_md5;
  uint64_t value, expected;
  ASSERT_TRUE(skey_decode_hex(v.hex, &expected));
  EXPECT_FALSE(skey_decode_words(text.c_str(), nullptr, &value));
  ASSERT_TRUE(skey_decode_words(text.c_str(), &md5, &value));
  EXPECT_EQ(value, expected);
}

TEST(SkeyOtp, SeedOdometer) {
  struct Row {
    const char* seed;
    const char* next;
  } rows[] = {{"ab99", "ac00"}, {"ke1234", "ke1235"}, {"az", "ba"}, {"AZ9", "BA0"},
              {"zz", "aa"},     {"x-9", "x-0"},       {"", ""}};
  for (const Row& r : rows) {
    char s[16];
    strcpy(s, r.seed);
    skey_seed_advance(s);
    EXPECT_STREQ(s, r.next) << r.seed;
  }
}

}  // namespace
}  // namespace ostrel
