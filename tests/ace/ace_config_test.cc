// The ACE client's files: the data directory and its fallbacks, sdconf.rec
// as the test server writes it (and defensive reading of bad ones), the
// node secret file, and the split of a passcode.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/ace/ace_test_support.h"

namespace ostrel {
namespace {

class AceConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_root();
    unsetenv("VAR_ACE");
    ace_data_dir_reset();
  }
  void TearDown() override {
    unsetenv("VAR_ACE");
    ace_data_dir_reset();
  }
  // The deciphered 512-byte area of an sdconf.rec written by the server.
  std::string area(const std::string& system_path) {
    std::string text = testing::read_file(system_path);
    text.resize(ACE_CONFIG_AREA);
    ace_decrypt(reinterpret_cast<uint8_t*>(text.data()), reinterpret_cast<const uint8_t*>(ACE_CONFIG_KEY_DEFAULT),
                ACE_CONFIG_AREA, ACE_CIPHER_OWN);
    return text;
  }
  // Enciphers an area again and parses it.
  int parse(std::string text, ACE_CONFIG* c) {
    ace_encrypt(reinterpret_cast<uint8_t*>(text.data()), reinterpret_cast<const uint8_t*>(ACE_CONFIG_KEY_DEFAULT),
                ACE_CONFIG_AREA, ACE_CIPHER_OWN);
    return ace_parse_config(reinterpret_cast<const uint8_t*>(text.data()), ACE_CONFIG_READ,
                            reinterpret_cast<const uint8_t*>(ACE_CONFIG_KEY_DEFAULT), c);
  }
};

TEST_F(AceConfig, DataDirectoryAndItsFallbacks) {
  // Nothing else exists: the configuration directory.
  EXPECT_STREQ(ace_data_dir(), "/Velmor/Ostrel/sg/");
  mkdir(map_path("/var").c_str(), 0700);
  mkdir(map_path("/var/ace").c_str(), 0700);
  ace_data_dir_reset();
  EXPECT_STREQ(ace_data_dir(), "/var/ace/");
  // VAR_ACE naming a missing directory falls back too.
  setenv("VAR_ACE", "/nowhere", 1);
  ace_data_dir_reset();
  EXPECT_STREQ(ace_data_dir(), "/var/ace/");
  // Without a trailing '/': the node secret file lies in it all the same.
  mkdir(map_path("/acedata").c_str(), 0700);
  setenv("VAR_ACE", "/acedata", 1);
  ace_data_dir_reset();
  EXPECT_STREQ(ace_data_dir(), "/acedata/");
  testing::write_sdconf("/acedata/sdconf.rec", {"--port", "5500", "192.0.2.7"});
  ASSERT_EQ(ace_read_config(), 0);
  char path[600];
  ace_node_secret_path(path, sizeof path);
  EXPECT_STREQ(path, "/acedata/securid");
  const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(put_node_secret(secret), 0);
  struct stat st;
  ASSERT_EQ(stat(map_path("/acedata/securid").c_str(), &st), 0);
}

TEST_F(AceConfig, SdconfFieldsAsTheServerWritesThem) {
  // No sdconf.rec anywhere: 2, and the scheme is absent.
  EXPECT_EQ(ace_read_config(), 2);
  AUTH_OPS ops = {};
  EXPECT_NE(auth_ace_init(&ops), 0);
  // The configuration directory's copy serves when the data directory has none.
  testing::write_sdconf("/Velmor/Ostrel/sg/sdconf.rec", {"--port", "5501", "--cipher", "1", "--rounds", "4",
                                                         "--timeout", "3", "192.0.2.7", "198.51.100.9"});
  ASSERT_EQ(ace_read_config(), 0);
  const ACE_CONFIG* c = ace_config();
  EXPECT_EQ(c->rounds, 4);
  EXPECT_EQ(c->server_count, 2);
  EXPECT_EQ(c->timeout, 3);
  EXPECT_EQ(c->cipher, 1);
  EXPECT_FALSE(c->use_services);
  EXPECT_EQ(c->port, 5501);
  EXPECT_STREQ(c->service, "securid");
  EXPECT_STREQ(c->protocol, "udp");
  EXPECT_STREQ(c->server_names[1], "198.51.100.9");
  EXPECT_EQ(c->server_addresses[0], htonl(0xc0000207));
  EXPECT_EQ(c->server_addresses[1], htonl(0xc6336409));
  EXPECT_EQ(auth_ace_init(&ops), 0);
  EXPECT_NE(ops.respond, nullptr);
  EXPECT_EQ(ops.check, nullptr);
}

TEST_F(AceConfig, BadFilesAreReadWithinTheirFields) {
  testing::write_sdconf("/Velmor/Ostrel/sg/sdconf.rec", {"--port", "5502", "192.0.2.7"});
  std::string a = area("/Velmor/Ostrel/sg/sdconf.rec");
  ACE_CONFIG c;
  // A count above four uses four.
  a[8] = 0, a[9] = 0, a[10] = 0, a[11] = 9;
  // Texts that fill their fields without a NUL.
  memset(a.data() + 44, 'x', 32);
  memset(a.data() + 76, 'u', 4);
  memset(a.data() + 80, 'n', 64);
  ASSERT_EQ(parse(a, &c), 0);
  EXPECT_EQ(c.server_count, 4);
  EXPECT_EQ(std::string(c.service), std::string(32, 'x'));
  EXPECT_STREQ(c.protocol, "uuuu");
  EXPECT_EQ(std::string(c.server_names[0]), std::string(64, 'n'));
  // A file shorter than 356 bytes is refused.
  std::string text = testing::read_file("/Velmor/Ostrel/sg/sdconf.rec");
  ASSERT_EQ(text.size(), ACE_CONFIG_READ);
  testing::write_file("/Velmor/Ostrel/sg/sdconf.rec", text.substr(0, 355));
  EXPECT_EQ(ace_read_config(), 3);
  EXPECT_EQ(ace_parse_config(reinterpret_cast<const uint8_t*>(text.data()), 355,
                             reinterpret_cast<const uint8_t*>(ACE_CONFIG_KEY_DEFAULT), &c),
            -1);
}

