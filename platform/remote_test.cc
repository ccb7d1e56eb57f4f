// Remote entries: a registered routine started by token with its
// parameter, an unknown token refused, the sender reported, the socket in a
// directory closed to others.
#include "platform/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/exitcode.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

std::atomic<uintptr_t> g_parameter{0};
std::atomic<int> g_sender{0};
std::atomic<int> g_refused{0};

DWORD entry(void* parameter) {
  g_parameter.store(reinterpret_cast<uintptr_t>(parameter));
  return 0;
}

void logger(int pid, unsigned, uint32_t, bool accepted) {
  if (accepted) {
    g_sender.store(pid);
  } else {
    g_refused.fetch_add(1);
  }
}

TEST(RemoteTest, StartsTheRegisteredRoutineAndRefusesOtherTokens) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("remote", false));
  SetRemoteEntryLogger(logger);
  uint32_t token = RegisterRemoteEntry(entry);
  ASSERT_GT(token, 1u);
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  DWORD tid = 0;
  HANDLE h = CreateRemoteThread(process, nullptr, 0, token, reinterpret_cast<void*>(42), 0, &tid);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(testing::eventually([] { return g_parameter.load() == 42; }));
  EXPECT_EQ(g_sender.load(), static_cast<int>(getpid()));
  // Any other number is no entry.
  EXPECT_EQ(CreateRemoteThread(process, nullptr, 0, token + 1, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(g_refused.load(), 1);
  // The directory is root's (the owner's) alone.
  struct stat st;
  ASSERT_EQ(stat(private_run_directory("remote").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  CloseHandle(process);
  CloseRemoteEntries();
  // Without a listener the target has no entries.
  EXPECT_EQ(CreateRemoteThread(GetCurrentProcess(), nullptr, 0, token, nullptr, 0, nullptr), nullptr);
}

}  // namespace
}  // namespace ostrel
