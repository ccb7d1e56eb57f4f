// The local S/Key and OTP dialog of the "skey" scheme (dummy prompts): real
// and invented challenges, the forms of an answer, the rewrite of the line,
// the re-initialisation, the concurrent-login guard and two processes
// answering one challenge.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/login_guard.h"
#include "lib/auth/skey_otp.h"
#include "lib/auth/skeykeys.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

const char* SECRET = "pass phrase 1";
time_t clock_now = 1000000;
time_t test_clock() { return clock_now; }

// A line as the key tools write it: key = the password for `count`.
std::string key_line(const char* user, int count, const char* seed, SkeyAlgorithm a, const char* tag,
                     const char* secret = SECRET) {
  uint64_t v;
  if (!skey_otp(a, seed, secret, count, &v)) return "";
  char hex[17], line[256];
  skey_hex(v, hex);
  snprintf(line, sizeof line, "%s %04d %-16s %s %-21s%s%s\n", user, count, seed, hex, " Jan 02,2026 01:02:03",
           tag[0] ? " " : "", tag);
  return line;
}

std::string words_for(SkeyAlgorithm a, const char* seed, int n, const char* secret = SECRET) {
  uint64_t v;
  char words[64];
  skey_otp(a, seed, secret, n, &v);
  skey_six_words(v, words, sizeof words);
  return words;
}

std::string hex_for(SkeyAlgorithm a, const char* seed, int n) {
  uint64_t v;
  char hex[17];
  skey_otp(a, seed, SECRET, n, &v);
  skey_hex(v, hex);
  return hex;
}

class Skey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::make_root();
    login_guard_set_clock(test_clock);
    auth_init();
  }
  void SetUp() override { clock_now += 1000; }  // earlier claims have run out
  void TearDown() override {
    auth_end(&st);
    auth_end(&other);
  }
  int start(AUTH_STATE** s = nullptr) { return auth_start("skey", "", AUTH_F_DUMMY, s ? s : &st); }
  int respond(const std::string& answer, std::string* prompt = nullptr, AUTH_STATE** s = nullptr) {
    return testing::respond(s ? s : &st, answer.c_str(), prompt);
  }
  static std::string keys() { return testing::read_file(SKEYKEYS_PATH); }

  AUTH_STATE* st = nullptr;
  AUTH_STATE* other = nullptr;
};

