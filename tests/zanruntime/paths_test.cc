// Path translation in a zancc program, under a private drive root with the
// kernel service: C: is the root (working directory C:\work), D: a
// directory beside it declared FAT, E: one beside it on the host's own
// file system. Each row is one conversion and its expected line.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/drives.h"
#include "platform/system/registry.h"
#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

struct Row {
  const char* id;
  std::string arg;  // OP:PATH as zt_path takes it
  std::string expected;
};

class ZanPathsTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    make_root("zanpaths");
    char real[PATH_MAX];
    ASSERT_NE(realpath(drive_.path().c_str(), real), nullptr);
    c_ = real;
    d_ = c_ + "-d";
    e_ = c_ + "-e";
    std::filesystem::create_directories(c_ + "/work");
    std::filesystem::create_directories(d_ + "/Dir");
    std::ofstream(d_ + "/Dir/File") << "x";
    std::filesystem::create_directories(e_ + "/tmp");
    ASSERT_TRUE(set_drive("D:", d_));
    ASSERT_TRUE(set_drive("D:FileSystem", "FAT"));
    ASSERT_TRUE(set_drive("E:", e_));
    programs_.set_root(c_);
    start_keeper(1);
    ASSERT_EQ(chdir((c_ + "/work").c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    ZanRuntimeFixture::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(d_, ignored);
    std::filesystem::remove_all(e_, ignored);
  }
  static bool set_drive(const char* name, const std::string& value) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
      return false;
    bool ok = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
  }
  // Runs zt_path over the rows and compares line by line.
  void check(const std::vector<Row>& rows) {
    std::vector<std::string> args = {testing::test_bin("zt_path")};
    for (const Row& r : rows) args.push_back(r.arg);
    pid_t pid = programs_.start("paths", args);
    ASSERT_GT(pid, 0);
    std::optional<int> status = programs_.wait_exit(pid, 30000);
    ASSERT_EQ(status, 0) << testing::read_file(c_ + "/paths.err");
    std::vector<std::string> out = testing::split_lines(testing::read_file(c_ + "/paths.out"));
    ASSERT_EQ(out.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(out[i], rows[i].expected) << rows[i].id << " " << rows[i].arg;
  }
  std::string old_cwd_, c_, d_, e_;
};

