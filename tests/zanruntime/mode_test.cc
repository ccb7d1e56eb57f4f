// Permission bits over access lists from the runtime's source over the
// platform: the class table both ways, what a wider class gives a narrower
// one, a file's mode as a caller sees it, and the searches of a list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/kernel/zan_layout.h"
#include "emulation/runtime/include/zan.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_perm.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/files/filesec.h"
#include "platform/security/security.h"

namespace ostrel::zan {

// Stand-in for the runtime's own call.
int g_test_errno = 0;
void ZanSetErrnoFromLastError() { g_test_errno = static_cast<int>(GetLastError()); }
// Without identity records the caller is the host's.
bool ZanAccessIdentity(AccessIdentity* who, unsigned* group) {
  *group = static_cast<unsigned>(getegid());
  return caller_access_identity(who);
}

namespace {

std::vector<BYTE> sid_of(bool user, unsigned id) { return user ? file_owner_sid(id) : file_group_sid(id); }
const std::vector<BYTE> kWorld = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

}  // namespace

// The account look-up stood in for: its table knows the World and user 999
// (under an id of the table's own), user 4321's look-up fails as with a
// full table, and the source names no other SID.
int ZanLookupAccountBySid(PSID sid, authority* record) {
  memset(record, 0, sizeof *record);
  auto is = [&](const std::vector<BYTE>& known) { return EqualSid(sid, const_cast<BYTE*>(known.data())); };
  if (is(sid_of(true, 4321))) return 0;  // a full table sets no error of the platform's
  if (!is(kWorld) && !is(sid_of(true, 999))) {
    SetLastError(ERROR_NONE_MAPPED);
    return 0;
  }
  record->uid = is(kWorld) ? 1u << 29 : 77;
  snprintf(record->AccountName, sizeof record->AccountName, "%s", is(kWorld) ? "Everyone" : "someone");
  return 1;
}

namespace {

struct Entry {
  bool allow;
  DWORD mask;
  std::vector<BYTE> sid;
};

// A descriptor laid out in its own buffer (no list at all when entries is
// null).
std::vector<BYTE> descriptor(const std::vector<BYTE>& owner, const std::vector<BYTE>& group,
                             const std::vector<Entry>* entries) {
  FileSecurity parts;
  parts.owner = owner;
  parts.group = group;
  if (entries) {
    parts.dacl_present = true;
    parts.dacl.resize(512);
    auto* acl = reinterpret_cast<ACL*>(parts.dacl.data());
    EXPECT_TRUE(InitializeAcl(acl, 512, ACL_REVISION));
    for (const Entry& e : *entries) {
      PSID s = const_cast<BYTE*>(e.sid.data());
      EXPECT_TRUE(e.allow ? AddAccessAllowedAce(acl, ACL_REVISION, e.mask, s)
                          : AddAccessDeniedAce(acl, ACL_REVISION, e.mask, s));
    }
  }
  std::vector<BYTE> out(file_security_layout(parts, 7, nullptr, 0));
  file_security_layout(parts, 7, out.data(), static_cast<DWORD>(out.size()));
  return out;
}

// The caller of these rows: user 1234 in group 1234.
class ModeTest : public ::testing::Test {
 protected:
  ModeTest() : user_(sid_of(true, 1234)), group_(sid_of(false, 1234)), other_(sid_of(true, 999)) {
    std::vector<Entry> identities = {{true, GENERIC_ALL, user_}, {true, GENERIC_ALL, kWorld}, {true, GENERIC_ALL, group_}};
    caller_ = descriptor(user_, group_, &identities);
  }
  // The mode of a file of owner with these entries, as the caller sees it.
  int mode_of(const std::vector<BYTE>& owner, const std::vector<Entry>& entries, int asked = 0777) {
    std::vector<BYTE> file = descriptor(owner, sid_of(false, 42), &entries);
    int mode = asked;
    EXPECT_EQ(ZanSecurityToMode(caller_.data(), file.data(), &mode, nullptr, nullptr, nullptr), 1);
    return mode;
  }
  std::vector<BYTE> user_, group_, other_, caller_;
};

TEST(ModeClassTable, RightsToModeAndBack) {
  struct Row {
    const char* id;
    int mode;
    unsigned long rights;
  };
  for (const Row& r : std::vector<Row>{{"owner-read", 0400, 0x120089},
                                       {"group-write", 020, 0x120116},
                                       {"others-execute", 01, 0x1200a0},
                                       {"owner-delete", 0x1000000, DELETE},
                                       {"group-permissions", 0x100000, WRITE_DAC},
                                       {"others-owner", 0x10000, WRITE_OWNER},
                                       {"all", 0x1ff01ff, 0x1f01bf}}) {
    EXPECT_EQ(ZanModeToAccess(r.mode), r.rights) << r.id;
    int back = 0;
    for (int c = 0; c < 3; ++c) back |= ZanAccessToMode(r.rights, c) & r.mode;
    EXPECT_EQ(back, r.mode) << r.id;
  }
  // Every class's bits from the six rights together; a right held in part
  // gives nothing.
  EXPECT_EQ(ZanAccessToMode(0x1f01bf, 0), 0x1c001c0);
  EXPECT_EQ(ZanAccessToMode(0x1f01bf, 1), 0x380038);
  EXPECT_EQ(ZanAccessToMode(0x1f01bf, 2), 0x70007);
  EXPECT_EQ(ZanAccessToMode(FILE_READ_DATA | SYNCHRONIZE, 0), 0);
  EXPECT_EQ(ZanAccessToMode(0x120089 | DELETE, 2), 04 | 0x40000);
}

TEST(ModeClassTable, WiderClassesGiveToNarrowerOnes) {
  struct Row {
    int in, out;
  };
  for (const Row& r : std::vector<Row>{{07, 0777},
                                       {04, 0444},
                                       {0604, 0644},
                                       {020, 0220},
                                       {0x70007, 0x1ff01ff},
                                       {0x380038, 0x1f801f8},
                                       {0x40000, 0x1240000},
                                       {0400, 0400}})
    EXPECT_EQ(ZanPropagateMode(r.in), r.out) << std::oct << r.in;
  EXPECT_EQ(ZanReadOnlyMode(1, 0x1ff01ff), 0x1ff01ff & ~(0222 | 0x1240000));
  EXPECT_EQ(ZanReadOnlyMode(0x80, 0777), 0777);
}

TEST_F(ModeTest, FileModesAsTheCallerSeesThem) {
  // Only the caller's group may write: the owner class gets it too.
  EXPECT_EQ(mode_of(other_, {{true, FILE_GENERIC_WRITE, group_}}), 0220);
  // Everyone's read reaches every class.
  EXPECT_EQ(mode_of(other_, {{true, FILE_GENERIC_READ, kWorld}}), 0444);
  // The caller's own file.
  EXPECT_EQ(mode_of(user_, {{true, FILE_GENERIC_READ | FILE_GENERIC_WRITE, user_}}), 0600);
  // Entries of other users count for nothing.
  EXPECT_EQ(mode_of(other_, {{true, FILE_ALL_ACCESS, other_}}), 0);
  // Full rights of the caller's group as its own bits.
  EXPECT_EQ(mode_of(other_, {{true, 0x1f01bf, group_}}) & 0x1ff01ff, 0x1f801f8);
}

TEST_F(ModeTest, TheFirstDecidingEntryWins) {
  DWORD write = FILE_WRITE_DATA | FILE_APPEND_DATA;
  // The group is denied write, then allowed everything: no group write.
  int mode = mode_of(other_, {{false, write, group_}, {true, GENERIC_ALL, group_}});
  EXPECT_EQ(mode & 0222, 0);
  EXPECT_EQ(mode & 0555, 0550);
  // An allow before a deny keeps what it granted.
  EXPECT_EQ(mode_of(other_, {{true, FILE_GENERIC_READ, kWorld}, {false, FILE_READ_DATA, kWorld}}), 0444);
  // A deny of Everyone before the group's allow takes it from every class.
  EXPECT_EQ(mode_of(other_, {{false, write, kWorld}, {true, FILE_GENERIC_READ | FILE_GENERIC_WRITE, group_}}) & 0777,
            0440);
}

TEST_F(ModeTest, NoOwnerOrNoListGrantsEverythingAndRecordsNameTheAccounts) {
  std::vector<BYTE> no_list = descriptor(other_, sid_of(false, 42), nullptr);
  int mode = 0777;
  authority owner, group, world;
  ASSERT_EQ(ZanSecurityToMode(caller_.data(), no_list.data(), &mode, &owner, &group, &world), 1);
  EXPECT_EQ(mode, 0x1ff01ff);
  // The caller's own accounts are reported for a file open to all.
  EXPECT_EQ(owner.uid, 1000u + 2 * 1234);
  EXPECT_EQ(group.uid, 1001u + 2 * 1234);
  EXPECT_STREQ(world.AccountName, "Everyone");
  mode = 0777;
  ASSERT_EQ(ZanSecurityToMode(caller_.data(), nullptr, &mode, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(mode, 0x1ff01ff);
  // Someone else's file reports its owner as the account look-up has it.
  std::vector<Entry> read = {{true, FILE_GENERIC_READ, kWorld}};
  std::vector<BYTE> file = descriptor(other_, sid_of(false, 42), &read);
  ASSERT_EQ(ZanSecurityToMode(caller_.data(), file.data(), nullptr, &owner, nullptr, nullptr), 1);
  EXPECT_EQ(owner.uid, 77u);
  EXPECT_STREQ(owner.AccountName, "someone");
  // An owner the source cannot name is reported by its RID; a look-up that
  // fails otherwise fails the call.
  std::vector<BYTE> unnamed = descriptor(sid_of(true, 555), sid_of(false, 42), &read);
  ASSERT_EQ(ZanSecurityToMode(caller_.data(), unnamed.data(), nullptr, &owner, nullptr, nullptr), 1);
  EXPECT_EQ(owner.uid, 1000u + 2 * 555);
  EXPECT_STREQ(owner.AccountName, "Uknown Id");
  std::vector<BYTE> failing = descriptor(sid_of(true, 4321), sid_of(false, 42), &read);
  g_test_errno = 0;
  EXPECT_EQ(ZanSecurityToMode(caller_.data(), failing.data(), nullptr, &owner, nullptr, nullptr), 0);
  EXPECT_EQ(g_test_errno, static_cast<int>(ERROR_INVALID_PARAMETER));
  // A caller without an owner is a failure.
  std::vector<BYTE> broken = descriptor({}, group_, nullptr);
  EXPECT_EQ(ZanSecurityToMode(broken.data(), file.data(), &mode, nullptr, nullptr, nullptr), 0);
}

TEST_F(ModeTest, FindAceIndex) {
  std::vector<Entry> entries = {{true, FILE_GENERIC_READ, kWorld}, {false, DELETE, group_}, {true, DELETE, group_}};
  std::vector<BYTE> file = descriptor(other_, group_, &entries);
  ACL* acl = reinterpret_cast<SECURITY_DESCRIPTOR*>(file.data())->Dacl;
  EXPECT_EQ(ZanFindAceIndex(acl, group_.data(), ACCESS_ALLOWED_ACE_TYPE), 3);
  EXPECT_EQ(ZanFindAceIndex(acl, group_.data(), ACCESS_DENIED_ACE_TYPE), 2);
  EXPECT_EQ(ZanFindAceIndex(acl, user_.data(), ACCESS_ALLOWED_ACE_TYPE), 0);
  EXPECT_EQ(ZanFindAceIndex(acl, group_.data(), 4), -1);
  EXPECT_EQ(ZanFindAceIndex(nullptr, group_.data(), 0), -1);
}

}  // namespace
}  // namespace ostrel::zan
