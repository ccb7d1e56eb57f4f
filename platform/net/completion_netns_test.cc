// Completion ports over loopback TCP: a large write to a slow reader
// completes whole, a reset fails a read with ERROR_NETNAME_DELETED, and
// eight workers serve 2,000 echo connections with every posted operation
// completing exactly once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "tests/support/net.h"

namespace ostrel {
namespace {

constexpr int kPort = 18080;

// A connected pair over loopback: *server is the accepted end.
void tcp_pair(int listener, int* client, int* server) {
  *client = testing::connect_loopback(kPort);
  ASSERT_GE(*client, 0);
  *server = accept(listener, nullptr, nullptr);
  ASSERT_GE(*server, 0);
}

class CompletionTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = testing::listen_loopback(kPort, 512);
    ASSERT_GE(listener_, 0);
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 8);
    ASSERT_NE(port_, nullptr);
  }
  void TearDown() override {
    CloseHandle(port_);
    close(listener_);
  }
  int listener_ = -1;
  HANDLE port_ = nullptr;
};

TEST_F(CompletionTcp, BigWriteToSlowReaderCompletesWhole) {
  int client, server;
  tcp_pair(listener_, &client, &server);
  ASSERT_EQ(CreateIoCompletionPort(server, port_, 1, 0), port_);
  constexpr size_t kSize = 16u << 20;
  std::vector<unsigned char> data(kSize);
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  OVERLAPPED ov{};
  DWORD done = 0;
  BOOL at_once = WriteFile(server, data.data(), static_cast<DWORD>(kSize), &done, &ov);
  ASSERT_FALSE(at_once);  // far more than the socket buffers hold
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // The reader takes small bites, so the write parks many times.
  std::vector<unsigned char> got;
  got.reserve(kSize);
  std::thread reader([&] {
    unsigned char buf[4096];
    while (got.size() < kSize) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* block = nullptr;
  BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &block, 60000);
  reader.join();
  ASSERT_TRUE(ok) << GetLastError();
  EXPECT_EQ(block, &ov);
  EXPECT_EQ(bytes, kSize);
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == data);
  ok = GetQueuedCompletionStatus(port_, &bytes, &key, &block, 100);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
  closesocket(server);
  close(client);
}

TEST_F(CompletionTcp, ResetFailsTheReadWithNetnameDeleted) {
  int client, server;
  tcp_pair(listener_, &client, &server);
  ASSERT_EQ(CreateIoCompletionPort(server, port_, 3, 0), port_);
  char buf[64];
  OVERLAPPED ov{};
  DWORD done;
  ASSERT_FALSE(ReadFile(server, buf, sizeof buf, &done, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  close(client);  // sends a reset
  DWORD bytes = 99;
  ULONG_PTR key = 0;
  OVERLAPPED* block = nullptr;
  EXPECT_FALSE(GetQueuedCompletionStatus(port_, &bytes, &key, &block, 5000));
  EXPECT_EQ(GetLastError(), ERROR_NETNAME_DELETED);
  EXPECT_EQ(block, &ov);
  EXPECT_EQ(key, 3u);
  EXPECT_EQ(ov.Internal, ERROR_NETNAME_DELETED);
  // A read posted after the reset fails at once: 0 bytes or the reset,
  // never a second completion of the failed one.
  BOOL again = ReadFile(server, buf, sizeof buf, &done, &ov);
  if (!again) EXPECT_NE(GetLastError(), ERROR_IO_PENDING);
  else EXPECT_TRUE(GetQueuedCompletionStatus(port_, &bytes, &key, &block, 5000));
  EXPECT_FALSE(GetQueuedCompletionStatus(port_, &bytes, &key, &block, 100));
  closesocket(server);
}

// One echo connection on the server side.
struct Conn {
  int sock = -1;
  char buf[512];
  OVERLAPPED rd{}, wr{};
  std::atomic<int> posted[2]{0, 0};
  std::atomic<int> completed[2]{0, 0};
};

TEST_F(CompletionTcp, EightWorkersServeTwoThousandConnections) {
  constexpr int kWorkers = 8;
  constexpr int kClients = 16;
  constexpr int kPerClient = 125;  // 2,000 connections
  constexpr int kMessage = 300;
  std::mutex conns_lock;
  std::vector<std::unique_ptr<Conn>> conns;
  std::atomic<int> closed{0};
  std::atomic<int> failures{0};

  auto post_read = [&](Conn* c) {
    DWORD d;
    if (ReadFile(c->sock, c->buf, sizeof c->buf, &d, &c->rd) || GetLastError() == ERROR_IO_PENDING) {
      c->posted[0]++;
      return true;
    }
    return false;
  };
  auto finish = [&](Conn* c) {
    closesocket(c->sock);
    closed++;
  };

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
        if (!ov) return;  // stop packet or closed port
        Conn* c = reinterpret_cast<Conn*>(key);
        if (ov == &c->rd) {
          c->completed[0]++;
          if (!ok || bytes == 0) {
            if (!ok) failures++;
            finish(c);
            continue;
          }
          DWORD d;
          if (WriteFile(c->sock, c->buf, bytes, &d, &c->wr) || GetLastError() == ERROR_IO_PENDING) {
            c->posted[1]++;
          } else {
            failures++;
            finish(c);
          }
        } else if (ov == &c->wr) {
          c->completed[1]++;
          if (!ok || !post_read(c)) {
            failures++;
            finish(c);
          }
        } else {
          failures++;
        }
      }
    });
  }

  std::thread acceptor([&] {
    for (int i = 0; i < kClients * kPerClient; ++i) {
      int s = accept(listener_, nullptr, nullptr);
      if (s < 0) {
        failures++;
        return;
      }
      auto c = std::make_unique<Conn>();
      c->sock = s;
      Conn* raw = c.get();
      {
        std::lock_guard<std::mutex> g(conns_lock);
        conns.push_back(std::move(c));
      }
      if (CreateIoCompletionPort(s, port_, reinterpret_cast<ULONG_PTR>(raw), 0) != port_ || !post_read(raw)) {
        failures++;
        closesocket(s);
        closed++;
      }
    }
  });

  std::atomic<int> echoed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::string msg(kMessage, static_cast<char>('a' + t));
      for (int i = 0; i < kPerClient; ++i) {
        int s = testing::connect_loopback(kPort);
        if (s < 0) {
          failures++;
          continue;
        }
        if (send(s, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) failures++;
        std::string back;
        char buf[1024];
        while (back.size() < msg.size()) {
          ssize_t n = recv(s, buf, sizeof buf, 0);
          if (n <= 0) break;
          back.append(buf, n);
        }
        if (back == msg) echoed++;
        close(s);
      }
    });
  }
  for (auto& c : clients) c.join();
  acceptor.join();
  // Every connection ends when its client's close is read.
  for (int i = 0; i < 3000 && closed.load() < kClients * kPerClient; ++i) Sleep(10);
  for (int w = 0; w < kWorkers; ++w) PostQueuedCompletionStatus(port_, 0, 0, nullptr);
  for (auto& w : workers) w.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(echoed.load(), kClients * kPerClient);
  EXPECT_EQ(closed.load(), kClients * kPerClient);
  ASSERT_EQ(conns.size(), static_cast<size_t>(kClients * kPerClient));
  for (auto& c : conns) {
    for (int d = 0; d < 2; ++d) EXPECT_EQ(c->posted[d].load(), c->completed[d].load());
    EXPECT_GE(c->completed[0].load(), 2);  // the message and the end
  }
}

}  // namespace
}  // namespace ostrel
