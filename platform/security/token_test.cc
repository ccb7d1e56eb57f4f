// Tokens: the user of a process by its real uid, the debug privilege that
// opens other users' tokens, programs started as a token's user, acting for
// a user in file access, and the expansion of environment strings.
#include "platform/security/token.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

// A scratch directory everybody may write.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/ostrel-token-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
    if (!path_.empty()) chmod(path_.c_str(), 0777);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool set_debug(bool on) {
  HANDLE self = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &self)) return false;
  TOKEN_PRIVILEGES tp{1, {{{SE_DEBUG_PRIVILEGE, 0}, on ? SE_PRIVILEGE_ENABLED : 0u}}};
  BOOL ok = AdjustTokenPrivileges(self, FALSE, &tp, sizeof tp, nullptr, nullptr);
  bool all = ok && GetLastError() == ERROR_SUCCESS;
  CloseHandle(self);
  return all;
}

std::string user_name_of(HANDLE token) {
  DWORD need = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> info(need);
  if (!GetTokenInformation(token, TokenUser, info.data(), need, &need)) return "";
  char name[256], domain[256];
  DWORD ns = sizeof name, ds = sizeof domain;
  SID_NAME_USE use;
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (!LookupAccountSidA(nullptr, sid, name, &ns, domain, &ds, &use)) return "?";
  return std::string(domain) + "\\" + name;
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    unsetenv("OSTREL_ROOT");
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    nobody_ = {static_cast<unsigned>(pw->pw_uid), static_cast<unsigned>(pw->pw_gid)};
  }
  void TearDown() override { set_debug(false); }
  // A sleeping process as identity.
  PROCESS_INFORMATION sleeper(const ProcessIdentity& identity) {
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(process_create_as(&identity, "/bin/sleep", {"sleep", "60"}, 0, nullptr, nullptr, &pi));
    return pi;
  }
  ProcessIdentity nobody_{};
};

TEST_F(TokenTest, UserOfAProcessByItsRealUid) {
  char computer[64];
  DWORD size = sizeof computer;
  ASSERT_TRUE(GetComputerNameA(computer, &size));
  struct Case {
    ProcessIdentity who;
    std::string user;
  };
  const Case cases[] = {
      {{0, 0}, "NT AUTHORITY\\SYSTEM"},
      {{1, 1}, "NT AUTHORITY\\SERVICE"},
      {nobody_, std::string(computer) + "\\nobody"},
  };
  for (const Case& c : cases) {
    PROCESS_INFORMATION pi = sleeper(c.who);
    HANDLE token = nullptr;
    ASSERT_TRUE(set_debug(false));
    BOOL opened = OpenProcessToken(pi.hProcess, TOKEN_ALL_ACCESS, &token);
    if (c.who.uid != 0) {
      // Another user's token needs the debug privilege.
      EXPECT_FALSE(opened) << c.user;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      ASSERT_TRUE(set_debug(true));
      opened = OpenProcessToken(pi.hProcess, TOKEN_ALL_ACCESS, &token);
    }
    ASSERT_TRUE(opened) << c.user;
    EXPECT_EQ(user_name_of(token), c.user);
    CloseHandle(token);
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
  }
  // The administrator is the root account.
  BYTE sid[68];
  DWORD sid_size = sizeof sid;
  char domain[64];
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, "Administrator", sid, &sid_size, domain, &domain_size, &use));
  BYTE root[68];
  DWORD root_size = sizeof root;
  ASSERT_TRUE(host_user_sid(0, root, &root_size));
  EXPECT_TRUE(EqualSid(sid, root));
}

TEST_F(TokenTest, ProgramRunsAsTheTokensUserWithoutOtherGroups) {
  Scratch dir;
  ASSERT_FALSE(dir.path().empty());
  PROCESS_INFORMATION target = sleeper(nobody_);
  ASSERT_TRUE(set_debug(true));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(target.hProcess, TOKEN_ALL_ACCESS, &token));
  std::string out = dir.path() + "/ids";
  // The words reach the program as they are: no shell reads the line.
  std::string line = "/bin/sh -c \"exec >" + out + "; id -ru; id -rg; id -G; echo \\\"$0\\\"\" \"a;b\"";
  PROCESS_INFORMATION pi{};
  STARTUPINFOA si{};
  si.cb = sizeof si;
  ASSERT_TRUE(CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                   &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hProcess);
  std::string u = std::to_string(nobody_.uid), g = std::to_string(nobody_.gid);
  EXPECT_EQ(testing::read_file(out), u + "\n" + g + "\n" + g + "\na;b\n");

  // Acting for the user in file access, and back.
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  std::string mine = dir.path() + "/made-as-nobody";
  ASSERT_TRUE(static_cast<bool>(std::ofstream(mine) << "x"));
  EXPECT_TRUE(RevertToSelf());
  std::string theirs = dir.path() + "/made-as-root";
  ASSERT_TRUE(static_cast<bool>(std::ofstream(theirs) << "x"));
  struct stat st;
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody_.uid);
  ASSERT_EQ(stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  CloseHandle(token);
  TerminateProcess(target.hProcess, 1);
  CloseHandle(target.hProcess);
}

TEST(ExpandEnvironmentStrings, NamesWithoutRegardToCase) {
  setenv("SystemRoot", "/WINNT", 1);
  unsetenv("OSTREL_NO_SUCH");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"%systemroot%/system32/velmoff.exe", "/WINNT/system32/velmoff.exe"},
      {"%SYSTEMROOT%", "/WINNT"},
      {"%OSTREL_NO_SUCH%/x", "%OSTREL_NO_SUCH%/x"},
      {"100%", "100%"},
      {"%OSTREL_NO_SUCH%%SystemRoot%", "%OSTREL_NO_SUCH%/WINNT"},
      {"%%", "%%"},
  };
  for (const Case& c : cases) {
    char out[256];
    DWORD n = ExpandEnvironmentStringsA(c.in, out, sizeof out);
    EXPECT_EQ(n, strlen(c.out) + 1) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char small[4] = "abc";
  EXPECT_EQ(ExpandEnvironmentStringsA("%SystemRoot%", small, sizeof small), 7u);
  EXPECT_STREQ(small, "abc");
}

}  // namespace
}  // namespace ostrel
