// Pipes of programs over the runtime, against the same source built
// natively (the native build is the oracle): shell pipelines in every
// pairing, a pipe to the process itself, SIGPIPE; then what only the
// runtime has: non-blocking reads, status, FIFOs by pipe name, mkfifo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

class PipeTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zanpipe");
    start_keeper(1);
  }

  // Runs a shell command line in the drive root (programs named by their
  // place in the build); its exit status.
  int shell(const std::string& name, const std::string& line) {
    pid_t pid = start(name, {"/bin/sh", "-c", "cd '" + drive_.path() + "' && " + line});
    if (pid <= 0) return -1;
    return programs_.wait_exit(pid, 120000).value_or(-1);
  }

  // Runs zt_pipe with args over the runtime and as the native build: the
  // runtime's run ends with 0 and prints what the native one prints. What
  // the runtime's run printed.
  std::vector<std::string> as_native(const std::vector<std::string>& args) {
    std::vector<std::string> zan_args = {"zt_pipe"}, native_args = {"zt_pipe_native"};
    zan_args.insert(zan_args.end(), args.begin(), args.end());
    native_args.insert(native_args.end(), args.begin(), args.end());
    testing::ProgramResult zan = run("zan", zan_args);
    testing::ProgramResult native = run("native", native_args);
    EXPECT_EQ(zan.status, 0);
    EXPECT_EQ(zan.out, native.out);
    return zan.out;
  }

  std::string bin(const char* program) { return testing::test_bin(program); }
  std::string file(const std::string& name) { return testing::read_file(drive_.path() + "/" + name); }
};

// 1 MiB and more in lines through a pipeline, byte for byte, whichever
// build stands at either end.
TEST_F(PipeTest, PipelinesOfEveryPairing) {
  const std::string lines = "40000";
  ASSERT_EQ(shell("expected", bin("zt_pipe_native") + " produce " + lines + " > expected.txt"), 0);
  std::string expected = file("expected.txt");
  ASSERT_GT(expected.size(), 1u << 20);
  struct Pair {
    const char* producer;
    const char* consumer;
  };
  for (const Pair& p : {Pair{"zt_pipe", "zt_pipe"}, Pair{"zt_pipe", "zt_pipe_native"},
                        Pair{"zt_pipe_native", "zt_pipe"}}) {
    SCOPED_TRACE(std::string(p.producer) + " | " + p.consumer);
    EXPECT_EQ(shell("line", bin(p.producer) + " produce " + lines + " | " + bin(p.consumer) +
                                " consume > got.txt 2> end.txt"),
              0);
    EXPECT_TRUE(file("got.txt") == expected) << file("got.txt").size() << " bytes";
    EXPECT_EQ(file("end.txt"), "end 0 \n");
  }
  // A host program at either end.
  EXPECT_EQ(shell("host", "seq 1 20000 | " + bin("zt_pipe") + " consume | sort -n | tail -1 > tail.txt"), 0);
  EXPECT_EQ(file("tail.txt"), "20000\n");
  EXPECT_EQ(shell("head", bin("zt_pipe") + " produce 3 | head -c 12 > head.txt"), 0);
  EXPECT_EQ(file("head.txt"), "line 0000000");
}

TEST_F(PipeTest, PipeToItselfAsNative) {
  EXPECT_EQ(as_native({"self"}),
            (std::vector<std::string>{"write 18", "read 18 to myself and back", "lseek -1 ESPIPE",
                                      "write to the read end -1 EBADF", "read of the write end -1 EBADF",
                                      "after close 0 0"}));
}

// Non-blocking reads through fcntl's status flags: EAGAIN on an empty pipe
// and 0 once every writer is gone.
TEST_F(PipeTest, NonBlockingAsNative) {
  EXPECT_EQ(as_native({"nonblock"}),
            (std::vector<std::string>{"setfl 0 nonblocking 1 read only 1", "empty -1 EAGAIN", "write 3", "read 3",
                                      "end 0 0", "blocking again 0 nonblocking 0"}));
}

