// wardkey run on a terminal in a drive root of its own: print-only mode,
// the in-place and renamed rewrites of gwpasswd, the refusals, the salts,
// and the control daemon and the gwpasswd scheme taking the new password.
#include "tools/wardkey.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/auth/gwpasswd.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"

namespace ostrel {
namespace {

using testing::PtyProcess;
using testing::read_file;
using testing::test_bin;

constexpr char ALPHABET[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string des(const std::string& password, const std::string& salt) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  return crypt_r(password.c_str(), salt.c_str(), &data);
}

class Wardkey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("wardkey"));
    sg_ = root_.path() + "/Velmor/Ostrel/sg";
  }
  std::string gwpasswd() const { return sg_ + "/gwpasswd"; }
  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(gwpasswd()) << text;
    chmod(gwpasswd().c_str(), mode);
  }
  // Starts wardkey with the arguments.
  void start(PtyProcess& p, std::vector<std::string> args) {
    args.insert(args.begin(), test_bin("wardkey"));
    ASSERT_TRUE(p.start(args, {"OSTREL_ROOT=" + root_.path()}));
  }
  // Answers the two password prompts for user.
  void passwords(PtyProcess& p, const std::string& user, const std::string& first, const std::string& second) {
    ASSERT_TRUE(p.expect(user + "'s password: ")) << p.output();
    ASSERT_TRUE(p.send_secret(first + "\n"));
    ASSERT_TRUE(p.expect("Verify new password: ")) << p.output();
    ASSERT_TRUE(p.send_secret(second + "\n"));
  }
  // The crypt text that print-only mode shows for user.
  std::string printed(PtyProcess& p, const std::string& user) {
    std::string mark = "\n" + user + " : ";
    if (!p.expect(mark)) return "";
    if (!p.expect("\n")) return "";
    std::string out = p.output();
    size_t at = out.rfind(mark);
    return out.substr(at + mark.size(), out.find('\n', at + mark.size()) - at - mark.size());
  }
  ino_t inode() const {
    struct stat st;
    return stat(gwpasswd().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string log() const { return read_file(sg_ + "/logfile"); }

  testing::DriveRoot root_;
  std::string sg_;
};

TEST_F(Wardkey, PrintOnlyShowsACryptTextAndLeavesTheFileAlone) {
  for (const std::string& file : {std::string("alice:" + des("x", "ab") + ":1:2:A\n"),
                                  "alice:" + des("x", "ab") + ":1:2:A\ndave:" + des("y", "cd") + ":3:4:D\n"}) {
    write(file);
    PtyProcess p;
    start(p, {"-x", "dave"});
    passwords(p, "dave", "s3cret!", "s3cret!");
    std::string hash = printed(p, "dave");
    ASSERT_EQ(hash.size(), 13u) << p.output();
    EXPECT_EQ(des("s3cret!", hash), hash);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(read_file(gwpasswd()), file);
    EXPECT_EQ(p.output().find("s3cret!"), std::string::npos) << "the password was shown";
  }
}

TEST_F(Wardkey, WithoutTheFileItPrints) {
  PtyProcess p;
  start(p, {"carol"});
  ASSERT_TRUE(p.expect("Printing encrypted passwords to stdout\n"));
  passwords(p, "carol", "pw-1234", "pw-1234");
  EXPECT_EQ(printed(p, "carol").size(), 13u) << p.output();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(gwpasswd()));
}

