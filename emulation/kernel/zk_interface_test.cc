// The kernel interface's handle close: a handle handed to the service is
// closed once, and only for a caller of the user whose process handed it,
// or for root.
#include "emulation/kernel/zk_interface.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {
namespace {

RPC_STATUS close_as(HANDLE handle, uint32_t uid) {
  RpcServerCall call;
  call.caller_pid = static_cast<DWORD>(getpid());
  call.caller_uid = uid;
  call.in.words = {handle_value(handle)};
  ZanServe_ZanCloseHandleInKernel(&call);
  return call.fault;
}

TEST(KernelInterfaceTest, AHandedHandleIsClosedOnlyForItsOwnersUserOrRoot) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("zkinterface", false));
  HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(mine && other);
  ZanKernelAcceptHandle(handle_value(mine), mine, 1000);
  ZanKernelAcceptHandle(handle_value(other), other, 1000);
  // Another user's call leaves the handle as it is.
  EXPECT_EQ(close_as(mine, 65534), RPC_S_ACCESS_DENIED);
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
  EXPECT_EQ(close_as(mine, 1000), RPC_S_OK);
  EXPECT_EQ(close_as(mine, 1000), static_cast<RPC_STATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(close_as(other, 0), RPC_S_OK);
  // A handle never handed in.
  HANDLE kept = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(close_as(kept, 0), static_cast<RPC_STATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(kept, 0), WAIT_TIMEOUT);
  CloseHandle(kept);
}

}  // namespace
}  // namespace ostrel::zan