TEST_F(Skey, OtpMd5LineAcceptsTypedWords) {
  // The MD5 vector "BAIL TUFT BITS GANG CHEF THY" is the password 99 of
  // seed "TeSt": a line at count 100 asks for it.
  std::string line = key_line("ann", 100, "TeSt", SkeyAlgorithm::otp_md5, "otp-md5", "This is a test.");
  testing::write_file(SKEYKEYS_PATH, "# keys\n" + line);
  ASSERT_EQ(start(), 0);
  std::string prompt;
  EXPECT_EQ(respond("", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "Enter S/Key Username: ");
  EXPECT_EQ(respond("ann", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "[ otp-md5 99 TeSt ]\r\nResponse: ");
  EXPECT_EQ(respond("bai1 tuft bit5 gang chef thy", &prompt), AUTH_OK);
  EXPECT_EQ(prompt, "");
  std::string after = keys();
  EXPECT_EQ(after.size(), ("# keys\n" + line).size());
  EXPECT_NE(after.find("ann 0099 TeSt             50fe1962c4965880  "), std::string::npos) << after;
  EXPECT_EQ(after.substr(after.size() - 9), " otp-md5\n");
  // The spent password does not pass twice.
  auth_end(&st);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(respond("ann", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "[ otp-md5 98 TeSt ]\r\nResponse: ");
  EXPECT_EQ(respond("BAIL TUFT BITS GANG CHEF THY"), AUTH_REFUSED);
  EXPECT_EQ(keys(), after);
}

TEST_F(Skey, AnswerFormsAndTheAlternateDictionary) {
  struct Row {
    const char* id;
    const char* tag;
    SkeyAlgorithm algorithm;
    int form;  // 0 hex with blanks, 1 words without blanks, 2 alternate word last
    int result;
  } rows[] = {
      {"hex", "", SkeyAlgorithm::skey_md4, 0, AUTH_OK},
      {"joined-words", "otp-md4", SkeyAlgorithm::otp_md4, 1, AUTH_OK},
      {"alternate-on-otp", "otp-md5", SkeyAlgorithm::otp_md5, 2, AUTH_OK},
      {"alternate-on-skey", "", SkeyAlgorithm::skey_md4, 2, AUTH_REFUSED},
  };
  for (const Row& r : rows) {
    testing::write_file(SKEYKEYS_PATH, key_line("bea", 50, "se77", r.algorithm, r.tag));
    std::string answer;
    if (r.form == 0) {
      answer = hex_for(r.algorithm, "se77", 49).insert(4, " ");
    } else {
      std::string words = words_for(r.algorithm, "se77", 49);
      if (r.form == 1) {
        for (char c : words)
          if (c != ' ') answer += c;
      } else {
        // Swap the last word for one outside the dictionary whose hash
        // stands for it (an MD5 hash for both rows: the S/Key line must
        // refuse it whatever it stands for).
        size_t last = words.rfind(' ');
        int wanted = skey_word_index(words.c_str() + last + 1, words.size() - last - 1);
        std::string alt;
        for (int i = 0; alt.empty() && i < 200000; i++) {
          uint64_t h;
          std::string candidate = "wordy" + std::to_string(i);
          skey_keycrunch(SkeyAlgorithm::otp_md5, "", candidate.c_str(), &h);
          if (static_cast<int>(h & 0x7ff) == wanted) alt = candidate;
        }
        answer = words.substr(0, last + 1) + alt;
      }
    }
    clock_now += 100;
    ASSERT_EQ(start(), 0) << r.id;
    EXPECT_EQ(respond("bea"), AUTH_PROMPT_ECHO) << r.id;
    EXPECT_EQ(respond(answer), r.result) << r.id << " " << answer;
    auth_end(&st);
  }
}

TEST_F(Skey, LowCountLeadsToReinitialisation) {
  testing::write_file(SKEYKEYS_PATH, key_line("cy", 6, "ab99", SkeyAlgorithm::skey_md4, ""));
  ASSERT_EQ(start(), 0);
  std::string prompt;
  EXPECT_EQ(respond("cy", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "[ S/Key 5 ab99 ]\r\nResponse: ");
  EXPECT_EQ(respond(words_for(SkeyAlgorithm::skey_md4, "ab99", 5), &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "Enter new count (between 10 and 10000): ");
  EXPECT_EQ(respond("9", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "The value must be between 10 and 10000\r\nEnter new count (between 10 and 10000): ");
  EXPECT_EQ(respond("", &prompt), AUTH_PROMPT_ECHO);  // RETURN takes 100
  EXPECT_EQ(prompt, "[ S/Key 100 ac00 ]\r\nEnter new response: ");
  EXPECT_EQ(respond("0123456789abcdef", &prompt), AUTH_PROMPT_ECHO);  // words only
  EXPECT_EQ(prompt, "You must enter the 6 English words from running S/Key\r\n[ S/Key 100 ac00 ]\r\nEnter new response: ");
  EXPECT_EQ(respond(words_for(SkeyAlgorithm::skey_md4, "ac00", 100), &prompt), AUTH_OK);
  EXPECT_EQ(prompt, "S/Key password reinitialized\r\n");
  std::string line = keys();
  EXPECT_EQ(line.find("cy 0100 ac00             " + hex_for(SkeyAlgorithm::skey_md4, "ac00", 100) + " "), 0u)
      << line;
  auth_end(&st);
  // The next challenge of the new key verifies.
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(respond("cy", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "[ S/Key 99 ac00 ]\r\nResponse: ");
  EXPECT_EQ(respond(words_for(SkeyAlgorithm::skey_md4, "ac00", 99)), AUTH_OK);
}

TEST_F(Skey, NoNewKeyFlagAndARewriteThatDoesNotFit) {
  testing::write_file(SKEYKEYS_PATH, key_line("di", 3, "s1", SkeyAlgorithm::skey_md4, ""));
  ASSERT_EQ(auth_start("skey", "", AUTH_F_DUMMY | AUTH_F_NO_NEW_KEY, &st), 0);
  EXPECT_EQ(respond("di"), AUTH_PROMPT_ECHO);
  EXPECT_EQ(respond(hex_for(SkeyAlgorithm::skey_md4, "s1", 2)), AUTH_OK);
  auth_end(&st);
  // A seed of 17 characters cannot be written back in its columns.
  std::string line = key_line("ed", 30, "seventeen-chars-x", SkeyAlgorithm::skey_md4, "");
  testing::write_file(SKEYKEYS_PATH, line);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(respond("ed"), AUTH_PROMPT_ECHO);
  EXPECT_EQ(respond(hex_for(SkeyAlgorithm::skey_md4, "seventeen-chars-x", 29)), AUTH_REFUSED);
  EXPECT_EQ(keys(), line);
  EXPECT_NE(testing::log_text().find("401 Internal error: the skeykeys line of ed cannot be rewritten in place"),
            std::string::npos);
}

TEST_F(Skey, InventedChallengeIsStableAndUnanswerable) {
  testing::write_file(SKEYKEYS_PATH, key_line("ann", 100, "TeSt", SkeyAlgorithm::otp_md5, "otp-md5"));
  for (const char* answer : {"0000000000000000", "ROME MUG FRED SCAN LIVE LACE"}) {
    clock_now += 100;
    ASSERT_EQ(start(), 0);
    std::string prompt;
    EXPECT_EQ(respond("zed", &prompt), AUTH_PROMPT_ECHO);
    EXPECT_EQ(prompt, "[ S/Key 92 pd84933 ]\r\nResponse: ");
    EXPECT_EQ(respond(answer), AUTH_REFUSED);
    auth_end(&st);
  }
  // Without skeykeys a dummy start fails, so the sequence can fall back.
  unlink(map_path(SKEYKEYS_PATH).c_str());
  EXPECT_EQ(start(), 1);
  // The scheme has no check operation.
  EXPECT_EQ(auth_start("skey", "", AUTH_F_DUMMY | AUTH_F_CHECK_ONLY, &st), -1);
}

TEST_F(Skey, OneDialogPerUserWithinSixtyOneSeconds) {
  testing::write_file(SKEYKEYS_PATH, key_line("fay", 40, "s1", SkeyAlgorithm::skey_md4, ""));
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(start(&other), 0);
  std::string prompt;
  EXPECT_EQ(respond("fay"), AUTH_PROMPT_ECHO);
  clock_now += 60;
  EXPECT_EQ(respond("fay", &prompt, &other), AUTH_REFUSED);
  EXPECT_EQ(prompt, "Username already in use for authentication\r\n");
  auth_end(&other);
  // At 61 seconds a new dialog takes the claim over; the first one has lost it.
  clock_now += 1;
  ASSERT_EQ(start(&other), 0);
  EXPECT_EQ(respond("fay", nullptr, &other), AUTH_PROMPT_ECHO);
  EXPECT_EQ(respond(hex_for(SkeyAlgorithm::skey_md4, "s1", 39), &prompt), AUTH_REFUSED);
  EXPECT_EQ(prompt, "Timed out during authentication\r\n");
  EXPECT_EQ(respond(hex_for(SkeyAlgorithm::skey_md4, "s1", 39), nullptr, &other), AUTH_OK);
}

TEST_F(Skey, TwoProcessesAnsweringOneChallenge) {
  testing::write_file(SKEYKEYS_PATH, key_line("gus", 40, "s1", SkeyAlgorithm::skey_md4, ""));
  std::string answer = hex_for(SkeyAlgorithm::skey_md4, "s1", 39);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pids[2];
  for (pid_t& pid : pids) {
    pid = fork();
    if (pid == 0) {
      AUTH_STATE* s = nullptr;
      char b = 0;
      if (start(&s) != 0 || respond("gus", nullptr, &s) != AUTH_PROMPT_ECHO) _exit(10);
      if (write(ready[1], "r", 1) != 1 || read(go[0], &b, 1) != 1) _exit(11);
      _exit(respond(answer, nullptr, &s));
    }
    ASSERT_GT(pid, 0);
  }
  char b[2];
  ASSERT_EQ(read(ready[0], b, 1), 1);
  ASSERT_EQ(read(ready[0], b + 1, 1), 1);
  ASSERT_EQ(write(go[1], "gg", 2), 2);  // both answer at once
  int results[2];
  for (int i = 0; i < 2; i++) {
    int status = 0;
    waitpid(pids[i], &status, 0);
    results[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  EXPECT_TRUE((results[0] == AUTH_OK && results[1] == AUTH_REFUSED) ||
              (results[0] == AUTH_REFUSED && results[1] == AUTH_OK))
      << results[0] << " " << results[1];
  EXPECT_EQ(keys().find("gus 0039 s1               " + answer + " "), 0u) << keys();
}


// A key file that another user can write is not used: a line that user
// added for a name of its choice, with a pass phrase of its own, lets no
// one in. The other user writes for real, from a process of its own.
TEST_F(Skey, AKeyFileAnotherUserCanWriteIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "writes as another user: needs root";
  constexpr uid_t kOther = 65534;
  const char* forged = "intruder's phrase";
  for (const testing::OwnerCase& r : testing::owner_cases(0600, kOther)) {
    SCOPED_TRACE(r.id);
    clock_now += 1000;
    testing::write_file(SKEYKEYS_PATH, key_line("ann", 50, "s1", SkeyAlgorithm::skey_md4, ""));
    ASSERT_TRUE(r.set_on(map_path(SKEYKEYS_PATH)));
    bool wrote = testing::append_as_user(kOther, SKEYKEYS_PATH,
                                         key_line("admin", 50, "ev1l", SkeyAlgorithm::skey_md4, "", forged));
    EXPECT_EQ(wrote, !r.taken());
    std::string before = testing::log_text();
    auth_end(&st);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(respond("admin"), AUTH_PROMPT_ECHO);
    EXPECT_EQ(respond(words_for(SkeyAlgorithm::skey_md4, "ev1l", 49, forged)), AUTH_REFUSED);
    std::string logged = testing::log_text().substr(before.size());
    if (!r.taken()) {
      EXPECT_NE(logged.find(r.refusal_line("skeykeys")), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace ostrel
