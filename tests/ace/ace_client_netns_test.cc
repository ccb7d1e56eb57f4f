// The ACE client against the test server: node secrets, two servers,
// datagrams that must be ignored, the no-reply warning, the default port of
// the services flag, malformed passcodes and the history report. Runs in a
// private network namespace; servers listen on 127.0.0.0/8.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "lib/daemon/config.h"
#include "tests/ace/ace_test_support.h"
#include "tests/support/other_user.h"

namespace ostrel {
namespace {

using testing::AceServers;
using testing::record_lines;

std::string hex(const std::string& text) {
  std::string out;
  char b[3];
  for (unsigned char c : text) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

class AceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_root();
    testing::write_file(CONFIG_CF_PATH, "ace.interface_nearest_server = 127.0.0.1\n");
    unsetenv("VAR_ACE");
    ace_data_dir_reset();
  }
  void TearDown() override { ace_close(); }
  void configure(std::vector<std::string> options) {
    testing::write_sdconf("/Velmor/Ostrel/sg/sdconf.rec", options);
    ASSERT_EQ(ace_read_config(), 0);
  }
  static int check(const char* passcode, const char* user, ACE_CLIENT* client) {
    char text[64];
    snprintf(text, sizeof text, "%s", passcode);
    return ace_check_passcode(text, user, client);
  }
  AceServers servers;
};

TEST_F(AceClient, FirstCheckStoresANodeSecretAndTheSecondIsSealedWithIt) {
  for (std::string cipher : {"0", "1"}) {
    SCOPED_TRACE("cipher " + cipher);
    unlink(map_path("/Velmor/Ostrel/sg/securid").c_str());
    configure({"--port", "5510", "--cipher", cipher, "--rounds", "2", "--timeout", "2", "127.0.0.1"});
    ASSERT_TRUE(servers.start("a" + cipher, {"--listen", "127.0.0.1", "--port", "5510", "--cipher", cipher, "--text",
                                             "hi group=ops,net", "--user", "ann:4711:928374"}));
    for (int round = 0; round < 2; round++) {
      ACE_CLIENT client = {};
      ASSERT_EQ(ace_open(&client), 0);
      char passcode[] = "4711 928374";
      EXPECT_EQ(ace_check_passcode(passcode, "ann", &client), ACE_CODE_OK);
      EXPECT_STREQ(passcode, "SecurID PAS");  // overwritten as far as it reaches
      EXPECT_STREQ(client.text, "hi group=ops,net");
      EXPECT_EQ(client.pin[0], '\0');
      EXPECT_EQ(client.tokencode[0], '\0');
      struct stat st;
      ASSERT_EQ(stat(map_path("/Velmor/Ostrel/sg/securid").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 512);
    }
    std::string record = AceServers::record("a" + cipher);
    auto checks = record_lines(record, "type=101 ");
    ASSERT_EQ(checks.size(), 2u) << record;
    EXPECT_NE(checks[0].find("user=ann nosecret=1 "), std::string::npos) << checks[0];
    EXPECT_NE(checks[1].find("user=ann nosecret=0 "), std::string::npos) << checks[1];
    // Neither PIN nor tokencode travels in clear.
    EXPECT_EQ(record.find(hex("4711")), std::string::npos);
    EXPECT_EQ(record.find(hex("928374")), std::string::npos);
    servers.stop();
  }
}

TEST_F(AceClient, TwoServersBothGetTheCheckAndTheAnsweringOneTheFollowUp) {
  const char* user = "bob:4711:928374:next:445566";
  // The node secret first, from the answering server alone.
  ASSERT_TRUE(servers.start("answering", {"--listen", "127.0.0.2", "--port", "5520", "--user", user}));
  configure({"--port", "5520", "--rounds", "2", "--timeout", "1", "127.0.0.2"});
  {
    ACE_CLIENT client = {};
    ASSERT_EQ(ace_open(&client), 0);
    EXPECT_EQ(check("4711 928374", "bob", &client), ACE_CODE_NEXT_CODE);
  }
  ASSERT_TRUE(servers.start("silent", {"--listen", "127.0.0.1", "--port", "5520", "--silent"}));
  configure({"--port", "5520", "--rounds", "2", "--timeout", "1", "127.0.0.1", "127.0.0.2"});
  ACE_CLIENT client = {};
  ASSERT_EQ(ace_open(&client), 0);
  EXPECT_EQ(check("4711 928374", "bob", &client), ACE_CODE_NEXT_CODE);
  EXPECT_EQ(ace_next_code("445566", &client), 0);
  // The silent server records what it received on its own time.
  testing::eventually([] { return !record_lines(AceServers::record("silent"), "type=101 from=127.0.0.1:").empty(); }, 5000);
  std::string silent = AceServers::record("silent"), answering = AceServers::record("answering");
  EXPECT_EQ(record_lines(silent, "type=101 from=127.0.0.1:").size(), 1u) << silent;
  EXPECT_EQ(record_lines(answering, "type=101 ").size(), 2u) << answering;
  EXPECT_EQ(record_lines(silent, "type=2 ").size(), 0u) << silent;
  EXPECT_EQ(record_lines(answering, "type=2 ").size(), 1u) << answering;
  // A wrong next tokencode is refused.
  ACE_CLIENT again = {};
  ASSERT_EQ(ace_open(&again), 0);
  EXPECT_EQ(check("4711 928374", "bob", &again), ACE_CODE_NEXT_CODE);
  EXPECT_EQ(ace_next_code("445567", &again), 1);
}

// The configuration names the servers that decide who passes. Another
// local user who could rewrite it would name a server of its own, which
// lets in a user of its choosing: such a file is not read and the scheme
// stays out. The other user writes for real, from a process of its own.
TEST_F(AceClient, AConfigurationAnotherUserCanWriteIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "writes as another user: needs root";
  constexpr uid_t kOther = 65534;
  const std::string sdconf = "/Velmor/Ostrel/sg/sdconf.rec";
  struct Row {
    const char* id;
    mode_t mode;
    uid_t owner;
    const char* refusal;  // null: the site's file is read and the other user cannot write it
  } rows[] = {
      {"private", 0644, 0, nullptr},
      {"world-writable", 0646, 0, "(mode 0646, owner 0)"},
      {"another user's", 0644, kOther, "(mode 0644, owner 65534)"},
  };
  ASSERT_TRUE(servers.start("site", {"--listen", "127.0.0.1", "--port", "5540", "--user", "ann:4711:928374"}));
  ASSERT_TRUE(servers.start("theirs", {"--listen", "127.0.0.3", "--port", "5540", "--user", "eve:1234:567890"}));
  testing::write_sdconf("/theirs.rec", {"--port", "5540", "--timeout", "1", "127.0.0.3"});
  const std::string theirs = testing::read_file("/theirs.rec");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    unlink(map_path("/Velmor/Ostrel/sg/securid").c_str());
    testing::write_sdconf(sdconf, {"--port", "5540", "--timeout", "1", "127.0.0.1"});
    ASSERT_EQ(chown(map_path(sdconf).c_str(), r.owner, 0), 0);
    ASSERT_EQ(chmod(map_path(sdconf).c_str(), r.mode), 0);
    EXPECT_EQ(testing::append_as_user(kOther, sdconf, theirs, true), r.refusal != nullptr);
    size_t before = testing::log_text().size();
    int read = ace_read_config();
    std::string logged = testing::log_text().substr(before);
    ACE_CLIENT client = {};
    if (r.refusal) {
      EXPECT_EQ(read, 2);
      EXPECT_NE(logged.find(std::string("401 Internal error: sdconf.rec is writable by group or others or owned by "
                                        "another user ") + r.refusal),
                std::string::npos)
          << logged;
      if (read == 0 && ace_open(&client) == 0) EXPECT_NE(check("1234 567890", "eve", &client), ACE_CODE_OK);
    } else {
      ASSERT_EQ(read, 0);
      ASSERT_EQ(ace_open(&client), 0);
      EXPECT_EQ(check("4711 928374", "ann", &client), ACE_CODE_OK);
    }
    ace_close();
  }
}

int bound_socket(const char* address, int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return s;
}

TEST_F(AceClient, ShortDatagramsAndForeignRepliesAreIgnored) {
  configure({"--port", "5530", "--rounds", "1", "--timeout", "5", "127.0.0.1"});
  int server = bound_socket("127.0.0.1", 5530), foreign_address = bound_socket("127.0.0.3", 5530),
      foreign_port = bound_socket("127.0.0.1", 5531);
  ASSERT_GE(server, 0);
  ASSERT_GE(foreign_address, 0);
  ASSERT_GE(foreign_port, 0);
  std::thread peer([&] {
    uint8_t request[200];
    struct sockaddr_in from = {};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(server, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n != static_cast<ssize_t>(ACE_MSG_SIZE) || request[0] != ACE_MSG_TIME) return;
    uint8_t reply[ACE_MSG_SIZE] = {ACE_MSG_TIME, 2, 0, 16};
    ace_msg_put_u32(reply + 8, ACE_CODE_TIME);
    ace_msg_put_u32(reply + 12, 1000);
    auto to = reinterpret_cast<sockaddr*>(&from);
    sendto(server, reply, 100, 0, to, length);
    sendto(foreign_address, reply, ACE_MSG_SIZE, 0, to, length);
    sendto(foreign_port, reply, ACE_MSG_SIZE, 0, to, length);
    ace_msg_put_u32(reply + 12, 2000000000u);
    sendto(server, reply, ACE_MSG_SIZE, 0, to, length);
  });
  ACE_CLIENT client = {};
  ASSERT_EQ(ace_open_socket(), 0);
  EXPECT_EQ(ace_server_time(&client), 2000000000L);
  peer.join();
  close(server);
  close(foreign_address);
  close(foreign_port);
  // The offset is kept: the server time now comes without a request.
  long later = ace_server_time(&client);
  EXPECT_GE(later, 2000000000L);
  EXPECT_LE(later, 2000000002L);
}

TEST_F(AceClient, ALateCopyOfTheLastAcceptedReplyIsIgnored) {
  configure({"--port", "5535", "--rounds", "2", "--timeout", "1", "127.0.0.1"});
  int server = bound_socket("127.0.0.1", 5535);
  ASSERT_GE(server, 0);
  std::thread peer([&] {
    uint8_t request[ACE_MSG_SIZE], first[ACE_MSG_SIZE] = {ACE_MSG_TIME, 2, 0, 16};
    struct sockaddr_in from = {};
    socklen_t length = sizeof from;
    auto to = reinterpret_cast<sockaddr*>(&from);
    // The first exchange: two rounds sent, the second one answered.
    for (int i = 0; i < 2; i++)
      if (recvfrom(server, request, sizeof request, 0, to, &length) != static_cast<ssize_t>(ACE_MSG_SIZE)) return;
    ace_msg_put_u32(first + 8, ACE_CODE_TIME);
    ace_msg_put_u32(first + 12, 1500000000u);
    sendto(server, first, ACE_MSG_SIZE, 0, to, length);
    // The next: the copy of that reply comes late, then the real answer.
    if (recvfrom(server, request, sizeof request, 0, to, &length) != static_cast<ssize_t>(ACE_MSG_SIZE)) return;
    sendto(server, first, ACE_MSG_SIZE, 0, to, length);
    uint8_t second[ACE_MSG_SIZE];
    memcpy(second, first, sizeof second);
    ace_msg_put_u32(second + 12, 1600000000u);
    sendto(server, second, ACE_MSG_SIZE, 0, to, length);
  });
  ASSERT_EQ(ace_open_socket(), 0);
  ACE_CLIENT client = {};
  EXPECT_EQ(ace_server_time(&client), 1500000000L);
  ACE_CLIENT other = {};
  EXPECT_EQ(ace_server_time(&other), 1600000000L);
  peer.join();
  close(server);
}

TEST_F(AceClient, OnlySilentServersGiveTheNoReplyWarning) {
  configure({"--port", "5540", "--rounds", "2", "--timeout", "1", "127.0.0.1"});
  ASSERT_TRUE(servers.start("quiet", {"--listen", "127.0.0.1", "--port", "5540", "--silent"}));
  ACE_CLIENT client = {};
  auto started = std::chrono::steady_clock::now();
  EXPECT_NE(ace_open(&client), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  const std::string warning = "301 Internal warning: no response received from ACE/Server on 127.0.0.1.";
  EXPECT_NE(testing::log_text().find(warning), std::string::npos) << testing::log_text();
  EXPECT_EQ(record_lines(AceServers::record("quiet"), "type=103 ").size(), 2u);
  servers.stop();
  ASSERT_TRUE(servers.start("talking", {"--listen", "127.0.0.1", "--port", "5540"}));
  size_t warnings = record_lines(testing::log_text(), "301 Internal warning").size();
  ACE_CLIENT answered = {};
  EXPECT_EQ(ace_open(&answered), 0);
  EXPECT_EQ(record_lines(testing::log_text(), "301 Internal warning").size(), warnings);
}

TEST_F(AceClient, ServicesFlagWithoutAnEntryUsesPort755) {
  struct servent* known = getservbyname("securid", "udp");
  if (known) GTEST_SKIP() << "this host's services database names securid";
  testing::write_sdconf("/Velmor/Ostrel/sg/sdconf.rec", {"--port", "1", "127.0.0.1"});
  std::string text = testing::read_file("/Velmor/Ostrel/sg/sdconf.rec");
  text.resize(ACE_CONFIG_AREA);
  auto bytes = reinterpret_cast<uint8_t*>(text.data());
  auto key = reinterpret_cast<const uint8_t*>(ACE_CONFIG_KEY_DEFAULT);
  ace_decrypt(bytes, key, ACE_CONFIG_AREA, ACE_CIPHER_OWN);
  ace_msg_put_u32(bytes + 20, 1);
  ace_encrypt(bytes, key, ACE_CONFIG_AREA, ACE_CIPHER_OWN);
  testing::write_file("/Velmor/Ostrel/sg/sdconf.rec", text.substr(0, ACE_CONFIG_READ));
  ASSERT_EQ(ace_read_config(), 0);
  ASSERT_TRUE(ace_config()->use_services);
  ASSERT_TRUE(servers.start("s755", {"--listen", "127.0.0.1", "--port", "755"}));
  ACE_CLIENT client = {};
  EXPECT_EQ(ace_open(&client), 0);
}

TEST_F(AceClient, MalformedPasscodesAndTheHistoryOfRefusals) {
  configure({"--port", "5550", "--rounds", "2", "--timeout", "2", "127.0.0.1"});
  ASSERT_TRUE(servers.start("h", {"--listen", "127.0.0.1", "--port", "5550", "--user", "cy:4711:928374"}));
  ACE_CLIENT client = {};
  ASSERT_EQ(ace_open(&client), 0);
  EXPECT_EQ(check("123", "cy", &client), ACE_CODE_REFUSED);
  std::string record = AceServers::record("h");
  EXPECT_EQ(record_lines(record, "type=105 ").size(), 1u) << record;
  EXPECT_EQ(record_lines(record, "type=101 ").size(), 0u) << record;
  for (int i = 0; i < 2; i++) EXPECT_EQ(check("4711 000000", "cy", &client), ACE_CODE_REFUSED);
  EXPECT_EQ(record_lines(AceServers::record("h"), "type=104 ").size(), 0u);
  EXPECT_EQ(check("4711:000001", "cy", &client), ACE_CODE_REFUSED);
  record = AceServers::record("h");
  auto reports = record_lines(record, "type=104 ");
  ASSERT_EQ(reports.size(), 1u) << record;
  EXPECT_NE(reports[0].find("user=cy "), std::string::npos);
  // The report follows the third refused check.
  EXPECT_GT(record.find("type=104 "), record.rfind("type=101 "));
  // A fourth refusal starts a new history.
  EXPECT_EQ(check("4711 000002", "cy", &client), ACE_CODE_REFUSED);
  EXPECT_EQ(record_lines(AceServers::record("h"), "type=104 ").size(), 1u);
  // And a right passcode still passes on the same record.
  EXPECT_EQ(check("4711 928374", "cy", &client), ACE_CODE_OK);
}

}  // namespace
}  // namespace ostrel
