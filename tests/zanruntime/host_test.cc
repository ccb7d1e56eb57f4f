// A program over the runtime among host things: the null device and a FIFO
// of the host opened with truncation, ignored signals across exec and from
// a host parent, a child that became a host program killed and reaped, its
// own end by a signal as a host shell sees it, and a host program's signals
// meeting its actions. Each case prints what the native build of the same
// program prints.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

class HostTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zanhost");
    // The runtime build reaches the host's shell and sleep under the drive
    // root.
    ASSERT_EQ(mkdir((drive_.path() + "/bin").c_str(), 0755), 0);
    for (const char* tool : {"sh", "sleep"})
      ASSERT_EQ(symlink((std::string("/bin/") + tool).c_str(), (drive_.path() + "/bin/" + tool).c_str()), 0);
    // And the test program itself, which execs itself.
    ASSERT_EQ(symlink(testing::test_bin("zt_host").c_str(), (drive_.path() + "/bin/zt_host").c_str()), 0);
    start_keeper(1);
  }

  // Both builds with their own arguments; the runtime's lines, which must
  // be the native build's.
  Lines as_native(const std::string& id, std::vector<std::string> zan_args, std::vector<std::string> native_args) {
    zan_args.insert(zan_args.begin(), "zt_host");
    native_args.insert(native_args.begin(), "zt_host_native");
    testing::ProgramResult zan = run(id, zan_args);
    testing::ProgramResult native = run(id + "-native", native_args);
    EXPECT_EQ(zan.status, 0) << id << ": " << zan.err;
    EXPECT_EQ(native.status, 0) << id << ": " << native.err;
    EXPECT_EQ(zan.out, native.out) << id;
    return zan.out;
  }

  // A host shell's command line around each build (PROG stands for it);
  // what the shell wrote to its output and error.
  std::pair<std::string, std::string> under_shell(const std::string& id, const std::string& command,
                                                  const std::string& program) {
    std::string line = command;
    for (size_t at; (at = line.find("PROG")) != std::string::npos;) line.replace(at, 4, program);
    testing::ProgramResult r = run(id, {"/bin/sh", "-c", line});
    EXPECT_EQ(r.status, 0) << id << ": " << r.err;
    std::string out;
    for (const std::string& l : r.out) out += l + "\n";
    return {out, r.err};
  }
};

TEST_F(HostTest, DevicesAndFifosOpenAsTheHostOpensThem) {
  EXPECT_EQ(as_native("null", {"null"}, {"null"}),
            (Lines{"trunc 1 create 1 fopen 1", "write 1 1", "fprintf 5 fclose 0", "read 0"}));
  std::string fifo = drive_.path() + "/ff";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(as_native("fifo", {"fifo", "/ff"}, {"fifo", fifo}),
            (Lines{"reader 1", "writer 1", "write 2", "read 2 [x]", "no reader -1 ENXIO 1"}));
  // A reader waits for a writer until a handled signal ends the wait.
  EXPECT_EQ(as_native("fifointr", {"fifointr", "/ff"}, {"fifointr", fifo}), (Lines{"open -1 EINTR 1 handled 1"}));
}

TEST_F(HostTest, IgnoredSignalsSurviveExecAndComeFromAHostParent) {
  EXPECT_EQ(as_native("ignexec", {"ignexec"}, {"ignexec"}), (Lines{"survived hup", "exec child exit 0"}));
  // A host shell that ignores SIGPIPE: the write into a pipe without a
  // reader fails, the program lives on.
  const std::string command = "(trap '' PIPE; PROG epipe) | :";
  auto zan = under_shell("epipe", command, testing::test_bin("zt_host"));
  auto native = under_shell("epipe-native", command, testing::test_bin("zt_host_native"));
  EXPECT_EQ(native.second, "write -1 EPIPE 1\n");
  EXPECT_EQ(zan.second, native.second);
}

TEST_F(HostTest, AChildThatBecameAHostProgramIsKilledAndReaped) {
  EXPECT_EQ(as_native("killhost", {"killhost"}, {"killhost"}),
            (Lines{"kill 0", "reaped 1", "host child signal TERM"}));
  // The exec closes the close-on-exec descriptors; one that fails keeps
  // them.
  EXPECT_EQ(as_native("execfail", {"execfail"}, {"execfail"}),
            (Lines{"exec -1 ENOENT 1", "write 1 read 1 [x] cloexec 1"}));
  // A successful one ends the process's record locks on their files; a
  // file still open keeps its lock.
  EXPECT_EQ(as_native("execlock", {"execlock", "/lk", "/bin/zt_host"},
                      {"execlock", drive_.path() + "/lk-native", testing::test_bin("zt_host_native")}),
            (Lines{"locked 0 0", "closed file 0 kept file -1 busy 1", "lock child exit 0"}));
}

// A host shell sees the program ended by the host signal of the same name.
TEST_F(HostTest, ASignalDeathIsSeenByAHostParent) {
  struct Case {
    const char* signal;
    const char* status;
  };
  for (const Case& c : {Case{"term", "143\n"}, Case{"usr1", "138\n"}}) {
    std::string command = std::string("PROG die ") + c.signal + "; echo $?";
    auto zan = under_shell(std::string("die-") + c.signal, command, testing::test_bin("zt_host"));
    auto native = under_shell(std::string("die-native-") + c.signal, command, testing::test_bin("zt_host_native"));
    EXPECT_EQ(native.first, c.status) << c.signal;
    EXPECT_EQ(zan.first, native.first) << c.signal;
  }
}

// A host program's kill meets the program's own actions: ignored, held by
// the mask until released to the handler, a blocking select ended with EINTR,
// and the default action seen by the host shell.
TEST_F(HostTest, HostSignalsMeetTheProgramsActions) {
  const std::string command = "PROG hostsig; echo $?";
  auto zan = under_shell("hostsig", command, testing::test_bin("zt_host"));
  auto native = under_shell("hostsig-native", command, testing::test_bin("zt_host_native"));
  EXPECT_EQ(native.first, "hup ignored\nusr1 pending 1 handled 0\nusr1 handled 1\nselect -1 EINTR 1 handled 1\n138\n");
  EXPECT_EQ(zan.first, native.first) << zan.second;
}

}  // namespace
}  // namespace ostrel::zan
