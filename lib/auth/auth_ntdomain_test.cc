// The "ntdomain" scheme in process: the dialog's prompts and its refusal of
// empty answers, and the group list cut to the caller's buffer. The host
// and logon cases run through the dialog tool in tests/ntdomain.
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/auth/auth.h"
#include "platform/security/netapi.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

class NtDomainScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_root();
    auth_init();
    char* setting = crypt_gensalt_ra("$y$", 0, nullptr, 0);
    std::string hash = crypt("Alice-pw1", setting);
    free(setting);
    NetAccountStore s;
    s.member = "CORP";
    s.domains = {{"CORP", "DC1", true, {}}};
    s.accounts = {{"CORP", "alice", 1000, hash}};
    s.groups = {{"CORP", "Domain Users", 1001, {"alice"}}, {"CORP", "Web Admins", 1002, {"alice"}}};
    ASSERT_TRUE(netapi_store_write(s));
  }
};

TEST_F(NtDomainScheme, Dialog) {
  struct Step {
    const char* answer;
    int result;
    const char* prompt;
  };
  struct Case {
    const char* id;
    std::vector<Step> steps;
  } cases[] = {
      {"asks-for-the-name", {{"", 2, "Enter Domain Username: "}, {"corp\\alice", 3,
        "Enter Password For Domain User corp\\alice: "}, {"Alice-pw1", 0, ""}, {"again", 1, ""}}},
      {"empty-name-later", {{"", 2, "Enter Domain Username: "}, {"", 1, ""}}},
      {"empty-password", {{"alice", 3, "Enter Password For Domain User alice: "}, {"", 1, ""}}},
      {"wrong-password", {{"alice", 3, "Enter Password For Domain User alice: "}, {"Alice-pw2", 1, ""}}},
  };
  for (const Case& c : cases) {
    AUTH_STATE* st = nullptr;
    ASSERT_EQ(auth_start("ntdomain", "", 0, &st), 0);
    for (const Step& step : c.steps) {
      std::string prompt;
      EXPECT_EQ(testing::respond(&st, step.answer, &prompt), step.result) << c.id << " " << step.answer;
      EXPECT_EQ(prompt, step.prompt) << c.id << " " << step.answer;
    }
    auth_end(&st);
  }
}

TEST_F(NtDomainScheme, GroupsFitTheBuffer) {
  AUTH_STATE* st = nullptr;
  ASSERT_EQ(auth_start("ntdomain", "", 0, &st), 0);
  ASSERT_EQ(auth_check("corp\\alice", "Alice-pw1", &st), 0);
  char groups[64];
  // Each group needs room for the prefix, its name and 4 more.
  struct Row {
    int size;
    int result;
    const char* groups;
  } rows[] = {{64, 0, "CORP-Domain-Users,CORP-Web-Admins"}, {37, 0, "CORP-Domain-Users,CORP-Web-Admins"},
              {36, 0, "CORP-Domain-Users"}, {21, 0, "CORP-Domain-Users"}, {20, 1, ""}};
  for (const Row& r : rows) {
    EXPECT_EQ(auth_get_groups(groups, r.size, &st), r.result) << r.size;
    EXPECT_STREQ(groups, r.groups) << r.size;
  }
  auth_end(&st);
}

}  // namespace
}  // namespace ostrel
