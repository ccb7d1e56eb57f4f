// The gateway password file and the "gwpasswd" scheme's dialogs.
#include "lib/auth/gwpasswd.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/config.h"
#include "platform/base/procstat.h"
#include "platform/process/thread.h"
#include "tests/support/auth_test_fixtures.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

using testing::des_hash;
using testing::eventually;
using testing::read_file;
using testing::today;
using testing::write_file;

TEST(GwpassLine, ParsesFieldsAndAbsentNumbers) {
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_parse_line("bob:abXYZ:3:4:Bob B:19000::90:x7:20000:skey,radius:::", &e), 0);
  EXPECT_STREQ(e.user, "bob");
  EXPECT_EQ(e.first, 3);
  EXPECT_STREQ(e.text, "Bob B");
  EXPECT_EQ(e.last_change, 19000);
  EXPECT_EQ(e.min_days, -1);  // empty
  EXPECT_EQ(e.max_days, 90);
  EXPECT_EQ(e.warn_days, -1);  // not beginning with a digit
  EXPECT_EQ(e.expiry, 20000);
  EXPECT_STREQ(e.allowed, "skey,radius");
  EXPECT_EQ(gwpass_parse_line("nopassword", &e), -1);
}

TEST(GwpassLine, FormatsAndFitsInPlace) {
  struct Row {
    const char* line;
    const char* formatted;
  } rows[] = {
      {"u:pw:1:2:t", "u:pw:1:2:t"},
      {"u:pw:1:2:t:0:0:0:5:0:", "u:pw:1:2:t"},  // nothing above 0: fields 6 to 11 vanish
      {"u:pw:1:2:t:100::90:7::", "u:pw:1:2:t:100::90:7::"},
      {"u:pw:1:2:t::::::gwpasswd", "u:pw:1:2:t::::::gwpasswd"},
  };
  for (const Row& r : rows) {
    GWPASS_ENTRY e;
    ASSERT_EQ(gwpass_parse_line(r.line, &e), 0);
    char out[300];
    gwpass_format_entry(e, out, sizeof out);
    EXPECT_STREQ(out, r.formatted) << r.line;
  }
  char out[64];
  ASSERT_EQ(gwpass_fit_line("abc", 7, true, out, sizeof out), 0);
  EXPECT_STREQ(out, "abc:::\n");
  ASSERT_EQ(gwpass_fit_line("abcdef", 7, true, out, sizeof out), 0);
  EXPECT_STREQ(out, "abcdef\n");
  EXPECT_EQ(gwpass_fit_line("abcdefg", 7, true, out, sizeof out), -1);
  ASSERT_EQ(gwpass_fit_line("abc", 5, false, out, sizeof out), 0);  // last line without a line feed
  EXPECT_STREQ(out, "abc::");
}

class Gwpass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::make_root();
    auth_init();
  }
  void TearDown() override { auth_end(&st); }

  // Starts the scheme and answers in turn; returns the prompts and results.
  std::vector<std::pair<int, std::string>> dialog(int flags, std::vector<std::string> answers) {
    std::vector<std::pair<int, std::string>> out;
    auth_end(&st);
    if (auth_start("gwpasswd", "", flags, &st) != 0) return out;
    for (std::string& a : answers) {
      char prompt[300];
      int r = auth_respond(prompt, sizeof prompt, a.data(), &st);
      out.emplace_back(r, prompt);
    }
    return out;
  }
  AUTH_STATE* st = nullptr;
};

using Steps = std::vector<std::pair<int, std::string>>;

