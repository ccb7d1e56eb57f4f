// Nothing is allocated while a thread holds the object table's lock: in a
// program whose allocator checks its heap, an allocation there that finds
// the heap damaged ends the process, and the way out takes that lock. This
// binary counts every operator new made by a thread that holds the table's
// lock, over the calls that take it.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_table.h"
#include "tests/support/drive_root.h"

namespace {

std::atomic<pthread_mutex_t*> g_watched{nullptr};
std::atomic<int> g_under_lock{0};

void* counted(size_t size) {
  pthread_mutex_t* m = g_watched.load(std::memory_order_relaxed);
  // The owner field of the (robust) mutex names the thread that holds it.
  if (m && __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) == static_cast<int>(syscall(SYS_gettid)))
    g_under_lock.fetch_add(1);
  return malloc(size ? size : 1);
}

}  // namespace

void* operator new(size_t size) {
  void* p = counted(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) {
  void* p = counted(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace ostrel {
namespace {

class SyncLockAllocTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-lockalloc", false)); }
  void TearDown() override {
    g_watched = nullptr;
    drive_.remove();
  }
  testing::DriveRoot drive_;
};

TEST_F(SyncLockAllocTest, TableCallsAllocateNothingUnderTheLock) {
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "lockalloc-first");
  ASSERT_NE(first, nullptr);
  HandleInfo info;
  ASSERT_TRUE(handle_lookup(first, &info));
  g_watched = &static_cast<sync_table::Segment*>(info.data)->h->lock;
  g_under_lock = 0;

  // Enough handles to grow the handle table several times over: created,
  // opened by name and duplicated.
  std::vector<HANDLE> handles;
  for (int i = 0; i < 300; ++i) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    handles.push_back(e);
  }
  for (int i = 0; i < 100; ++i) {
    HANDLE o = OpenEventA(EVENT_ALL_ACCESS, FALSE, "lockalloc-first");
    ASSERT_NE(o, nullptr);
    handles.push_back(o);
    HANDLE d = sync_duplicate_local(first);
    ASSERT_NE(d, nullptr);
    handles.push_back(d);
  }
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "lockalloc-mutex");
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 10, nullptr);
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(semaphore, nullptr);

  // Waits of one, a few and the most handles, for one and for all: each
  // looks at its objects under the lock.
  for (DWORD count : {1u, 3u, 6u, MAXIMUM_WAIT_OBJECTS}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(WaitForMultipleObjects(count, handles.data(), FALSE, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(count, handles.data(), TRUE, 20), WAIT_TIMEOUT);
    for (DWORD i = 0; i < count; ++i) ASSERT_TRUE(SetEvent(handles[i]));
    EXPECT_EQ(WaitForMultipleObjects(count, handles.data(), TRUE, 1000), WAIT_OBJECT_0);
  }
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, nullptr));
  HANDLE pair[2] = {semaphore, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 1000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));

  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_TRUE(CloseHandle(semaphore));
  EXPECT_EQ(g_under_lock.load(), 0);
  g_watched = nullptr;
  EXPECT_TRUE(CloseHandle(first));
}

}  // namespace
}  // namespace ostrel
