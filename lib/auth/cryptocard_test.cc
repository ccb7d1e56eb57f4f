// The CRYPTOCard scheme against answers computed here on their own: the key
// text is enciphered the way the site tool does it, and the token's DES
// step comes from the openssl command, not from the library.
#include "tests/support/auth_test_fixtures.h"  // first: it asks for the older DES calls

#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/cryptocard.h"

extern char** environ;

namespace ostrel {
namespace {

std::string md5(const std::string& data) {
  unsigned char out[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 16);
}

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02X", c);
    out += two;
  }
  return out;
}

// The 48 hexadecimal digits of cryptocards for a 24-byte key text.
std::string encipher(const std::string& secret, const std::string& user, const std::string& plain) {
  std::string e = plain;
  std::string pad = md5(secret + user);
  for (int k = 0; k < 16; k++) e[k] = static_cast<char>(e[k] ^ pad[k]);
  pad = md5(secret + e.substr(0, 16));
  for (int k = 0; k < 8; k++) e[16 + k] = static_cast<char>(e[16 + k] ^ pad[k]);
  return hex(e);
}

// One DES-ECB block through the openssl command.
std::string openssl_des(const std::string& key_hex, const std::string& block) {
  std::string bin = "/usr/bin/openssl";
  const char* argv[] = {bin.c_str(), "enc", "-des-ecb", "-provider", "legacy", "-provider", "default",
                        "-nopad", "-K", key_hex.c_str(), nullptr};
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  int spawned = posix_spawn(&pid, bin.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (spawned != 0) return "";
  if (write(in[1], block.data(), block.size()) != static_cast<ssize_t>(block.size())) return "";
  close(in[1]);
  std::string result;
  char buffer[64];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

// What the token shows, from the DES block of the command.
std::string token_answer(const std::string& key_hex, const std::string& challenge, long options) {
  std::string block = openssl_des(key_hex, challenge);
  if (block.size() != 8) return "(openssl failed)";
  std::string shown = hex(block.substr(0, 4));
  if (options & 2) {
    for (char& c : shown) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>('0' + (c - 'A'));
    }
  }
  if (options & 1) shown[3] = '-';
  return shown;
}

constexpr const char* SECRET = "site secret of the firewall";

class CryptoCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::make_root();
    auth_init();
  }
  void SetUp() override {
    testing::write_file(CCSECRET_PATH, std::string("# the site secret\n\n") + SECRET + "\n");
    cryptocard_pin_challenge("31415926");
  }
  void TearDown() override {
    auth_end(&st);
    cryptocard_pin_challenge(nullptr);
  }
  int respond(const char* answer, std::string* prompt = nullptr) { return testing::respond(&st, answer, prompt); }
  // Starts the scheme and gives the user name; the result of that step.
  int begin(const char* user, int flags = 0, std::string* prompt = nullptr) {
    if (auth_start("cryptocard", "", flags, &st) != 0) return -100;
    return respond(user, prompt);
  }

  AUTH_STATE* st = nullptr;
};

TEST_F(CryptoCard, AnswersForEveryOptionAndKeyForm) {
  struct Form {
    const char* id;
    std::string plain;   // the deciphered key text
    std::string key_hex; // the key it names
  } forms[] = {
      {"hex", "0x0123456789abcdefXYZ!?.", "0123456789ABCDEF"},
      {"hex-upper-digits", "0xFEDCBA9876543210zzzzzz", "FEDCBA9876543210"},
      {"octal", "001043105147211253315357", "0123456789ABCDEF"},
      {"octal-377", "377000200100040020010001", "FF00804020100801"},
  };
  for (const Form& f : forms) {
    for (long options = 0; options < 4; options++) {
      SCOPED_TRACE(std::string(f.id) + " options " + std::to_string(options));
      std::string user = "u" + std::to_string(options);
      testing::write_file(CRYPTOCARDS_PATH, "other " + std::string(48, '0') + " 0 x\n" + user + "\t" +
                                                encipher(SECRET, user, f.plain) + "  " + std::to_string(options) +
                                                " card 17\n");
      std::string expected = token_answer(f.key_hex, "31415926", options);
      ASSERT_EQ(expected.size(), 8u) << expected;
      std::string prompt;
      ASSERT_EQ(begin(user.c_str(), 0, &prompt), AUTH_PROMPT_ECHO);
      EXPECT_EQ(prompt, "CRYPTOCard challenge 31415926, response: ");
      EXPECT_EQ(respond(expected.c_str(), &prompt), AUTH_OK);
      EXPECT_EQ(prompt, "");
      if (options & 1) {
        EXPECT_EQ(expected[3], '-');
      }
      if (options & 2) {
        EXPECT_EQ(expected.find_first_not_of("0123456789-"), std::string::npos) << expected;
      }
      auth_end(&st);
      // A wrong answer ends the dialog.
      ASSERT_EQ(begin(user.c_str()), AUTH_PROMPT_ECHO);
      std::string wrong = expected;
      wrong[0] = wrong[0] == '1' ? '2' : '1';
      EXPECT_EQ(respond(wrong.c_str()), AUTH_REFUSED);
      EXPECT_EQ(respond(expected.c_str()), AUTH_REFUSED);
      auth_end(&st);
    }
  }
}

