// The frame: scheme lookup, response editing, group clean-up, status
// fallback, user-name refusal, the central server and its secret.
#include <gtest/gtest.h>

#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/gwpasswd.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/query.h"
#include "lib/daemon/query_auth.h"
#include "lib/daemon/resolver.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

using testing::write_file;

// A scheme whose operations record what reached them.
std::string seen_response;
std::string seen_user;
int respond_calls = 0;
const char* groups_to_give = "";
const char* user_to_give = "";

int fake_respond(char* prompt, int size, const char* response, AUTH_STATE*) {
  respond_calls++;
  seen_response = response ? response : "(null)";
  snprintf(prompt, static_cast<size_t>(size), "next: ");
  return seen_response == "pw" ? AUTH_OK : AUTH_PROMPT_NOECHO;
}
int fake_groups(char* buffer, int size, AUTH_STATE*) {
  snprintf(buffer, static_cast<size_t>(size), "%s", groups_to_give);
  return 0;
}
int fake_user(char* buffer, int size, AUTH_STATE*) {
  snprintf(buffer, static_cast<size_t>(size), "%s", user_to_give);
  return buffer[0] ? 0 : 1;
}

struct FakeState {
  AUTH_SCHEME scheme{};
  AUTH_STATE state{};
  AUTH_STATE* handle = &state;
  explicit FakeState(int flags = 0) {
    scheme.name = "fake";
    scheme.ops.respond = fake_respond;
    scheme.ops.get_groups = fake_groups;
    scheme.ops.get_user = fake_user;
    state.scheme = &scheme;
    state.flags = flags;
    state.last_result = AUTH_INCOMPLETE;
  }
};

// No name resolves: the central server named below is never looked for
// outside the process.
int no_name(const char*, NETDB_HOST*, int* error) {
  *error = 11001;
  return 0;
}
int no_address(uint32_t, NETDB_HOST*) { return 0; }
const NETDB_OPS offline = {no_name, no_address};

// Runs before auth_init: every start fails.
TEST(AuthFrameBeforeInit, StartsFail) {
  AUTH_STATE* st = nullptr;
  EXPECT_EQ(auth_start("gwpasswd", "", 0, &st), 1);
  EXPECT_EQ(auth_start_sequence("gwpasswd", 0, &st), 1);
  EXPECT_EQ(st, nullptr);
}

class AuthFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netdb_set_ops(&offline);
    testing::make_root();
    auth_set_host_identity("fw1.example", "192.0.2.1");
    write_file("/Velmor/Ostrel/sg/ostrel.brool", "central.example\n");
    write_file("/Velmor/Ostrel/sg/skerrowkeys",
               "other.example:" + testing::encode_key("not-this-one", "fw1.example", "192.0.2.1") + ":x\n" +
                   "central.example :" + testing::encode_key("central-phrase", "fw1.example", "192.0.2.1") +
                   ":x\n");
    auth_init();
  }
};

TEST_F(AuthFrame, FindsSchemesByNameWithoutRegardToCase) {
  // With 0x20 a found scheme without a check operation answers -1 without
  // being started; an absent scheme, or one whose start fails (radius
  // without a server), answers 1; one with a check operation starts.
  struct Row {
    const char* name;
    int result;
  } rows[] = {{"TACACS+", -1}, {"tacacsp", -1}, {"Tacacs+", -1}, {"radius", 1},
              {"skey", -1},    {"NTDomain", 0}, {"nosuch", 1}};
  for (const Row& r : rows) {
    AUTH_STATE* st = nullptr;
    EXPECT_EQ(auth_start(r.name, "", AUTH_F_CHECK_ONLY, &st), r.result) << r.name;
    EXPECT_EQ(st != nullptr, r.result == 0) << r.name;
    auth_end(&st);
  }
  AUTH_STATE* st = nullptr;
  ASSERT_EQ(auth_start("GWPASSWD", "", AUTH_F_CHECK_ONLY, &st), 0);
  EXPECT_STREQ(st->scheme->name, "gwpasswd");
  auth_end(&st);
  EXPECT_EQ(st, nullptr);
}

TEST_F(AuthFrame, EditsTheResponseBeforeTheScheme) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"  ab\bc  ", "ac"},
      {"\b\b\b", ""},
      {"a\x7f", ""},
      {"\tname\r\n", "name"},
      {"x \b", "x"},
  };
  for (const Row& r : rows) {
    FakeState f;
    char prompt[32];
    std::string text = r.in;
    auth_respond(prompt, sizeof prompt, text.data(), &f.handle);
    EXPECT_EQ(seen_response, r.out) << r.in;
  }
  FakeState f;
  char prompt[8];
  EXPECT_EQ(auth_respond(prompt, 0, nullptr, &f.handle), 1);
  AUTH_STATE* none = nullptr;
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, nullptr, &none), 1);
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, nullptr, nullptr), 1);
}

TEST_F(AuthFrame, CleansGroupNames) {
  struct Row {
    const char* given;
    const char* out;
  } rows[] = {{"staff admin,ops", "staff-admin,ops"}, {"a.b,c_d", "a-b,c-d"}, {"x\ty", "x-y"}};
  for (const Row& r : rows) {
    FakeState f;
    groups_to_give = r.given;
    char buffer[64];
    EXPECT_EQ(auth_get_groups(buffer, sizeof buffer, &f.handle), 0);
    EXPECT_STREQ(buffer, r.out);
  }
}