TEST_F(Wardkey, UpdateReplacesTheFieldInPlace) {
  std::string before = "# users\nBob:" + des("b", "zz") + ":1:1:Bob\nalice:" + des("old-pw1", "ab") +
                       ":100:10:Alice:19000:1:90:7::\ncarol:" + des("c", "cc") + ":2:2:\n";
  write(before, 0640);
  ino_t was = inode();
  PtyProcess p;
  start(p, {"alice"});
  passwords(p, "alice", "new-pw1", "new-pw1");
  ASSERT_TRUE(p.expect("User alice password changed.\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
  std::string after = read_file(gwpasswd());
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(inode(), was);
  // Only the 13 characters of alice's field differ.
  size_t field = before.find("alice:") + 6;
  EXPECT_EQ(after.substr(0, field), before.substr(0, field));
  EXPECT_EQ(after.substr(field + 13), before.substr(field + 13));
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_lookup("alice", &e, false), 1);
  EXPECT_EQ(des("new-pw1", e.password), e.password);
  EXPECT_EQ(e.last_change, 19000);
  EXPECT_NE(log().find(" wardkey: 203 wardkey: alice password changed in /Velmor/Ostrel/sg/gwpasswd\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("new-pw1"), std::string::npos);
}

TEST_F(Wardkey, AFieldOfAnotherLengthIsRewrittenByRename) {
  std::string before = "alice:*:100:10:Alice\nbob:" + des("b", "zz") + ":1:1:Bob\n";
  write(before, 0640);
  ino_t was = inode();
  PtyProcess p;
  start(p, {"alice"});
  passwords(p, "alice", "pw-9876", "pw-9876");
  ASSERT_TRUE(p.expect("User alice password changed.\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(inode(), was);
  struct stat st;
  ASSERT_EQ(stat(gwpasswd().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_lookup("alice", &e, false), 1);
  EXPECT_EQ(des("pw-9876", e.password), e.password);
  EXPECT_NE(read_file(gwpasswd()).find("\nbob:" + des("b", "zz") + ":1:1:Bob\n"), std::string::npos);
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(sg_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gwpasswd", "logfile"}));
}

TEST_F(Wardkey, RefusalsLeaveTheFileAsItWas) {
  std::string before = "alice:" + des("old-pw1", "ab") + ":1:1:A\nBob:" + des("b", "zz") + ":1:1:B\n";
  struct Row {
    const char* id;
    const char* user;
    const char* first;   // null: no prompt expected
    const char* second;
    const char* message;
  } rows[] = {
      {"nine-characters", "alice", "123456789", "123456789", "Verify password doesn't match.\n"},
      {"mismatch", "alice", "abcdefg", "abcdefh", "Verify password doesn't match.\n"},
      {"blank", "alice", "", "", "Password blank, not changed for alice\n"},
      {"unknown", "x", nullptr, nullptr, "Can't lookup user \"x\"\n"},
      {"case-matters", "bob", nullptr, nullptr, "Can't lookup user \"bob\"\n"},
  };
  for (const Row& r : rows) {
    write(before);
    PtyProcess p;
    start(p, {r.user});
    if (r.first) passwords(p, r.user, r.first, r.second);
    EXPECT_TRUE(p.expect(r.message)) << r.id << "\n" << p.output();
    EXPECT_EQ(p.wait(), 1) << r.id;
    EXPECT_EQ(read_file(gwpasswd()), before) << r.id;
  }
}

TEST_F(Wardkey, PromptsForNamesUntilTheInputEnds) {
  write("alice:" + des("a", "ab") + ":1:1:A\n");
  PtyProcess p;
  start(p, {});
  ASSERT_TRUE(p.expect("Gateway user name: "));
  p.send("alice extra words\n");
  passwords(p, "alice", "pw-5555", "pw-5555");
  ASSERT_TRUE(p.expect("User alice password changed.\n")) << p.output();
  ASSERT_TRUE(p.expect("Gateway user name: "));
  p.send("nobody\n");
  ASSERT_TRUE(p.expect("Can't lookup user \"nobody\"\n"));
  ASSERT_TRUE(p.expect("Gateway user name: "));
  p.send_eof();
  EXPECT_EQ(p.wait(), 0);
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_lookup("alice", &e, false), 1);
  EXPECT_EQ(des("pw-5555", e.password), e.password);
}

TEST_F(Wardkey, SaltsComeFromTheAlphabetAndVary) {
  std::set<std::string> salts;
  for (int run = 0; run < 24; run++) {
    PtyProcess p;
    start(p, {"-x", "dave"});
    passwords(p, "dave", "same-pw", "same-pw");
    std::string hash = printed(p, "dave");
    ASSERT_EQ(hash.size(), 13u) << p.output();
    EXPECT_EQ(p.wait(), 0);
    for (char c : hash.substr(0, 2)) EXPECT_NE(strchr(ALPHABET, c), nullptr) << hash;
    salts.insert(hash.substr(0, 2));
  }
  EXPECT_GT(salts.size(), 1u);
  std::set<char> seen;
  for (int i = 0; i < 2000; i++) {
    char salt[3];
    ASSERT_TRUE(crypt_salt(salt));
    ASSERT_NE(strchr(ALPHABET, salt[0]), nullptr);
    seen.insert(salt[0]);
    seen.insert(salt[1]);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(Wardkey, StartUpFailuresEndWithStatus1) {
  // A password file that cannot be opened for writing.
  std::filesystem::create_directory(gwpasswd());
  PtyProcess p;
  start(p, {"alice"});
  EXPECT_TRUE(p.expect("Can't open user file /Velmor/Ostrel/sg/gwpasswd\n")) << p.output();
  EXPECT_EQ(p.wait(), 1);
  // No terminal, no console.
  EXPECT_EQ(testing::run({"setsid", "-w", test_bin("wardkey").c_str(), "-x", "dave"}), 1);
}

// The control daemon on the rewritten file: the new password is taken, the
// old one refused; the gwpasswd scheme agrees.
TEST_F(Wardkey, TheControlDaemonAndTheSchemeTakeTheNewPassword) {
  write("alice:" + des("old-pw1", "ab") + ":100:10:Alice\nbob:" + des("b", "zz") + ":1:1:Bob\n");
  {
    PtyProcess p;
    start(p, {"alice"});
    passwords(p, "alice", "new-pw2", "new-pw2");
    ASSERT_TRUE(p.expect("User alice password changed.\n")) << p.output();
    ASSERT_EQ(p.wait(), 0);
  }
  std::ofstream(sg_ + "/gateway.cf") << "<> allow (telnet noauth)\n";
  std::filesystem::create_directories(root_.path() + "/Velmor/Ostrel/bin");
  std::ofstream(root_.path() + "/Velmor/Ostrel/bin/vpn.exe") << "#!/bin/sh\nexit 0\n";
  chmod((root_.path() + "/Velmor/Ostrel/bin/vpn.exe").c_str(), 0755);

  testing::Programs programs(root_.path());
  programs.start("ctl", {test_bin("ostrelctl"), "run", "-k", "3000", test_bin("wardhub")});
  auto ask = [](const std::string& request) {
    int s = testing::connect_loopback(419);
    if (s < 0) return std::string();
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    for (int i = 0; i < 100 && (got.empty() || got.back() != '\n'); i++) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(s);
    return got;
  };
  ASSERT_TRUE(testing::eventually([&] { return !ask("Ubob b\n").empty(); })) << read_file(root_.path() + "/ctl.err");
  EXPECT_EQ(ask("Ualice new-pw2\n").substr(0, 3), "UOK");
  EXPECT_EQ(ask("Ualice old-pw1\n"), "UNO\n");
  programs.stop_all(5000);

  auth_init();
  AUTH_STATE* st = nullptr;
  ASSERT_EQ(auth_start("gwpasswd", "", 0, &st), 0);
  char prompt[300];
  std::string user = "alice", password = "new-pw2";
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, user.data(), &st), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, password.data(), &st), AUTH_OK);
  auth_end(&st);
}

}  // namespace
}  // namespace ostrel