TEST_F(CryptoCard, LowerCaseAnswerAndTheNameAsSpeltInTheFile) {
  // The pad is keyed with "Alice" as the file spells it, whatever the user types.
  testing::write_file(CRYPTOCARDS_PATH, "Alice " + encipher(SECRET, "Alice", "0x0123456789abcdef......") + " 0 -\n");
  std::string expected = token_answer("0123456789abcdef", "31415926", 0);
  ASSERT_NE(expected.find_first_of("ABCDEF"), std::string::npos) << "pick a challenge with letters: " << expected;
  std::string lower = expected;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  ASSERT_EQ(begin("aLICE"), AUTH_PROMPT_ECHO);
  EXPECT_EQ(respond(lower.c_str()), AUTH_OK);
  char user[64];
  ASSERT_EQ(auth_get_user(user, sizeof user, &st), 0);
  EXPECT_STREQ(user, "aLICE");
}

TEST_F(CryptoCard, RefusalsAndDummyPrompts) {
  std::string good = encipher(SECRET, "bob", "0x0123456789abcdef000000");
  std::string octal_400 = encipher(SECRET, "bob", "001043105147400253315357");
  struct Case {
    const char* id;
    std::string cards;
    bool secret;
    int flags;
    int after_name;  // result of the user name
  } cases[] = {
      {"no-token", "carl " + good + " 0 x\n", true, 0, AUTH_REFUSED},
      {"no-token-dummy", "carl " + good + " 0 x\n", true, AUTH_F_DUMMY, AUTH_PROMPT_ECHO},
      {"three-fields", "bob " + good + " 0\n", true, 0, AUTH_REFUSED},
      {"no-ccsecret", "bob " + good + " 0 x\n", false, 0, AUTH_REFUSED},
      {"no-ccsecret-dummy", "bob " + good + " 0 x\n", false, AUTH_F_DUMMY, AUTH_PROMPT_ECHO},
      {"octal-group-above-377", "bob " + octal_400 + " 0 x\n", true, 0, AUTH_REFUSED},
      {"octal-group-above-377-dummy", "bob " + octal_400 + " 0 x\n", true, AUTH_F_DUMMY, AUTH_PROMPT_ECHO},
      {"short-key-text", "bob " + good.substr(2) + " 0 x\n", true, 0, AUTH_REFUSED},
      {"options-not-decimal", "bob " + good + " 0x1 x\n", true, 0, AUTH_REFUSED},
      {"wrong-secret-line", "bob " + good + " 0 x\n", true, 0, AUTH_REFUSED},
  };
  std::string expected = token_answer("0123456789abcdef", "31415926", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    testing::write_file(CRYPTOCARDS_PATH, c.cards);
    if (!c.secret) unlink(map_path(CCSECRET_PATH).c_str());
    if (std::string(c.id) == "wrong-secret-line") testing::write_file(CCSECRET_PATH, "#x\nanother secret\n");
    std::string prompt = "unset";
    EXPECT_EQ(begin("bob", c.flags, &prompt), c.after_name);
    if (c.after_name == AUTH_REFUSED) {
      EXPECT_EQ(prompt, "");
    } else {
      EXPECT_EQ(respond(expected.c_str()), AUTH_REFUSED);
    }
    auth_end(&st);
    SetUp();
  }
  // The control case: the same token with everything in place passes.
  testing::write_file(CRYPTOCARDS_PATH, "bob " + good + " 0 x\n");
  ASSERT_EQ(begin("bob"), AUTH_PROMPT_ECHO);
  EXPECT_EQ(respond(expected.c_str()), AUTH_OK);
}

