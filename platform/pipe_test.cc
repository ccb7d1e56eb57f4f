// Named pipes: names, message boundaries, descriptors passed with a message.
#include "platform/pipe.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-pipe", false));
  }
  void TearDown() override { drive_.remove(); }
  testing::DriveRoot drive_;
};

HANDLE make_pipe(const char* name) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                          255, 1024, 1024, 2000, nullptr);
}

TEST_F(PipeTest, Names) {
  const char* bad[] = {"pipe\\x", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a\\b"};
  for (const char* n : bad) {
    SCOPED_TRACE(n);
    EXPECT_EQ(make_pipe(n), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  HANDLE h = make_pipe("\\\\.\\pipe\\svc42");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // One live pipe per name; the directory is root's alone.
  EXPECT_EQ(make_pipe("\\\\.\\pipe\\svc42"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  struct stat st;
  ASSERT_EQ(stat((drive_.path() + "/.ostrel-pipes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(WaitNamedPipeA("\\\\.\\pipe\\svc42", 100));
  CloseHandle(h);
  EXPECT_FALSE(WaitNamedPipeA("\\\\.\\pipe\\svc42", 100));
  EXPECT_EQ(pipe_open("\\\\.\\pipe\\svc42", GENERIC_READ), INVALID_HANDLE_VALUE);
  h = make_pipe("\\\\.\\pipe\\svc42");  // the name is free again
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Closing a pipe leaves nothing in the pipe directory (its lock file once
// stayed behind for every pipe ever made), and while pipes of one name come
// and go in several threads, no two ever hold the name at once.
TEST_F(PipeTest, ClosedPipeLeavesNothingAndTheNameHasOneOwner) {
  HANDLE h = make_pipe("\\\\.\\pipe\\gone1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string dir = drive_.path() + "/.ostrel-pipes";
  EXPECT_TRUE(std::filesystem::exists(dir + "/gone1.lock"));
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  std::atomic<int> holders{0}, overlaps{0}, owned{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        HANDLE p = make_pipe("\\\\.\\pipe\\contended");
        if (p == INVALID_HANDLE_VALUE) continue;
        ++owned;
        if (++holders > 1) ++overlaps;
        --holders;
        CloseHandle(p);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(owned.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(PipeTest, MessagesCarryDescriptors) {
  HANDLE server = make_pipe("\\\\.\\pipe\\handover7");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread client([&] {
    HANDLE c = pipe_open("\\\\.\\pipe\\handover7", GENERIC_READ);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    char buf[64];
    DWORD n = 0;
    int got[4];
    int ngot = 0;
    ASSERT_TRUE(pipe_read(c, buf, sizeof buf, &n, got, 4, &ngot));
    EXPECT_EQ(std::string(buf, n), "first");
    ASSERT_EQ(ngot, 1);
    ASSERT_EQ(write(got[0], "x", 1), 1);  // the received descriptor works
    close(got[0]);
    // A message larger than the buffer is cut and says so.
    EXPECT_FALSE(pipe_read(c, buf, 3, &n, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_FALSE(pipe_read(c, buf, sizeof buf, &n, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(c);
  });
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  EXPECT_EQ(pipe_peer_pid(server), static_cast<DWORD>(getpid()));
  DWORD written;
  ASSERT_TRUE(pipe_write(server, "first", 5, &written, &fds[1], 1));
  ASSERT_TRUE(pipe_write(server, "second", 6, &written, nullptr, 0));
  close(fds[1]);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  CloseHandle(server);
  client.join();
  close(fds[0]);
}

TEST_F(PipeTest, ConnectTimesOut) {
  HANDLE server = CreateNamedPipeA("\\\\.\\pipe\\lonely", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 1024,
                                   1024, 200, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  CloseHandle(server);
}

}  // namespace
}  // namespace ostrel
