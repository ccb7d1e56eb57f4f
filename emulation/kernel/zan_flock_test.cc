// Record locks within one process, with several process ids: the edge
// cases of the lock list, sleeping, deadlock refusal and the clean-up of a
// process's locks. Across processes: tests/zankernel.
#include "emulation/kernel/zan_flock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_shmem.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {
namespace {

constexpr int A = 1001, B = 1002, C = 1003;

class FlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zan-flock", false));
    ZanRegisterFlockFamily();
    int created = 0;
    ASSERT_EQ(ZanInitSharedMemory(&created), 1);
    ASSERT_EQ(ZanInitSharedResources(created), 1);
  }
  void TearDown() override {
    ZanSetFlockInterruptEvent(nullptr);
    ZanTerminateSharedMemory();
    for (int f = 0; f < kPoolFamilies; ++f) ZanSetPoolFamily(static_cast<ZanPoolFamily>(f), nullptr, nullptr);
    ShutdownEventSource();
  }
  // 0 or the error.
  int lock(int pid, char type, uint32_t start, uint32_t length, bool wait = false, uint32_t file = 7) {
    flock_view v{};
    v.l_type = type == 'r' ? kReadLock : kWriteLock;
    v.l_pid = pid;
    int e = 0;
    return ZanGetOrWaitForLock(nullptr, 0, file, start, length, pid, 0, wait, &v, &e) == 0 ? 0 : e;
  }
  int unlock(int pid, uint32_t start, uint32_t length) {
    int e = 0;
    return ZanReleaseLock(0, 7, start, length, pid, &e) == 0 ? 0 : e;
  }
  // The locks of pid (or every process's, 0) in list order: "tSTART+LEN".
  std::string held(int pid) {
    std::string out;
    _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
    auto* nodes = reinterpret_cast<LockNode*>(reinterpret_cast<uint8_t*>(s) + s->LockNodePoolOffset);
    for (int32_t k = static_cast<int32_t>(s->LockListHead); k >= 0; k = nodes[k].NextNodeOffset) {
      if (pid && nodes[k].node.l_pid != pid) continue;
      out += (out.empty() ? "" : " ") + std::string(nodes[k].node.l_type == kReadLock ? "r" : "w") +
             std::to_string(nodes[k].offset) + "+" + std::to_string(nodes[k].length);
    }
    return out;
  }
  void sleepers(int n) {
    for (int i = 0; i < 4000 && ZanFlockSleepers() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ZanFlockSleepers(), n);
  }
  testing::DriveRoot drive_;
};

