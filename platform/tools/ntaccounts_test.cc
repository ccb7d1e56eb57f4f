// The ntaccounts tool, run as a binary over a table of command lines: what
// each sets, its exit status, and the listing that never shows a hash.
#include "platform/tools/ntaccounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/security/logon.h"
#include "platform/security/netapi.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/run_input.h"

namespace ostrel {
namespace {

class NtAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("ntaccounts", false));
    computer_ = netapi_computer_name();
    ASSERT_FALSE(computer_.empty());
  }
  std::string tool(const std::vector<std::string>& args, const std::string& input, int* status) {
    return testing::run_with_input(testing::test_bin("ntaccounts"), args, input, status);
  }
  // The listing with every SID written "S".
  std::string listing() {
    int status = -1;
    std::string out = tool({"list"}, "", &status);
    EXPECT_EQ(status, 0);
    return std::regex_replace(out, std::regex("S-1-5-21(-[0-9]+)+"), "S");
  }
  testing::DriveRoot root_;
  std::string computer_;
};

TEST_F(NtAccountsTest, CommandsAndListing) {
  struct Row {
    const char* id;
    std::vector<std::string> args;
    std::string input;
    int status;
  } rows[] = {
      {"no-command", {}, "", 2},
      {"unknown-command", {"join", "CORP"}, "", 2},
      {"member-without-name", {"member"}, "", 2},
      {"domain-without-controller", {"domain", "CORP"}, "", 2},
      {"domain-bad-flag", {"domain", "CORP", "DC1", "--up"}, "", 2},
      {"list-with-argument", {"list", "all"}, "", 2},
      {"domain", {"domain", "corp", "dc1"}, "", 0},
      {"domain-down", {"domain", "Far", "dc3", "--down"}, "", 0},
      {"domain-16-characters", {"domain", "ABCDEFGHIJKLMNOP", "DC"}, "", 1},
      {"domain-with-backslash", {"domain", "A\\B", "DC"}, "", 1},
      {"domain-is-computer", {"domain", computer_, "DC"}, "", 1},
      {"member", {"member", "corp"}, "", 0},
      {"trust", {"trust", "far"}, "", 0},
      {"trust-again", {"trust", "FAR"}, "", 0},
      {"user", {"user", "Corp", "alice"}, "Alice-pw1\n", 0},
      {"user-crlf", {"user", "CORP", "bob"}, "Bob-pw1\r\nignored\n", 0},
      {"user-local", {"user", computer_, "larry"}, "Larry-pw1\n", 0},
      {"user-unknown-domain", {"user", "NOWHERE", "x"}, "pw\n", 1},
      {"user-no-password", {"user", "CORP", "carl"}, "", 1},
      {"user-bad-name", {"user", "CORP", "a:b"}, "pw\n", 1},
      {"user-long-password", {"user", "CORP", "dan"}, std::string(257, 'p') + "\n", 1},
      {"user-without-name", {"user", "CORP"}, "pw\n", 2},
      {"group", {"group", "corp", "Web Admins", "alice", "BOB"}, "", 0},
      {"group-empty", {"group", "CORP", "Domain Guests"}, "", 0},
      {"group-unknown-member", {"group", "CORP", "Other", "nobody"}, "", 1},
      {"group-local", {"group", computer_, "Operators", "larry"}, "", 0},
      {"group-without-name", {"group", "CORP"}, "", 2},
  };
  for (const Row& r : rows) {
    int status = -2;
    tool(r.args, r.input, &status);
    EXPECT_EQ(status, r.status) << r.id;
  }
  EXPECT_EQ(listing(),
            "member\tCORP\n"
            "domain\tCORP\tDC1\tup\tS\n"
            "domain\tFAR\tDC3\tdown\tS\n"
            "trust\tFAR\n"
            "user\tCORP\talice\tS\n"
            "user\tCORP\tbob\tS\n"
            "user\t" + computer_ + "\tlarry\tS\n"
            "group\tCORP\tWeb Admins\tS\talice,bob\n"
            "group\tCORP\tDomain Guests\tS\t\n"
            "group\t" + computer_ + "\tOperators\tS\tlarry\n");
  // The accounts log on with what was typed, the line end not included.
  HANDLE token = nullptr;
  EXPECT_TRUE(LogonUserA("bob", "CORP", "Bob-pw1", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
  CloseHandle(token);
}

TEST_F(NtAccountsTest, RepeatingACommandReplacesWhatItSet) {
  int status = -1;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"domain", "CORP", "DC1"}, {"member", "CORP"}, {"workgroup", "wg"}}) {
    tool(args, "", &status);
    ASSERT_EQ(status, 0);
  }
  tool({"user", "CORP", "alice"}, "first\n", &status);
  ASSERT_EQ(status, 0);
  tool({"user", "CORP", "bob"}, "bob\n", &status);
  ASSERT_EQ(status, 0);
  tool({"group", "CORP", "G", "alice"}, "", &status);
  ASSERT_EQ(status, 0);
  NetAccountStore before;
  ASSERT_TRUE(netapi_store_read(&before));

  tool({"domain", "corp", "dc9", "--down"}, "", &status);
  EXPECT_EQ(status, 0);
  tool({"user", "corp", "ALICE"}, "second\n", &status);
  EXPECT_EQ(status, 0);
  tool({"group", "CORP", "g", "bob"}, "", &status);
  EXPECT_EQ(status, 0);
  NetAccountStore after;
  ASSERT_TRUE(netapi_store_read(&after));
  // A workgroup replaced the membership.
  EXPECT_EQ(after.member, "");
  EXPECT_EQ(after.workgroup, "WG");
  ASSERT_EQ(after.domains.size(), 1u);
  EXPECT_EQ(after.domains[0].controller, "DC9");
  EXPECT_FALSE(after.domains[0].up);
  EXPECT_EQ(after.domains[0].sid, before.domains[0].sid);
  ASSERT_EQ(after.accounts.size(), 2u);
  EXPECT_EQ(after.accounts[0].name, "alice");
  EXPECT_EQ(after.accounts[0].rid, before.accounts[0].rid);
  EXPECT_NE(after.accounts[0].hash, before.accounts[0].hash);
  EXPECT_NE(after.accounts[0].rid, after.accounts[1].rid);
  ASSERT_EQ(after.groups.size(), 1u);
  EXPECT_EQ(after.groups[0].members, std::vector<std::string>{"bob"});
  EXPECT_EQ(after.groups[0].rid, before.groups[0].rid);
  tool({"member", "CORP"}, "", &status);
  ASSERT_TRUE(netapi_store_read(&after));
  EXPECT_EQ(after.member, "CORP");
  EXPECT_EQ(after.workgroup, "");

  // The store is the owner's only and holds no password in the clear.
  std::string path = root_.path() + "/Velmor/Ostrel/accounts/netapi";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testing::read_file(path);
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_EQ(text.find("bob\tbob"), std::string::npos);
  EXPECT_EQ(listing().find("$y$"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
