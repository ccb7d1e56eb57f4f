// Loader notifications: thread attach and detach in the thread, and the
// process detach from ExitProcess, once.
#include "platform/process/loader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

std::atomic<DWORD> g_attached_in{0};
std::atomic<DWORD> g_detached_in{0};
int g_pipe = -1;

void routine(DWORD reason) {
  if (reason == DLL_THREAD_ATTACH) g_attached_in = GetCurrentThreadId();
  if (reason == DLL_THREAD_DETACH) g_detached_in = GetCurrentThreadId();
  if (reason == DLL_PROCESS_DETACH && g_pipe >= 0) {
    char c = 'd';
    (void)!write(g_pipe, &c, 1);
  }
}

DWORD thread_body(void*) { return 0; }

TEST(LoaderTest, ThreadAndProcessNotifications) {
  ASSERT_TRUE(loader_register(routine));
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, thread_body, nullptr, 0, &id);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_EQ(g_attached_in.load(), id);
  EXPECT_EQ(g_detached_in.load(), id);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    g_pipe = p[1];
    // A second notification from here on does nothing.
    loader_notify(DLL_PROCESS_DETACH);
    ExitProcess(3);
  }
  close(p[1]);
  char buffer[8];
  ssize_t n = 0, got;
  while ((got = read(p[0], buffer + n, sizeof buffer - static_cast<size_t>(n))) > 0) n += got;
  close(p[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "d");
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(LoaderTest, ErrorModeKeepsTheLastValue) {
  UINT before = SetErrorMode(SEM_FAILCRITICALERRORS);
  EXPECT_EQ(SetErrorMode(before), SEM_FAILCRITICALERRORS);
}

}  // namespace
}  // namespace ostrel