TEST_F(Gwpass, AgeingMessages) {
  long t = today();
  std::string h = des_hash("right1");
  write_file(GWPASSWD_PATH,
             "plain:" + h + ":0:0:five fields\n" +
             "assigned:" + h + ":0:0:x:0::90::\n" +
             "gone:" + h + ":0:0:x:" + std::to_string(t - 1) + "::::" + std::to_string(t - 1) + ":\n" +
             "old:" + h + ":0:0:x:" + std::to_string(t - 100) + "::90::\n" +
             "warned:" + h + ":0:0:x:" + std::to_string(t - 85) + "::90:7:\n" +
             "recent:" + h + ":0:0:x:" + std::to_string(t - 3) + ":7:90::\n");
  struct Row {
    const char* user;
    int flags;
    int result;
    std::string message;
  } rows[] = {
      {"plain", 0, AUTH_OK, ""},
      {"assigned", 0, AUTH_OK, "You should change your assigned password as soon as possible\r\n"},
      {"gone", 0, AUTH_REFUSED, "Your password or account has expired. Please contact the administrator.\r\n"},
      {"old", 0, AUTH_REFUSED, "Your password or account has expired. Please contact the administrator.\r\n"},
      {"warned", 0, AUTH_OK, "Warning: you have 5 days left to change your password\r\n"},
      {"recent", AUTH_F_CHANGE, AUTH_OK, "Your last password change is too recent to allow another change now.\r\n"},
  };
  for (const Row& r : rows) {
    Steps s = dialog(r.flags, {"", r.user, "right1"});
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], (std::pair<int, std::string>(AUTH_PROMPT_ECHO, "Enter Gateway Username: "))) << r.user;
    EXPECT_EQ(s[1], (std::pair<int, std::string>(AUTH_PROMPT_NOECHO, "Enter Gateway Password: "))) << r.user;
    EXPECT_EQ(s[2], (std::pair<int, std::string>(r.result, r.message))) << r.user;
  }
  // A wrong password is refused without a message; nothing follows a result.
  Steps s = dialog(0, {"plain", "wrong", "right1"});
  EXPECT_EQ(s[1], (std::pair<int, std::string>(AUTH_REFUSED, "")));
  EXPECT_EQ(s[2].first, AUTH_REFUSED);
  // The one-shot check refuses the assigned password whose lifetime passed since 1970.
  auth_end(&st);
  EXPECT_EQ(auth_start("gwpasswd", "", 0, &st), 0);
  EXPECT_EQ(auth_check("assigned", "right1", &st), AUTH_REFUSED);
  EXPECT_EQ(auth_check("plain", "right1", &st), AUTH_OK);
  EXPECT_EQ(auth_check("plain", "wrong", &st), AUTH_REFUSED);
}

TEST_F(Gwpass, UnknownUsersAndThePlusLine) {
  write_file(GWPASSWD_PATH, "known:" + des_hash("right1") + ":0:0:x\n");
  Steps s = dialog(0, {"stranger"});
  EXPECT_EQ(s[0], (std::pair<int, std::string>(AUTH_REFUSED, "")));
  s = dialog(AUTH_F_DUMMY, {"stranger", "anything"});
  EXPECT_EQ(s[0], (std::pair<int, std::string>(AUTH_PROMPT_NOECHO, "Enter Gateway Password: ")));
  EXPECT_EQ(s[1].first, AUTH_REFUSED);

  write_file(GWPASSWD_PATH, "+:" + des_hash("everyone1") + ":0:0:x\nknown:" + des_hash("right1") + ":0:0:x\n");
  EXPECT_EQ(dialog(0, {"stranger", "everyone1"}).back().first, AUTH_OK);
  EXPECT_EQ(dialog(0, {"known", "everyone1"}).back().first, AUTH_OK);
  EXPECT_EQ(dialog(0, {"known", "right1"}).back().first, AUTH_REFUSED);
  EXPECT_EQ(gwpass_user_exists("stranger"), 0);
  EXPECT_EQ(gwpass_user_exists("known"), 1);

  // Names with blanks or control characters are nobody's, even where a line
  // carries them: the rule queries never ask for them.
  write_file(GWPASSWD_PATH, "ev il:" + des_hash("right1") + ":0:0:x\nev\til:" + des_hash("right1") + ":0:0:x\n");
  EXPECT_EQ(gwpass_user_exists("ev il"), 0);
  EXPECT_EQ(gwpass_user_exists("ev\til"), 0);
  EXPECT_EQ(gwpass_set_password("ev il", "new-pw1"), -1);
}

// The text seam: lookups read the password file from memory while a text
// is set for it, and the disk again once it is taken back.
TEST_F(Gwpass, TextSeamReplacesTheFileUntilTakenBack) {
  write_file(GWPASSWD_PATH, "ondisk:" + des_hash("right1") + ":0:0:x\n");
  const std::string text = "inmemory:" + des_hash("right1") + ":0:0:x\n";
  cfgfile_set_text(GWPASSWD_PATH, text.data(), text.size());
  EXPECT_EQ(gwpass_user_exists("inmemory"), 1);
  EXPECT_EQ(gwpass_user_exists("ondisk"), 0);
  EXPECT_EQ(dialog(0, {"inmemory", "right1"}).back().first, AUTH_OK);
  cfgfile_set_text(GWPASSWD_PATH, "", 0);
  EXPECT_EQ(gwpass_user_exists("inmemory"), 0);
  cfgfile_set_text(GWPASSWD_PATH, nullptr, 0);
  EXPECT_EQ(gwpass_user_exists("inmemory"), 0);
  EXPECT_EQ(gwpass_user_exists("ondisk"), 1);
}

