// The encrypted stream byte by byte: frames on a socket pair compared with
// ciphertext built here from the DES block primitive, the leftover buffer,
// invalid length fields, both key derivations, the record checks, the wire
// error table and the payload parser.
#include "remote/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "remote/record.h"

namespace ostrel {
namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
      int size = 1 << 20;
      setsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(b, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

struct Keys {
  DES_key_schedule schedule;
  DES_cblock iv{};
  DES_cblock key;
  explicit Keys(const char* phrase) {
    string2key(phrase, &key);
    DES_set_key_unchecked(&key, &schedule);
  }
};

// Everything readable on fd now.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Chained DES over whole blocks from the ECB primitive: PCBC feeds the
// previous plaintext XOR ciphertext forward, CBC the previous ciphertext.
std::string chain_encrypt(const std::string& clear, DES_key_schedule* schedule, bool pcbc) {
  std::string out;
  unsigned char feed[8] = {0};
  for (size_t off = 0; off < clear.size(); off += 8) {
    DES_cblock in, enc;
    for (int i = 0; i < 8; i++) in[i] = static_cast<unsigned char>(clear[off + i]) ^ feed[i];
    DES_ecb_encrypt(&in, &enc, schedule, DES_ENCRYPT);
    for (int i = 0; i < 8; i++)
      feed[i] = pcbc ? static_cast<unsigned char>(clear[off + i]) ^ enc[i] : enc[i];
    out.append(reinterpret_cast<char*>(enc), 8);
  }
  return out;
}

std::string header(uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  return h;
}

TEST(EncStream, FrameSizesAndWhatTheReaderReturns) {
  signal(SIGPIPE, SIG_IGN);
  struct Row {
    int length;
    std::vector<int> frames;  // plaintext length of each frame
  };
  const Row rows[] = {{0, {0}}, {5, {5}}, {8, {8}}, {13, {13}}, {16384, {16384}}, {20000, {16384, 3616}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    Keys keys("frames");
    Pair out, in;
    std::string data(static_cast<size_t>(row.length), '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(enc_write(out.a, data.data(), row.length, &keys.schedule, &keys.iv), row.length);
    std::string raw = drain(out.b);
    size_t expect = 0;
    for (int n : row.frames) expect += 4 + (n < 8 ? 8 : (n + 7) / 8 * 8);
    ASSERT_EQ(raw.size(), expect);
    size_t at = 0;
    for (int n : row.frames) {
      EXPECT_EQ(raw.substr(at, 4), header(static_cast<uint32_t>(n)));
      at += 4 + (n < 8 ? 8 : (n + 7) / 8 * 8);
    }
    // Fed back, each frame comes out whole and the IV is untouched.
    ASSERT_EQ(write(in.a, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    std::string got;
    for (int n : row.frames) {
      std::vector<char> buf(ENC_FRAME_MAX);
      EXPECT_EQ(enc_read(in.b, buf.data(), ENC_FRAME_MAX, &keys.schedule, &keys.iv), n);
      got.append(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(keys.iv), 8), std::string(8, '\0'));
  }
}

TEST(EncStream, KnownFramesInBothChainingModes) {
  Keys keys("abcdefgh");
  const std::string text = "A 22-byte known answer";  // completed with zeros to 24
  std::string padded = text + std::string(2, '\0');
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    enc_mode = mode;
    Pair p;
    ASSERT_EQ(enc_write(p.a, text.data(), static_cast<int>(text.size()), &keys.schedule, &keys.iv), 22);
    EXPECT_EQ(drain(p.b), header(22) + chain_encrypt(padded, &keys.schedule, mode == 1));
    // Equal plaintexts give equal frames: no IV is carried between frames.
    ASSERT_EQ(enc_write(p.a, text.data(), 22, &keys.schedule, &keys.iv), 22);
    ASSERT_EQ(enc_write(p.a, text.data(), 22, &keys.schedule, &keys.iv), 22);
    std::string two = drain(p.b);
    EXPECT_EQ(two.substr(0, 28), two.substr(28));
  }
  enc_mode = 1;
  // A short body is padded with random bytes: the first plaintext block is
  // not fixed, but its first bytes decrypt to the data.
  Pair p;
  ASSERT_EQ(enc_write(p.a, "abc", 3, &keys.schedule, &keys.iv), 3);
  std::string raw = drain(p.b);
  ASSERT_EQ(raw.size(), 12u);
  DES_cblock c, clear;
  memcpy(c, raw.data() + 4, 8);
  DES_ecb_encrypt(&c, &clear, &keys.schedule, DES_DECRYPT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(clear), 3), "abc");
}

TEST(EncStream, LeftoverIsServedWithoutTouchingTheSocket) {
  Keys keys("leftover");
  Pair p;
  std::string data(100, 'x');
  for (size_t i = 0; i < 100; i++) data[i] = static_cast<char>(i);
  ASSERT_EQ(enc_write(p.a, data.data(), 100, &keys.schedule, &keys.iv), 100);
  char buf[30];
  std::string got;
  ASSERT_EQ(enc_read(p.b, buf, 30, &keys.schedule, &keys.iv), 30);
  got.append(buf, 30);
  EXPECT_EQ(enc_pending(), 70);
  // The socket is no longer given: the rest comes from the leftover alone.
  for (int expect : {30, 30, 10}) {
    ASSERT_EQ(enc_read(-1, buf, 30, &keys.schedule, &keys.iv), expect);
    got.append(buf, static_cast<size_t>(expect));
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(enc_pending(), 0);

  // A reset between sessions drops what the last peer left.
  ASSERT_EQ(enc_write(p.a, data.data(), 100, &keys.schedule, &keys.iv), 100);
  ASSERT_EQ(enc_read(p.b, buf, 30, &keys.schedule, &keys.iv), 30);
  enc_reset();
  EXPECT_EQ(enc_pending(), 0);
}

TEST(EncStream, InvalidLengthsEndOfStreamAndTimeLimit) {
  Keys keys("lengths");
  for (uint32_t bad : {16385u, 0x80000000u, 0xFFFFFFFFu}) {
    Pair p;
    std::string raw = header(bad) + std::string(16, 'z');
    ASSERT_EQ(write(p.a, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    char buf[64];
    EXPECT_EQ(enc_read(p.b, buf, sizeof buf, &keys.schedule, &keys.iv), -1) << bad;
  }
  {
    // A header alone, then the close: end of stream is 0.
    Pair p;
    std::string raw = header(8);
    ASSERT_EQ(write(p.a, raw.data(), 4), 4);
    close(p.a);
    p.a = -1;
    char buf[64];
    EXPECT_EQ(enc_read(p.b, buf, sizeof buf, &keys.schedule, &keys.iv), 0);
  }
  {
    Pair p;
    char buf[64];
    EXPECT_EQ(enc_read(p.b, buf, sizeof buf, &keys.schedule, &keys.iv, 50), ENC_TIMEOUT);
  }
}

TEST(StringToKey, BothDerivationsWithOddParity) {
  auto key_of = [](const char* phrase) {
    DES_cblock k;
    string2key(phrase, &k);
    return std::string(reinterpret_cast<char*>(k), 8);
  };
  // Up to 8 characters: the DES library's string-to-key.
  for (const char* phrase : {"", "a", "abcdefgh"}) {
    DES_cblock expect;
    DES_string_to_key(phrase, &expect);
    EXPECT_EQ(key_of(phrase), std::string(reinterpret_cast<char*>(expect), 8)) << phrase;
  }
  // From 9 characters: MD5 over the two fixed texts with their NULs around
  // the phrase, odd parity set.
  for (std::string phrase : {std::string("abcdefghi"), std::string(64, 'q')}) {
    std::string input = std::string("Derivation text 1996 Rorodavi Works Ltd", 40) + phrase +
                        std::string("47 Quillon Road, Marlowby, QX 09311", 36);
    unsigned char digest[16];
    MD5(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    DES_cblock expect;
    memcpy(expect, digest, 8);
    DES_set_odd_parity(&expect);
    EXPECT_EQ(key_of(phrase.c_str()), std::string(reinterpret_cast<char*>(expect), 8)) << phrase;
  }
  EXPECT_NE(key_of("abcdefgh"), key_of("abcdefghi"));
  for (const char* phrase : {"x", "abcdefgh", "abcdefghi", "a much longer pass phrase of many words"}) {
    std::string k = key_of(phrase);
    for (char c : k) EXPECT_EQ(__builtin_popcount(static_cast<unsigned char>(c)) % 2, 1) << phrase;
  }
}

TEST(Record, RequestChecksDigestBeforeChallenge) {
  unsigned char rec[64];
  const char challenge[4] = {' ', '1', '2', '3'};
  size_t n = rm_build_request(rec, sizeof rec, challenge, 'E', "000000000100", 12);
  ASSERT_EQ(n, 33u);
  EXPECT_EQ(rm_check_request(rec, n, challenge), RM_CHECK_OK);
  EXPECT_EQ(rm_check_request(rec, n, "9999"), RM_CHECK_CHALLENGE);
  EXPECT_EQ(rm_check_request(rec, 20, challenge), RM_CHECK_SHORT);
  for (size_t i = 0; i < n; i++) {
    unsigned char changed[64];
    memcpy(changed, rec, n);
    changed[i] ^= 0x01;
    EXPECT_EQ(rm_check_request(changed, n, challenge), RM_CHECK_DIGEST) << i;
  }
  // A reply: numbers as "%d" with NUL fill, the digest over offset 16 on.
  unsigned char reply[64];
  n = rm_build_reply(reply, sizeof reply, challenge, -1, 20, "ab", 2);
  ASSERT_EQ(n, 46u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 20), 12), std::string("-1") + std::string(10, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 32), 12), std::string("20") + std::string(10, '\0'));
  EXPECT_TRUE(rm_digest_ok(reply, n));
  EXPECT_EQ(rm_build_reply(reply, 45, challenge, 0, 0, "ab", 2), 0u);
}

TEST(Record, NumbersAndChallenges) {
  unsigned char field[12];
  rm_put_number(field, -2147483647 - 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 11), "-2147483648");
  EXPECT_EQ(rm_get_number(field), -2147483647 - 1);
  memcpy(field, "999999999999", 12);  // no NUL: twelve characters read
  EXPECT_EQ(rm_get_number(field), 2147483647);
  memcpy(field, "4294967301\0\0", 12);  // beyond 32 bits never wraps to 5
  EXPECT_EQ(rm_get_number(field), 2147483647);
  memcpy(field, "  42abc\0\0\0\0\0", 12);
  EXPECT_EQ(rm_get_number(field), 42);
  // Challenges cover the whole printable range: 2,000 draws meet every
  // one of the 95 characters (a miss is about 95 * e^-84 likely), and
  // never one outside it.
  std::set<char> seen;
  for (int i = 0; i < 2000; i++) {
    char c[4];
    ASSERT_TRUE(rm_new_challenge(c));
    for (char ch : c) {
      EXPECT_TRUE(ch >= 0x20 && ch <= 0x7e) << std::string(c, 4);
      seen.insert(ch);
    }
  }
  EXPECT_EQ(seen.size(), 95u);
}

TEST(Record, WireErrorCodes) {
  const std::pair<int, int> table[] = {
      {EPERM, 47},   {ENOENT, 40},   {EINTR, 23},   {EIO, 24},      {ENXIO, 45},      {EBADF, 4},
      {EAGAIN, 2},   {ENOMEM, 41},   {EACCES, 1},   {EFAULT, 21},   {EEXIST, 9},      {ENODEV, 29},
      {ENOTDIR, 43}, {EISDIR, 26},   {EINVAL, 20},  {ETXTBSY, 61},  {EFBIG, 22},      {ENOSPC, 42},
      {ESPIPE, 49},  {EPIPE, 48},    {EALREADY, 3}, {ENOTSOCK, 44}, {EOPNOTSUPP, 46}, {ENOBUFS, 28},
      {EISCONN, 25}, {ETIMEDOUT, 60}, {ECONNREFUSED, 7}, {ENAMETOOLONG, 27}, {EDQUOT, 8}, {ENOMSG, 6},
      {EBADMSG, 5}};
  for (auto [error, code] : table) {
    EXPECT_EQ(rm_errno_to_wire(error), code) << error;
    EXPECT_EQ(rm_wire_to_errno(code), error) << code;
  }
  EXPECT_EQ(rm_errno_to_wire(EWOULDBLOCK), 2);
  EXPECT_EQ(rm_wire_to_errno(62), EWOULDBLOCK);
  EXPECT_EQ(rm_errno_to_wire(0), 0);
  EXPECT_EQ(rm_errno_to_wire(ECONNRESET), 0);
  EXPECT_EQ(rm_wire_to_errno(99), 99);
  EXPECT_EQ(rm_wire_to_errno(0), 0);
}

TEST(Record, OpenFlagsOnTheWire) {
  EXPECT_EQ(rm_flags_to_wire(O_WRONLY | O_CREAT | O_TRUNC), 0x013);
  EXPECT_EQ(rm_flags_to_wire(O_RDWR | O_APPEND), 0x120);
  EXPECT_EQ(rm_flags_to_wire(O_RDONLY), 0);
  EXPECT_EQ(rm_flags_from_wire(0x013), O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_EQ(rm_flags_from_wire(0x120), O_RDWR | O_APPEND);
  EXPECT_EQ(rm_flags_from_wire(0x8000), O_RDONLY);
}

TEST(Record, CommandPayloads) {
  auto num = [](int v) {
    unsigned char f[12];
    rm_put_number(f, v);
    return std::string(reinterpret_cast<char*>(f), 12);
  };
  struct Row {
    const char* id;
    char letter;
    std::string payload;
    RM_PARSE expect;
    int count;
  };
  const Row rows[] = {
      {"e-4096", 'E', num(4096), RM_PARSE_OK, 4096},
      {"e-4097", 'E', num(4097), RM_PARSE_BAD, 4097},
      {"e-negative", 'E', num(-1), RM_PARSE_BAD, -1},
      {"e-11-bytes", 'E', num(5).substr(0, 11), RM_PARSE_END, 0},
      {"e-13-bytes", 'E', num(5) + "x", RM_PARSE_END, 0},
      {"c-511", 'C', num(0) + num(0) + std::string(510, 'a') + '\0', RM_PARSE_OK, 0},
      {"c-512", 'C', num(0) + num(0) + std::string(511, 'a') + '\0', RM_PARSE_TOO_LONG, 0},
      {"c-tab", 'C', num(0) + num(0) + "/Velmor/a\tb" + '\0', RM_PARSE_NAME, 0},
      {"c-inner-nul", 'C', num(0) + num(0) + "/a" + '\0' + "b" + '\0', RM_PARSE_NAME, 0},
      {"c-short", 'C', num(0) + "12", RM_PARSE_BAD, 0},
      {"f-short", 'F', "12", RM_PARSE_BAD, 0},
      {"f-negative", 'F', num(-5) + "abc", RM_PARSE_BAD, 0},
      {"f-count-above-data", 'F', num(100) + "abc", RM_PARSE_OK, 3},
      {"f-count-below-data", 'F', num(2) + "abc", RM_PARSE_OK, 2},
      {"g-511", 'G', std::string(511, 'g'), RM_PARSE_OK, 0},
      {"g-512", 'G', std::string(512, 'g'), RM_PARSE_TOO_LONG, 0},
      {"g-high-byte", 'G', "/a\x80", RM_PARSE_NAME, 0},
      {"h-short", 'H', num(1), RM_PARSE_BAD, 0},
      {"j-newline", 'J', std::string("rm -f dir/* \n") + '\0', RM_PARSE_OK, 0},
      {"j-tab", 'J', std::string("ls\t/") + '\0', RM_PARSE_NAME, 0},
      {"m-payload", 'M', "x", RM_PARSE_END, 0},
      {"o-empty", 'O', "", RM_PARSE_OK, 0},
  };
  for (const Row& row : rows) {
    RM_COMMAND c;
    EXPECT_EQ(rm_parse_command(row.letter, reinterpret_cast<const unsigned char*>(row.payload.data()),
                               row.payload.size(), &c),
              row.expect)
        << row.id;
    if (row.expect == RM_PARSE_OK && (row.letter == 'E' || row.letter == 'F')) {
      EXPECT_EQ(c.count, row.count) << row.id;
    }
  }
}

}  // namespace
}  // namespace ostrel
