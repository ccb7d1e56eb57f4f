// The "ntdomain" scheme through the dialog tool, on the host FW1: a member
// of CORP that trusts TRUSTY but not FAR, with an account of its own. Each
// case names the tool's input and arguments, the store change it needs,
// the whole output, whether a logon was attempted, and the log line (user
// names in it escaped, a backslash doubled).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/security/netapi.h"
#include "tests/support/auth_test_fixtures.h"
#include "tests/support/run_input.h"

namespace ostrel {
namespace {

std::string run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                int* status) {
  return testing::run_with_input(testing::test_bin(program.c_str()), args, input, status);
}

void accounts(const std::vector<std::string>& args, const std::string& input = "") {
  int status = -1;
  run("ntaccounts", args, input, &status);
  ASSERT_EQ(status, 0) << args[0];
}

class NtDomain : public ::testing::Test {
 protected:
  // A root of its own with the accounts every case starts from: set up once
  // with the tool in a first root, then copied.
  void fresh_root() {
    ASSERT_EQ(netapi_computer_name(), "FW1");
    if (made_.empty()) {
      std::string first = testing::make_root();
      make_accounts();
      if (HasFatalFailure()) return;
      made_ = first + kAccounts;
    }
    std::string root = testing::make_root();
    std::filesystem::copy(made_, root + kAccounts, std::filesystem::copy_options::recursive);
  }
  void make_accounts() {
    accounts({"domain", "CORP", "DC1"});
    accounts({"domain", "TRUSTY", "DC2"});
    accounts({"domain", "FAR", "DC3"});
    accounts({"member", "corp"});
    accounts({"trust", "TRUSTY"});
    accounts({"user", "CORP", "alice"}, "Alice-pw1\n");
    accounts({"user", "TRUSTY", "tom"}, "Tom-pw1\n");
    accounts({"user", "FAR", "fred"}, "Fred-pw1\n");
    accounts({"user", "FW1", "larry"}, "Larry-pw1\n");
    accounts({"group", "CORP", "Domain Users", "alice"});
    accounts({"group", "CORP", "Web Admins", "alice"});
    accounts({"group", "TRUSTY", "Domain Users", "tom"});
  }
  static constexpr const char* kAccounts = "/Velmor/Ostrel/accounts";
  std::string made_;
};

// The tool's closing lines for a user.
std::string closing(int result, const std::string& user, const std::string& groups) {
  return "result " + std::to_string(result) + "\nuser " + user + "\ngroups " + groups + "\nstatus ntdomain\n";
}

std::string password_prompt(const std::string& shown) {
  return "prompt 3 Enter Password For Domain User " + shown + ": \n";
}

TEST_F(NtDomain, DialogsAndChecks) {
  struct Case {
    const char* id;
    std::vector<std::string> setup;  // one ntaccounts command first, or none
    std::vector<std::string> args;   // of the dialog tool
    std::string input;
    std::string output;
    int logons;             // logon attempts made
    std::string log;        // the line the case leaves ("" none of the scheme's)
  } cases[] = {
      {"domain-lower-case",
       {},
       {"ntdomain"},
       "corp\\alice\nAlice-pw1\n",
       password_prompt("corp\\\\alice") + "prompt 0 \n" +
           closing(0, "corp\\\\alice", "CORP-Domain-Users,CORP-Web-Admins"),
       1,
       ""},
      {"domain-through-token",
       {},
       {"ntdomain"},
       "alice\nAlice-pw1\n",
       password_prompt("alice") + "prompt 0 \n" + closing(0, "alice", "CORP-Domain-Users,CORP-Web-Admins"),
       1,
       ""},
      {"wrong-password",
       {},
       {"ntdomain"},
       "alice\nnot-it\n",
       password_prompt("alice") + "prompt 1 \n" + closing(1, "alice", ""),
       1,
       ""},
      {"trusted-named",
       {},
       {"ntdomain"},
       "TRUSTY\\tom\nTom-pw1\n",
       password_prompt("TRUSTY\\\\tom") + "prompt 0 \n" + closing(0, "TRUSTY\\\\tom", "TRUSTY-Domain-Users"),
       1,
       ""},
      {"trusted-found",
       {},
       {"ntdomain"},
       "tom\nTom-pw1\n",
       password_prompt("tom") + "prompt 0 \n" + closing(0, "tom", "TRUSTY-Domain-Users"),
       1,
       ""},
      {"untrusted",
       {},
       {"ntdomain"},
       "far\\fred\nFred-pw1\n",
       password_prompt("far\\\\fred") + "prompt 1 \n" + closing(1, "far\\\\fred", ""),
       1,
       ""},
      {"local-account",
       {},
       {"ntdomain"},
       "larry\nLarry-pw1\n",
       password_prompt("larry") + "prompt 1 \n" + closing(1, "larry", ""),
       1,
       "343 ntdomain Warning: The user 'larry' authenticated using a local account. The access will be denied."},
      {"local-account-named",
       {},
       {"ntdomain"},
       "fw1\\larry\nLarry-pw1\n",
       password_prompt("fw1\\\\larry") + "prompt 1 \n" + closing(1, "fw1\\\\larry", ""),
       1,
       "343 ntdomain Warning: The user 'fw1\\\\larry' authenticated using a local account. The access will be denied."},
      {"workgroup-host",
       {"workgroup", "WG"},
       {"ntdomain"},
       "alice\nAlice-pw1\n",
       password_prompt("alice") + "prompt 1 \n" + closing(1, "alice", ""),
       0,
       "457 ntdomain Error: This system is not an NT domain member"},
      {"controller-gone",
       {"domain", "CORP", "DC1", "--down"},
       {"ntdomain"},
       "alice\nAlice-pw1\n",
       password_prompt("alice") + "prompt 1 \n" + closing(1, "alice", ""),
       0,
       "457 ntdomain Error: No domain controller found for domain CORP (2453)"},
      {"two-backslashes",
       {},
       {"ntdomain"},
       "corp\\al\\ice\nAlice-pw1\n",
       password_prompt("corp\\\\al\\\\ice") + "prompt 1 \n" + closing(1, "corp\\\\al\\\\ice", ""),
       0,
       ""},
      {"workstation-lookup-fails",
       {},
       {"--fail=NetWkstaGetInfo:5", "ntdomain"},
       "alice\nAlice-pw1\n",
       password_prompt("alice") + "prompt 1 \n" + closing(1, "alice", ""),
       0,
       "401 Internal error: domain lookup failure (5)"},
      {"controller-not-found-for-groups",
       {},
       {"--fail=NetGetDCName:2453", "ntdomain"},
       "corp\\alice\nAlice-pw1\n",
       password_prompt("corp\\\\alice") + "prompt 0 \n" + closing(0, "corp\\\\alice", ""),
       1,
       "343 ntdomain Warning: The user 'corp\\\\alice' authenticated in domain 'CORP', but this doesn't seem to be a "
       "valid domain name"},
      {"check-accepts", {}, {"--check", "ntdomain"}, "alice\nAlice-pw1\n",
       closing(0, "alice", "CORP-Domain-Users,CORP-Web-Admins"), 1, ""},
      {"check-refuses", {}, {"--check", "ntdomain"}, "alice\nAlice-pw2\n", closing(1, "alice", ""), 1, ""},
      {"check-three-blanks", {}, {"--check", "ntdomain"}, "corp\\alice\n   \n", closing(1, "corp\\\\alice", ""), 0, ""},
  };
  for (const Case& c : cases) {
    fresh_root();  // each case starts from the same accounts
    if (!c.setup.empty()) accounts(c.setup);
    DWORD before = netapi_logon_count();
    size_t log_before = testing::log_text().size();
    int status = -1;
    EXPECT_EQ(run("ostrel_authcheck", c.args, c.input, &status), c.output) << c.id;
    EXPECT_EQ(netapi_logon_count() - before, static_cast<DWORD>(c.logons)) << c.id;
    std::string log = testing::log_text().substr(log_before);
    if (c.log.empty())
      EXPECT_EQ(log.find("ntdomain"), std::string::npos) << c.id << ": " << log;
    else
      EXPECT_NE(log.find(c.log), std::string::npos) << c.id << ": " << log;
    // No password reaches the log.
    for (const char* password : {"Alice-pw1", "Tom-pw1", "Fred-pw1", "Larry-pw1"})
      EXPECT_EQ(log.find(password), std::string::npos) << c.id;
  }
}

}  // namespace
}  // namespace ostrel
