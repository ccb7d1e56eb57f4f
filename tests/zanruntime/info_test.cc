// syslog of programs over the runtime, read back from the drive root's
// event log, and the system-information calls (uname against the host
// kernel, the 1/60 s ticks, confstr, nl_langinfo, dlopen of the program
// itself, ulimit, gettimeofday).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/eventlog.h"
#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

class InfoTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zaninfo");
    start_keeper(1);
  }
  // The program's run in the given mode; its pid from its first line.
  testing::ProgramResult run_info(const std::string& mode, int* pid = nullptr) {
    testing::ProgramResult r = run(mode, {"zt_info", mode});
    EXPECT_FALSE(r.out.empty()) << r.err;
    if (pid && !r.out.empty()) *pid = atoi(r.out[0].c_str() + 4);
    return r;
  }
  // The messages of one event source, oldest first, with their types.
  Lines events(const std::string& source) {
    std::vector<EventRecord> records;
    EXPECT_TRUE(eventlog_read(source, 0, &records));
    Lines out;
    for (const EventRecord& r : records) out.push_back(r.type + " " + (r.strings.empty() ? "" : r.strings[0]));
    return out;
  }
};

// The ident names the source; option 1 puts the pid first; "%m" is the
// error text, '%' in it standing as written.
TEST_F(InfoTest, SyslogUnderTheIdent) {
  int pid = 0;
  testing::ProgramResult r = run_info("syslog", &pid);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string prefix = "Process id " + std::to_string(pid) + ":";
  EXPECT_EQ(events("zb"),
            (Lines{"Error " + prefix + "a No such file or directory",
                   "Warning " + prefix + "b The system cannot find message text for message number 0x%1 in the "
                                         "message file for %2.  7"}));
}

// Without openlog the source is the default facility's name, "user"; the
// facility of that first message becomes the default, under which the
// source opens again after closelog.
TEST_F(InfoTest, SyslogWithoutOpenlog) {
  EXPECT_EQ(run_info("default").status, 0);
  EXPECT_EQ(events("user"), (Lines{"Information first"}));
  EXPECT_EQ(events("daemon"), (Lines{"Information second"}));
}

// setlogmask(0) silences every level and returns its argument; a 5,000
// character message is cut to the 1,024-byte buffer.
TEST_F(InfoTest, SyslogMaskAndLongMessage) {
  testing::ProgramResult r = run_info("mask");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (Lines{r.out[0], "setlogmask 0", "after the long message"}));
  EXPECT_EQ(events("zm"), (Lines{"Information " + std::string(1023, 'x')}));
}

TEST_F(InfoTest, SyslogToTheStandardErrorToo) {
  testing::ProgramResult r = run_info("perror");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "to the standard error too\n");
  EXPECT_EQ(events("zp"), (Lines{"Information to the standard error too\n"}));
}

// LOG_EMERG writes its event and ends the program with status 1.
TEST_F(InfoTest, EmergencyEndsTheProgram) {
  testing::ProgramResult r = run_info("emerg");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.size(), 1u) << r.out.back();
  EXPECT_EQ(events("ze"), (Lines{"Error the end 1"}));
}

TEST_F(InfoTest, InformationCalls) {
  setenv("ZRDIR", "/c=/tools", 1);
  testing::ProgramResult r = run_info("info");
  unsetenv("ZRDIR");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 17u) << r.err;
  struct utsname host;
  ASSERT_EQ(uname(&host), 0);
  unsigned major = 0, minor = 0;
  ASSERT_EQ(sscanf(host.release, "%u.%u", &major, &minor), 2);
  EXPECT_EQ(r.out[1], "uname 0 Windows_NT Pentium " + std::to_string(minor) + " " + std::to_string(major));
  EXPECT_EQ(r.out[2], "sysconf 60 1000 -1 EINVAL");
  EXPECT_EQ(r.out[3], "page " + std::to_string(sysconf(_SC_PAGESIZE)) + " mapped 1");
  // About 60 ticks over a sleep of one second: at least the second.
  long moved = 0;
  ASSERT_EQ(sscanf(r.out[4].c_str(), "times moved %ld", &moved), 1) << r.out[4];
  EXPECT_GE(moved, 59);
  EXPECT_LT(moved, 60 * 60);
  Lines rest(r.out.begin() + 5, r.out.end());
  EXPECT_EQ(rest, (Lines{"confstr 17 [/c=]", "langinfo 66 February", "langinfo 68 March", "langinfo 67 null",
                         "langinfo 101 null", "langinfo 99 Yes", "dlopen self module dlsym 1",
                         "dlsym missing The specified procedure could not be found. ", "dlclose 0",
                         "dlopen mode 2 null EINVAL", "ulimit 1000 2147483647 -1 EINVAL",
                         "gettimeofday 0 agrees 1 milliseconds 1"}));
}

// A sysconf, pathconf or confstr name reaches a program over the runtime
// only by the runtime's numbering: one the runtime's headers define
// compiles, one they do not (the C library's confstr names) does not.
TEST_F(InfoTest, OnlyTheRuntimesConfigurationNamesCompile) {
  std::string dir = drive_.path() + "/src";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  struct Case {
    const char* id;
    const char* expression;
    bool compiles;
  };
  const Case cases[] = {
      {"page-size", "sysconf(_SC_PAGESIZE)", true},
      {"signal-stack", "sysconf(_SC_SIGSTKSZ)", true},
      {"path-max", "pathconf(\"/\", _PC_PATH_MAX)", true},
      {"cs-path", "(long)confstr(_CS_PATH, b, sizeof b)", true},
      {"cs-libc-version", "(long)confstr(_CS_GNU_LIBC_VERSION, b, sizeof b)", false},
      {"cs-v7-env", "(long)confstr(_CS_V7_ENV, b, sizeof b)", false},
  };
  for (const Case& c : cases) {
    std::string source = dir + "/" + c.id + ".c";
    std::ofstream(source) << "#include <unistd.h>\nint main(void) {\n  char b[8];\n  (void)b;\n  return (int)"
                          << c.expression << ";\n}\n";
    testing::ProgramResult r = run(std::string("cc-") + c.id, {"zancc", "-c", source, "-o", dir + "/" + c.id + ".o"});
    EXPECT_EQ(r.status == 0, c.compiles) << c.id << ": " << r.err;
  }
}

}  // namespace
}  // namespace ostrel::zan