TEST_F(ZanPathsTest, ConversionTable) {
  const std::string a256(256, 'a');
  check({
      {"unix-abs", "W:/usr/bin", "C:\\usr\\bin"},
      {"equals", "W:/e=/tmp/x", "E:\\tmp\\x"},
      {"slashes", "W://e/tmp/x", "E:\\tmp\\x"},
      {"unc-unix", "W://host/share/x", "\\\\host\\share\\x"},
      {"nt-device", "W:\\DosDevices\\E:\\a", "E:\\a"},
      {"null-to-win32", "W:/dev/null", "NUL:"},
      {"null-to-unix", "u:NUL:", "/dev/null"},
      {"null-prefix-is-a-path", "W:/dev/null/x", "C:\\dev\\null\\x"},
      {"relative-full", "W:tmp/x", "C:\\work\\tmp\\x"},
      {"relative-kept", "w:tmp/x", "tmp/x"},
      {"relative-kept-fs", "f:tmp\\x", "tmp\\x"},
      {"three-slashes", "W:///tmp", "C:\\tmp"},
      {"lower-nt-device-is-win32", "w:\\DosDevices\\d:\\tmp", "\\DosDevices\\d:\\tmp"},
      {"drive-alone", "w:/d=", "D:"},
      {"fs-slashes", "F:/e=/tmp/x", "E:/tmp/x"},
      {"nt-refuses-equals", "n:/c=/tmp", "errno 22"},
      {"nt-takes-slashes", "n://c/tmp", "\\DosDevices\\C:\\tmp"},
      {"nt-unchanged", "n:\\DosDevices\\E:\\tmp", "\\DosDevices\\E:\\tmp"},
      {"nt-true-case", "n:d:\\dir\\file", "\\DosDevices\\D:\\Dir\\File"},
      {"nt-missing-part-kept", "n:d:\\dir\\new\\x", "\\DosDevices\\D:\\Dir\\new\\x"},
      {"len-256", "w:<256>", a256},
      {"len-257", "w:<257>", "errno 63"},
      {"len-257-nt", "n:<257>", "errno 63"},
      {"expansion-too-long", "W:<256>", "errno 63"},
      {"empty", "w:", "errno 2"},
      {"empty-zanc", "u:", "errno 2"},
      {"bad-pointer", "w:<bad>", "errno 14"},
      {"bad-pointer-nt", "n:<bad>", "errno 14"},
      {"zanc-win32", "u:E:\\tmp\\x", "/E=/tmp/x"},
      {"zanc-unc", "u:\\\\host\\share", "//host/share"},
      {"zanc-full-relative", "U:x", "/C=/work/x"},
      {"zanc-equals-unchanged", "U:/e=/tmp", "/e=/tmp"},
      {"zr", "z:/usr", "/C=/usr"},
      {"fat-to-unix", "u:D:\\DIR\\FILE", "/D=/dir/file"},
      {"fat-to-win32", "w:/D=/dir/file", "D:\\DIR\\FILE"},
      {"ntfs-to-unix", "u:E:\\DIR\\FILE", "/E=/DIR/FILE"},
      {"ntfs-to-win32", "w:/e=/Dir/File", "E:\\Dir\\File"},
      {"unc-no-folding", "u:\\\\HOST\\SHARE\\X", "//HOST/SHARE/X"},
      {"trailing-dot-kept", "W:x.", "C:\\work\\x."},
      {"dotdot-stops-at-root", "W:/e=/../../x", "E:\\x"},
      {"element-unix", "e:D:\\TMP", "/D=/tmp"},
      {"element-win32", "E:/e=/tmp", "E:\\tmp"},
      {"element-nt-expanded", "e:\\DosDevices\\E:\\a\\..\\b", "/E=/b"},
      {"kind-c", "k:C:\\", "3"},
      {"kind-d", "k:/d=/x", "1"},
      {"kind-relative", "k:x", "0"},
      {"kind-unc", "k://host/share", "0"},
      {"kind-no-drive", "k:Q:\\", "0"},
      {"true-case-root", "t:d:\\", "D:\\"},
      {"true-case-missing", "t:d:\\none", "none"},
  });
}

// ZanClassifyPath: kind, offset of the drive letter or share name, and where
// the path starts after collapsed leading separators.
TEST_F(ZanPathsTest, ClassificationTable) {
  check({
      {"drive-slashes", "c://d/tmp/x", "0 2 0"},
      {"win32", "c:D:\\tmp\\x", "1 0 0"},
      {"win32-rooted", "c:\\tmp\\x", "1 -1 0"},
      {"nt-device", "c:\\DosDevices\\D:\\tmp", "2 12 0"},
      {"nt-lower-is-win32", "c:\\DosDevices\\d:\\tmp", "1 -1 0"},
      {"equals", "c:/d=/tmp/x", "3 1 0"},
      {"relative", "c:tmp/x", "4 -1 0"},
      {"two-slashes-name", "c://host", "4 -1 0"},
      {"unc-unix", "c://host/share/x", "5 7 0"},
      {"unc-win32", "c:\\\\host\\share\\x", "6 7 0"},
      {"unix", "c:/usr/bin", "7 -1 0"},
      {"letter-slash", "c:D:/tmp", "7 0 0"},
      {"mixed", "c:D:\\tmp/x", "7 0 0"},
      {"rooted-mixed", "c:\\tmp/x", "7 -1 0"},
      {"three-slashes", "c:///tmp", "7 -1 2"},
      {"three-mixed", "c:/\\\\usr", "1 -1 2"},
      {"collapsed-equals", "c:////d=/x", "3 4 3"},
      {"predicates-root", "p:D:\\", "1 1 0 "},
      {"predicates-equals-root", "p:/D=/", "1 1 0 "},
      {"predicates-slash", "p:/", "1 1 0 "},
      {"predicates-hidden", "p:/x/.profile", "1 0 1 .profile"},
      {"predicates-dot", "p:a\\.", "1 0 0 ."},
      {"predicates-plain", "p:name", "0 0 0 name"},
  });
}

