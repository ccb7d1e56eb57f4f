// The handle table, CloseHandle's dispatch, the last error and its errno
// mapping, and failures on demand.
#include "platform/sync/handles.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

int g_closed_fd = -1;
int g_close_calls = 0;
void record_close(const HandleInfo& info) {
  g_closed_fd = info.fd;
  ++g_close_calls;
}

TEST(Handles, ValuesAreSmallDistinctAndReused) {
  std::vector<HANDLE> made;
  std::set<uint32_t> values;
  for (int i = 0; i < 100; ++i) {
    HandleInfo info;
    info.kind = HandleKind::kCustom;
    HANDLE h = handle_insert(info);
    ASSERT_NE(h, nullptr);
    uintptr_t raw = reinterpret_cast<uintptr_t>(h);
    EXPECT_LE(raw, 0xFFFFFFF0u);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(handle_is_pseudo(h));
    values.insert(handle_value(h));
    made.push_back(h);
  }
  EXPECT_EQ(values.size(), made.size());
  for (HANDLE h : made) EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(handle_kind(made[0]), HandleKind::kFree);
}

TEST(Handles, CloseDispatchesToTheEntrysOwner) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  g_close_calls = 0;
  HANDLE custom = handle_register_fd(fds[0], HandleKind::kCustom, record_close, nullptr, 42);
  HandleInfo info;
  ASSERT_TRUE(handle_lookup(custom, &info));
  EXPECT_EQ(info.tag, 42u);
  EXPECT_EQ(handle_fd_of(custom), fds[0]);
  EXPECT_TRUE(CloseHandle(custom));
  EXPECT_EQ(g_close_calls, 1);
  EXPECT_EQ(g_closed_fd, fds[0]);
  EXPECT_FALSE(CloseHandle(custom));  // a second close is refused and runs nothing
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(g_close_calls, 1);
  close(fds[0]);

  // Without a callback the descriptor is closed.
  HANDLE plain = handle_register_fd(fds[1], HandleKind::kFile, nullptr, nullptr);
  EXPECT_TRUE(CloseHandle(plain));
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);

  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(handle_fd_of(nullptr), -1);
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread([] {
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_BUSY);
  }).join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, ErrnoMapping) {
  struct {
    int err;
    DWORD code;
  } cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, ERROR_PATH_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},   {EEXIST, ERROR_FILE_EXISTS},     {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, {EINVAL, ERROR_INVALID_PARAMETER}, {ENOSPC, ERROR_DISK_FULL},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {ENOTEMPTY, ERROR_DIR_NOT_EMPTY}, {EPIPE, ERROR_BROKEN_PIPE},
      {ECONNREFUSED, 10061u}, {ETIMEDOUT, ERROR_TIMEOUT}, {0, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_last_error_from_errno(c.err), c.code) << c.err;
    EXPECT_EQ(GetLastError(), c.code) << c.err;
  }
}

TEST(FailNext, FiresOncePerArmingAndOnlyForItsFunction) {
  platform_fail_next("CloseHandle", ERROR_ACCESS_DENIED);
  platform_fail_next("CloseHandle", ERROR_BUSY);
  EXPECT_FALSE(platform_should_fail("CreateFileA"));
  EXPECT_TRUE(platform_should_fail("CloseHandle"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  char root[] = "/tmp/ostrel-handles-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  setenv("OSTREL_ROOT", root, 1);
  drive_root_reset();
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(CloseHandle(ev));  // the second arming
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_FALSE(platform_should_fail("CloseHandle"));
  rmdir(root);
  unsetenv("OSTREL_ROOT");
  drive_root_reset();
}

}  // namespace
}  // namespace ostrel
