#include "platform/base/system.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

TEST(System, ComputerNameFromHostName) {
  struct Row {
    const char* host;
    const char* name;
  } rows[] = {
      {"fw1", "FW1"},
      {"gate.example.org", "GATE"},
      {"averyveryverylonghostname.example", "AVERYVERYVERYLO"},  // 15 characters
      {"exactly15chars-", "EXACTLY15CHARS-"},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(computer_name_of(r.host), r.name) << r.host;
}

TEST(System, GetComputerNameBufferSizes) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string want = computer_name_of(host);

  char buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_EQ(std::string(buf), want);
  EXPECT_EQ(size, want.size());

  // One byte short of the NUL: fails and says how much is needed.
  size = static_cast<DWORD>(want.size());
  EXPECT_FALSE(GetComputerNameA(buf, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, want.size() + 1);
}

TEST(System, ShortPathTable) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"/Velmor/Ostrel/bin/gtcpd.exe", "/Velmor/Ostrel/bin/gtcpd.exe"},  // already short
      {"/Velmor/Ostrel/bin/wardhubd.exe", "/Velmor/Ostrel/bin/wardhubd.exe"},
      {"/Velmor/Ostrel/bin/ostrel_httpd.exe", "/Velmor/Ostrel/bin/OSTREL~1.EXE"},
      {"C:\\Program Files\\x.html", "C:\\PROGRA~1\\X~1.HTM"},
      {"/a/archive.tar.gz", "/a/ARCHIV~1.GZ"},
      {"/a/.profile", "/a/PROFIL~1"},
      {"/a/my file", "/a/MYFILE~1"},
      {"/a/readme.", "/a/README~1"},
  };
  for (const Row& r : rows) EXPECT_EQ(short_path_of(r.in), r.out) << r.in;
}

TEST(System, ModuleFileNameGivesIdentUnderRoot) {
  // The test binary itself, seen from a drive root that holds it.
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string dir = std::filesystem::path(exe).parent_path().parent_path().string();
  setenv("OSTREL_ROOT", dir.c_str(), 1);
  drive_root_reset();

  char buf[PATH_MAX];
  DWORD len = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string expect = std::string(exe).substr(dir.size());
  ASSERT_EQ(len, expect.size());
  EXPECT_EQ(std::string(buf), expect);  // "/bin/platform_system_test"

  // The log's ident: the short path cut at its first '.'.
  char shortp[PATH_MAX];
  DWORD slen = GetShortPathNameA(buf, shortp, sizeof shortp);
  ASSERT_GT(slen, 0u);
  EXPECT_EQ(std::string(shortp), "/bin/PLATFO~1");

  // Too small a buffer: cut, NUL-terminated, full size returned.
  char small[5];
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), expect.substr(0, 4));

  // Short path: too small a buffer gives the size needed; a missing path fails.
  EXPECT_EQ(GetShortPathNameA(buf, shortp, 3), strlen("/bin/PLATFO~1") + 1);
  EXPECT_EQ(GetShortPathNameA("/bin/no_such_program.exe", shortp, sizeof shortp), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  unsetenv("OSTREL_ROOT");
  drive_root_reset();
}

TEST(System, EnvironmentVariables) {
  char buf[16];
  ASSERT_TRUE(SetEnvironmentVariableA("OSTREL_TEST_VAR", "value"));
  EXPECT_EQ(GetEnvironmentVariableA("OSTREL_TEST_VAR", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "value");
  EXPECT_EQ(GetEnvironmentVariableA("OSTREL_TEST_VAR", buf, 5), 6u);  // needs 6 with NUL
  ASSERT_TRUE(SetEnvironmentVariableA("OSTREL_TEST_VAR", nullptr));
  EXPECT_EQ(GetEnvironmentVariableA("OSTREL_TEST_VAR", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_FALSE(SetEnvironmentVariableA("A=B", "x"));
}

// Once private, the process environment and the C library's environ go
// their own ways; the block lists the drive variables first. Run in a
// child of its own, as the change holds for the rest of the process.
TEST(System, PrivateEnvironmentLeavesTheCLibrarysAlone) {
  EXPECT_EXIT(
      {
        setenv("OSTREL_TEST_SHARED", "before", 1);
        setenv("OSTREL_TEST_GONE", "x", 1);
        setenv("OSTREL_TEST_KEPT", "kept", 1);
        environment_make_private();
        setenv("OSTREL_TEST_SHARED", "library", 1);
        bool ok = SetEnvironmentVariableA("OSTREL_TEST_OWN", "platform") &&
                  SetEnvironmentVariableA("=D:", "D:\\x") && getenv("OSTREL_TEST_OWN") == nullptr;
        char buf[64];
        ok = ok && GetEnvironmentVariableA("OSTREL_TEST_SHARED", buf, sizeof buf) == 6 &&
             strcmp(buf, "before") == 0;
        ok = ok && GetEnvironmentVariableA("=D:", buf, sizeof buf) == 4 && strcmp(buf, "D:\\x") == 0;
        char* block = GetEnvironmentStringsA();
        ok = ok && block && strcmp(block, "=D:=D:\\x") == 0;
        bool own = false;
        // The block is the drive variable, then every entry in order, then
        // an empty one.
        std::vector<std::string> expected = environment_strings();
        expected.insert(expected.begin(), "=D:=D:\\x");
        std::vector<std::string> listed;
        size_t size = 0;
        for (const std::string& e : expected) size += e.size() + 1;
        const char* p = block;
        for (; p && *p; p += strlen(p) + 1) {
          own = own || strcmp(p, "OSTREL_TEST_OWN=platform") == 0;
          listed.emplace_back(p);
        }
        ok = ok && listed == expected && p == block + size;
        FreeEnvironmentStringsA(block);
        ok = ok && own && SetEnvironmentVariableA("OSTREL_TEST_OWN", nullptr);
        ok = ok && GetEnvironmentVariableA("OSTREL_TEST_OWN", buf, sizeof buf) == 0 &&
             GetLastError() == ERROR_ENVVAR_NOT_FOUND;
        // Inherited entries share one block: replacing one, removing
        // another and replacing a replaced one leave their neighbours whole.
        ok = ok && SetEnvironmentVariableA("OSTREL_TEST_SHARED", "after") &&
             SetEnvironmentVariableA("OSTREL_TEST_SHARED", "again") && SetEnvironmentVariableA("OSTREL_TEST_GONE", nullptr);
        ok = ok && GetEnvironmentVariableA("OSTREL_TEST_SHARED", buf, sizeof buf) == 5 && strcmp(buf, "again") == 0;
        ok = ok && GetEnvironmentVariableA("OSTREL_TEST_GONE", buf, sizeof buf) == 0;
        ok = ok && GetEnvironmentVariableA("OSTREL_TEST_KEPT", buf, sizeof buf) == 4 && strcmp(buf, "kept") == 0;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(System, GetSystemInfoCountsTheProcessorsThisProcessMayUse) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(CPU_COUNT(&set)));
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
}

}  // namespace
}  // namespace ostrel
