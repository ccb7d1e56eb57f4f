// C-library names that programs over the runtime call (the BSD waits,
// killpg, the large-file names, dprintf, mkstemp and mkostemp, O_CLOEXEC,
// poll, pthread_sigmask, strsignal) reach the
// runtime's own calls and print what the native build prints; a call over
// descriptors or processes that the runtime does not have, and a call its
// headers do not declare, do not build.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

class LibcNamesTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zanlibc");
    for (const char* dir : {"bin", "usr", "lib", "lib64"})
      ASSERT_EQ(symlink((std::string("/") + dir).c_str(), (drive_.path() + "/" + dir).c_str()), 0);
    start_keeper(1);
  }
  // The lines of the runtime's build, which must be the native build's.
  Lines as_native(const std::string& mode) {
    testing::ProgramResult zan = run(mode, {"zt_libc", mode});
    testing::ProgramResult native = run(mode + "-native", {"zt_libc_native", mode});
    EXPECT_EQ(zan.status, 0) << zan.err;
    EXPECT_EQ(native.status, 0) << native.err;
    EXPECT_EQ(zan.out, native.out) << mode;
    return zan.out;
  }
  // zancc on a one-line C program; the exit status and what it printed.
  std::pair<int, std::string> compile(const std::string& name, const std::string& text) {
    std::string source = drive_.path() + "/" + name + ".c";
    std::ofstream(source) << text;
    std::string log = drive_.path() + "/" + name + ".log";
    std::string command = "LC_ALL=C " + testing::test_bin("zancc") + " -c " + source + " -o " + drive_.path() + "/" + name +
                          ".o >" + log + " 2>&1";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(log)};
  }
};

TEST_F(LibcNamesTest, AsNative) {
  EXPECT_EQ(as_native("wait3"), (Lines{"wait3 same pid 1 exit 7", "wait3 none -1 errno ECHILD 1"}));
  EXPECT_EQ(as_native("wait4"), (Lines{"wait4 same pid 1 exit 3"}));
  EXPECT_EQ(as_native("killpg"), (Lines{"killpg own group 0 caught 1", "killpg -1 -1 EINVAL 1"}));
  EXPECT_EQ(as_native("large"), (Lines{"open64 1", "write 5", "lseek64 end 5", "fstat64 0 size 5", "ftruncate64 0",
                                       "stat64 0 size 2", "fopen64 1 read 2 [he]"}));
  EXPECT_EQ(as_native("dprintf"), (Lines{"to descriptor 1", "dprintf 16"}));
  EXPECT_EQ(as_native("hostsig"), (Lines{"host child 1 signalled 1 usr1 1"}));
  EXPECT_EQ(as_native("mkstemp"), (Lines{"mkstemp 1 changed 1 mode 600", "mkstemp short -1 EINVAL 1"}));
  EXPECT_EQ(as_native("cloexec"), (Lines{"open 1 cloexec 1", "plain open cloexec 0", "mkostemp 1 cloexec 1"}));
  EXPECT_EQ(as_native("poll"), (Lines{"empty 1 in 0 out 1", "after write 1 in 1 skipped 0", "closed 1 nval 1",
                                      "high empty 1 in 0 out 1", "high after write 1 in 1",
                                      "high writer gone 1 in 1 nval 0"}));
  EXPECT_EQ(as_native("sigmask"), (Lines{"pthread_sigmask 0 blocked 1", "bad how 1"}));
}

// strsignal names the runtime's numbers with the runtime's texts.
TEST_F(LibcNamesTest, StrsignalOfTheRuntime) {
  testing::ProgramResult r = run("strsignal", {"zt_libc", "strsignal"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (Lines{"[user signal 1] [terminated] [Unknown signal 99]"}));
}

TEST_F(LibcNamesTest, CallsOutsideTheRuntimeDoNotBuild) {
  // One program with one such call each: the compiler names every one.
  auto [status, log] = compile("outside",
                               "#define _GNU_SOURCE 1\n"
                               "#include <fcntl.h>\n#include <signal.h>\n#include <sys/file.h>\n#include <sys/wait.h>\n"
                               "#include <unistd.h>\n"
                               "int a(char* b) { return (int)pread(0, b, 1, 0); }\n"
                               "int b(int* p) { return pipe2(p, 0); }\n"
                               "int c(siginfo_t* i) { return waitid(P_ALL, 0, i, WEXITED); }\n"
                               "int d(void) { return openat(3, \"x\", O_RDONLY); }\n"
                               "int e(void) { return sigqueue(1, 2, 3); }\n"
                               "int f(void) { return flock(0, LOCK_EX); }\n");
  EXPECT_NE(status, 0);
  for (const char* message : {"pread is not a call of the runtime", "pipe2 is not a call of the runtime",
                              "waitid is not a call of the runtime", "openat is not a call of the runtime",
                              "flock is not a call of the runtime",
                              "implicit declaration of function 'sigqueue'"})
    EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
  // The same build compiles a program that keeps to the runtime.
  auto [fine_status, fine_log] =
      compile("fine",
              "#include <signal.h>\n#include <unistd.h>\nint f(char* b) { return (int)read(0, b, 1); }\n"
              "int g(void) {\n  struct sigaction a = {0};\n  a.sa_flags = SA_RESTART | SA_NOCLDSTOP;\n"
              "  return sigaction(SIGCHLD, &a, 0);\n}\n");
  EXPECT_EQ(fine_status, 0) << fine_log;
}

}  // namespace
}  // namespace ostrel::zan
