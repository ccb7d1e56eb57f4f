// Completion ports over socket pairs and files: one completion per accepted
// call, none for a failed one, failures and time-outs, aborts on close,
// reused descriptor numbers, shutdown, file reads to the end, armed
// failures and many waiting threads.
#include "platform/net/completion.h"

#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

struct Result {
  BOOL ok;
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* ov;
  DWORD error;
};

Result wait(HANDLE port, DWORD ms = 5000) {
  Result r{};
  r.ok = GetQueuedCompletionStatus(port, &r.bytes, &r.key, &r.ov, ms);
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

// Nothing more is queued (a short wait: completions are queued before the
// call that causes them returns, or by the reactor right after an edge).
void expect_empty(HANDLE port) {
  Result r = wait(port, 100);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.ov, nullptr);
  EXPECT_EQ(r.error, WAIT_TIMEOUT);
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 4);
    ASSERT_NE(port_, nullptr);
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    CloseHandle(port_);
  }
  // A socket pair; the first end is associated with the port under key.
  void pair(int* mine, int* peer, ULONG_PTR key) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    *mine = sv[0];
    *peer = sv[1];
    fds_.push_back(sv[1]);
    ASSERT_EQ(CreateIoCompletionPort(*mine, port_, key, 0), port_);
  }
  HANDLE port_ = nullptr;
  std::vector<int> fds_;
};

TEST_F(Completion, TimeOutAndPostedPackets) {
  expect_empty(port_);
  OVERLAPPED ov{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 7, 42, &ov));
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 43, nullptr));
  Result a = wait(port_), b = wait(port_);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.bytes, 7u);
  EXPECT_EQ(a.key, 42u);
  EXPECT_EQ(a.ov, &ov);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.key, 43u);
  EXPECT_EQ(b.ov, nullptr);
  expect_empty(port_);
}

TEST_F(Completion, ReadAtOnceOrLaterQueuesExactlyOne) {
  int s, peer;
  pair(&s, &peer, 5);
  char buf[64];
  OVERLAPPED ov{};
  // Data already there: TRUE at once, and still one completion.
  ASSERT_EQ(write(peer, "hello", 5), 5);
  DWORD done = 0;
  ASSERT_TRUE(ReadFile(s, buf, sizeof buf, &done, &ov));
  EXPECT_EQ(done, 5u);
  Result r = wait(port_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 5u);
  EXPECT_EQ(r.key, 5u);
  EXPECT_EQ(r.ov, &ov);
  expect_empty(port_);
  // Nothing there: pending, completes when data comes.
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &done, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // A second read while one is outstanding is refused and queues nothing.
  OVERLAPPED other{};
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &done, &other));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  expect_empty(port_);
  ASSERT_EQ(write(peer, "abc", 3), 3);
  r = wait(port_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(ov.InternalHigh, 3u);
  expect_empty(port_);
  // The peer's orderly end completes a read with 0 bytes.
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &done, &ov));
  shutdown(peer, SHUT_WR);
  r = wait(port_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.ov, &ov);
}

