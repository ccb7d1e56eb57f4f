// Remote-management key lookups against key files made for a pinned host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/auth/auth.h"
#include "lib/daemon/resolver.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

using testing::encode_key;
using testing::write_file;

constexpr const char* HOST = "fw1.example";
constexpr const char* ADDRESS = "192.0.2.1";

class GetPass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::make_root(); }
  void SetUp() override { auth_set_host_identity(HOST, ADDRESS); }
  static std::string key(const std::string& phrase) { return encode_key(phrase, HOST, ADDRESS); }
};

TEST_F(GetPass, MatchesPeerNames) {
  write_file(SKERROWKEYS_PATH, "  # comment\n\n"
                               "peer:" + key("short-name") + ":rest\n"
                               "peer1.example.org  :  " + key("blank-name") + "  :rest\n"
                               "PEER2:" + key("case-name") + ":rest\n"
                               "peer3:" + key("no-second-colon") + "\n");
  struct Row {
    const char* peer;
    int result;
    const char* phrase;
  } rows[] = {
      {"peer1.example.org", 1, "blank-name"},  // blanks before the ':'
      {"peer2", 1, "case-name"},               // any case
      {"peer", 1, "short-name"},
      {"peer1.example.org.more", -1, ""},      // the line's name is shorter
      {"peer3", -1, ""},                       // no second ':'
      {"absent", -1, ""},
  };
  for (const Row& r : rows) {
    char out[GETPASS_KEY_SIZE] = "unchanged";
    EXPECT_EQ(getpassrmgt(r.peer, out, "test"), r.result) << r.peer;
    EXPECT_STREQ(out, r.result == 1 ? r.phrase : "unchanged") << r.peer;
  }
}