TEST_F(Gwpass, ChangeDialogPromptsInOrderAndRewritesOneLineInPlace) {
  long t = today();
  std::string before = "first:" + des_hash("other1") + ":0:0:x\n";
  std::string after = "last:" + des_hash("other2") + ":0:0:y:::::\n";
  std::string line = "carol:" + des_hash("old-pw1") + ":2:0:Carol:" + std::to_string(t - 30) + ":1:90:7::::::::\n";
  write_file(GWPASSWD_PATH, before + line + after);
  Steps s = dialog(AUTH_F_CHANGE, {"carol", "old-pw1", "short", "OLD-PW1", "new-pw1", "new-pw2", "new-pw1",
                                   "new-pw1"});
  Steps expected = {
      {AUTH_PROMPT_NOECHO, "Enter Gateway Password: "},
      {AUTH_PROMPT_NOECHO, "Enter New Password: "},
      {AUTH_PROMPT_NOECHO,
       "The new password does not meet difficulty requirements. It should\r\n"
       "be at least 5 characters including 1 non-alphabetic characters.\r\nEnter New Password: "},
      {AUTH_PROMPT_NOECHO, "The new password is not different enough. Please try again.\r\nEnter New Password: "},
      {AUTH_PROMPT_NOECHO, "Re-enter New Password (for verification): "},
      {AUTH_PROMPT_NOECHO, "The passwords do not match. Please try again.\r\nEnter New Password: "},
      {AUTH_PROMPT_NOECHO, "Re-enter New Password (for verification): "},
      {AUTH_OK, "Password changed successfully\r\n"},
  };
  EXPECT_EQ(s, expected);
  std::string file = read_file(GWPASSWD_PATH);
  ASSERT_EQ(file.size(), (before + line + after).size());
  EXPECT_EQ(file.substr(0, before.size()), before);
  EXPECT_EQ(file.substr(before.size() + line.size()), after);
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_lookup("carol", &e, false), 1);
  EXPECT_EQ(e.last_change, t);
  EXPECT_EQ(e.max_days, 90);
  EXPECT_EQ(e.first, 2);
  EXPECT_EQ(dialog(0, {"carol", "new-pw1"}).back().first, AUTH_OK);
}

TEST_F(Gwpass, FiveFieldLineChangesWithoutADate) {
  std::string line = "dave:" + des_hash("old-pw1") + ":0:0:Dave\n";
  std::string zed = "zed:" + des_hash("zzz-pw1") + ":0:0:Z\n";
  write_file(GWPASSWD_PATH, line + zed);
  EXPECT_EQ(gwpass_set_password("dave", "new-pw1"), 0);
  std::string file = read_file(GWPASSWD_PATH);
  ASSERT_EQ(file.size(), line.size() + zed.size());
  EXPECT_EQ(file.substr(line.size()), zed);
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_lookup("dave", &e, false), 1);
  EXPECT_EQ(e.last_change, -1);
  EXPECT_EQ(std::string(e.password), crypt(std::string("new-pw1").c_str(), e.password));
  // A line that cannot hold the new text stays as it was.
  write_file(GWPASSWD_PATH, "erin:" + des_hash("old-pw1") + ":0:0:E:100:1:::\n");
  std::string old = read_file(GWPASSWD_PATH);
  EXPECT_EQ(gwpass_set_password("erin", "new-pw1"), -1);
  EXPECT_EQ(read_file(GWPASSWD_PATH), old);
  EXPECT_EQ(gwpass_set_password("nobody", "new-pw1"), -1);
}

// A change keeps the stored hash's method: a yescrypt line stays yescrypt
// (and fits in place), never falling back to DES.
TEST_F(Gwpass, AChangeKeepsTheStoredMethod) {
  std::string old_hash = crypt("old-pw1", crypt_gensalt("$y$", 0, nullptr, 0));
  ASSERT_EQ(old_hash.rfind("$y$", 0), 0u);
  write_file(GWPASSWD_PATH, "fay:" + old_hash + ":0:0:Fay\n");
  EXPECT_EQ(gwpass_set_password("fay", "a-much-longer-password"), 0);
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_lookup("fay", &e, false), 1);
  std::string stored = e.password;
  EXPECT_EQ(stored.rfind("$y$", 0), 0u) << stored;
  EXPECT_EQ(stored.size(), old_hash.size());
  EXPECT_EQ(std::string(crypt("a-much-longer-password", stored.c_str())), stored);
  EXPECT_NE(std::string(crypt("a-much-lo", stored.c_str())), stored);
}