TEST_F(Completion, CallsThatFailAtOnceQueueNothing) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fds_.push_back(sv[0]);
  fds_.push_back(sv[1]);
  char buf[8];
  OVERLAPPED ov{};
  DWORD done;
  // Not associated.
  EXPECT_FALSE(ReadFile(sv[0], buf, sizeof buf, &done, &ov));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // No block.
  ASSERT_EQ(CreateIoCompletionPort(sv[0], port_, 1, 0), port_);
  EXPECT_FALSE(ReadFile(sv[0], buf, sizeof buf, &done, static_cast<OVERLAPPED*>(nullptr)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Associated twice.
  EXPECT_EQ(CreateIoCompletionPort(sv[0], port_, 2, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A write to a peer that is gone fails at once.
  close(sv[1]);
  fds_.pop_back();
  EXPECT_FALSE(WriteFile(sv[0], "x", 1, &done, &ov));
  EXPECT_EQ(GetLastError(), ERROR_NETNAME_DELETED);
  expect_empty(port_);
}

TEST_F(Completion, ArmedFailuresFailOnceAndQueueNothing) {
  int s, peer;
  pair(&s, &peer, 1);
  char buf[8];
  OVERLAPPED ov{};
  DWORD done;
  ASSERT_EQ(write(peer, "data", 4), 4);
  platform_fail_next("ReadFile", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &done, &ov));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  platform_fail_next("WriteFile", ERROR_GEN_FAILURE);
  EXPECT_FALSE(WriteFile(s, "x", 1, &done, &ov));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  expect_empty(port_);
  platform_fail_next("PostQueuedCompletionStatus", ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_FALSE(PostQueuedCompletionStatus(port_, 1, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  expect_empty(port_);
  platform_fail_next("CreateIoCompletionPort", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // The next read works again and its completion is the only one.
  ASSERT_TRUE(ReadFile(s, buf, sizeof buf, &done, &ov));
  platform_fail_next("GetQueuedCompletionStatus", ERROR_INVALID_HANDLE);
  Result r = wait(port_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.ov, nullptr);
  EXPECT_EQ(r.error, ERROR_INVALID_HANDLE);
  r = wait(port_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 4u);
  expect_empty(port_);
  platform_fail_next("closesocket", ERROR_INVALID_HANDLE);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(closesocket(s), 0);
}

// Fills the socket's send buffer so a write of the rest parks.
TEST_F(Completion, CloseFailsOutstandingReadAndWriteWithAbort) {
  int s, peer;
  pair(&s, &peer, 9);
  std::vector<char> big(4 << 20, 'x');
  char buf[16];
  OVERLAPPED rd{}, wr{};
  DWORD done;
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &done, &rd));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(WriteFile(s, big.data(), static_cast<DWORD>(big.size()), &done, &wr));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_EQ(closesocket(s), 0);
  std::set<OVERLAPPED*> seen;
  for (int i = 0; i < 2; ++i) {
    Result r = wait(port_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(r.key, 9u);
    seen.insert(r.ov);
  }
  EXPECT_EQ(seen, (std::set<OVERLAPPED*>{&rd, &wr}));
  // The peer reading and closing now wakes nothing of the closed socket.
  char sink[65536];
  while (read(peer, sink, sizeof sink) > 0) {
  }
  expect_empty(port_);
}

TEST_F(Completion, ReusedDescriptorNeverSeesTheOldKey) {
  int s, peer;
  pair(&s, &peer, 1);
  char buf[16];
  OVERLAPPED old_block{};
  DWORD done;
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &done, &old_block));
  int old_number = s;
  ASSERT_EQ(closesocket(s), 0);
  Result r = wait(port_);
  EXPECT_EQ(r.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(r.ov, &old_block);
  // The lowest free number is the one just closed.
  int s2, peer2;
  pair(&s2, &peer2, 2);
  ASSERT_EQ(s2, old_number);
  OVERLAPPED block{};
  EXPECT_FALSE(ReadFile(s2, buf, sizeof buf, &done, &block));
  ASSERT_EQ(send(peer, "old", 3, MSG_NOSIGNAL), -1);  // the old pair is gone
  ASSERT_EQ(write(peer2, "new", 3), 3);
  r = wait(port_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.key, 2u);
  EXPECT_EQ(r.ov, &block);
  expect_empty(port_);
  // Closed without closesocket and reused: associating the new socket fails
  // the old operations, and only the new key completes.
  EXPECT_FALSE(ReadFile(s2, buf, sizeof buf, &done, &block));
  close(s2);
  int s3, peer3;
  pair(&s3, &peer3, 3);
  ASSERT_EQ(s3, old_number);
  r = wait(port_);
  EXPECT_EQ(r.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(r.key, 2u);
  OVERLAPPED third{};
  EXPECT_FALSE(ReadFile(s3, buf, sizeof buf, &done, &third));
  ASSERT_EQ(write(peer3, "z", 1), 1);
  r = wait(port_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.key, 3u);
  expect_empty(port_);
  closesocket(s3);
}

TEST_F(Completion, ShutdownCompletesTheReadWithZero) {
  for (int how : {SHUT_RD, SHUT_RDWR}) {
    int s, peer;
    pair(&s, &peer, 4);
    char buf[16];
    OVERLAPPED ov{};
    DWORD done;
    EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &done, &ov));
    ASSERT_EQ(shutdown(s, how), 0);
    Result r = wait(port_);
    EXPECT_TRUE(r.ok) << how;
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.ov, &ov);
    expect_empty(port_);
    closesocket(s);
  }
}

TEST_F(Completion, FileReadsInStepsEndWithHandleEof) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("completion"));
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  HANDLE f = CreateFileA("/page.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD done;
  ASSERT_TRUE(WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));
  ASSERT_EQ(CreateIoCompletionPort(f, port_, 77, 0), port_);
  OVERLAPPED ov{};
  std::string got;
  char buf[8192];
  for (;;) {
    BOOL ok = ReadFile(f, buf, sizeof buf, &done, &ov);
    if (!ok) {
      EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
      break;
    }
    Result r = wait(port_);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.key, 77u);
    EXPECT_EQ(r.ov, &ov);
    EXPECT_EQ(r.bytes, done);
    got.append(buf, r.bytes);
    ov.Offset += r.bytes;
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(got, data);
  expect_empty(port_);
  // An overlapped write lands at the block's offset and completes whole.
  OVERLAPPED w{};
  w.Offset = 4;
  ASSERT_TRUE(WriteFile(f, "WXYZ", 4, &done, &w));
  Result r = wait(port_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 4u);
  ASSERT_TRUE(CloseHandle(f));
  // A handle value reused after the close is not associated.
  HANDLE again = CreateFileA("/page.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(again, f);
  OVERLAPPED ov2{};
  ASSERT_TRUE(ReadFile(again, buf, 8, &done, &ov2));
  EXPECT_EQ(std::string(buf, 8), data.substr(0, 4) + "WXYZ");
  expect_empty(port_);
  CloseHandle(again);
}

TEST_F(Completion, ManyWaitersTakeEachPacketOnce) {
  constexpr int kThreads = 6;
  constexpr int kPackets = 3000;
  std::vector<std::atomic<int>> count(kPackets);
  std::atomic<int> total{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        Result r = wait(port_, 10000);
        if (!r.ok) return;
        if (r.key == 0) return;  // stop packet
        count[r.key - 1].fetch_add(1);
        total.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, i + 1, nullptr));
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
  for (auto& w : workers) w.join();
  EXPECT_EQ(total.load(), kPackets);
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(count[i].load(), 1) << i;
}