// ZanNtCreateHardLink makes a second name as link does in the same program
// built natively; an existing name gives 17 and changes nothing; C: to E:
// gives 18 (EXDEV), as across devices natively.
TEST_F(ZanPathsTest, HardLinkAsTheNativeBuildMakesIt) {
  std::ofstream(c_ + "/work/a") << "shared\n";
  std::ofstream(c_ + "/work/n") << "native\n";
  std::ofstream(c_ + "/work/old") << "old\n";
  auto run = [&](const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), testing::test_bin(program.c_str()));
    pid_t pid = programs_.start("native", args);
    EXPECT_EQ(programs_.wait_exit(pid, 30000), std::optional<int>(0)) << testing::read_file(c_ + "/native.err");
    return testing::read_file(c_ + "/native.out");
  };
  EXPECT_EQ(run("zt_native", {"link", "a", "b"}), "rc=0 same=1 links=2 content=shared\n");
  EXPECT_EQ(run("zt_native_native", {"link", "n", "m"}), "rc=0 same=1 links=2 content=native\n");
  EXPECT_EQ(run("zt_native", {"link", "a", "old"}), "rc=-1 errno=17\n");
  EXPECT_EQ(run("zt_native_native", {"link", "n", "old"}), "rc=-1 errno=17\n");
  EXPECT_EQ(testing::read_file(c_ + "/work/old"), "old\n");
  EXPECT_EQ(run("zt_native", {"link", "a", "/e=/tmp/a"}), "rc=-1 errno=18\n");
  EXPECT_FALSE(std::filesystem::exists(e_ + "/tmp/a"));
}

// The name of a running zancc child: its program's Win32 path.
TEST_F(ZanPathsTest, ProcessNameOfARunningChild) {
  std::filesystem::create_directories(c_ + "/bin");
  std::filesystem::copy_file(testing::test_bin("zt_native"), c_ + "/bin/zt_native");
  pid_t child = programs_.start("child", {c_ + "/bin/zt_native", "sleep", "30"});
  ASSERT_GT(child, 0);
  std::string out;
  EXPECT_TRUE(testing::eventually([&] {
    pid_t pid = programs_.start("name", {testing::test_bin("zt_native"), "name", std::to_string(child)});
    programs_.wait_exit(pid, 30000);
    out = testing::read_file(c_ + "/name.out");
    return out == "C:\\bin\\zt_native\n";
  }, 20000, 200)) << out;
}

// A program started in a host directory in a drive keeps it; one started
// outside every drive starts in the drive root (its host directory too, so
// host programs it starts agree) and leaves one warning naming where it was
// started.
TEST_F(ZanPathsTest, StartedOutsideTheDrives) {
  const std::string outside = c_ + "-out";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/here") << "outside\n";
  std::ofstream(c_ + "/here") << "root\n";
  std::ofstream(c_ + "/work/here") << "work\n";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pellfax\\Zantrix\\Zantrix DLL", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  DWORD warnings = 2;
  ASSERT_EQ(RegSetValueExA(k, "LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&warnings), sizeof warnings),
            ERROR_SUCCESS);
  RegCloseKey(k);
  auto started_off = [] { return testing::source_events("Zantrix DLL", 0x80000BD4); };
  struct Case {
    const char* id;
    std::string host_dir;
    std::vector<std::string> expected;
    size_t warnings;
  } cases[] = {
      {"in-drive", c_ + "/work", {"/C=/work", "work"}, 0},
      {"in-root", c_, {"/C=/", "root"}, 0},
      {"outside", outside, {"/C=/", "root"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    size_t before = started_off().size();
    ASSERT_EQ(chdir(c.host_dir.c_str()), 0);
    check({{"cwd", "g:", c.expected[0]}, {"relative", "r:here", c.expected[1]}});
    ASSERT_EQ(started_off().size(), before + c.warnings);
    if (c.warnings) {
      EXPECT_EQ(started_off().back(), std::vector<std::string>{outside});
    }
  }
  // The host directory of a program started outside is the root's.
  pid_t sleeper = programs_.start("sleeper", {testing::test_bin("zt_native"), "sleep", "30"});
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(testing::eventually([&] {
    std::error_code e;
    return std::filesystem::read_symlink("/proc/" + std::to_string(sleeper) + "/cwd", e).string() == c_;
  }, 20000, 100));
  kill(sleeper, SIGKILL);
  programs_.wait_exit(sleeper, 20000);
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace ostrel::zan