TEST_F(GetPass, BadKeysAreReportedWithoutTheKey) {
  write_file(SKERROWKEYS_PATH, "odd:0123456789ABCDEF01234567:x\n");
  char out[GETPASS_KEY_SIZE];
  EXPECT_EQ(getpassrmgt("odd", out, "authentication"), -1);
  std::string log = testing::log_text();
  EXPECT_NE(log.find("444 authentication: error in password file /Velmor/Ostrel/sg/skerrowkeys (line 1: Bad key)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("0123456789ABCDEF"), std::string::npos);
}

TEST_F(GetPass, KeyLengths) {
  std::string phrase64(64, 'k');
  std::string hex = key(phrase64);
  ASSERT_EQ(hex.size(), 128u);
  char out[GETPASS_KEY_SIZE];
  ASSERT_EQ(getpass_decode_key(out, hex.c_str()), 1);
  EXPECT_EQ(std::string(out), phrase64);
  // A longer key is cut to 64 bytes.
  ASSERT_EQ(getpass_decode_key(out, (hex + key("overflow")).c_str()), 1);
  EXPECT_EQ(std::string(out), phrase64);
  // Not whole 8-byte blocks.
  EXPECT_EQ(getpass_decode_key(out, hex.substr(0, 20).c_str()), -1);
  EXPECT_NE(testing::log_text().find("401 Internal error: stored key not 16*n hex digits long"), std::string::npos);
}

TEST_F(GetPass, AnotherHostsKeyIsAFailedLookup) {
  std::string hex = key("a-good-pass-phrase");
  char out[GETPASS_KEY_SIZE] = "unchanged";
  auth_set_host_identity("fw2.example", ADDRESS);
  EXPECT_EQ(getpass_decode_key(out, hex.c_str()), -1);
  auth_set_host_identity(HOST, "192.0.2.2");
  EXPECT_EQ(getpass_decode_key(out, hex.c_str()), -1);
  EXPECT_STREQ(out, "unchanged");
  auth_set_host_identity(HOST, ADDRESS);
  EXPECT_EQ(getpass_decode_key(out, hex.c_str()), 1);
  EXPECT_STREQ(out, "a-good-pass-phrase");
}

int no_name(const char*, NETDB_HOST*, int* error) {
  *error = 11001;
  return 0;
}
int no_address(uint32_t, NETDB_HOST*) { return 0; }
const NETDB_OPS offline = {no_name, no_address};

TEST_F(GetPass, UnresolvableHostNameFailsTheDeciphering) {
  netdb_set_ops(&offline);
  auth_set_host_identity(nullptr, nullptr);  // back to the real host, whose name now resolves nowhere
  char out[GETPASS_KEY_SIZE] = "unchanged";
  EXPECT_EQ(getpass_decode_key(out, key("phrase").c_str()), -1);
  EXPECT_STREQ(out, "unchanged");
  EXPECT_NE(testing::log_text().find("401 Internal error: unable to determine host identity"), std::string::npos);
  netdb_set_ops(nullptr);
}

TEST_F(GetPass, FledgelsTakeTheRestOfTheLine) {
  write_file(FLEDGELS_PATH, "unit7: " + key("unit-phrase") + " \n");
  char out[GETPASS_KEY_SIZE];
  EXPECT_EQ(getpassfledgel("unit7", out), 1);
  EXPECT_STREQ(out, "unit-phrase");
}

TEST_F(GetPass, MissingFileIsQuiet) {
  std::string before = testing::log_text();
  unlink(map_path(FLEDGELS_PATH).c_str());
  char out[GETPASS_KEY_SIZE];
  EXPECT_EQ(getpassfledgel("unit7", out), -1);
  EXPECT_EQ(testing::log_text(), before);
}

// A key file that group or others may write, or that another user owns, is
// not read: the lookup fails and the log names the file and its mode.
TEST_F(GetPass, KeyFilesOthersCanChangeAreRefused) {
  struct Row {
    const char* id;
    const char* path;
    mode_t mode;
    uid_t owner;  // 0: this process's own
    const char* refusal;  // expected in the log, or null when the key is found
  } rows[] = {
      {"private-skerrowkeys", SKERROWKEYS_PATH, 0600, 0, nullptr},
      {"group-writable-skerrowkeys", SKERROWKEYS_PATH, 0620, 0, "skerrowkeys is writable by group or others or "
                                                                "owned by another user (mode 0620,"},
      {"world-writable-fledgels", FLEDGELS_PATH, 0646, 0, "fledgels is writable by group or others or owned by "
                                                          "another user (mode 0646,"},
      {"foreign-fledgels", FLEDGELS_PATH, 0644, 65534, "fledgels is writable by group or others or owned by "
                                                       "another user (mode 0644, owner 65534)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    if (r.owner != 0 && geteuid() != 0) continue;  // only root gives a file away
    bool fledgels = strcmp(r.path, FLEDGELS_PATH) == 0;
    write_file(r.path, fledgels ? "unit7: " + key("phrase") + "\n" : "peer:" + key("phrase") + ":rest\n");
    ASSERT_EQ(chmod(map_path(r.path).c_str(), r.mode), 0);
    if (r.owner != 0) ASSERT_EQ(chown(map_path(r.path).c_str(), r.owner, static_cast<gid_t>(-1)), 0);
    std::string before = testing::log_text();
    char out[GETPASS_KEY_SIZE] = "unchanged";
    int result = fledgels ? getpassfledgel("unit7", out) : getpassrmgt("peer", out, "test");
    std::string logged = testing::log_text().substr(before.size());
    if (r.refusal == nullptr) {
      EXPECT_EQ(result, 1);
      EXPECT_STREQ(out, "phrase");
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_STREQ(out, "unchanged");
      EXPECT_NE(logged.find(std::string("401 Internal error: ") + r.refusal), std::string::npos) << logged;
    }
    unlink(map_path(r.path).c_str());
  }
}

TEST_F(GetPass, IdentityKeyFoldsSignedBytes) {
  // "1" then 0xE9 as a signed byte: 49 * 31 - 23 = 1496 = "000005D8".
  unsigned char key[8];
  getpass_identity_key("1", "\xe9", key);
  DES_cblock expected;
  DES_string_to_key("000005D8", &expected);
  EXPECT_EQ(memcmp(key, expected, 8), 0);
  // The host key is the pinned host's.
  unsigned char host[8];
  ASSERT_EQ(getpass_host_key(host), 0);
  getpass_identity_key(ADDRESS, HOST, key);
  EXPECT_EQ(memcmp(key, host, 8), 0);
}

}  // namespace
}  // namespace ostrel