TEST_F(Completion, SynchronousSendWaitsForRoom) {
  int s, peer;
  pair(&s, &peer, 6);
  std::string page(1 << 20, 'p');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < page.size()) {
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
  });
  EXPECT_EQ(completion_send_sync(s, page.data(), static_cast<int>(page.size()), 10000),
            static_cast<int>(page.size()));
  reader.join();
  EXPECT_EQ(got, page);
  // Nobody reads: the time limit ends it.
  EXPECT_EQ(completion_send_sync(s, page.data(), static_cast<int>(page.size()), 200), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  // The peer is gone: a failure, not a hang.
  close(peer);
  fds_.pop_back();
  EXPECT_EQ(completion_send_sync(s, "x", 1, INFINITE), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  expect_empty(port_);
  closesocket(s);
}

// The threads of a port take turns at watching its sockets: when the
// watching one leaves on its time limit, a sleeping one takes over, so a
// read that becomes ready afterwards still completes.
TEST_F(Completion, WaiterLeavingOnTimeOutHandsOverTheWatch) {
  int s, peer;
  pair(&s, &peer, 11);
  std::thread first([&] { wait(port_, 300); });
  Sleep(50);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Result got{};
  std::thread second([&] {
    Result r = wait(port_, INFINITE);
    std::lock_guard<std::mutex> g(m);
    got = r;
    done = true;
    cv.notify_all();
  });
  first.join();
  char buf[16];
  OVERLAPPED ov{};
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_EQ(write(peer, "x", 1), 1);
  bool served;
  {
    std::unique_lock<std::mutex> l(m);
    served = cv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
  }
  if (!served) PostQueuedCompletionStatus(port_, 0, 99, nullptr);  // release the waiter
  second.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.key, 11u);
  EXPECT_EQ(got.ov, &ov);
}

