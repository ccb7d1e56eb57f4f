// The runtime's account table from its source over the platform and the
// shared section, with the token's RIDs and the error number stood in for
// here: the id scheme, finding by name, SID and id (root among several
// root accounts), a full table, and lookups that go to the account source.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/security/security.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {

int g_test_errno = 0;
uint32_t g_token_user_rid = 18;
uint32_t g_token_group_rid = 544;
void ZanSetErrnoFromLastError() { g_test_errno = static_cast<int>(GetLastError()); }
uint32_t ZanTokenUserRid() { return g_token_user_rid; }
uint32_t ZanTokenGroupRid() { return g_token_group_rid; }

}  // namespace ostrel::zan

extern "C" {
void ZanSetErrno(int e) { ostrel::zan::g_test_errno = e; }
}

namespace ostrel::zan {
namespace {

class AccountTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zan-accounts", false));
    int created = 0;
    ASSERT_EQ(ZanInitSharedMemory(&created), 1);
    g_test_errno = 0;
  }
  void TearDown() override { ZanTerminateSharedMemory(); }
  // A record of an account: the NT authority, the sub-authorities given.
  static authority record(std::vector<uint32_t> subs, int type, int local, const char* name) {
    authority a;
    ZanClearAccountRecord(&a);
    a.Number = static_cast<uint32_t>(subs.size());
    a.Authority[5] = 5;
    for (size_t i = 0; i < subs.size(); ++i) a.SubAuthorities[i] = subs[i];
    a.Type = type;
    a.IsLocal = local;
    snprintf(a.AccountName, sizeof a.AccountName, "%s", name);
    return a;
  }
  testing::DriveRoot drive_;
};

TEST_F(AccountTableTest, IdScheme) {
  struct Row {
    const char* id;
    std::vector<uint32_t> subs;
    int type;
    int local;
    uint32_t expected;
  } rows[] = {
      {"administrator", {21, 1, 2, 3, 500}, SidTypeUser, 1, 0},
      {"local-system", {18}, SidTypeUser, 0, 0},
      {"local-system-as-group", {18}, SidTypeWellKnownGroup, 0, 0},
      {"local-1001", {21, 1, 2, 3, 1001}, SidTypeUser, 1, 0x100003E9u},
      {"domain-1001", {21, 7, 8, 9, 1001}, SidTypeUser, 0, 1001},
      {"administrators", {32, 544}, SidTypeAlias, 0, 0},
      {"domain-admins", {21, 7, 8, 9, 512}, SidTypeGroup, 0, 0},
      {"user-rid-512", {21, 7, 8, 9, 512}, SidTypeUser, 0, 512},
      {"group-rid-500", {21, 1, 2, 3, 500}, SidTypeGroup, 1, 0x100001F4u},
      {"rid-0", {0}, SidTypeWellKnownGroup, 0, kIdZeroRid},
      {"local-rid-0", {21, 1, 2, 3, 0}, SidTypeGroup, 1, kIdZeroRid | kIdLocalBit},
  };
  for (const Row& r : rows) {
    authority a = record(r.subs, r.type, r.local, r.id);
    EXPECT_EQ(ZanAccountId(a), r.expected) << r.id;
    ASSERT_EQ(ZanAddAccount(&a), 1) << r.id;
    EXPECT_EQ(a.uid, r.expected) << r.id;  // the caller's record gets it too
  }
}

TEST_F(AccountTableTest, FindByNameSidAndId) {
  authority alice = record({21, 1, 2, 3, 3000}, SidTypeUser, 1, "Alice");
  authority alias = record({21, 1, 2, 3, 3000}, SidTypeUser, 1, "alice-again");
  authority admin = record({21, 1, 2, 3, 500}, SidTypeUser, 1, "Administrator");
  authority system = record({18}, SidTypeWellKnownGroup, 0, "SYSTEM");
  authority admins = record({32, 544}, SidTypeAlias, 0, "Administrators");
  for (authority* a : {&alice, &alias, &admin, &system, &admins}) ASSERT_EQ(ZanAddAccount(a), 1);
  authority q;
  ZanClearAccountRecord(&q);
  snprintf(q.AccountName, sizeof q.AccountName, "ALICE");
  ASSERT_EQ(ZanFindAccount(kFindByName, &q), 1);
  EXPECT_EQ(q.uid, kIdLocalBit | 3000);
  // By SID: count, authority and every sub-authority.
  authority by_sid = record({21, 1, 2, 3, 500}, 0, 0, "");
  ASSERT_EQ(ZanFindAccount(kFindBySid, &by_sid), 1);
  EXPECT_STREQ(by_sid.AccountName, "Administrator");
  authority shorter = record({21, 1, 2, 500}, 0, 0, "");
  EXPECT_EQ(ZanFindAccount(kFindBySid, &shorter), 0);
  // By id: the last entry with the id wins.
  ZanClearAccountRecord(&q);
  q.uid = kIdLocalBit | 3000;
  ASSERT_EQ(ZanFindAccount(kFindById, &q), 1);
  EXPECT_STREQ(q.AccountName, "alice-again");
  // Id 0 finds the root account the token's user is, else the last one.
  ZanClearAccountRecord(&q);
  q.Type = SidTypeUser;
  g_token_user_rid = 18;
  ASSERT_EQ(ZanFindAccount(kFindById, &q), 1);
  EXPECT_STREQ(q.AccountName, "SYSTEM");
  ZanClearAccountRecord(&q);
  q.Type = SidTypeUser;
  g_token_user_rid = 500;
  ASSERT_EQ(ZanFindAccount(kFindById, &q), 1);
  EXPECT_STREQ(q.AccountName, "Administrator");
  ZanClearAccountRecord(&q);
  q.Type = SidTypeUser;
  g_token_user_rid = 3000;
  ASSERT_EQ(ZanFindAccount(kFindById, &q), 1);
  EXPECT_STREQ(q.AccountName, "SYSTEM");
  ZanClearAccountRecord(&q);
  q.Type = SidTypeGroup;
  ASSERT_EQ(ZanFindAccount(kFindById, &q), 1);
  EXPECT_STREQ(q.AccountName, "Administrators");
  ZanClearAccountRecord(&q);
  q.uid = 4242;
  EXPECT_EQ(ZanFindAccount(kFindById, &q), 0);
  EXPECT_EQ(ZanFindAccount(7, &q), 0);  // no such kind
}

