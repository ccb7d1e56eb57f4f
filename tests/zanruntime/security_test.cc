// The runtime's identities, security attributes, locking group and
// account-database calls from their source over the platform and the
// shared section, with the runtime's own state stood in for here: the
// identity records built for this process, the attributes of each kind,
// the process descriptor, the locking group's SID and the password check
// of an account of this computer.
#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_permgroups.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_perm.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/security/netapi.h"
#include "platform/system/registry.h"
#include "platform/security/token.h"
#include "tests/support/drive_root.h"
#include "tests/support/zan_standins.h"

namespace ostrel::zan {

// Stand-ins for the runtime's own state and calls.
int g_slot = -1;
int g_umask = 022;
int g_main_running = 1;
DWORD g_pid = 0;
int ZanConfValue(int item) { return item == 6 ? 1 : 0; }
void ZanAssertionFailed(const char* expression, const char*) {
  ADD_FAILURE() << expression;
  abort();
}

}  // namespace ostrel::zan

namespace ostrel::zan {
namespace {

std::string hash(const char* password) {
  char* setting = crypt_gensalt_ra("$y$", 0, nullptr, 0);
  std::string h = crypt(password, setting);
  free(setting);
  return h;
}

class RuntimeSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zan-security", false));
    int created = 0;
    ASSERT_EQ(ZanInitSharedMemory(&created), 1);
    ZanInitializeSecurityCriticalSection();
    g_test_errno = 0;
  }
  void TearDown() override { ZanTerminateSharedMemory(); }
  testing::DriveRoot drive_;
};

TEST_F(RuntimeSecurityTest, IdentitiesAttributesAndDescriptor) {
  // The records are those of the token: its user, its primary group,
  // Everyone as the others.
  uint32_t uid = ZanGetIdentityRecord(_ZR_RUSER)->Account.uid;
  uint32_t expected = geteuid() == 0 ? 0 : kIdLocalBit | (1000 + 2 * geteuid());
  EXPECT_EQ(uid, expected);
  EXPECT_EQ(ZanGetIdentityRecord(_ZR_EUSER)->Account.uid, uid);
  EXPECT_EQ(ZanGetIdentityRecord(_ZR_RGROUP)->Account.uid, kIdLocalBit | (1001 + 2 * getegid()));
  EXPECT_STREQ(ZanGetIdentityRecord(_ZR_OTHERS)->Account.AccountName, "Everyone");
  EXPECT_EQ(ZanGetIdentityRecord(_ZR_OTHERS)->Account.uid, kIdZeroRid);
  EXPECT_EQ(ZanIsUserLocal(), 1);

  // Kinds of attributes: no access (a present, empty DACL), full access (a
  // present null DACL), the system's default (none), the process's UNIX
  // attributes (present while setting 6 is on).
  SECURITY_ATTRIBUTES* sa = nullptr;
  ACL* acl = nullptr;
  ASSERT_EQ(ZanMakeSecurityAttributes(_ZR_NO_ACCESS, &sa, &acl), 1);
  ASSERT_NE(sa, nullptr);
  BOOL present = FALSE, defaulted = FALSE;
  ACL* dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 0);
  EXPECT_EQ(dacl, acl);
  EXPECT_FALSE(sa->bInheritHandle);
  free(sa);
  ASSERT_EQ(ZanMakeSecurityAttributes(_ZR_FULL_ACCESS, &sa, &acl), 1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  free(sa);
  ASSERT_EQ(ZanMakeSecurityAttributes(_ZR_DEFAULT_ACCESS, &sa, &acl), 1);
  EXPECT_EQ(sa, nullptr);
  ASSERT_EQ(ZanMakeSecurityAttributes(_ZR_UNIX_ACCESS, &sa, &acl), 1);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->lpSecurityDescriptor, ZanDefaultSecurityDescriptor());
  ZanSetUnixSecurity(0);
  ASSERT_EQ(ZanMakeSecurityAttributes(_ZR_UNIX_ACCESS, &sa, &acl), 1);
  EXPECT_EQ(sa, nullptr);
  ZanSetUnixSecurity(1);
  EXPECT_EQ(ZanMakeSecurityAttributes(9, &sa, &acl), 0);
  EXPECT_EQ(g_test_errno, ZAN_EINVAL);

  // The process descriptor: owner and group the effective identities; one
  // GENERIC_ALL entry per group of the token (Everyone first), then the
  // owner, which the token's groups do not hold.
  SECURITY_DESCRIPTOR* sd = ZanProcessSecurityDescriptor();
  ASSERT_NE(sd, nullptr);
  alignas(4) BYTE owner[28], group[28];
  ASSERT_TRUE(ZanAccountSid(ZanGetIdentityRecord(_ZR_EUSER)->Account, owner, sizeof owner));
  ASSERT_TRUE(ZanAccountSid(ZanGetIdentityRecord(_ZR_EGROUP)->Account, group, sizeof group));
  EXPECT_TRUE(EqualSid(sd->Owner, owner));
  EXPECT_TRUE(EqualSid(sd->Group, group));
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  ASSERT_GE(dacl->AceCount, 3);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, GENERIC_ALL);
  alignas(4) BYTE world[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, world));
  ASSERT_TRUE(GetAce(dacl, dacl->AceCount - 1, &ace));
  EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, owner));
}

TEST_F(RuntimeSecurityTest, LockingGroupAndPasswordOfAnAccountOfThisComputer) {
  // The locking group as the kernel service makes and records it.
  ASSERT_EQ(AddLocalGroup(kLockGroupName), NERR_Success);
  DWORD rid = 0;
  ASSERT_TRUE(netapi_local_group_rid(kLockGroupName, &rid));
  PSID islck = ZanGetIslckGroupSid();
  ASSERT_NE(islck, nullptr);
  EXPECT_EQ(*GetSidSubAuthority(islck, *GetSidSubAuthorityCount(islck) - 1), rid);
  EXPECT_EQ(ZanGetIslckGroupSid(), islck);  // kept once found

  // An account of this computer in the store: right, wrong, no such RID.
  std::string computer = netapi_computer_name();
  DWORD account_rid = 0;
  ASSERT_TRUE(netapi_store_change([&](NetAccountStore* s) {
    account_rid = netapi_next_rid(*s, computer);
    s->accounts.push_back({computer, "zsam", account_rid, hash("sam-pw")});
    return true;
  }));
  g_test_errno = -1;
  EXPECT_EQ(ZanSamValidatePassword(account_rid, "sam-pw"), 1);
  EXPECT_EQ(g_test_errno, 0);
  EXPECT_EQ(ZanSamValidatePassword(account_rid, "sam-pX"), 0);
  EXPECT_EQ(g_test_errno, ZAN_EINVAL);
  alignas(4) BYTE sid[28];
  EXPECT_EQ(ZanSamOpenUser(account_rid, 2, sid), 2);
  EXPECT_EQ(ZanSamOpenUser(account_rid + 77, 2, sid), 0);

  // The Winlogon value.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "CachePrimaryDomain", 0, REG_SZ, reinterpret_cast<const BYTE*>("CORP"), 5),
            ERROR_SUCCESS);
  RegCloseKey(key);
  char value[256];
  ASSERT_EQ(ZanReadWinlogonValue("CachePrimaryDomain", value), 1);
  EXPECT_STREQ(value, "CORP");
  EXPECT_EQ(ZanReadWinlogonValue("NoSuchValue", value), 0);
}

}  // namespace
}  // namespace ostrel::zan
