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
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/auth/gwpasswd.h"
#include "tests/support/drive_root.h"
#include "tests/support/emulation.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"

namespace ostrel {
namespace {

using testing::PtyProcess;
using testing::read_file;
using testing::test_bin;

// crypt(3) of password under setting (a DES salt or a whole stored hash).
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
    // Against the emulation build, the kernel service serves the root.
    ASSERT_TRUE(kernel_.start(root_.path()));
  }
  void TearDown() override { kernel_.stop(); }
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
  // The crypt text that print-only mode shows for user (the terminal's
  // control sequences, which the emulation's console server writes, left
  // out).
  std::string printed(PtyProcess& p, const std::string& user) {
    std::string mark = "\n" + user + " : ";
    if (!p.expect(user + " : ")) return "";
    if (!p.expect("\n")) return "";
    std::string out = std::regex_replace(p.output(), std::regex("\x1b\\[[0-9;?]*[@-~]"), "");
    size_t at = out.rfind(mark);
    if (at == std::string::npos) return "";
    return out.substr(at + mark.size(), out.find('\n', at + mark.size()) - at - mark.size());
  }
  ino_t inode() const {
    struct stat st;
    return stat(gwpasswd().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string log() const { return read_file(sg_ + "/logfile"); }

  testing::DriveRoot root_;
  std::string sg_;
  testing::EmulationKernel kernel_;
};

TEST_F(Wardkey, PrintOnlyShowsACryptTextAndLeavesTheFileAlone) {
  for (const std::string& file : {std::string("alice:" + des("x", "ab") + ":1:2:A\n"),
                                  "alice:" + des("x", "ab") + ":1:2:A\ndave:" + des("y", "cd") + ":3:4:D\n"}) {
    write(file);
    PtyProcess p;
    start(p, {"-x", "dave"});
    passwords(p, "dave", "s3cret!", "s3cret!");
    std::string hash = printed(p, "dave");
    ASSERT_EQ(hash.rfind(WARDKEY_METHOD, 0), 0u) << p.output();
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
  EXPECT_EQ(printed(p, "carol").rfind(WARDKEY_METHOD, 0), 0u) << p.output();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(gwpasswd()));
}

// A yescrypt field takes a new yescrypt field of the same length in place;
// the rest of the file stays byte for byte.
TEST_F(Wardkey, UpdateReplacesTheFieldInPlace) {
  std::string old_field = wardkey_hash("old-pw1");
  ASSERT_FALSE(old_field.empty());
  std::string before = "# users\nBob:" + des("b", "zz") + ":1:1:Bob\nalice:" + old_field +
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
  size_t field = before.find("alice:") + 6;
  EXPECT_EQ(after.substr(0, field), before.substr(0, field));
  EXPECT_EQ(after.substr(field + old_field.size()), before.substr(field + old_field.size()));
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_lookup("alice", &e, false), 1);
  EXPECT_EQ(des("new-pw1", e.password), e.password);
  EXPECT_NE(std::string(e.password), old_field);
  EXPECT_EQ(e.last_change, 19000);
  EXPECT_NE(log().find(" wardkey: 203 wardkey: alice password changed in /Velmor/Ostrel/sg/gwpasswd\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("new-pw1"), std::string::npos);
}

// A DES field (or "*") becomes a yescrypt field by a rewrite of the file;
// every character of a long password counts.
TEST_F(Wardkey, AFieldOfAnotherLengthIsRewrittenByRename) {
  std::string before = "alice:" + des("old-pw1", "ab") + ":100:10:Alice\nbob:" + des("b", "zz") + ":1:1:Bob\n";
  write(before, 0640);
  ino_t was = inode();
  PtyProcess p;
  start(p, {"alice"});
  const std::string long_pw = "twenty-characters-pw";
  passwords(p, "alice", long_pw, long_pw);
  ASSERT_TRUE(p.expect("User alice password changed.\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(inode(), was);
  struct stat st;
  ASSERT_EQ(stat(gwpasswd().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  GWPASS_ENTRY e;
  ASSERT_EQ(gwpass_lookup("alice", &e, false), 1);
  EXPECT_EQ(std::string(e.password).rfind(WARDKEY_METHOD, 0), 0u) << e.password;
  EXPECT_EQ(des(long_pw, e.password), e.password);
  EXPECT_NE(des(long_pw.substr(0, 8) + "-other-tail!", e.password), e.password);
  EXPECT_NE(des(long_pw.substr(0, 31 - 12) + "x", e.password), e.password);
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
      {"too-long", "alice", "0123456789abcdef0123456789abcdef", nullptr,
       "Password longer than 31 characters, not changed for alice\n"},
      {"mismatch", "alice", "abcdefg", "abcdefh", "Verify password doesn't match.\n"},
      {"blank", "alice", "", "", "Password blank, not changed for alice\n"},
      {"unknown", "x", nullptr, nullptr, "Can't lookup user \"x\"\n"},
      {"case-matters", "bob", nullptr, nullptr, "Can't lookup user \"bob\"\n"},
  };
  for (const Row& r : rows) {
    write(before);
    PtyProcess p;
    start(p, {r.user});
    if (r.first && !r.second) {
      ASSERT_TRUE(p.expect(std::string(r.user) + "'s password: ")) << p.output();
      ASSERT_TRUE(p.send_secret(std::string(r.first) + "\n"));
    } else if (r.first) {
      passwords(p, r.user, r.first, r.second);
    }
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

TEST_F(Wardkey, EveryHashHasAFreshSalt) {
  std::set<std::string> hashes;
  for (int run = 0; run < 3; run++) {
    PtyProcess p;
    start(p, {"-x", "dave"});
    passwords(p, "dave", "same-pw", "same-pw");
    std::string hash = printed(p, "dave");
    EXPECT_EQ(p.wait(), 0);
    ASSERT_EQ(des("same-pw", hash), hash) << p.output();
    hashes.insert(hash);
  }
  for (int i = 0; i < 20; i++) hashes.insert(wardkey_hash("same-pw"));
  EXPECT_EQ(hashes.size(), 23u);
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

// The control daemon already running when a user is added and given a
// long password: the new password is in force at the next request without
// a reload, the same password with another tail is refused, and an old DES
// entry still verifies; the gwpasswd scheme agrees.
TEST_F(Wardkey, TheControlDaemonAndTheSchemeTakeTheNewPasswordWithoutAReload) {
  const std::string before = "alice:" + des("old-pw1", "ab") + ":100:10:Alice\nbob:" + des("b", "zz") + ":1:1:Bob\n";
  write(before);
  std::ofstream(sg_ + "/gateway.cf") << "<> allow (telnet noauth)\n";
  std::filesystem::create_directories(root_.path() + "/Velmor/Ostrel/bin");
  std::ofstream(root_.path() + "/Velmor/Ostrel/bin/vpn.exe") << "#!/bin/sh\nexit 0\n";
  chmod((root_.path() + "/Velmor/Ostrel/bin/vpn.exe").c_str(), 0755);

  testing::Programs programs(root_.path());
  programs.start("ctl", {test_bin("ostrelctl"), "run", "-n", "-k", "3000", test_bin("wardhub")});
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
  EXPECT_EQ(ask("Ucarol anything\n"), "UNO\n");

  write(before + "carol:*:2:2:Carol\n");
  const std::string pw = "carol-pw-20-chars-ok";
  ASSERT_EQ(pw.size(), 20u);
  {
    PtyProcess p;
    start(p, {"alice", "carol"});
    passwords(p, "alice", "new-pw2", "new-pw2");
    ASSERT_TRUE(p.expect("User alice password changed.\n")) << p.output();
    passwords(p, "carol", pw, pw);
    ASSERT_TRUE(p.expect("User carol password changed.\n")) << p.output();
    ASSERT_EQ(p.wait(), 0);
  }
  EXPECT_EQ(ask("Ucarol " + pw + "\n").substr(0, 3), "UOK");
  EXPECT_EQ(ask("Ucarol " + pw.substr(0, 8) + "-other-tail\n"), "UNO\n");
  EXPECT_EQ(ask("Ualice new-pw2\n").substr(0, 3), "UOK");
  EXPECT_EQ(ask("Ualice old-pw1\n"), "UNO\n");
  EXPECT_EQ(ask("Ubob b\n").substr(0, 3), "UOK") << "a DES entry still verifies";
  programs.stop_all(5000);

  auth_init();
  AUTH_STATE* st = nullptr;
  ASSERT_EQ(auth_start("gwpasswd", "", 0, &st), 0);
  char prompt[300];
  std::string user = "carol", password = pw;
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, user.data(), &st), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(auth_respond(prompt, sizeof prompt, password.data(), &st), AUTH_OK);
  auth_end(&st);
}

}  // namespace
}  // namespace ostrel
