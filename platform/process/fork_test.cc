// process_fork: in the child the parent's other threads count as ended,
// the calling thread's record and the process id are the child's, a view
// inherited from the parent holds its section, and the child serves the
// remote entries under its own pid while the parent goes on serving its
// own.
#include "platform/process/fork.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/error.h"
#include "platform/net/remote.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-fork", false)); }
  testing::DriveRoot drive_;
};

int exit_status(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

DWORD park(void* event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 7;
}

DWORD suspend_and_resume(void* thread) {
  HANDLE h = static_cast<HANDLE>(thread);
  return SuspendThread(h) == 0 && ResumeThread(h) == 1 ? 0 : 1;
}

// Each check of the child is a step of its exit status: 0 when all hold.
TEST_F(ForkTest, ChildHasOnlyTheCallingThread) {
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE worker = CreateThread(nullptr, 0, park, never, 0, nullptr);
  ASSERT_NE(worker, nullptr);
  HANDLE own = thread_open_current();
  ASSERT_NE(own, nullptr);
  int parent = getpid();
  int pid = process_fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (GetCurrentProcessId() != static_cast<DWORD>(getpid())) _exit(1);
    // The worker is the parent's: its handle is signalled here.
    if (WaitForSingleObject(worker, 0) != WAIT_OBJECT_0) _exit(2);
    // The own thread is not: another thread of the child suspends and
    // resumes it.
    if (WaitForSingleObject(own, 0) != WAIT_TIMEOUT) _exit(3);
    HANDLE helper = CreateThread(nullptr, 0, suspend_and_resume, own, 0, nullptr);
    if (!helper || WaitForSingleObject(helper, 20000) != WAIT_OBJECT_0) _exit(4);
    DWORD code = 0;
    if (!GetExitCodeThread(helper, &code) || code != 0) _exit(5);
    _exit(GetCurrentProcessId() == static_cast<DWORD>(parent) ? 6 : 0);
  }
  EXPECT_EQ(exit_status(pid), 0);
  // In the parent the worker runs on.
  EXPECT_EQ(WaitForSingleObject(worker, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(never);
  EXPECT_EQ(WaitForSingleObject(worker, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(worker);
  CloseHandle(own);
  CloseHandle(never);
}

void inherited_view_holds_its_section(bool settled_later);

// A named section whose only hold in the parent is a view: once the parent
// lets go of it, the child's inherited view still holds it; also when the
// parent went on at once and settled the copy only before letting go.
TEST_F(ForkTest, InheritedViewHoldsItsSection) {
  for (bool settled_later : {false, true}) {
    SCOPED_TRACE(settled_later ? "settled later" : "settled at once");
    inherited_view_holds_its_section(settled_later);
  }
}

void inherited_view_holds_its_section(bool settled_later) {
  HANDLE section = CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 4096, "ForkView");
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(CloseHandle(section));
  strcpy(view, "before");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "ForkViewGo");
  ForkSettle settle;
  int pid = settled_later ? process_fork(&settle) : process_fork();
  ASSERT_GE(pid, 0);
  if (pid > 0 && settled_later) process_fork_settle(&settle);
  if (pid == 0) {
    if (WaitForSingleObject(go, 20000) != WAIT_OBJECT_0) _exit(1);
    HANDLE again = OpenFileMappingA(FILE_MAP_READ, FALSE, "ForkView");
    if (!again) _exit(2);
    if (strcmp(view, "before") != 0) _exit(3);
    CloseHandle(again);
    _exit(UnmapViewOfFile(view) ? 0 : 4);
  }
  EXPECT_TRUE(UnmapViewOfFile(view));
  SetEvent(go);
  EXPECT_EQ(exit_status(pid), 0);
  // The child's view was the last hold.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "ForkView"), nullptr);
  CloseHandle(go);
}

std::atomic<uintptr_t> g_seen{0};

DWORD end_with(void* parameter) {
  if (GetCurrentProcessId() != static_cast<DWORD>(syscall(SYS_getpid))) _exit(99);
  uintptr_t value = reinterpret_cast<uintptr_t>(parameter);
  g_seen.store(value);
  // In the child the parameter is its exit status.
  if (value < 100) _exit(static_cast<int>(value));
  return 0;
}

TEST_F(ForkTest, ChildServesTheEntriesUnderItsOwnPid) {
  uint32_t token = RegisterRemoteEntry(end_with);
  ASSERT_GT(token, 1u);
  // The parent's listener serves before the copy (a thread still starting
  // could hold the sanitizer's allocator in the child).
  HANDLE first = CreateRemoteThread(GetCurrentProcess(), nullptr, 0, token, reinterpret_cast<void*>(500), 0, nullptr);
  ASSERT_NE(first, nullptr);
  CloseHandle(first);
  ASSERT_TRUE(testing::eventually([] { return g_seen.load() == 500; }));
  int pid = process_fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;) Sleep(INFINITE);
  }
  HANDLE child = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(child, nullptr);
  // The child's listener may still be on its way.
  HANDLE started = nullptr;
  EXPECT_TRUE(testing::eventually([&] {
    started = CreateRemoteThread(child, nullptr, 0, token, reinterpret_cast<void*>(42), 0, nullptr);
    return started != nullptr;
  }));
  if (started) CloseHandle(started);
  EXPECT_EQ(WaitForSingleObject(child, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(child);
  // The parent's own listener is still its own.
  HANDLE self = CreateRemoteThread(GetCurrentProcess(), nullptr, 0, token, reinterpret_cast<void*>(1000), 0, nullptr);
  ASSERT_NE(self, nullptr);
  CloseHandle(self);
  EXPECT_TRUE(testing::eventually([] { return g_seen.load() == 1000; }));
  CloseRemoteEntries();
}

// The child copies the data pages that the parent has ahead of its writes:
// what it sees and writes is its own copy, and pages that the parent never
// touched are not made.
int g_written_before_fork = 0;
alignas(4096) char g_never_touched[16 * 4096];

TEST_F(ForkTest, ChildDataIsItsOwnCopyAndUntouchedPagesStayUnmade) {
  g_written_before_fork = 41;
  int pid = process_fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (g_written_before_fork != 41) _exit(1);
    g_written_before_fork = 42;
    unsigned char present = 1;
    if (mincore(g_never_touched + 8 * 4096, 4096, &present) != 0) _exit(2);
    _exit(present & 1 ? 3 : 0);
  }
  EXPECT_EQ(exit_status(pid), 0);
  EXPECT_EQ(g_written_before_fork, 41);
}

// A copy that the platform is told to refuse makes no child.
TEST_F(ForkTest, RefusedCopyMakesNoChild) {
  platform_fail_next("process_fork", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(process_fork(), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace ostrel
