// Named pipes: names, message boundaries, descriptors passed with a message.
#include "platform/files/pipe.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/process/inherit.h"
#include "platform/process/process.h"
#include "platform/sync/section.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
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

std::string read_all(HANDLE h, DWORD* last_error) {
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr)) out.append(buf, n);
  *last_error = GetLastError();
  return out;
}

// Anonymous pipes: bytes waiting, peeking without taking, and the errors of
// a pipe whose other end is gone (a write to it must not end the process
// through the host's SIGPIPE).
TEST_F(PipeTest, AnonymousPipeEnds) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 576));
  EXPECT_EQ(GetFileType(r), FILE_TYPE_PIPE);
  EXPECT_EQ(GetFileType(w), FILE_TYPE_PIPE);
  DWORD n = 0, avail = 0, left = 0;
  ASSERT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u);
  ASSERT_TRUE(WriteFile(w, "hello", 5, &n, nullptr));
  char buf[16] = {};
  ASSERT_TRUE(PeekNamedPipe(r, buf, 3, &n, &avail, &left));
  EXPECT_EQ(std::string(buf, n), "hel");
  EXPECT_EQ(avail, 5u);
  EXPECT_EQ(left, 0u);  // byte mode
  CloseHandle(w);
  // What was written is read before the end shows.
  ASSERT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 5u);
  DWORD error = 0;
  EXPECT_EQ(read_all(r, &error), "hello");
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  EXPECT_FALSE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(r);

  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_EQ(n, 0u);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  CloseHandle(w);
}

// The size asked for is a lower bound of the host pipe's buffer.
TEST_F(PipeTest, AnonymousPipeSize) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 200000));
  EXPECT_GE(fcntl(handle_to_fd(r), F_GETPIPE_SZ), 200000);
  CloseHandle(r);
  CloseHandle(w);
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 576));
  EXPECT_GE(fcntl(handle_to_fd(w), F_GETPIPE_SZ), 576);
  CloseHandle(r);
  CloseHandle(w);
}

TEST_F(PipeTest, NoWaitMode) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 4096));
  DWORD mode = PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(r, &mode, nullptr, nullptr));
  ASSERT_TRUE(SetNamedPipeHandleState(w, &mode, nullptr, nullptr));
  char buf[4096];
  DWORD n = 1;
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  // A full pipe takes what fits, then nothing, without failing.
  memset(buf, 'a', sizeof buf);
  DWORD total = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(WriteFile(w, buf, sizeof buf, &n, nullptr));
    total += n;
    if (n == 0) break;
  }
  EXPECT_EQ(n, 0u);
  EXPECT_GE(total, 4096u);
  mode = PIPE_WAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(r, &mode, nullptr, nullptr));
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_GT(n, 0u);
  // Not a pipe.
  HANDLE f = CreateFileA("/plain", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(SetNamedPipeHandleState(f, &mode, nullptr, nullptr));
  EXPECT_FALSE(PeekNamedPipe(f, nullptr, 0, nullptr, &n, nullptr));
  CloseHandle(f);
  CloseHandle(r);
  CloseHandle(w);
}

// A host program at the other end of an anonymous pipe.
TEST_F(PipeTest, HostProgramAtTheOtherEnd) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(handle_to_fd(w), 1);
    execl("/bin/sh", "sh", "-c", "printf 'one\\ntwo\\n'; seq 1 3", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  CloseHandle(w);
  DWORD error = 0;
  EXPECT_EQ(read_all(r, &error), "one\ntwo\n1\n2\n3\n");
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  CloseHandle(r);
}

// A named pipe's end that a started program inherits stays a pipe end
// there: a message cut by a short read keeps its rest for the next reads
// (a plain descriptor of the socket would drop it).
TEST_F(PipeTest, InheritedEndStaysAPipeEnd) {
  if (const char* value = getenv("PIPE_TEST_INHERITED")) {
    handle_adopt_inherited();
    HANDLE end = handle_from_value(static_cast<uint32_t>(atoi(value)));
    std::string got;
    char part[4];
    DWORD n = 0;
    BOOL whole = FALSE;
    for (int i = 0; i < 5 && !whole; ++i) {
      whole = ReadFile(end, part, sizeof part, &n, nullptr);
      if (!whole && GetLastError() != ERROR_MORE_DATA) break;
      got += "[" + std::string(part, n) + "]";
    }
    DWORD written = 0;
    bool ok = pipe_is_handle(end) && whole && WriteFile(end, got.data(), static_cast<DWORD>(got.size()), &written, nullptr);
    _exit(ok ? 0 : 1);
  }
  const char* name = "\\\\.\\pipe\\inherited";
  HANDLE server = make_pipe(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(SetHandleInformation(client, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // Started with inheritance, as CreateProcessA does (but from a host path).
  setenv("PIPE_TEST_INHERITED", std::to_string(handle_value(client)).c_str(), 1);
  STARTUPINFOA si = {};
  PROCESS_INFORMATION pi = {};
  ProcessStartExtras inherit;
  inherit.inherit_handles = true;
  BOOL started = process_start(nullptr, exe, {exe, "--gtest_filter=PipeTest.InheritedEndStaysAPipeEnd"}, 0, nullptr,
                               &si, &pi, &inherit);
  unsetenv("PIPE_TEST_INHERITED");
  ASSERT_TRUE(started);
  CloseHandle(client);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(server, "0123456789", 10, &written, nullptr));
  char answer[64];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(server, answer, sizeof answer, &n, nullptr));
  EXPECT_EQ(std::string(answer, n), "[0123][4567][89]");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hProcess);
  CloseHandle(server);
}

// The FIFO's server end: one instance, message mode, an overlapped connect
// signalled by its event, a client by CreateFileA, a cut message whose rest
// comes with the next read, and the ends' errors once the other is gone.
TEST_F(PipeTest, OverlappedServerOfOneInstance) {
  const char* name = "\\\\.\\pipe\\fifo9";
  HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 576, 576, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(server), FILE_TYPE_PIPE);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov = {};
  ov.hEvent = event;
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  char buf[64];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(server, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  EXPECT_EQ(CreateFileA("\\\\.\\pipe\\nosuch", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE client = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(client), FILE_TYPE_PIPE);
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  // The one instance is taken.
  EXPECT_EQ(CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  ASSERT_TRUE(WriteFile(client, "0123456789", 10, &n, nullptr));
  ASSERT_TRUE(WriteFile(client, "next", 4, &n, nullptr));
  DWORD avail = 0, left = 0;
  ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &avail, &left));
  EXPECT_GE(avail, 10u);
  EXPECT_EQ(left, 10u);
  EXPECT_FALSE(ReadFile(server, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(buf, n), "0123");
  ASSERT_TRUE(PeekNamedPipe(server, buf, 2, &n, &avail, &left));
  EXPECT_EQ(std::string(buf, n), "45");
  EXPECT_EQ(left, 4u);
  ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "456789");
  ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "next");

  CloseHandle(client);
  EXPECT_FALSE(ReadFile(server, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(WriteFile(server, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(server);
  CloseHandle(event);
}

// A client that is there before the connect; a server closed while its
// overlapped connect still waits.
TEST_F(PipeTest, OverlappedConnectEdges) {
  const char* name = "\\\\.\\pipe\\early";
  HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE, 1, 576,
                                   576, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  CloseHandle(client);
  CloseHandle(server);

  server = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE, 1, 576, 576, 0,
                            nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_TRUE(CloseHandle(server));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
  CloseHandle(ov.hEvent);
}

}  // namespace
}  // namespace ostrel