TEST_F(AceConfig, NodeSecretFile) {
  for (int cipher : {0, 1}) {
    testing::write_sdconf("/Velmor/Ostrel/sg/sdconf.rec",
                          {"--port", "5503", "--cipher", std::to_string(cipher), "192.0.2.7"});
    ASSERT_EQ(ace_read_config(), 0);
    uint8_t secret[16], back[16];
    EXPECT_EQ(ace_read_node_secret(back), -1);  // none yet
    for (int i = 0; i < 16; i++) secret[i] = static_cast<uint8_t>(0xa0 + i);
    ASSERT_EQ(put_node_secret(secret), 0);
    std::string first = testing::read_file("/Velmor/Ostrel/sg/securid");
    struct stat st;
    ASSERT_EQ(stat(map_path("/Velmor/Ostrel/sg/securid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    ASSERT_EQ(first.size(), 512u);
    EXPECT_EQ(first.find(std::string(reinterpret_cast<char*>(secret), 16)), std::string::npos);
    ASSERT_EQ(ace_read_node_secret(back), 0);
    EXPECT_EQ(memcmp(secret, back, 16), 0);
    // Written again over the read-only file; the filling is random.
    ASSERT_EQ(put_node_secret(secret), 0);
    std::string second = testing::read_file("/Velmor/Ostrel/sg/securid");
    EXPECT_NE(first.substr(0, 64), second.substr(0, 64));
    EXPECT_EQ(first.substr(64, 16), second.substr(64, 16));
    // A file of another size gives no secret.
    unlink(map_path("/Velmor/Ostrel/sg/securid").c_str());
    testing::write_file("/Velmor/Ostrel/sg/securid", first.substr(0, 511));
    EXPECT_EQ(ace_read_node_secret(back), -1);
    testing::write_file("/Velmor/Ostrel/sg/securid", first + "x");
    EXPECT_EQ(ace_read_node_secret(back), -1);
    unlink(map_path("/Velmor/Ostrel/sg/securid").c_str());
  }
  // Nothing of the secret reached the log.
  EXPECT_EQ(testing::log_text().find("a0a1"), std::string::npos);
}

// The node secret seals the talk with the servers: a file that another
// user could have put there, or could change, gives no secret.
TEST_F(AceConfig, ANodeSecretAnotherUserCanWriteIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user: needs root";
  testing::write_sdconf("/Velmor/Ostrel/sg/sdconf.rec", {"--port", "5503", "192.0.2.7"});
  ASSERT_EQ(ace_read_config(), 0);
  uint8_t secret[16] = {1, 2, 3}, back[16];
  const std::string path = map_path("/Velmor/Ostrel/sg/securid");
  struct Row {
    const char* id;
    mode_t mode;
    uid_t owner;
    int result;
  } rows[] = {{"root's", 0400, 0, 0}, {"world-writable", 0402, 0, -1}, {"another user's", 0400, 65534, -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    ASSERT_EQ(put_node_secret(secret), 0);
    ASSERT_EQ(chown(path.c_str(), r.owner, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), r.mode), 0);
    EXPECT_EQ(ace_read_node_secret(back), r.result);
  }
  unlink(path.c_str());
}

TEST(AcePasscode, Splits) {
  struct Case {
    const char* id;
    const char* passcode;
    int result;
    const char* pin;
    const char* tokencode;
    bool r;
  } cases[] = {
      {"blank", "1234 567890", 0, "1234", "567890", false},
      {"tab", "1234\t567890", 0, "1234", "567890", false},
      {"slash", "12345678/567890", 0, "12345678", "567890", false},
      {"backslash", "1234\\567890", 0, "1234", "567890", false},
      {"semicolon", "1234;567890", 0, "1234", "567890", false},
      {"colon", "abcd:567890", 0, "abcd", "567890", false},
      {"comma-first-only", "1234,5678,90", 0, "1234", "5678,90", false},
      {"no-pin", "567890", 0, "", "567890", false},
      {"trailing-r", "1234 567890r", 0, "1234", "567890", true},
      {"tokencode-16", "1234567890123456", 0, "", "1234567890123456", false},
      {"three-characters", "123", -1, "", "", false},
      {"tokencode-17", "12345678901234567", -1, "", "", false},
      {"pin-short", "123 567890", -1, "", "", false},
      {"pin-long", "123456789 567890", -1, "", "", false},
      {"tokencode-short", "1234 567", -1, "", "", false},
      {"empty-pin", " 567890", -1, "", "", false},
  };
  for (const Case& c : cases) {
    char pin[33], tokencode[33];
    bool r = false;
    EXPECT_EQ(ace_split_passcode(c.passcode, pin, tokencode, &r), c.result) << c.id;
    if (c.result != 0) continue;
    EXPECT_STREQ(pin, c.pin) << c.id;
    EXPECT_STREQ(tokencode, c.tokencode) << c.id;
    EXPECT_EQ(r, c.r) << c.id;
  }
}

}  // namespace
}  // namespace ostrel