// True once the thread is asleep in the kernel on the way to the file lock:
// in the pause between refused attempts or in a blocking lock call. Nothing
// else a password rewrite does before it holds the lock sleeps.
bool writer_waits_for_lock(int tid) {
  if (tid == 0) return false;
  std::string wchan = thread_wait_channel(tid);
  return wchan.find("sleep") != std::string::npos || wchan.find("lock") != std::string::npos;
}

TEST_F(Gwpass, RewriteWaitsForTheFileLock) {
  write_file(GWPASSWD_PATH, "frank:" + des_hash("old-pw1") + ":0:0:F\n");
  std::string old = read_file(GWPASSWD_PATH);
  int fd = open(map_path(GWPASSWD_PATH).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(gwpass_lock_file(fd), 0);  // as the password tool holds it
  int result = 1;
  std::atomic<int> tid{0};
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    tid = static_cast<int>(GetCurrentThreadId());
    result = gwpass_set_password("frank", "new-pw1");
    returned = true;
  });
  // The writer is seen asleep waiting for the lock (between its refused
  // attempts, or inside a blocking lock call) and has not got past it.
  EXPECT_TRUE(eventually([&] { return writer_waits_for_lock(tid); }));
  EXPECT_FALSE(returned);
  EXPECT_EQ(read_file(GWPASSWD_PATH), old);
  close(fd);
  writer.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(result, 0);
  EXPECT_NE(read_file(GWPASSWD_PATH), old);
}

TEST_F(Gwpass, RewriteAfterARenameLocksTheNewFile) {
  write_file(GWPASSWD_PATH, "frank:" + des_hash("old-pw1") + ":0:0:F\n");
  std::string path = map_path(GWPASSWD_PATH);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(gwpass_lock_file(fd), 0);
  int result = 1;
  std::atomic<int> tid{0};
  std::thread writer([&] {
    tid = static_cast<int>(GetCurrentThreadId());
    result = gwpass_set_password("frank", "new-pw1");
  });
  ASSERT_TRUE(eventually([&] { return writer_waits_for_lock(tid); }));
  // The lock holder replaces the file by a new copy, as the password tool's
  // backup-and-rename rewrite does, and then lets go.
  std::string copy = "frank:" + des_hash("mid-pw1") + ":0:0:F\nkept:" + des_hash("x") + ":0:0:K\n";
  {
    std::ofstream out(path + ".new");
    out << copy;
  }
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  close(fd);
  writer.join();
  EXPECT_EQ(result, 0);
  std::string now = read_file(GWPASSWD_PATH);
  EXPECT_NE(now.find("kept:"), std::string::npos) << now;
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_lookup("frank", &e, false), 1);
  EXPECT_EQ(des_hash("new-pw1", e.password), e.password);
}


// A password file that another user can write is not read: a line that
// user added (here a new account) lets no one in, nor do the lines that
// were there. The other user writes for real, from a process of its own.
TEST_F(Gwpass, AFileAnotherUserCanWriteIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "writes as another user: needs root";
  constexpr uid_t kOther = 65534;
  for (const testing::OwnerCase& r : testing::owner_cases(0600, kOther)) {
    SCOPED_TRACE(r.id);
    write_file(GWPASSWD_PATH, "known:" + des_hash("right1") + ":0:0:x\n");
    ASSERT_TRUE(r.set_on(map_path(GWPASSWD_PATH)));
    bool wrote = testing::append_as_user(kOther, GWPASSWD_PATH, "admin:" + des_hash("forged1") + ":0:0:x\n");
    EXPECT_EQ(wrote, !r.taken());
    std::string before = testing::log_text();
    auth_end(&st);
    ASSERT_EQ(auth_start("gwpasswd", "", 0, &st), 0);
    EXPECT_EQ(auth_check("admin", "forged1", &st), AUTH_REFUSED);
    EXPECT_EQ(auth_check("known", "right1", &st), r.taken() ? AUTH_OK : AUTH_REFUSED);
    std::string logged = testing::log_text().substr(before.size());
    if (!r.taken()) {
      EXPECT_NE(logged.find(r.refusal_line("gwpasswd")), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace ostrel