TEST_F(FlockTest, EdgeCases) {
  // An own read lock covering part of a read request: the rest is locked too.
  ASSERT_EQ(lock(A, 'r', 0, 100), 0);
  ASSERT_EQ(lock(A, 'r', 50, 100), 0);
  EXPECT_EQ(held(A), "r0+50 r50+100");
  EXPECT_EQ(lock(B, 'w', 120, 10), 13) << "[100, 150) is locked";
  // A write request over an own read lock converts it.
  ASSERT_EQ(lock(A, 'w', 0, 50), 0);
  EXPECT_EQ(held(A), "w0+50 r50+100");
  // Releasing the middle of a lock leaves both ends.
  ASSERT_EQ(unlock(A, 60, 20), 0);
  EXPECT_EQ(held(A), "w0+50 r50+10 r80+70");
  EXPECT_EQ(unlock(A, 500, 10), 0 /* none overlapped: no error number */);
  // Two readers coexist; a third process's write is refused.
  ASSERT_EQ(lock(B, 'r', 200, 10), 0);
  ASSERT_EQ(lock(C, 'r', 205, 10), 0);
  EXPECT_EQ(lock(A, 'w', 200, 1), 13);
  // A refused upgrade keeps the read lock.
  EXPECT_EQ(lock(B, 'w', 200, 10), 13);
  EXPECT_EQ(held(B), "r200+10");
  // Other files and other ranges do not conflict; a zero length is invalid.
  EXPECT_EQ(lock(B, 'w', 0, 50, false, 8), 0);
  EXPECT_EQ(lock(B, 'w', 150, 50), 0);
  EXPECT_EQ(lock(B, 'w', 0, 0), 22);
  // A lock to the end from a non-zero start neither wraps nor misses.
  ASSERT_EQ(lock(C, 'w', 1000, 0xFFFFFFFFu), 0);
  EXPECT_EQ(lock(A, 'r', 0xFFFFFF00u, 16), 13);
  EXPECT_EQ(lock(A, 'r', 990, 10), 0);
  flock_view v{};
  int e = 0;
  ASSERT_EQ(ZanQueryLockType(0, 7, 0xFFFFFFF0u, 1, A, 0, &v, &e), 0);
  EXPECT_EQ(v.l_pid, C);
  EXPECT_EQ(ZanQueryLockType(0, 7, 0xFFFFFFF0u, 1, A, 1, &v, &e), -1);
  EXPECT_EQ(e, 79);
  // The lock a request would meet: never the caller's own (one of the two
  // comes first in the list), nor a read lock beside a read request.
  ASSERT_EQ(ZanQueryConflictingLock(0, 7, 200, 10, B, kWriteLock, &v, &e), 0);
  EXPECT_EQ(v.l_pid, C);
  EXPECT_EQ(v.l_start, 205);
  ASSERT_EQ(ZanQueryConflictingLock(0, 7, 200, 10, C, kWriteLock, &v, &e), 0);
  EXPECT_EQ(v.l_pid, B);
  EXPECT_EQ(v.l_start, 200);
  EXPECT_EQ(ZanQueryConflictingLock(0, 7, 200, 10, B, kReadLock, &v, &e), -1);
  EXPECT_EQ(e, 79);

  // Every record in use: a release that must cut a lock in two gives 79
  // and changes nothing; so does a request.
  ZanProcessLockCleanup(C);
  for (uint32_t i = 0; lock(C, 'w', 10000 + 10 * i, 5) == 0; ++i) ASSERT_LT(i, 300u);
  std::string before = held(0);
  EXPECT_EQ(unlock(A, 85, 10), 79);
  EXPECT_EQ(lock(A, 'w', 86, 2), 79);
  EXPECT_EQ(held(0), before);
  ZanProtectFlockResources();
  std::string list = EnumList();
  ZanReleaseFlockResources();
  EXPECT_LT(list.size(), 256u);
  EXPECT_EQ(list.substr(list.size() - 3), "-1-");
}

TEST_F(FlockTest, SleepersDeadlockInterruptAndCleanup) {
  ASSERT_EQ(lock(A, 'w', 0, 10), 0);
  ASSERT_EQ(lock(B, 'w', 20, 10), 0);
  int a_waits = -1;
  std::thread t([&] { a_waits = lock(A, 'w', 20, 10, true); });
  sleepers(1);
  EXPECT_EQ(lock(B, 'w', 0, 10, true), 78) << "B would wait for A, which waits for B";
  EXPECT_EQ(held(B), "w20+10");
  // The holder's clean-up wakes its sleeper, which then gets the lock.
  ZanProcessLockCleanup(B);
  t.join();
  EXPECT_EQ(a_waits, 0);
  EXPECT_EQ(held(A), "w0+10 w20+10");
  sleepers(0);

  // Ten sleepers at most; an interrupted wait leaves no record.
  std::vector<std::thread> waiting;
  std::vector<int> results(10, -1);
  for (int i = 0; i < 10; ++i) waiting.emplace_back([&, i] { results[i] = lock(2000 + i, 'r', 5, 1, true); });
  sleepers(10);
  EXPECT_EQ(lock(C, 'r', 5, 1, true), 79);
  ASSERT_EQ(unlock(A, 0, 10), 0);
  for (auto& w : waiting) w.join();
  for (int r : results) EXPECT_EQ(r, 0);
  sleepers(0);
  HANDLE interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ZanSetFlockInterruptEvent(interrupt);
  int interrupted = -1;
  std::thread u([&] { interrupted = lock(C, 'w', 20, 1, true); });
  sleepers(1);
  SetEvent(interrupt);
  u.join();
  EXPECT_EQ(interrupted, 4);
  EXPECT_EQ(ZanFlockSleepers(), 0);
  CloseHandle(interrupt);
}

}  // namespace
}  // namespace ostrel::zan
