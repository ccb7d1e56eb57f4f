// Items, menu lines and the selector encoding.
#include "proxies/gopher/item.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ostrel {
namespace {

uint32_t key_of(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string encode(const std::string& plain, uint32_t key, bool* ok = nullptr) {
  char buffer[SELECTOR_BUFFER];
  snprintf(buffer, sizeof buffer, "%s", plain.c_str());
  int r = selector_transform(buffer, sizeof buffer, key, 1);
  if (ok) *ok = r == 1;
  return r ? buffer : "";
}

bool decode(const std::string& encoded, uint32_t key, std::string* plain) {
  char buffer[SELECTOR_BUFFER];
  snprintf(buffer, sizeof buffer, "%s", encoded.c_str());
  if (!selector_transform(buffer, sizeof buffer, key, 0)) return false;
  *plain = buffer;
  return true;
}

TEST(SelectorCodec, EveryPlainByteFrom7To126RoundTripsUnderSeveralKeys) {
  std::string all;
  for (int b = 7; b <= 126; ++b) all += static_cast<char>(b);
  std::string reversed(all.rbegin(), all.rend());
  for (const char* address : {"192.0.2.10", "193.7.9.1", "203.0.113.255", "10.255.0.0", "0.0.0.0", "255.255.255.255"}) {
    uint32_t key = key_of(address);
    for (const std::string& plain : {all, reversed, std::string(500, '~') + all}) {
      bool ok = false;
      std::string e = encode(plain, key, &ok);
      ASSERT_TRUE(ok) << address;
      std::string back;
      ASSERT_TRUE(decode(e, key, &back)) << address;
      EXPECT_EQ(back, plain) << address;
    }
  }
}

TEST(SelectorCodec, FixedVectorsFromTheArithmetic) {
  // Computed apart from this code (Python) from the substitution, the key
  // byte and the packing.
  struct Row {
    const char* key;
    const char* plain;
    const char* encoded;
  } rows[] = {
      {"192.0.2.10", "Hushburrow{1/docs}198.51.100.10:70", "l-7euhc14u51se2838s89klhto2*c2p.heuijo1w51ko19r2cei"},
      {"203.0.113.7", "Hushburrow{0/a}b.txt}h:70", "1-7euhc14u51se2_*7,u8aafpvbbuia6g9-i-2"},
      {"193.7.9.1", "Hushburrow{7}x:1", "c-7euhc14u51se2r,8qpif0i"},
  };
  for (const Row& r : rows) EXPECT_EQ(encode(r.plain, key_of(r.key)), r.encoded) << r.plain;
}

TEST(SelectorCodec, KeysDifferAndKeyByteChoice) {
  // Odd first byte: the third byte is the key; even: the second.
  EXPECT_EQ(selector_chain_start(key_of("193.7.9.1")), (9 + 105) % 93 + 33);
  EXPECT_EQ(selector_chain_start(key_of("192.7.9.1")), (7 + 105) % 93 + 33);
  std::string a = encode("Hushburrow{1/x}h:70", key_of("192.0.2.10"));
  std::string b = encode("Hushburrow{1/x}h:70", key_of("192.1.2.10"));
  EXPECT_NE(a, b);
  std::string wrong;
  ASSERT_TRUE(decode(a, key_of("192.1.2.10"), &wrong));
  EXPECT_NE(wrong, "Hushburrow{1/x}h:70");
}

TEST(SelectorCodec, PackedLengthsAndUnpackFailures) {
  for (int n : {1, 2, 3, 10, 11, 1021, 1022}) {
    char buffer[SELECTOR_BUFFER];
    std::string text(static_cast<size_t>(n), 'q');
    memcpy(buffer, text.c_str(), text.size() + 1);
    ASSERT_EQ(selector_pack(buffer, sizeof buffer), 1) << n;
    size_t expected = n % 2 == 0 ? 3u * n / 2 : 3u * (n - 1) / 2 + 2;
    EXPECT_EQ(strlen(buffer), expected) << n;
    ASSERT_EQ(selector_unpack(buffer), 1);
    EXPECT_EQ(std::string(buffer), text);
  }
  struct Bad {
    const char* id;
    std::string text;
  } bad[] = {
      {"outside-alphabet", "abC"},
      {"blank", "ab "},
      {"one-leftover", "abcd"},
      {"2048-characters", std::string(2048, 'a')},
  };
  for (const Bad& b : bad) {
    char buffer[4096];
    memcpy(buffer, b.text.c_str(), b.text.size() + 1);
    EXPECT_EQ(selector_unpack(buffer), 0) << b.id;
  }
  char buffer[SELECTOR_BUFFER];
  std::string long_text(1023, 'a');
  memcpy(buffer, long_text.c_str(), long_text.size() + 1);
  EXPECT_EQ(selector_pack(buffer, sizeof buffer), 0);
  memcpy(buffer, long_text.c_str(), long_text.size() + 1);
  EXPECT_EQ(selector_transform(buffer, sizeof buffer, key_of("192.0.2.10"), 1), 0);
}

void set_selector(GOPHER_ITEM* request, const std::string& text) {
  snprintf(request->selector, sizeof request->selector, "%s", text.c_str());
}

GOPHER_ITEM item(char type, const char* selector, const char* host, int port) {
  GOPHER_ITEM i;
  item_init(&i);
  i.type = type;
  snprintf(i.display, sizeof i.display, "Shown");
  snprintf(i.selector, sizeof i.selector, "%s", selector);
  item_set_host(&i, host);
  i.port = port;
  return i;
}

TEST(ItemRewrite, EncodedItemPointsAtTheProxyAndDecodesBack) {
  uint32_t key = key_of("192.0.2.10");
  struct Row {
    const char* id;
    char type;
    const char* selector;
    const char* host;
    int port;
  } rows[] = {
      {"menu", '1', "/docs", "198.51.100.10", 70},
      {"brace-in-selector", '0', "/a}b.txt", "198.51.100.10", 70},
      {"colon-in-selector", '0', "/x:1}y:2", "gopher.example", 7070},
      {"empty-selector", '1', "", "198.51.100.10", 70},
  };
  for (const Row& r : rows) {
    GOPHER_ITEM i = item(r.type, r.selector, r.host, r.port);
    ASSERT_EQ(item_encode_selector(&i, "192.0.2.1", 70, key), 1) << r.id;
    EXPECT_STREQ(i.host, "192.0.2.1");
    EXPECT_EQ(i.port, 70);
    EXPECT_EQ(strspn(i.selector, "0123456789abcdefghijklmnopqrstuvwxyz.*-_,"), strlen(i.selector)) << r.id;
    GOPHER_ITEM request;
    item_init(&request);
    set_selector(&request, std::string(i.selector) + "\r\n");
    ASSERT_EQ(request_decode_selector(&request, key), 1) << r.id;
    EXPECT_EQ(request.type, r.type) << r.id;
    EXPECT_STREQ(request.selector, r.selector) << r.id;
    EXPECT_STREQ(request.host, r.host) << r.id;
    EXPECT_EQ(request.port, r.port) << r.id;
  }
}

TEST(ItemRewrite, SearchWordsAfterATabSurvive) {
  uint32_t key = key_of("192.0.2.10");
  GOPHER_ITEM i = item('7', "/search}x", "198.51.100.10", 70);
  ASSERT_EQ(item_encode_selector(&i, "192.0.2.1", 70, key), 1);
  GOPHER_ITEM request;
  item_init(&request);
  set_selector(&request, std::string(i.selector) + "\tred fox}:1\n");
  ASSERT_EQ(request_decode_selector(&request, key), 1);
  EXPECT_EQ(request.type, '7');
  EXPECT_STREQ(request.selector, "/search}x\tred fox}:1");
  EXPECT_STREQ(request.host, "198.51.100.10");
}

TEST(ItemRewrite, ForeignKeyWrongPrefixAndGarbageAreRefused) {
  uint32_t key = key_of("192.0.2.10");
  GOPHER_ITEM i = item('1', "/docs", "198.51.100.10", 70);
  ASSERT_EQ(item_encode_selector(&i, "192.0.2.1", 70, key), 1);
  const std::string wrong_prefix = encode("Hushburrox{1/docs}198.51.100.10:70", key);
  const std::string no_brace = encode("Hushburrow{1/docs198.51.100.10:70", key);
  const std::string no_colon = encode("Hushburrow{1/docs}198.51.100.10", key);
  struct Row {
    const char* id;
    std::string selector;
    uint32_t key;
  } rows[] = {
      {"foreign-key", i.selector, key_of("192.1.2.10")},
      {"foreign-odd-key", i.selector, key_of("193.0.7.10")},
      {"wrong-prefix", wrong_prefix, key},
      {"no-brace", no_brace, key},
      {"no-colon", no_colon, key},
      {"garbage", "GET / HTTP/1.0", key},
      {"plain-path", "/docs", key},
  };
  for (const Row& r : rows) {
    GOPHER_ITEM request;
    item_init(&request);
    snprintf(request.selector, sizeof request.selector, "%s", r.selector.c_str());
    EXPECT_EQ(request_decode_selector(&request, r.key), 0) << r.id;
  }
}

TEST(ItemRewrite, TooLongAndUnrepresentableItemsAreLeftOut) {
  uint32_t key = key_of("192.0.2.10");
  GOPHER_ITEM i = item('0', std::string(1000, 'a').c_str(), "198.51.100.10", 70);
  EXPECT_EQ(item_encode_selector(&i, "192.0.2.1", 70, key), 0);
  EXPECT_EQ(std::string(i.selector), std::string(1000, 'a'));  // left as it was
  GOPHER_ITEM high = item('0', "/caf\xc3\xa9", "198.51.100.10", 70);
  EXPECT_EQ(item_encode_selector(&high, "192.0.2.1", 70, key), 0);
  GOPHER_ITEM brace_host = item('1', "/x", "h}x", 70);
  EXPECT_EQ(item_encode_selector(&brace_host, "192.0.2.1", 70, key), 0);
  GOPHER_ITEM colon_host = item('1', "/x", "h:71", 70);
  EXPECT_EQ(item_encode_selector(&colon_host, "192.0.2.1", 70, key), 0);
  GOPHER_ITEM no_proxy = item('0', "/x", "h", 70);
  EXPECT_EQ(item_encode_selector(&no_proxy, nullptr, 70, key), 0);
  EXPECT_EQ(item_encode_selector(&no_proxy, "192.0.2.1", 0, key), 0);
}

TEST(ItemParse, Rows) {
  struct Row {
    const char* id;
    const char* line;
    int result;
    char type;
    const char* display;
    const char* selector;
    const char* host;
    int port;
    const char* plus;
  } rows[] = {
      {"menu-line", "1Docs\t/docs\thost.example\t70\r\n", 1, '1', "Docs", "/docs", "host.example", 70, ""},
      {"two-tabs", "1Docs\t/docs\thost.example\r\n", 0, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {"no-tabs", "iHello\r\n", 0, 0, nullptr, nullptr, nullptr, 0, nullptr},
      {"empty-fields", "\t\t\t\r\n", 1, '3', "", "", "", 0, ""},
      {"after-port", "0Text\t/t\th\t70abc\r\n", 1, '0', "Text", "/t", "h", 70, ""},
      {"gopher-plus", "1Menu\t/m\th\t7070\t+\r\n", 1, '1', "Menu", "/m", "h", 7070, "+"},
      {"type-only", "7\t\th\t70", 1, '7', "", "", "h", 70, ""},
  };
  for (const Row& r : rows) {
    GOPHER_ITEM i;
    ASSERT_EQ(item_parse(r.line, &i), r.result) << r.id;
    if (!r.result) continue;
    EXPECT_EQ(i.type, r.type) << r.id;
    EXPECT_STREQ(i.display, r.display) << r.id;
    EXPECT_STREQ(i.selector, r.selector) << r.id;
    EXPECT_STREQ(i.host, r.host) << r.id;
    EXPECT_EQ(i.port, r.port) << r.id;
    EXPECT_STREQ(i.plus, r.plus) << r.id;
  }
  GOPHER_ITEM long_display;
  ASSERT_EQ(item_parse((std::string("1") + std::string(200, 'd') + "\ts\th\t70\r\n").c_str(), &long_display), 1);
  EXPECT_EQ(strlen(long_display.display), 80u);
}

TEST(ItemFormat, LineWithAndWithoutGopherPlus) {
  GOPHER_ITEM i;
  ASSERT_EQ(item_parse("1Menu\t/m\th\t7070\t+\r\n", &i), 1);
  EXPECT_EQ(item_format(&i, false), "1Menu\t/m\th\t7070\r\n");
  EXPECT_EQ(item_format(&i, true), "1Menu\t/m\th\t7070\t+\r\n");
}

TEST(PrintableForLog, ReplacesControlCharacters) {
  char text[] = "a\x07\x09\x0a\x0d\x01\x7f\xff z";
  printable_for_log(text);
  EXPECT_STREQ(text, "aGTNR@@@ z");
}

}  // namespace
}  // namespace ostrel
