// The environment of programs over the runtime as a native parent hands it
// on (the path variables in the runtime's form, the conversion lists, the
// temporary directory), its changes on both sides, and popen and system
// with the host's shell against the native build. The drive root's /bin
// and /usr are the host's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

// Variables of the test process (which the programs inherit) set or unset
// for a while, put back at the end.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class EnvTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zanenv");
    link_host("bin");
    link_host("usr");
    start_keeper(1);
  }
  void link_host(const char* dir) {
    ASSERT_EQ(symlink((std::string("/") + dir).c_str(), (drive_.path() + "/" + dir).c_str()), 0);
  }
  Lines run_env(const std::string& name, const Lines& args) {
    Lines argv = {"zt_env"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProgramResult r = run(name, argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The lines of the runtime's build, which must be the native build's.
  Lines as_native(const std::string& mode) {
    testing::ProgramResult zan = run(mode, {"zt_env", mode});
    testing::ProgramResult native = run(mode + "-native", {"zt_env_native", mode});
    EXPECT_EQ(zan.status, 0) << zan.err;
    EXPECT_EQ(native.status, 0) << native.err;
    EXPECT_EQ(zan.out, native.out);
    return zan.out;
  }
};

// Without ZAN_ENV_CONVERT every variable whose value is paths only is
// converted: a Win32 list to a ':' list of the runtime's form, a host path
// under the drive root to its path there; DISPLAY, HOMEDRIVE and values
// that are no paths stay. A list that begins with its separator (an empty
// first element) is paths only all the same; in a host list only the
// elements under the drive root change, wherever they stand.
TEST_F(EnvTest, ConvertedFromANativeParent) {
  ScopedVariables v({{"FOO", "c:\\bin;d:\\tools"},
                     {"DISPLAY", ":0"},
                     {"HOMEDRIVE", "C:"},
                     {"ZT_DATA", drive_.path() + "/data"},
                     {"ZT_COLORS", "rs=0:di=01;34:ln=01;36"},
                     {"ZT_URL", "http://example.org/x"},
                     {"ZT_LEAD", ":" + drive_.path() + "/data"},
                     {"ZT_WLEAD", ";c:\\bin"},
                     {"ZT_WORD", "c:x"},
                     {"ZT_TAIL", "/usr/bin:" + drive_.path() + "/data"},
                     {"ZT_KEPT", "/usr/bin::/bin"},
                     {"ZAN_ENV_CONVERT", std::nullopt},
                     {"ZAN_ENV_LITERAL", std::nullopt}});
  EXPECT_EQ(run_env("convert", {"show", "FOO", "DISPLAY", "HOMEDRIVE", "ZT_DATA", "ZT_COLORS", "ZT_URL", "ZT_LEAD",
                                "ZT_WLEAD", "ZT_WORD", "ZT_TAIL", "ZT_KEPT"}),
            (Lines{"FOO=[/C=/bin:/D=/tools]", "DISPLAY=[:0]", "HOMEDRIVE=[C:]", "ZT_DATA=[/data]",
                   "ZT_COLORS=[rs=0:di=01;34:ln=01;36]", "ZT_URL=[http://example.org/x]", "ZT_LEAD=[:/data]",
                   "ZT_WLEAD=[:/C=/bin]", "ZT_WORD=[c:x]", "ZT_TAIL=[/usr/bin:/data]", "ZT_KEPT=[/usr/bin::/bin]"}));
}

// A converted value longer than the 4096 characters a program may hand to
// putenv is the runtime's own: the program starts and sees it whole.
TEST_F(EnvTest, LongConvertedValue) {
  std::string name(5000, 'a');
  ScopedVariables v({{"ZT_LONG", drive_.path() + "/" + name}});
  EXPECT_EQ(run_env("long", {"show", "ZT_LONG"}), (Lines{"ZT_LONG=[/" + name + "]"}));
}

// With ZAN_ENV_CONVERT only the built-in names and those it lists are
// converted, a long list read whole; ZAN_ENV_LITERAL keeps PATH as given.
TEST_F(EnvTest, ConversionLists) {
  std::string long_list;
  for (int i = 0; long_list.size() < 190; ++i) long_list += "ZT_NAME_" + std::to_string(i) + ",";
  long_list += "FOO";
  ASSERT_GT(long_list.size(), 127u);
  struct Case {
    std::string convert;
    const char* literal;
    Lines expected;
  };
  for (const Case& c : {Case{"FOO", "PATH", {"FOO=[/C=/bin]", "BAR=[c:\\x]", "PATH=[c:\\bin;c:\\tools]"}},
                        Case{"FOO", nullptr, {"FOO=[/C=/bin]", "BAR=[c:\\x]", "PATH=[/C=/bin:/C=/tools]"}},
                        Case{long_list, nullptr, {"FOO=[/C=/bin]", "BAR=[c:\\x]", "PATH=[/C=/bin:/C=/tools]"}}}) {
    SCOPED_TRACE(c.convert.substr(0, 20));
    ScopedVariables v({{"ZAN_ENV_CONVERT", c.convert},
                       {"ZAN_ENV_LITERAL", c.literal ? std::optional<std::string>(c.literal) : std::nullopt},
                       {"FOO", "c:\\bin"},
                       {"BAR", "c:\\x"},
                       {"PATH", "c:\\bin;c:\\tools"}});
    EXPECT_EQ(run_env("lists", {"show", "FOO", "BAR", "PATH"}), c.expected);
  }
}

// The temporary directories: /TMP when none is set, else taken from each
// other.
TEST_F(EnvTest, TemporaryDirectories) {
  struct Case {
    std::optional<std::string> tmp, tmpdir, temp;
    Lines expected;
  };
  std::string t = drive_.path() + "/t";
  for (const Case& c : {Case{std::nullopt, std::nullopt, std::nullopt, {"TMPDIR=[/TMP]", "TMP unset", "TEMP unset"}},
                        Case{t, std::nullopt, std::nullopt, {"TMPDIR=[/t]", "TMP=[/t]", "TEMP unset"}},
                        Case{std::nullopt, t, "c:\\w", {"TMPDIR=[/t]", "TMP=[/C=/w]", "TEMP=[/C=/w]"}},
                        Case{t, "c:\\d", "c:\\w", {"TMPDIR=[/C=/d]", "TMP=[/t]", "TEMP=[/t]"}}}) {
    ScopedVariables v({{"TMP", c.tmp}, {"TMPDIR", c.tmpdir}, {"TEMP", c.temp}});
    EXPECT_EQ(run_env("tmp", {"show", "TMPDIR", "TMP", "TEMP"}), c.expected);
  }
}

// putenv of NAME= and unsetenv take the variable out of the array (and
// environ); a native child (the shell) no longer sees it; setenv without
// overwrite keeps a set value; a converted value reaches the shell as host
// paths.
TEST_F(EnvTest, ChangesReachNativeChildren) {
  ScopedVariables v({{"FOO", "one"}, {"BAR", "two"}, {"ZAN_ENV_CONVERT", "BAZ"}});
  EXPECT_EQ(run_env("unset", {"unset"}),
            (Lines{"putenv 0", "FOO unset environ 0", "unsetenv 0", "BAR unset environ 0", "setenv 0 1",
                   "BAZ=[/C=/a:/C=/b]",
                   "shell: FOO=unset BAR=unset BAZ=" + drive_.path() + "/a:" + drive_.path() + "/b"}));
}

// Inherited variables taken out, replaced and set again: the others stay
// whole and in their order, the new ones come last, and the heap stays
// sound (the start keeps inherited entries in one block).
TEST_F(EnvTest, InheritedVariablesTakenOutAndBack) {
  ScopedVariables v({{"ZT_A", "1"}, {"ZT_B", "2"}, {"ZT_C", "3"}, {"ZT_D", "4"}, {"ZT_E", "5"}});
  testing::ProgramResult r = run("churn", {"zt_env", "churn"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines zt;
  for (const std::string& line : r.out)
    if (line.rfind("ZT_", 0) == 0) zt.push_back(line);
  EXPECT_EQ(zt, (Lines{"ZT_E=5", "ZT_B=replaced", "ZT_A=back"}));
}

// A fork child keeps the array, and the process environment its native
// children read.
TEST_F(EnvTest, ForkChildKeepsTheEnvironment) {
  EXPECT_EQ(run_env("fork", {"fork"}),
            (Lines{"child ZT_FORKED=[/C=/x] environ 1", "shell: " + drive_.path() + "/x", "parent status 0"}));
}

// getenv("c:") is drive C's current directory.
TEST_F(EnvTest, DriveDirectory) {
  std::filesystem::create_directories(drive_.path() + "/sub");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(drive_.path() + "/sub");
  Lines out = run_env("drive", {"drive"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(out, (Lines{"c:=[C:\\sub]"}));
}

TEST_F(EnvTest, PopenAsNative) {
  EXPECT_EQ(as_native("popen"), (Lines{"[a]", "[b]", "pclose r 0", "got hello there", "pclose w exit 2",
                                       "popen x null EINVAL"}));
}

// system's exit code (errno left as it was), 128 + the signal that ended the shell, a host tool
// found through the PATH a native parent gave, and a wait that a handled
// signal does not end.
TEST_F(EnvTest, SystemAsNative) {
  ScopedVariables v({{"PATH", std::string("/usr/bin:/bin")}});
  EXPECT_EQ(as_native("system"),
            (Lines{"exit 3: 3 errno 0", "term: 143", "found", "host tool: 0", "interrupted wait: 4 caught 1"}));
}

// A command of a host directory that the PATH of the program's native
// parent names, outside the drive: the program cannot name it, yet the
// shell of system() finds it (ZAN_HOST_PATH).
TEST_F(EnvTest, HostProgramsFindTheHostsCommands) {
  char dir_template[] = "/tmp/zanhostcmd-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string command = "zt-host-command-" + std::to_string(getpid());
  std::ofstream(dir + "/" + command) << "#!/bin/sh\necho ran\n";
  ASSERT_EQ(chmod((dir + "/" + command).c_str(), 0755), 0);
  {
    ScopedVariables v({{"PATH", "/usr/bin:/bin:" + dir}});
    EXPECT_EQ(run_env("hostcommand", {"hostcommand", command}), (Lines{"ran", "host command: 0"}));
  }
  std::filesystem::remove_all(dir);
}

// What only the runtime has: popen's last mode letter counts, system(NULL)
// is EFAULT; without a shell system gives 127 and popen ENOENT.
TEST_F(EnvTest, RuntimeRules) {
  EXPECT_EQ(run_env("popenrt", {"popenrt"}), (Lines{"rw writes", "pclose rw 0"}));
  EXPECT_EQ(run_env("systemrt", {"systemrt"}), (Lines{"null: -1 EFAULT"}));
  ASSERT_EQ(unlink((drive_.path() + "/bin").c_str()), 0);
  EXPECT_EQ(run_env("noshell", {"noshell"}), (Lines{"system: 127", "popen: null ENOENT"}));
}

}  // namespace
}  // namespace ostrel::zan