// A thread that took a packet and stays away (blocked in a long call) does
// not keep a packet queued afterwards from a sleeping thread.
TEST_F(Completion, SleeperServesWhileTheRunningThreadStaysAway) {
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 31, nullptr));
  std::mutex m;
  std::condition_variable cv;
  bool took = false, served = false;
  ULONG_PTR got = 0;
  std::thread runner([&] {
    Result r = wait(port_);
    std::unique_lock<std::mutex> l(m);
    took = r.ok;
    cv.notify_all();
    // Away until the other thread was served, or the limit.
    cv.wait_for(l, std::chrono::seconds(30), [&] { return served; });
  });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return took; }));
  }
  std::thread sleeper([&] {
    Result r = wait(port_, INFINITE);
    std::lock_guard<std::mutex> g(m);
    got = r.key;
    served = true;
    cv.notify_all();
  });
  Sleep(50);
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 32, nullptr));
  bool in_time;
  {
    std::unique_lock<std::mutex> l(m);
    in_time = cv.wait_for(l, std::chrono::seconds(30), [&] { return served; });
  }
  if (!in_time) PostQueuedCompletionStatus(port_, 0, 99, nullptr);  // release the sleeper
  sleeper.join();
  runner.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(got, 32u);
}

// On a port of a process with one processor, a thread out with work is as
// many as may run: packets queued meanwhile wake nobody at once, yet the
// sleepers still serve all of them while that thread stays away.
TEST(CompletionPort, SleepersServeBeyondTheProcessorsWhileTheRunningThreadStaysAway) {
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 4);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_NE(port, nullptr);

  std::mutex m;
  std::condition_variable cv;
  bool took = false;
  std::multiset<ULONG_PTR> served;
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 41, nullptr));
  std::thread runner([&] {
    Result r = wait(port);
    std::unique_lock<std::mutex> l(m);
    took = r.ok;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(30), [&] { return served.size() >= 2; });
  });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return took; }));
  }
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 2; ++i) {
    sleepers.emplace_back([&] {
      Result r = wait(port, INFINITE);
      std::lock_guard<std::mutex> g(m);
      served.insert(r.key);
      cv.notify_all();
    });
  }
  Sleep(50);
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 42, nullptr));
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 43, nullptr));
  bool in_time;
  {
    std::unique_lock<std::mutex> l(m);
    in_time = cv.wait_for(l, std::chrono::seconds(30), [&] { return served.size() >= 2; });
  }
  // Releases whichever sleeper was not served.
  for (int i = 0; !in_time && i < 2; ++i) PostQueuedCompletionStatus(port, 0, 99, nullptr);
  for (auto& t : sleepers) t.join();
  runner.join();
  CloseHandle(port);
  EXPECT_TRUE(in_time);
  EXPECT_EQ(served, (std::multiset<ULONG_PTR>{42, 43}));
}

TEST(CompletionPort, ClosingThePortReleasesItsWaiters) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  std::atomic<DWORD> error{0};
  std::thread waiter([&] {
    Result r = wait(port, INFINITE);
    error = r.ok ? 0 : r.error;
  });
  // The waiter may or may not be inside the wait yet: either way it ends.
  ASSERT_TRUE(CloseHandle(port));
  waiter.join();
  EXPECT_TRUE(error == ERROR_ABANDONED_WAIT_0 || error == ERROR_INVALID_HANDLE) << error;
}

}  // namespace
}  // namespace ostrel