TEST_F(AccountTableTest, FullTableFailsTheLookup) {
  for (int i = 0; i < kMaxAccounts; ++i) {
    authority a = record({21, 1, 2, 3, 5000u + i}, SidTypeUser, 1, ("u" + std::to_string(i)).c_str());
    ASSERT_EQ(ZanAddAccount(&a), 1) << i;
  }
  authority more = record({21, 1, 2, 3, 9999}, SidTypeUser, 1, "more");
  EXPECT_EQ(ZanAddAccount(&more), 0);
  EXPECT_EQ(g_test_errno, ZAN_EINVAL);
  g_test_errno = 0;
  authority looked;
  EXPECT_EQ(ZanLookupAccountByName("nobody", &looked), 0);
  EXPECT_EQ(g_test_errno, ZAN_EINVAL);
}

TEST_F(AccountTableTest, LookupsGoToTheAccountSource) {
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  authority a;
  ASSERT_EQ(ZanLookupAccountByName("nobody", &a), 1);
  EXPECT_EQ(a.Type, SidTypeUser);
  EXPECT_EQ(a.IsLocal, 1);
  EXPECT_EQ(a.uid, kIdLocalBit | (1000 + 2 * nobody->pw_uid));
  EXPECT_STREQ(a.AccountName, "nobody");
  // Once known, by SID and by RID from the table, also for another name.
  alignas(4) BYTE sid[28];
  ASSERT_TRUE(ZanAccountSid(a, sid, sizeof sid));
  authority again;
  ASSERT_EQ(ZanLookupAccountBySid(sid, &again), 1);
  EXPECT_EQ(again.uid, a.uid);
  authority made;
  ASSERT_EQ(ZanMakeAccountFromRid(1000 + 2 * nobody->pw_uid, 1, SidTypeUser, &made), 1);
  EXPECT_EQ(made.uid, a.uid);
  // The primary group by RID from the account source; the host's root as
  // this computer's Administrator is root.
  authority group;
  ASSERT_EQ(ZanMakeAccountFromRid(1001 + 2 * nobody->pw_gid, 1, SidTypeGroup, &group), 1);
  EXPECT_EQ(group.Type, SidTypeGroup);
  EXPECT_EQ(group.uid, kIdLocalBit | (1001 + 2 * nobody->pw_gid));
  authority root;
  ASSERT_EQ(ZanMakeAccountFromRid(500, 1, SidTypeUser, &root), 1);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_STREQ(root.AccountName, getpwuid(0)->pw_name);
  // A look-up by kind where the host's root user and group share a name:
  // each gets its kind, the user as root.
  authority root_user, root_group;
  ASSERT_EQ(ZanLookupAccountByNameOfKind(getgrgid(0)->gr_name, false, &root_group), 1);
  EXPECT_EQ(root_group.Type, SidTypeGroup);
  EXPECT_EQ(root_group.uid, kIdLocalBit | 1001u);
  ASSERT_EQ(ZanLookupAccountByNameOfKind(getpwuid(0)->pw_name, true, &root_user), 1);
  EXPECT_EQ(root_user.Type, SidTypeUser);
  EXPECT_EQ(root_user.uid, 0u);
  EXPECT_EQ(ZanLookupAccountByNameOfKind("Administrators", true, &a), 0);
  // Unknown names and RIDs fail with the account source's error.
  g_test_errno = 0;
  EXPECT_EQ(ZanLookupAccountByName("no-such-account-here", &a), 0);
  EXPECT_EQ(g_test_errno, static_cast<int>(ERROR_NONE_MAPPED));
  EXPECT_EQ(ZanMakeAccountFromRid(777, 1, SidTypeUser, &a), 0);
  PSID invalid = nullptr;
  EXPECT_EQ(ZanLookupAccountBySid(invalid, &a), 0);
}

}  // namespace
}  // namespace ostrel::zan
