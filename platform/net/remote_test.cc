// Remote entries: a registered routine started by token with its
// parameter, an unknown token refused, the sender reported, the socket in a
// directory closed to others.
#include "platform/net/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/process/exitcode.h"
#include "platform/base/error.h"
#include "platform/system/eventlog.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

std::atomic<uintptr_t> g_parameter{0};

DWORD entry(void* parameter) {
  g_parameter.store(reinterpret_cast<uintptr_t>(parameter));
  return 0;
}

TEST(RemoteTest, StartsTheRegisteredRoutineAndRefusesOtherTokens) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("remote", false));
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
  // Any other number is no entry.
  EXPECT_EQ(CreateRemoteThread(process, nullptr, 0, token + 1, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Both requests are in the event log with their sender.
  std::vector<EventRecord> records;
  ASSERT_TRUE(eventlog_read(kRemoteEventSource, 0, &records));
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> accepted = {std::to_string(getpid()), std::to_string(getuid()), std::to_string(token)};
  EXPECT_EQ(records[0].event_id, kRemoteEventAccepted);
  EXPECT_EQ(records[0].strings, accepted);
  EXPECT_EQ(records[1].event_id, kRemoteEventRefused);
  EXPECT_EQ(records[1].type, "Warning");
  EXPECT_EQ(records[1].strings[2], std::to_string(token + 1));  // The directory is root's (the owner's) alone.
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
