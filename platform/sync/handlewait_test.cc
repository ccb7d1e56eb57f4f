#include "platform/sync/handlewait.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/pipe.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

class HandleWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-handlewait", false));
    ASSERT_TRUE(CreatePipe(&r_, &w_, nullptr, 4096));
    sem_ = CreateSemaphoreA(nullptr, 0, 20, nullptr);
    ASSERT_NE(sem_, nullptr);
  }
  void TearDown() override {
    if (r_) CloseHandle(r_);
    if (w_) CloseHandle(w_);
    CloseHandle(sem_);
    drive_.remove();
  }
  testing::DriveRoot drive_;
  HANDLE r_ = nullptr, w_ = nullptr, sem_ = nullptr;
};

// The semaphore ends a wait on an empty pipe and its count is consumed; a
// wait with nothing ready times out.
TEST_F(HandleWaitTest, SemaphoreEndsTheWaitAndTimeOut) {
  HANDLE_READINESS item{r_, READY_IN, 0};
  EXPECT_EQ(WaitForHandlesOrObject(&item, 1, sem_, 50), WAIT_TIMEOUT);
  EXPECT_EQ(item.ready, 0u);
  std::thread releaser([&] {
    Sleep(50);
    ReleaseSemaphore(sem_, 1, nullptr);
  });
  EXPECT_EQ(WaitForHandlesOrObject(&item, 1, sem_, INFINITE), WAIT_OBJECT_0);
  releaser.join();
  EXPECT_EQ(WaitForSingleObject(sem_, 0), WAIT_TIMEOUT) << "the count was consumed";
  // Without handles it is a wait on the object alone.
  ReleaseSemaphore(sem_, 1, nullptr);
  EXPECT_EQ(WaitForHandlesOrObject(nullptr, 0, sem_, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForHandlesOrObject(nullptr, 0, sem_, 20), WAIT_TIMEOUT);
}

// Readiness of both ends: data to read, a full pipe's write end not ready
// until it is drained, a write end whose reader is gone ready (the write
// then fails), a read end whose writer is gone ready (end of data).
TEST_F(HandleWaitTest, PipeEnds) {
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w_, "abc", 3, &n, nullptr));
  HANDLE_READINESS both[2] = {{r_, READY_IN, 0}, {w_, READY_OUT, 0}};
  ASSERT_EQ(WaitForHandlesOrObject(both, 2, sem_, 1000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(both[0].ready, READY_IN);
  EXPECT_EQ(both[1].ready, READY_OUT);

  // Fill the pipe without blocking.
  DWORD mode = PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(w_, &mode, nullptr, nullptr));
  std::vector<char> block(65536, 'x');
  for (int i = 0; i < 64; ++i) {
    n = 0;
    WriteFile(w_, block.data(), static_cast<DWORD>(block.size()), &n, nullptr);
    if (n == 0) break;
  }
  HANDLE_READINESS out{w_, READY_OUT, 0};
  EXPECT_EQ(WaitForHandlesOrObject(&out, 1, sem_, 50), WAIT_TIMEOUT);
  std::thread drainer([&] {
    Sleep(50);
    std::vector<char> sink(1 << 20);
    DWORD got = 0;
    ReadFile(r_, sink.data(), static_cast<DWORD>(sink.size()), &got, nullptr);
  });
  EXPECT_EQ(WaitForHandlesOrObject(&out, 1, sem_, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(out.ready & READY_OUT, READY_OUT);
  drainer.join();

  CloseHandle(r_);
  r_ = nullptr;
  out.ready = 0;
  ASSERT_EQ(WaitForHandlesOrObject(&out, 1, sem_, 1000), WAIT_OBJECT_0 + 1);
  EXPECT_NE(out.ready & READY_ERR, 0u);

  HANDLE r2, w2;
  ASSERT_TRUE(CreatePipe(&r2, &w2, nullptr, 0));
  CloseHandle(w2);
  HANDLE_READINESS in{r2, READY_IN, 0};
  ASSERT_EQ(WaitForHandlesOrObject(&in, 1, nullptr, 1000), WAIT_OBJECT_0 + 1);
  EXPECT_NE(in.ready & READY_HUP, 0u);
  CloseHandle(r2);
}

TEST_F(HandleWaitTest, HandleWithoutDescriptorFails) {
  HANDLE_READINESS item{sem_, READY_IN, 0};
  EXPECT_EQ(WaitForHandlesOrObject(&item, 1, nullptr, 10), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace ostrel