// A write with every read end closed: -1 with EPIPE when SIGPIPE is
// ignored or caught; the default action ends the writer by SIGPIPE, as
// natively.
TEST_F(PipeTest, WriteWithNoReaderLeft) {
  for (const char* how : {"ignore", "handle"}) {
    SCOPED_TRACE(how);
    std::vector<std::string> expected = {"writing", "write -1 EPIPE"};
    if (std::string(how) == "handle") expected.insert(expected.begin() + 1, "caught");
    EXPECT_EQ(as_native({"sigpipe", how}), expected);
  }

  pid_t pid = start("default", {"zt_pipe", "sigpipe", "default"});
  EXPECT_EQ(programs_.wait_exit(pid, 60000), std::optional<int>(128 + SIGPIPE));
  EXPECT_EQ(testing::read_file(drive_.path() + "/default.out"), "writing\n");
  testing::ProgramResult native = run("native-default", {"zt_pipe_native", "sigpipe", "default"});
  EXPECT_EQ(native.status, 128 + SIGPIPE);
  EXPECT_EQ(native.out, (std::vector<std::string>{"writing"}));
}

TEST_F(PipeTest, RuntimePipeOperations) {
  EXPECT_EQ(run("nonblock", {"zt_pipert", "nonblock"}).out,
            (std::vector<std::string>{"type Pipe", "setfl 0", "empty -1 EAGAIN", "write 3", "read 3", "end 0 0 eof 1",
                                      "setlk -1 EINVAL", "dupfd 1000 -1 EBADF", "dupfd 5 ok type 4"}));
  EXPECT_EQ(run("status", {"zt_pipert", "status"}).out,
            (std::vector<std::string>{"fstat 0 size 5 kind 0x1000 mode 0600 nlink 1", "fpathconf 512 -1 EINVAL",
                                      "read 5"}));
  EXPECT_EQ(run("mkfifo", {"zt_pipert", "mkfifo"}).out,
            (std::vector<std::string>{"mkfifo -1 ENOSYS", "mkfifo empty -1 ENOENT", "mkfifo null -1 EFAULT"}));
  // The anonymous pipe's buffer size setting: a larger one takes a larger
  // write whole.
  testing::ProgramResult small = run("fill", {"zt_pipert", "fill"});
  ASSERT_EQ(small.out.size(), 1u);
  EXPECT_LT(std::stol(small.out[0].substr(5)), 100000);
  setenv("ZAN_PIPE_BUFFER_SIZE", "0x20000", 1);
  testing::ProgramResult large = run("fill", {"zt_pipert", "fill"});
  unsetenv("ZAN_PIPE_BUFFER_SIZE");
  EXPECT_EQ(large.out, (std::vector<std::string>{"took 100000"}));
  // Standard input from a host pipe is a descriptor of the pipe type.
  EXPECT_EQ(shell("stdin", "echo | " + bin("zt_pipert") + " stdin > stdin.txt"), 0);
  EXPECT_EQ(file("stdin.txt"), "stdin type 4\n");
}

// The first opener of a pipe name makes the server end and returns at once;
// its first read waits for the program that opens the name for writing.
TEST_F(PipeTest, FifoByPipeName) {
  pid_t reader = start("reader", {"zt_pipert", "fifo-read", "queue7"});
  ASSERT_GT(reader, 0);
  ASSERT_TRUE(testing::eventually([&] { return file("reader.out") == "open ok\n"; }, 30000)) << file("reader.out");
  testing::ProgramResult writer = run("writer", {"zt_pipert", "fifo-write", "queue7", "a line for the reader"});
  EXPECT_EQ(writer.out, (std::vector<std::string>{"write 21"}));
  EXPECT_EQ(programs_.wait_exit(reader, 30000), std::optional<int>(0));
  EXPECT_EQ(testing::split_lines(file("reader.out"), true),
            (std::vector<std::string>{"open ok", "read 21 a line for the reader", "end 0 eof 1"}));

  // The writer first: its write waits for the reader.
  pid_t writer_first = start("writer2", {"zt_pipert", "fifo-write", "queue8", "written first"});
  ASSERT_GT(writer_first, 0);
  // Its server end is there once the name's socket is.
  ASSERT_TRUE(testing::eventually(
      [&] { return std::filesystem::exists(drive_.path() + "/.ostrel-pipes/queue8"); }, 30000));
  EXPECT_EQ(file("writer2.out"), "");
  testing::ProgramResult second = run("reader2", {"zt_pipert", "fifo-read", "queue8"});
  EXPECT_EQ(second.out, (std::vector<std::string>{"open ok", "read 13 written first", "end 0 eof 1"}));
  EXPECT_EQ(programs_.wait_exit(writer_first, 30000), std::optional<int>(0));
  EXPECT_EQ(file("writer2.out"), "write 13\n");
}

}  // namespace
}  // namespace ostrel::zan
