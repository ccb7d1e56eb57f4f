// The process end set: ends come back under their keys, each once; a
// removed process and a running one are not reported; a wake ends another
// thread's wait; a fork child that lets go of its copy leaves the parent's
// watch whole.
#include "platform/process/endset.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/thread.h"
#include "platform/sync/sync.h"

namespace ostrel {
namespace {

// A child that ends when a byte comes on its pipe, with its process handle.
struct Child {
  int pid = -1;
  int release = -1;
  HANDLE handle = nullptr;

  bool start() {
    int p[2];
    if (pipe(p) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(p[1]);
      char byte;
      _exit(read(p[0], &byte, 1) == 1 ? 0 : 1);
    }
    close(p[0]);
    release = p[1];
    handle = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid));
    return pid > 0 && handle != nullptr;
  }
  void end() {
    if (release >= 0 && write(release, "x", 1) != 1) ADD_FAILURE() << "child " << pid << " not released";
    if (release >= 0) close(release);
    release = -1;
  }
  ~Child() {
    end();
    if (handle) CloseHandle(handle);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

// The keys reported until want of them came, waiting without a bound (a
// missing end shows as the test's time-out, not as a flaky failure).
std::vector<uint64_t> ends(ProcessEndSet* set, size_t want) {
  std::vector<uint64_t> got;
  while (got.size() < want) {
    uint64_t keys[4];
    int n = process_end_set_wait(set, keys, 4, INFINITE);
    if (n < 0) break;
    got.insert(got.end(), keys, keys + n);
  }
  std::sort(got.begin(), got.end());
  return got;
}

TEST(ProcessEndSetTest, EndsComeBackUnderTheirKeysOnce) {
  ProcessEndSet* set = process_end_set_create();
  ASSERT_NE(set, nullptr);
  Child a, b, c, removed;
  ASSERT_TRUE(a.start() && b.start() && c.start() && removed.start());
  ASSERT_TRUE(process_end_set_add(set, a.handle, 11));
  ASSERT_TRUE(process_end_set_add(set, b.handle, 22));
  ASSERT_TRUE(process_end_set_add(set, c.handle, 33));
  ASSERT_TRUE(process_end_set_add(set, removed.handle, 44));
  uint64_t keys[4];
  // Nothing has ended yet.
  EXPECT_EQ(process_end_set_wait(set, keys, 4, 0), 0);
  process_end_set_remove(set, 44);
  removed.end();
  waitpid(removed.pid, nullptr, 0);
  removed.pid = -1;
  a.end();
  c.end();
  EXPECT_EQ(ends(set, 2), (std::vector<uint64_t>{11, 33}));
  // Reported once: b runs on, a and c stay in the set without coming back.
  EXPECT_EQ(process_end_set_wait(set, keys, 4, 0), 0);
  b.end();
  EXPECT_EQ(ends(set, 1), (std::vector<uint64_t>{22}));
  for (uint64_t key : {11, 22, 33}) process_end_set_remove(set, key);
  process_end_set_close(set);
}

TEST(ProcessEndSetTest, RefusesWhatIsNoProcessAndASecondKey) {
  ProcessEndSet* set = process_end_set_create();
  ASSERT_NE(set, nullptr);
  Child a;
  ASSERT_TRUE(a.start());
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(process_end_set_add(set, event, 1));
  EXPECT_FALSE(process_end_set_add(set, nullptr, 1));
  ASSERT_TRUE(process_end_set_add(set, a.handle, 1));
  EXPECT_FALSE(process_end_set_add(set, a.handle, 1));
  // Removing a key the set does not have changes nothing.
  process_end_set_remove(set, 2);
  a.end();
  EXPECT_EQ(ends(set, 1), (std::vector<uint64_t>{1}));
  CloseHandle(event);
  process_end_set_close(set);
}

// Keys added out of order, refused again at the front, middle and back,
// removed from the middle and added between others: each removal takes its
// own member's descriptor, so every other end still comes back under its key.
TEST(ProcessEndSetTest, KeysInAnyOrderKeepTheirOwnMembers) {
  ProcessEndSet* set = process_end_set_create();
  ASSERT_NE(set, nullptr);
  Child children[6];
  for (Child& c : children) ASSERT_TRUE(c.start());
  const uint64_t keys[5] = {30, 10, 50, 20, 40};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(process_end_set_add(set, children[i].handle, keys[i])) << keys[i];
  for (uint64_t key : {10, 30, 50}) EXPECT_FALSE(process_end_set_add(set, children[5].handle, key)) << key;
  process_end_set_remove(set, 25);
  process_end_set_remove(set, 30);
  children[0].end();
  ASSERT_TRUE(process_end_set_add(set, children[5].handle, 35));
  for (int i = 1; i < 6; ++i) children[i].end();
  EXPECT_EQ(ends(set, 5), (std::vector<uint64_t>{10, 20, 35, 40, 50}));
  uint64_t left[4];
  EXPECT_EQ(process_end_set_wait(set, left, 4, 0), 0);
  for (uint64_t key : {10, 20, 35, 40, 50}) process_end_set_remove(set, key);
  process_end_set_close(set);
}

TEST(ProcessEndSetTest, AWakeEndsAnotherThreadsWait) {
  ProcessEndSet* set = process_end_set_create();
  ASSERT_NE(set, nullptr);
  int result = -1;
  std::thread waiter([&] {
    uint64_t keys[2];
    result = process_end_set_wait(set, keys, 2, INFINITE);
  });
  process_end_set_wake(set);
  waiter.join();
  EXPECT_EQ(result, 0);
  process_end_set_close(set);
}

TEST(ProcessEndSetTest, AForkChildLettingGoLeavesTheParentsWatch) {
  ProcessEndSet* set = process_end_set_create();
  ASSERT_NE(set, nullptr);
  Child a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(process_end_set_add(set, a.handle, 5));
  int pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    process_end_set_forget(set);
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  a.end();
  EXPECT_EQ(ends(set, 1), (std::vector<uint64_t>{5}));
  process_end_set_close(set);
}

}  // namespace
}  // namespace ostrel
