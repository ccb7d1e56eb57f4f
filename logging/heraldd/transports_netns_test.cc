// Transports at the byte level: the trap encoding, the pager block, and the
// SMTP dialogue against a scripted server on 127.0.0.1:25.
#include "logging/heraldd/transports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/daemon/log.h"
#include "tests/support/netinfo_testutil.h"

namespace ostrel {
namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(Snmp1Packet, BerEncoding) {
  uint32_t agent = inet_addr("192.0.2.1");
  std::string packet = snmp1_trap_packet("tarnel", agent, 200, "512 x");
  EXPECT_EQ(hex(packet),
            "303d"                          // message
            "020100" "0406" + hex("tarnel") +  // version 0, community
                "a430"                      // Trap-PDU
                "06072b06010401b937"        // enterprise 1.3.6.1.4.1.7351
                "4004c0000201"              // agent address
                "020106" "020101"           // generic 6, specific 1
                "430200c8"                  // time stamp 200 (a leading zero byte)
                "3015" "3013"               // the one binding
                "060a2b06010401b937020100"  // 1.3.6.1.4.1.7351.2.1.0
                "0405" + hex("512 x"));
  // Long contents take the long length form.
  std::string long_message(300, 'm');
  packet = snmp1_trap_packet("c", agent, 0, long_message);
  EXPECT_EQ(hex(packet.substr(0, 4)), "30820166");
  EXPECT_NE(hex(packet).find("0482012c" + hex(long_message)), std::string::npos);
  // Time stamps with the high bit set get a leading zero byte.
  EXPECT_NE(hex(snmp1_trap_packet("c", agent, 0x80, "m")).find("43020080"), std::string::npos);
  EXPECT_NE(hex(snmp1_trap_packet("c", agent, 0, "m")).find("430100"), std::string::npos);
}

TEST(PagerBlock, ChecksumAndLimits) {
  std::string block = pager_block("123", "hi");
  // STX 1 2 3 CR h i CR ETX: 0x02+0x31+0x32+0x33+0x0d+0x68+0x69+0x0d+0x03 = 0x186
  EXPECT_EQ(block, std::string("\x02" "123\rhi\r\x03") + "186\r");
  // Digits above 9 are 0x30 plus the value: 0x0fa gives "0?:".
  std::string sum = pager_block("", std::string(1, char(0xfa - 0x02 - 0x0d - 0x0d - 0x03)));
  EXPECT_EQ(sum.substr(sum.size() - 4), "0?:\r");
  std::string cut = pager_block(std::string(10, 'i'), std::string(300, 'm') + "\x1b");
  EXPECT_EQ(cut.size(), 1 + 248 + 2 + 1 + 3 + 1);
  EXPECT_EQ(pager_block("a\rb", "x\x03y"), pager_block("a b", "x y"));
}

// A scripted SMTP server: sends each reply after it reads a line (the first
// at once); records what it read.
struct Script {
  std::vector<std::string> replies;
  std::string read;
};

void serve(int listener, Script* script) {
  int c = accept(listener, nullptr, nullptr);
  if (c < 0) return;
  std::string pending;
  for (size_t i = 0; i < script->replies.size(); ++i) {
    if (i > 0) {
      // One command (or the whole DATA section) per reply.
      const char* end = i == script->replies.size() - 1 && script->read.find("DATA\r\n") != std::string::npos
                            ? "\r\n.\r\n"
                            : "\r\n";
      char buffer[1024];
      while (pending.find(end) == std::string::npos) {
        ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(c);
          return;
        }
        pending.append(buffer, static_cast<size_t>(n));
      }
      size_t at = pending.find(end) + strlen(end);
      script->read += pending.substr(0, at);
      pending.erase(0, at);
    }
    send(c, script->replies[i].data(), script->replies[i].size(), MSG_NOSIGNAL);
  }
  close(c);
}

class Mail : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(25);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
  }
  void TearDown() override { close(listener); }
  bool run(Script* script, const char* message) {
    std::thread server(serve, listener, script);
    NOTIFY_LINE line;
    line.transport = "mail";
    line.recipient = "root@127.0.0.1";
    bool ok = herald_mail(line, "Alert", message);
    server.join();
    return ok;
  }
  testing_support::TempRoot root;
  int listener = -1;
};

TEST_F(Mail, MultiLineRepliesAreReadWhole) {
  Script script{{"220-first line\r\n220-second\r\n220 ready\r\n", "250-hello\r\n250 ok\r\n", "250 ok\r\n",
                 "550-no such user\r\n550 refused\r\n"},
                {}};
  EXPECT_FALSE(run(&script, "512 x"));
  EXPECT_NE(root.log().find("401 Internal error: SMTP read failed"), std::string::npos);
  EXPECT_EQ(script.read.find("DATA"), std::string::npos);
}

TEST_F(Mail, TheDialogueAndAMessageThatCannotEndData) {
  Script script{{"220 ready\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"}, {}};
  EXPECT_TRUE(run(&script, ".512 a\r\n.\r\nQUIT"));
  EXPECT_EQ(script.read.substr(0, 12), "HELO foobar\r");
  EXPECT_NE(script.read.find("RCPT TO: root@127.0.0.1\r\nDATA\r\nTo: root@127.0.0.1\r\nSubject: Alert\r\n"),
            std::string::npos)
      << script.read;
  EXPECT_NE(script.read.find("\r\n\r\n..512 a  .  QUIT\r\n.\r\n"), std::string::npos) << script.read;
}

TEST_F(Mail, SilentServerAndBadRecipients) {
  Script script{{}, {}};
  std::thread server([&] {
    // Says nothing until the client gives up and closes.
    int c = accept(listener, nullptr, nullptr);
    char b;
    pollfd p = {c, POLLIN, 0};
    while (poll(&p, 1, 60000) > 0 && recv(c, &b, 1, 0) > 0) {
    }
    close(c);
  });
  NOTIFY_LINE line;
  line.recipient = "root@127.0.0.1";
  EXPECT_FALSE(herald_mail(line, "Alert", "512 x"));
  server.join();
  EXPECT_NE(root.log().find("401 Internal error: SMTP host not responding."), std::string::npos);
  line.recipient = "root@127.0.0.1\r\nRCPT TO: other@x";
  EXPECT_FALSE(herald_mail(line, "Alert", "512 x"));
  EXPECT_NE(root.log().find("401 Internal error: Invalid recipient syntax."), std::string::npos);
}

}  // namespace
}  // namespace ostrel
