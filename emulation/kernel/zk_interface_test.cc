// The kernel interface's handle close: a handle handed to the service is
// closed once, and only for a caller of the user whose process handed it,
// or for root.
#include "emulation/kernel/zk_interface.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/security/security.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {
namespace {

RPC_STATUS call_as(void (*serve)(RpcServerCall*), DWORD value, int pid, uint32_t uid) {
  RpcServerCall call;
  call.caller_pid = static_cast<DWORD>(pid);
  call.caller_uid = uid;
  call.in.words = {value};
  serve(&call);
  return call.fault;
}

RPC_STATUS close_as(HANDLE handle, uint32_t uid) {
  return call_as(ZanServe_ZanCloseHandleInKernel, handle_value(handle), getpid(), uid);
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

// The service takes up a hold that a process granted it of an object the
// process holds itself. Another user's process that holds the object only
// through the broker hands in nothing: were one of the service's own holds
// taken up for it, its close would drop that hold, and the object would go
// while the service and root's programs still use it.
TEST(KernelInterfaceTest, OnlyAProcessHoldingTheObjectItselfHandsItIn) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("zkinterface", false));
  SECURITY_DESCRIPTOR open_sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&open_sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open_sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES sa = {sizeof sa, &open_sd, FALSE};
  HANDLE own = CreateEventA(&sa, TRUE, FALSE, "ServiceEvent");  // the service's own hold
  ASSERT_NE(own, nullptr);
  pid_t other = -1;
  char sleep_path[] = "/bin/sleep", seconds[] = "60";
  char* args[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&other, sleep_path, nullptr, nullptr, args, nullptr), 0);
  BrokerCaller caller;
  caller.pid = other;
  caller.uid = 65534;
  BrokerHanded held;
  DWORD error = ERROR_SUCCESS;
  ASSERT_TRUE(sync_broker_grant(kBrokerEvent, "ServiceEvent", SYNCHRONIZE, caller, &held, &error));
  EXPECT_EQ(call_as(ZanServe_ZanAcceptHandleInKernel, held.token, other, 65534),
            static_cast<RPC_STATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(call_as(ZanServe_ZanCloseHandleInKernel, held.token, other, 65534),
            static_cast<RPC_STATUS>(ERROR_INVALID_HANDLE));
  BrokerRequest end;
  end.op = BrokerOp::kClose;
  end.tokens = {held.token};
  BrokerReply reply;
  EXPECT_EQ(sync_broker_act(caller, end, &reply), ERROR_SUCCESS);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  // The object is still the service's, by its name too.
  HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "ServiceEvent");
  EXPECT_NE(again, nullptr);
  if (again) CloseHandle(again);
  // A hold this process granted the service, of an object it holds itself,
  // is taken up, and closed for its user.
  uint32_t token = 0;
  ASSERT_TRUE(sync_grant_token(own, getpid(), &token));
  EXPECT_EQ(call_as(ZanServe_ZanAcceptHandleInKernel, token, getpid(), 0), RPC_S_OK);
  EXPECT_EQ(call_as(ZanServe_ZanCloseHandleInKernel, token, getpid(), 0), RPC_S_OK);
  CloseHandle(own);
}

}  // namespace
}  // namespace ostrel::zan