// The card file and the site secret are used only when no user other than
// root or this process's own can change them: another user who writes both
// (a secret of its own and a card for a name of its choice, enciphered
// under it) lets no one in. The other user writes for real, from a process
// of its own.
TEST_F(CryptoCard, FilesAnotherUserCanWriteAreNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "writes as another user: needs root";
  constexpr uid_t kOther = 65534;
  const std::string forged = "intruder's secret";
  std::string expected = token_answer("0123456789abcdef", "31415926", 0);
  for (const testing::OwnerCase& r : testing::owner_cases(0600, kOther)) {
    SCOPED_TRACE(r.id);
    SetUp();
    testing::write_file(CRYPTOCARDS_PATH, "bob " + encipher(SECRET, "bob", "0x0123456789abcdef000000") + " 0 x\n");
    for (const char* file : {CCSECRET_PATH, CRYPTOCARDS_PATH}) ASSERT_TRUE(r.set_on(map_path(file))) << file;
    bool wrote =
        testing::append_as_user(kOther, CCSECRET_PATH, forged + "\n", true) &&
        testing::append_as_user(kOther, CRYPTOCARDS_PATH,
                                "admin " + encipher(forged, "admin", "0x0123456789abcdef000000") + " 0 x\n");
    EXPECT_EQ(wrote, !r.taken());
    std::string before = testing::log_text();
    if (begin("admin") == AUTH_PROMPT_ECHO) {
      EXPECT_EQ(respond(expected.c_str()), AUTH_REFUSED);
    }
    auth_end(&st);
    std::string logged = testing::log_text().substr(before.size());
    if (!r.taken()) {
      EXPECT_NE(logged.find(r.refusal_line("cryptocards")), std::string::npos) << logged;
    } else {
      // The control case: the card the site made still passes.
      ASSERT_EQ(begin("bob"), AUTH_PROMPT_ECHO);
      EXPECT_EQ(respond(expected.c_str()), AUTH_OK);
      auth_end(&st);
    }
  }
}

TEST_F(CryptoCard, UserNamePromptAndStartFlags) {
  EXPECT_EQ(auth_start("cryptocard", "", AUTH_F_CHANGE, &st), 1);
  EXPECT_EQ(st, nullptr);
  ASSERT_EQ(auth_start("cryptocard", "", 0, &st), 0);
  std::string prompt;
  EXPECT_EQ(respond("", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "Enter CRYPTOCard username: ");
  EXPECT_EQ(respond("", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "Enter CRYPTOCard username: ");
  EXPECT_EQ(respond("nobody", &prompt), AUTH_REFUSED);
}

TEST_F(CryptoCard, ChallengesAreRandomDigits) {
  cryptocard_pin_challenge(nullptr);
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    char c[9];
    ASSERT_TRUE(cryptocard_challenge(c));
    ASSERT_EQ(strlen(c), 8u);
    EXPECT_EQ(std::string(c).find_first_not_of("0123456789"), std::string::npos) << c;
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 18u);
  // Through the scheme too: two dialogs of the same user see different challenges.
  testing::write_file(CRYPTOCARDS_PATH, "bob " + encipher(SECRET, "bob", "0x0123456789abcdef000000") + " 0 x\n");
  std::string first, second;
  ASSERT_EQ(begin("bob", 0, &first), AUTH_PROMPT_ECHO);
  auth_end(&st);
  ASSERT_EQ(begin("bob", 0, &second), AUTH_PROMPT_ECHO);
  EXPECT_NE(first, second);
}

TEST(CryptoCardLine, FieldsAndLimits) {
  std::string key(48, 'a');
  struct Case {
    const char* id;
    std::string line;
    int result;
    bool usable;
    long options;
  } cases[] = {
      {"plain", "ann " + key + " 3 any text", 0, true, 3},
      {"tabs-and-lf", "\tann\t" + key + "\t\t2\tx\nnext", 0, true, 2},
      {"three-fields", "ann " + key + " 3", 1, false, 0},
      {"three-fields-trailing-blank", "ann " + key + " 3 \t", 1, false, 0},
      {"empty", "", 1, false, 0},
      {"comment-like", "# " + key + " 3 x", 0, true, 3},
      {"key-47", "ann " + key.substr(1) + " 3 x", 0, false, 0},
      {"key-not-hex", "ann " + key.substr(1) + "g 3 x", 0, false, 0},
      {"options-negative", "ann " + key + " -1 x", 0, false, 0},
      {"options-10-digits", "ann " + key + " 1234567890 x", 0, false, 0},
      {"longest", "ann " + key + " 1 " + std::string(127 - 55, 'x'), 0, true, 1},
      {"too-long", "ann " + key + " 1 " + std::string(128 - 55, 'x'), 1, false, 0},
  };
  for (const Case& c : cases) {
    CC_LINE line;
    EXPECT_EQ(cryptocard_parse_line(c.line.data(), c.line.size(), &line), c.result) << c.id;
    if (c.result != 0) continue;
    EXPECT_EQ(line.usable, c.usable) << c.id;
    if (c.usable) {
      EXPECT_EQ(line.options, c.options) << c.id;
    }
  }
}

}  // namespace
}  // namespace ostrel