TEST_F(AuthFrame, StatusFallsBackToNameOrIncomplete) {
  FakeState f;
  char buffer[16];
  auth_status(buffer, sizeof buffer, &f.handle);
  EXPECT_STREQ(buffer, "Incomplete");
  f.state.last_result = AUTH_REFUSED;
  auth_status(buffer, sizeof buffer, &f.handle);
  EXPECT_STREQ(buffer, "fake");
  auth_status(buffer, 3, &f.handle);
  EXPECT_STREQ(buffer, "fa");
}

TEST_F(AuthFrame, CheckWithoutCheckOperation) {
  FakeState plain;
  EXPECT_EQ(auth_check("alice", "pw", &plain.handle), AUTH_INCOMPLETE);
  FakeState by_respond(AUTH_F_CHECK_BY_RESPOND);
  EXPECT_EQ(auth_check("alice", "pw", &by_respond.handle), AUTH_OK);
  EXPECT_EQ(seen_response, "pw");
}

TEST_F(AuthFrame, RefusesBadUserNamesBeforeAnyScheme) {
  for (const char* name : {"al ice", "al:ice", "al\x01ice", "al\x7fice", ""}) {
    FakeState f(AUTH_F_CHECK_BY_RESPOND);
    respond_calls = 0;
    EXPECT_EQ(auth_check(name, "pw", &f.handle), AUTH_REFUSED);
    EXPECT_EQ(respond_calls, 0);
  }
  for (const char* name : {"ev il", "a:b"}) {
    FakeState f;
    user_to_give = name;
    char buffer[32];
    EXPECT_EQ(auth_get_user(buffer, sizeof buffer, &f.handle), 1);
    EXPECT_STREQ(buffer, "");
  }
  FakeState f;
  user_to_give = "bob";
  char buffer[32];
  EXPECT_EQ(auth_get_user(buffer, sizeof buffer, &f.handle), 0);
  EXPECT_STREQ(buffer, "bob");
}

TEST_F(AuthFrame, DialogWithoutDialogOperationCopiesByLength) {
  FakeState f;
  char prompt[32];
  char text[] = "pwXYZ";
  AUTH_OUTPUT out = {sizeof prompt, prompt, 7, 0};
  AUTH_INPUT in = {2, text, 0, 0};
  EXPECT_EQ(auth_dialog(&out, &in, &f.handle), AUTH_OK);
  EXPECT_EQ(seen_response, "pw");
  EXPECT_EQ(out.length, 6);
  EXPECT_EQ(out.flags, 0);
  in.flags = 1;
  EXPECT_EQ(auth_dialog(&out, &in, &f.handle), AUTH_REFUSED);
}

TEST_F(AuthFrame, ServerSecretMatchesIndependentDerivation) {
  // Expected values computed independently with Python's hashlib:
  //   d = hashlib.md5(b"Salt line 1996 Fenwick Marlow Grp" + key + b"Tag text Orrin Quillbey").digest()
  //   each byte b: c = b & 0x7f; c += 65 if c <= 32; c = 97 if c == 127;
  //   then '/' -> 'P', '\\' -> 'J', ',' -> 'S'.
  struct Row {
    const char* key;
    const char* secret;
  } rows[] = {{"central-phrase", "Ny._YoS(SSC8tNB{"}, {"", "%J:PFY^6IBCG6YVJ"}};
  for (const Row& r : rows) {
    char out[17];
    auth_server_secret(r.key, out);
    EXPECT_STREQ(out, r.secret) << r.key;
  }
}

TEST_F(AuthFrame, RuleQueriesRunTheLibrarysSequences) {
  const QUERY_AUTH_HOOKS* hooks = query_auth_hooks();
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks->start_sequence, &auth_start_sequence);
  EXPECT_EQ(hooks->user_exists, &gwpass_user_exists);
  EXPECT_EQ(QUERY_AUTH_DYNAMIC, AUTH_F_DYNAMIC);
  write_file(GWPASSWD_PATH, "alice:" + testing::des_hash("right1") + ":0:0:A\n");

  // An answer naming a scheme starts a sequence of this library over it.
  char** list = nullptr;
  AUTH_STATE* st = nullptr;
  ASSERT_EQ(tr_setup_auth("auth=[gwpasswd] .v300", nullptr, &list, &st, nullptr), 2);
  ASSERT_NE(st, nullptr);
  EXPECT_STREQ(st->scheme->name, "sequence");
  EXPECT_EQ(st->flags, 0);
  char prompt[300];
  std::string name = "alice", password = "right1";
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, name.data(), &st), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, password.data(), &st), AUTH_OK);
  auth_end(&st);
  free(list);
  list = nullptr;

  // A user without a gateway password line is a dynamic user: the sequence
  // starts with the dynamic flag and no request reaches the control daemon.
  CONN_INFO info{};
  ASSERT_EQ(tr_verify_user(&list, "telnet", &info, "carl", 7, &st, nullptr), 2);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->flags, AUTH_F_DYNAMIC);
  auth_end(&st);
  free(list);
}

TEST_F(AuthFrame, NoMemoryLogsItsPlaceAndEnds) {
  EXPECT_EXIT(auth_no_memory("set_schemes_allowed"), ::testing::ExitedWithCode(1), "");
  // The message's own blank is followed by " (": two blanks before the place.
  EXPECT_NE(testing::log_text().find("610 Internal error: Exiting - unable to allocate memory  (set_schemes_allowed)"),
            std::string::npos);
}

TEST_F(AuthFrame, CentralServerFromBroolAndKeyFile) {
  EXPECT_STREQ(auth_central_server(), "central.example/Ny._YoS(SSC8tNB{");
  // The secret never reaches the log.
  EXPECT_EQ(testing::log_text().find("Ny._YoS"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
