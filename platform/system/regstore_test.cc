// The registry store: its file format, the registry calls over it and the
// ostrelreg tool.
#include "platform/system/regstore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/base/paths.h"
#include "platform/system/registry.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/other_user.h"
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
  size_t bad_line;  // the first line that is not a record, for a damaged text
};

TEST(RegStoreFormat, ParseCases) {
  const ParseCase cases[] = {
      {"empty", "", true, 0},
      {"header-only", "ostrel-registry 1\n", true, 0},
      {"key-and-value", "ostrel-registry 1\nK\tSoftware\\A\nV\tx\t4\t64000000\n", true, 0},
      {"bad-header", "ostrel-registry 2\n", false, 1},
      {"no-final-newline", "ostrel-registry 1\nK\tA", false, 2},
      {"value-before-key", "ostrel-registry 1\nV\tx\t4\t00\n", false, 2},
      {"odd-hex", "ostrel-registry 1\nK\tA\nV\tx\t4\t0\n", false, 3},
      {"bad-hex", "ostrel-registry 1\nK\tA\nV\tx\t4\tzz\n", false, 3},
      {"type-too-big", "ostrel-registry 1\nK\tA\nV\tx\t4294967296\t00\n", false, 3},
      {"type-not-number", "ostrel-registry 1\nK\tA\nV\tx\t-1\t00\n", false, 3},
      {"duplicate-key-other-case", "ostrel-registry 1\nK\tA\\b\nK\ta\\B\n", false, 3},
      {"duplicate-value", "ostrel-registry 1\nK\tA\nV\tX\t4\t\nV\tx\t4\t\n", false, 4},
      {"empty-key", "ostrel-registry 1\nK\t\\\\\n", false, 2},
      {"unknown-record", "ostrel-registry 1\nQ\tA\n", false, 2},
      {"extra-field", "ostrel-registry 1\nK\tA\tB\n", false, 2},
      {"line-appended-after-values", "ostrel-registry 1\nK\tA\nV\tx\t3\t00\nK\tB\n#\n", false, 5},
  };
  for (const auto& c : cases) {
    std::vector<RegStoreKey> keys;
    size_t bad_line = 99;
    EXPECT_EQ(regstore_parse(c.text, &keys, &bad_line), c.ok) << c.id;
    EXPECT_EQ(bad_line, c.bad_line) << c.id;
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

// A read scope reads the store once: another thread's change is not seen
// in it, the thread's own is, and after the scope every read is live again.
TEST_F(RegStoreTest, ReadScopeReadsTheStoreOnce) {
  const std::string key = "Software\\Pellfax\\Scope";
  bool created = false;
  ASSERT_EQ(regstore_create_key(key, &created), ERROR_SUCCESS);
  ASSERT_EQ(regstore_set_value(key, "A", REG_SZ, "one"), ERROR_SUCCESS);
  RegStoreValue v;
  {
    RegStoreReadScope scope;
    ASSERT_EQ(regstore_get_value(key, "a", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.data, "one");
    std::thread other([&] { EXPECT_EQ(regstore_set_value(key, "A", REG_SZ, "two"), ERROR_SUCCESS); });
    other.join();
    {
      RegStoreReadScope inner;
      ASSERT_EQ(regstore_get_value(key, "A", &v), ERROR_SUCCESS);
      EXPECT_EQ(v.data, "one");
    }
    ASSERT_EQ(regstore_get_value(key, "A", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.data, "one");
    // The thread's own change reads the store again.
    ASSERT_EQ(regstore_set_value(key, "B", REG_SZ, "mine"), ERROR_SUCCESS);
    ASSERT_EQ(regstore_get_value(key, "B", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.data, "mine");
    ASSERT_EQ(regstore_get_value(key, "A", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.data, "two");
    std::thread again([&] { EXPECT_EQ(regstore_delete_value(key, "A"), ERROR_SUCCESS); });
    again.join();
    std::vector<RegStoreValue> values;
    ASSERT_EQ(regstore_list_values(key, &values), ERROR_SUCCESS);
    EXPECT_EQ(values.size(), 2u);
  }
  EXPECT_EQ(regstore_get_value(key, "A", &v), ERROR_FILE_NOT_FOUND);
}

// A change replaces the file whole, so reads (a program's start reads the
// store) neither take nor wait for the lock that orders changes.
TEST_F(RegStoreTest, ReadsDoNotWaitForAChangeUnderWay) {
  const std::string key = "Software\\Pellfax\\Reads";
  bool created = false;
  ASSERT_EQ(regstore_create_key(key, &created), ERROR_SUCCESS);
  ASSERT_EQ(regstore_set_value(key, "A", REG_SZ, "one"), ERROR_SUCCESS);
  int lock = open((map_path("/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE") + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  std::atomic<bool> read{false};
  std::thread reader([&] {
    RegStoreValue v;
    EXPECT_EQ(regstore_get_value(key, "A", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.data, "one");
    read = true;
  });
  EXPECT_TRUE(testing::eventually([&] { return read.load(); }, 5000));
  close(lock);
  reader.join();
}

TEST_F(RegStoreTest, DamagedStoreIsReportedAndNotOverwritten) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  std::string file = drive_.path() + "/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE";
  std::string problem;
  EXPECT_EQ(regstore_check(&problem), ERROR_SUCCESS);
  std::ofstream(file, std::ios::app) << "garbage\n";
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            static_cast<LONG>(ERROR_BADDB));
  // Reading fails as writing does, and the check names the file and line.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &k), static_cast<LONG>(ERROR_BADDB));
  EXPECT_EQ(regstore_check(&problem), static_cast<LONG>(ERROR_BADDB));
  EXPECT_EQ(problem, file + ", line 3: not a record of the store");
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("garbage"), std::string::npos);
}

// A store longer than one read of the file is read whole: a value past
// the first 64 KiB comes back as set, and the check finds no damage.
TEST_F(RegStoreTest, AStoreLongerThanOneReadIsReadWhole) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Long", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  std::string value(3000, 'v');
  for (int i = 0; i < 40; ++i) {
    value[0] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(RegSetValueExA(k, ("V" + std::to_string(i)).c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()), static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(k);
  std::string file = drive_.path() + "/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE";
  struct stat st = {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 2 * 65536);
  std::string problem;
  EXPECT_EQ(regstore_check(&problem), ERROR_SUCCESS) << problem;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "long", 0, KEY_READ, &k), ERROR_SUCCESS);
  char out[4000] = {};
  DWORD type = 0, size = sizeof out;
  ASSERT_EQ(RegQueryValueExA(k, "V39", nullptr, &type, reinterpret_cast<BYTE*>(out), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(out), std::string(1, 'a' + 39 % 26) + std::string(2999, 'v'));
  RegCloseKey(k);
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

// The store names what programs of every user on the drive root read and
// what a starting packet filter applies (its saved rules), so a store file
// another local user wrote or could write is not read, and a change is
// made only in a folder no one else could write in: there, a file of
// theirs laid under the name of the change's new file would become the
// store, theirs to edit ever after.
class RegStoreOtherUserTest : public RegStoreTest {
 protected:
  static constexpr uid_t kOther = 65534;
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acts as another user: needs root";
    RegStoreTest::SetUp();
    ASSERT_EQ(chmod(drive_.path().c_str(), 0755), 0);
    ASSERT_EQ(set("root's"), ERROR_SUCCESS);
  }
  LONG set(const std::string& text) {
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Saved", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(k, "Filters", 0, REG_BINARY, reinterpret_cast<const BYTE*>(text.data()),
                        static_cast<DWORD>(text.size()));
    RegCloseKey(k);
    return rc;
  }
  // The value as root reads it, or "error N".
  std::string value() {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Saved", 0, KEY_READ, &k);
    char data[64] = {0};
    DWORD size = sizeof data - 1;
    if (rc == ERROR_SUCCESS)
      rc = RegQueryValueExA(k, "Filters", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    if (k != nullptr) RegCloseKey(k);
    return rc == ERROR_SUCCESS ? std::string(data, size) : "error " + std::to_string(rc);
  }
  std::string dir() const { return drive_.path() + "/Velmor/Ostrel/registry"; }
  std::string file() const { return dir() + "/HKEY_LOCAL_MACHINE"; }
};

TEST_F(RegStoreOtherUserTest, AStoreFileAnotherUserCouldWriteIsNotRead) {
  const std::string theirs = "ostrel-registry 1\nK\tSoftware\\Saved\nV\tFilters\t3\t" "6f70656e" "\n";  // "open"
  for (const auto& c : testing::owner_cases(0600, kOther)) {
    ASSERT_EQ(chmod(file().c_str(), 0600), 0) << c.id;
    ASSERT_EQ(chown(file().c_str(), 0, 0), 0) << c.id;
    ASSERT_EQ(set("root's"), ERROR_SUCCESS) << c.id;
    ASSERT_TRUE(c.set_on(file())) << c.id;
    // The other user writes a store of its own wherever it can.
    EXPECT_EQ(testing::append_as_user(kOther, "/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE", theirs, true),
              !c.taken())
        << c.id;
    EXPECT_EQ(value(), c.taken() ? "root's" : "error " + std::to_string(ERROR_ACCESS_DENIED)) << c.id;
    std::string problem;
    EXPECT_EQ(regstore_check(&problem), c.taken() ? ERROR_SUCCESS : static_cast<LONG>(ERROR_ACCESS_DENIED)) << c.id;
    if (!c.taken()) {
      EXPECT_EQ(problem, file() + ": writable by group or others or owned by another user " + c.refusal + "; not read")
          << c.id;
    }
  }
}

// A folder another user could write in holds no store root uses: no change
// is made there (their file laid under the name of the change's new file
// would become the store), and nothing is read from there either (they
// could remove the store, and no saved rules would read as none kept).
TEST_F(RegStoreOtherUserTest, AStoreInAFolderAnotherUserCouldWriteInIsNotUsed) {
  const std::string denied = "error " + std::to_string(ERROR_ACCESS_DENIED);
  struct Case {
    const char* id;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"writable by all (as a build under umask 0 left it)", 0777, 0},
      {"another user's", 0755, kOther},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(set("root's"), ERROR_SUCCESS) << c.id;
    ASSERT_EQ(chown(dir().c_str(), c.owner, c.owner), 0) << c.id;
    ASSERT_EQ(chmod(dir().c_str(), c.mode), 0) << c.id;
    // Their empty file under the name the next change writes first.
    ASSERT_TRUE(testing::append_as_user(kOther, "/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE.new", "", true)) << c.id;
    EXPECT_EQ(set("changed"), static_cast<LONG>(ERROR_ACCESS_DENIED)) << c.id;
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0) << c.id;
    EXPECT_EQ(st.st_uid, 0u) << c.id;
    EXPECT_EQ(value(), denied) << c.id;
    std::string problem;
    EXPECT_EQ(regstore_check(&problem), static_cast<LONG>(ERROR_ACCESS_DENIED)) << c.id;
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(problem, dir() + ": owned by uid " + std::to_string(c.owner) + " with mode " + mode +
                           " (must be root's or uid 0's, writable by no one else); not used")
        << c.id;
    // They remove the store: still refused, not read as an empty store.
    pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
          setresuid(kOther, kOther, kOther) != 0)
        _exit(2);
      _exit(unlink(file().c_str()) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.id;
    EXPECT_EQ(value(), denied) << c.id;
    ASSERT_EQ(unlink((file() + ".new").c_str()), 0) << c.id;
    ASSERT_EQ(chown(dir().c_str(), 0, 0), 0) << c.id;
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0) << c.id;
  }
}

}  // namespace
}  // namespace ostrel
