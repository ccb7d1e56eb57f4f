// The socket layer's line reading and writing, over a connected pair.
#include "proxies/gopher/tcpobject.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace ostrel {
namespace {

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (object_ != nullptr) TCPObjectFree(object_);  // closes fds_[1]
  }
  TCPObject* object(int capacity) {
    object_ = TCPObjectNew(capacity);
    TCPObjectAttach(object_, fds_[1]);
    return object_;
  }
  void peer_send(const std::string& s) { ASSERT_EQ(write(fds_[0], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string peer_read() {
    char buffer[1024];
    ssize_t n = recv(fds_[0], buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  int fds_[2] = {-1, -1};
  TCPObject* object_ = nullptr;
};

TEST_F(Pair, TwoLinesFromOneReadComeOneAfterTheOther) {
  TCPObject* o = object(256);
  peer_send("first\r\nsecond\n");
  char* line = TCPReadLine(o);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "first\r\n");
  EXPECT_EQ(o->lines, 1);
  // The second comes out of the buffer even with the peer gone.
  shutdown(fds_[0], SHUT_WR);
  line = TCPReadLine(o);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "second\n");
  EXPECT_EQ(TCPReadLine(o), nullptr);
}

TEST_F(Pair, LongLineComesInPiecesOfTheCapacity) {
  TCPObject* o = object(256);
  std::string line(300, 'x');
  peer_send(line + "\n");
  char* piece = TCPReadLine(o);
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(o->line_length, 256);
  EXPECT_EQ(std::string(piece), std::string(256, 'x'));
  piece = TCPReadLine(o);
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(std::string(piece), std::string(44, 'x') + "\n");
}

TEST_F(Pair, RestWithoutLineFeedAtTheEndOfTheStream) {
  TCPObject* o = object(256);
  peer_send("tail");
  shutdown(fds_[0], SHUT_WR);
  char* line = TCPReadLine(o);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "tail");
  EXPECT_EQ(TCPReadLine(o), nullptr);
}

TEST_F(Pair, ReadTimeOutEndsLikeTheEndOfTheStream) {
  TCPObject* o = object(256);
  ASSERT_EQ(TCPSetSocketTimeouts(o->fd, 200, 200), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TCPReadLine(o), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Pair, WriteLineAddsTheLineEndOnlyWhereMissing) {
  TCPObject* o = object(256);
  struct Row {
    const char* id;
    std::string text;
    std::string sent;
  } rows[] = {
      {"one-character", "a", "a\r\n"},
      {"letter-end", "abc", "abc\r\n"},
      {"feed-end", "abc\n", "abc\n"},
      {"crlf-end", "abc\r\n", "abc\r\n"},
      {"cr-second-last", "ab\rc", "ab\rc"},
      {"empty", "", "\r\n"},
  };
  for (const Row& r : rows) {
    int n = TCPWriteLine(r.text.c_str(), static_cast<int>(r.text.size()), o);
    EXPECT_EQ(n, static_cast<int>(r.sent.size())) << r.id;
    EXPECT_EQ(peer_read(), r.sent) << r.id;
  }
  EXPECT_EQ(TCPWriteLine(nullptr, 5, o), 2);
  EXPECT_EQ(peer_read(), "\r\n");
}

TEST(TcpObject, NewAndCloseKeepTheObject) {
  EXPECT_EQ(TCPObjectNew(-1), nullptr);
  TCPObject* o = TCPObjectNew(16);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->fd, -1);
  EXPECT_EQ(o->nleft, 16);
  EXPECT_EQ(TCPObjectAttach(nullptr, 3), 0);
  EXPECT_EQ(TCPReadLine(o), nullptr);
  TCPObjectClose(o);
  EXPECT_EQ(o->fd, -1);
  TCPObjectFree(o);
  EXPECT_EQ(TCPObjectOpenAddr(-1, TCP_MODE_LISTEN, 0, 70, 1), nullptr);
  EXPECT_EQ(TCPObjectOpenAddr(16, TCP_MODE_LISTEN, 0, 0, 1), nullptr);
  EXPECT_EQ(TCPObjectOpenAddr(16, TCP_MODE_LISTEN, 0, 70, -1), nullptr);
}

TEST(TcpOptions, LingerReportsThePreviousTimeAndBadOptionsEndTheProcess) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(TCPLinger(s, 1, 7), 0);
  EXPECT_EQ(TCPLinger(s, 0, 0), 7);
  EXPECT_EQ(TCPsetOption(s, TCP_OPTION_REUSEADDR, 1), 0);
  EXPECT_EQ(TCPsetOption(s, TCP_OPTION_REUSEADDR, 0), 1);
  EXPECT_EXIT(TCPsetOption(s, 8, 1), ::testing::ExitedWithCode(EINVAL), "");
  close(s);
}

TEST(TcpObject, PrintShowsFieldsAndBuffers) {
  TCPObject* o = TCPObjectNew(8);
  ASSERT_NE(o, nullptr);
  ::testing::internal::CaptureStdout();
  TCPObjectPrint(o);
  TCPObjectPrint(nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\tLines:  0\n\tbsize:  8\n\tnleft: 8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tStruct: NULL\n"), std::string::npos) << out;
  TCPObjectFree(o);
}

TEST(TcpAddress, DottedTextsAndNames) {
  EXPECT_EQ(TCPHostAddress("192.0.2.10"), 0xC000020Au);
  EXPECT_EQ(TCPHostAddress("10.1"), 0x0A010000u);
  EXPECT_EQ(TCPHostAddress("256.1.1.1"), 0u);
  EXPECT_EQ(TCPHostAddress("1.2.3.4.5"), 0u);
  EXPECT_EQ(TCPHostAddress(""), 0u);
  EXPECT_STREQ(TCPAddressText(0xC6336401u), "198.51.100.1");
}

}  // namespace
}  // namespace ostrel
