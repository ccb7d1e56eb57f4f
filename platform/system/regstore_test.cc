// The registry store: its file format, the registry calls over it and the
// ostrelreg tool.
#include "platform/system/regstore.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/system/registry.h"
#include "tests/support/drive_root.h"
#include "tests/support/process.h"

namespace ostrel {
namespace {

class RegStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-regstore", false)); }
  testing::DriveRoot drive_;
};

struct ParseCase {
  const char* id;
  const char* text;
  bool ok;
};

TEST(RegStoreFormat, ParseCases) {
  const ParseCase cases[] = {
      {"empty", "", true},
      {"header-only", "ostrel-registry 1\n", true},
      {"key-and-value", "ostrel-registry 1\nK\tSoftware\\A\nV\tx\t4\t64000000\n", true},
      {"bad-header", "ostrel-registry 2\n", false},
      {"no-final-newline", "ostrel-registry 1\nK\tA", false},
      {"value-before-key", "ostrel-registry 1\nV\tx\t4\t00\n", false},
      {"odd-hex", "ostrel-registry 1\nK\tA\nV\tx\t4\t0\n", false},
      {"bad-hex", "ostrel-registry 1\nK\tA\nV\tx\t4\tzz\n", false},
      {"type-too-big", "ostrel-registry 1\nK\tA\nV\tx\t4294967296\t00\n", false},
      {"type-not-number", "ostrel-registry 1\nK\tA\nV\tx\t-1\t00\n", false},
      {"duplicate-key-other-case", "ostrel-registry 1\nK\tA\\b\nK\ta\\B\n", false},
      {"duplicate-value", "ostrel-registry 1\nK\tA\nV\tX\t4\t\nV\tx\t4\t\n", false},
      {"empty-key", "ostrel-registry 1\nK\t\\\\\n", false},
      {"unknown-record", "ostrel-registry 1\nQ\tA\n", false},
      {"extra-field", "ostrel-registry 1\nK\tA\tB\n", false},
  };
  for (const auto& c : cases) {
    std::vector<RegStoreKey> keys;
    EXPECT_EQ(regstore_parse(c.text, &keys), c.ok) << c.id;
  }
}

TEST(RegStoreFormat, RoundTripKeepsNamesAndBytes) {
  std::vector<RegStoreKey> keys = {{"Software\\Tab\there", {{"new\nline", REG_SZ, std::string("a\0b", 3)}}},
                                   {"Other", {}}};
  std::vector<RegStoreKey> back;
  ASSERT_TRUE(regstore_parse(regstore_format(keys), &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].path, keys[0].path);
  EXPECT_EQ(back[0].values[0].name, "new\nline");
  EXPECT_EQ(back[0].values[0].data, std::string("a\0b", 3));
  EXPECT_EQ(back[1].path, "Other");
}

TEST_F(RegStoreTest, CreateSetQueryDeleteWithoutRegardToCase) {
  HKEY k = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Pellfax\\Zantrix\\Zantrix Kernel", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  DWORD v = 100;
  ASSERT_EQ(RegSetValueExA(k, "LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // A parent exists through its child; names match in any case.
  HKEY parent = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\pellfax", 0, KEY_READ, &parent), ERROR_SUCCESS);
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyExA(parent, "zantrix\\ZANTRIX KERNEL", 0, KEY_READ, &opened), ERROR_SUCCESS);
  DWORD type = 0, out = 0, size = sizeof out;
  ASSERT_EQ(RegQueryValueExA(opened, "loglevel", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(out, 100u);
  // A key opened again with other case is the same; a set through one is
  // seen through the other.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\PELLFAX\\Zantrix\\zantrix kernel", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  v = 3;
  ASSERT_EQ(RegSetValueExA(k, "LOGLEVEL", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryValueExA(opened, "LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(out, 3u);
  EXPECT_EQ(RegDeleteValueA(k, "loglevel"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(opened, "LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueA(k, "loglevel"), ERROR_FILE_NOT_FOUND);
  // A key with keys below it is not deleted; a leaf is.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Pellfax"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Pellfax\\Zantrix\\Zantrix Kernel"), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Pellfax", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  RegCloseKey(opened);
  RegCloseKey(parent);
  // The synthesised network keys stay where they were.
  HKEY linkage = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", 0, KEY_READ,
                          &linkage),
            ERROR_SUCCESS);
  RegCloseKey(linkage);
}

TEST_F(RegStoreTest, DamagedStoreIsReportedAndNotOverwritten) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  std::string file = drive_.path() + "/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE";
  std::ofstream(file, std::ios::app) << "garbage\n";
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            static_cast<LONG>(ERROR_BADDB));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("garbage"), std::string::npos);
}

// Runs ostrelreg with the arguments; its status and standard output.
std::pair<int, std::string> ostrelreg(const std::string& args) {
  std::string cmd = testing::test_bin("ostrelreg") + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(RegStoreTest, OstrelregTool) {
  const char* key = "'HKLM\\Software\\Pellfax\\Zantrix\\Zantrix Kernel'";
  struct Step {
    std::string args;
    int status;
    std::string out;
  } steps[] = {
      {std::string("set ") + key + " 'Message Queue Identifiers' REG_DWORD 100", 0, ""},
      {std::string("set ") + key + " Hex REG_DWORD 0x10", 0, ""},
      {std::string("set ") + key + " Text REG_SZ 'hello world'", 0, ""},
      {std::string("query ") + key + " 'message queue identifiers'", 0, "Message Queue Identifiers\tREG_DWORD\t100\n"},
      {std::string("query 'HKEY_LOCAL_MACHINE\\software\\pellfax\\zantrix\\zantrix kernel'"), 0,
       "Message Queue Identifiers\tREG_DWORD\t100\nHex\tREG_DWORD\t16\nText\tREG_SZ\thello world\n"},
      {std::string("delete ") + key + " Hex", 0, ""},
      {std::string("delete ") + key + " Hex", 1, ""},
      {std::string("query ") + key + " Hex", 1, ""},
      {"query 'HKLM\\Software\\Nothing'", 1, ""},
      {std::string("set ") + key + " X REG_DWORD 4294967296", 2, ""},
      {std::string("set ") + key + " X REG_DWORD -1", 2, ""},
      {std::string("set ") + key + " X REG_DWORD 12ab", 2, ""},
      {std::string("set ") + key + " X REG_BINARY 00", 2, ""},
      {"set 'HKCU\\Software' X REG_DWORD 1", 2, ""},
      {"query", 2, ""},
      {"frob 'HKLM\\A'", 2, ""},
      {"delete 'HKLM\\Software\\Pellfax'", 0, ""},
      {std::string("query ") + key, 1, ""},
  };
  for (const auto& s : steps) {
    auto [status, out] = ostrelreg(s.args);
    EXPECT_EQ(status, s.status) << s.args;
    EXPECT_EQ(out, s.out) << s.args;
  }
}

}  // namespace
}  // namespace ostrel
