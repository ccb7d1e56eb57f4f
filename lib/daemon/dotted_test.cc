// The dotted-quad text is inet_ntop's, byte for byte.
#include "lib/daemon/dotted.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

std::string reference(uint32_t address) {
  char text[INET_ADDRSTRLEN];
  in_addr in{address};
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

std::string ours(uint32_t address) {
  char text[INET_ADDRSTRLEN];
  memset(text, 'x', sizeof text);
  size_t n = dotted_quad(address, text);
  EXPECT_EQ(n, strlen(text));
  return text;
}

TEST(DottedTest, SameTextAsInetNtop) {
  struct Case {
    const char* id;
    const char* text;
  };
  const Case cases[] = {
      {"zero", "0.0.0.0"},       {"broadcast", "255.255.255.255"}, {"loopback", "127.0.0.1"},
      {"longest", "199.100.210.255"}, {"tens", "10.20.30.99"},      {"doc", "192.0.2.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    in_addr in{};
    ASSERT_EQ(inet_pton(AF_INET, c.text, &in), 1);
    EXPECT_EQ(ours(in.s_addr), c.text);
  }
  // Every value in every position, and a spread of whole addresses.
  for (int position = 0; position < 4; ++position) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t address = htonl(0x01020304u);
      reinterpret_cast<unsigned char*>(&address)[position] = static_cast<unsigned char>(v);
      ASSERT_EQ(ours(address), reference(address)) << position << " " << v;
    }
  }
  uint32_t x = 2463534242u;
  for (int i = 0; i < 10000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ASSERT_EQ(ours(x), reference(x)) << x;
  }
}

}  // namespace
}  // namespace ostrel
