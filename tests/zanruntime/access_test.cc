// access, the creation mask and the mandatory-locking mark from the
// runtime's source over the platform, with the runtime's own state stood in
// for here: stored descriptors decide (an unreadable one refuses), the
// read-only attribute takes writes away, suffixed searching, and the
// default descriptor that umask leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/include/zan.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_perm.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/files/fileinfo.h"
#include "platform/files/filesec.h"
#include "platform/security/netapi.h"
#include "platform/security/security.h"
#include "platform/files/volume.h"
#include "tests/support/drive_root.h"
#include "tests/support/zan_standins.h"

extern "C" int zan_access(const char* path, int amode);
extern "C" mode_t zan_umask(mode_t mask);

namespace ostrel::zan {

// Stand-ins for the runtime's own state and calls.
int g_umask = 022;
int g_slot = -1;
int g_main_running = 1;
int g_conf[16] = {0, 1, 1, 0, 0, 0, 1, 0, 0, 12, 10, 0, 0, 576, 576, 576};
int ZanConfValue(int item) { return item >= 0 && item < 16 ? g_conf[item] : 0; }
// Without identity records the caller is the host's.
bool ZanAccessIdentity(AccessIdentity* who, unsigned* group) {
  *group = static_cast<unsigned>(getegid());
  return caller_access_identity(who);
}
// No account table: the account source names no SID.
int ZanLookupAccountBySid(PSID, authority*) {
  SetLastError(ERROR_NONE_MAPPED);
  return 0;
}

}  // namespace ostrel::zan

namespace ostrel::zan {
namespace {

constexpr int kEacces = 13;
constexpr int kEnoent = 2;
const std::vector<BYTE> kWorld = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

// What access answers: "ok" or the error number.
std::string ask(const char* path, int amode) {
  g_test_errno = 0;
  return zan_access(path, amode) == 0 ? "ok" : std::to_string(g_test_errno);
}

// A descriptor with one allow entry per (mask, SID), or a null list.
std::vector<BYTE> descriptor(const std::vector<std::pair<DWORD, std::vector<BYTE>>>* entries) {
  FileSecurity parts;
  parts.owner = file_owner_sid(geteuid());
  parts.group = file_group_sid(getegid());
  parts.dacl_present = true;
  parts.dacl_null = entries == nullptr;
  if (entries) {
    parts.dacl.resize(256);
    auto* acl = reinterpret_cast<ACL*>(parts.dacl.data());
    InitializeAcl(acl, 256, ACL_REVISION);
    for (const auto& [mask, sid] : *entries) AddAccessAllowedAce(acl, ACL_REVISION, mask, const_cast<BYTE*>(sid.data()));
  }
  std::vector<BYTE> out(file_security_layout(parts, 7, nullptr, 0));
  file_security_layout(parts, 7, out.data(), static_cast<DWORD>(out.size()));
  return out;
}

class ZanAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZanInitializeSecurityCriticalSection(); }
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zanaccess", false));
    g_conf[5] = 0;
  }
  std::string host(const char* name) { return drive_.path() + "/" + name; }
  void make(const char* name, mode_t mode) {
    int fd = open(host(name).c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod(host(name).c_str(), mode), 0);
  }
  testing::DriveRoot drive_;
};

TEST_F(ZanAccessTest, AStoredDescriptorDecidesAndAnUnreadableOneRefuses) {
  // A null list grants every right, less writing on a read-only file.
  make("open", 0600);
  std::vector<BYTE> null_list = descriptor(nullptr);
  ASSERT_TRUE(SetFileSecurityA("\\open", DACL_SECURITY_INFORMATION, null_list.data()));
  EXPECT_EQ(ask("/open", W_OK), "ok");
  EXPECT_EQ(ask("/open", X_OK), "ok");
  ASSERT_TRUE(SetFileAttributesA("\\open", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ask("/open", W_OK), std::to_string(kEacces));
  EXPECT_EQ(ask("/open", R_OK | X_OK), "ok");
  // Everyone may read, nobody else is named: no write, also for root.
  make("read", 0666);
  std::vector<std::pair<DWORD, std::vector<BYTE>>> read = {{FILE_GENERIC_READ, kWorld}};
  std::vector<BYTE> read_only = descriptor(&read);
  ASSERT_TRUE(SetFileSecurityA("\\read", DACL_SECURITY_INFORMATION, read_only.data()));
  EXPECT_EQ(ask("/read", R_OK), "ok");
  EXPECT_EQ(ask("/read", W_OK), std::to_string(kEacces));
  // A damaged descriptor cannot be read: every request is refused, though
  // the mode would grant it; existence still answers.
  make("damaged", 0666);
  ASSERT_EQ(setxattr(host("damaged").c_str(), "user.ostrel.security", "\x01\x00\x04\x80", 4, 0), 0);
  EXPECT_EQ(ask("/damaged", R_OK), std::to_string(kEacces));
  EXPECT_EQ(ask("/damaged", F_OK), "ok");
  EXPECT_EQ(ask("/missing", F_OK), std::to_string(kEnoent));
}

TEST_F(ZanAccessTest, AttributesOfPathsWithATrailingSeparator) {
  ASSERT_EQ(mkdir(host("dir").c_str(), 0755), 0);
  make("f", 0644);
  ASSERT_TRUE(SetFileAttributesA("\\f", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ZanGetFileAttributes("C:\\"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(ZanGetFileAttributes("C:\\dir\\"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(ZanGetFileAttributes("C:\\dir"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(ZanGetFileAttributes("C:\\f"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(ZanGetFileAttributes("C:\\none"), 0xFFFFFFFFul);
}

TEST_F(ZanAccessTest, SuffixedSearchingForExecuteAlone) {
  make("prog.exe", 0755);
  EXPECT_EQ(ask("/prog", X_OK), std::to_string(kEnoent));
  g_conf[5] = 1;
  EXPECT_EQ(ask("/prog", X_OK), "ok");
  EXPECT_EQ(ask("/prog", R_OK | X_OK), std::to_string(kEnoent));
}

TEST_F(ZanAccessTest, UmaskSetsTheDefaultDescriptor) {
  zan_umask(0777);
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(ZanDefaultSecurityDescriptor());
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(sd->Dacl, nullptr);
  // No entry for the three classes; Administrators keep every right.
  ASSERT_EQ(sd->Dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(sd->Dacl, 0, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 0x1f01bfu);
  // umask gives back what it was given, bits beyond 0777 too.
  EXPECT_EQ(zan_umask(07777), 0777u);
  EXPECT_EQ(zan_umask(022), 07777u);
  sd = static_cast<SECURITY_DESCRIPTOR*>(ZanDefaultSecurityDescriptor());
  ASSERT_NE(sd, nullptr);
  ASSERT_GE(sd->Dacl->AceCount, 3);
  DWORD masks[3];
  for (DWORD i = 0; i < 3; ++i) {
    ASSERT_TRUE(GetAce(sd->Dacl, i, &ace));
    masks[i] = static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
  }
  EXPECT_EQ(masks[0], 0x1f01bfu);  // the owner writes, so deletes and changes too
  EXPECT_EQ(masks[1], 0x1200a9u);  // read and execute
  EXPECT_EQ(masks[2], 0x1200a9u);
  // A creating call's mode narrows the entries until 0777 restores them.
  EXPECT_EQ(ZanSetCreationMask(0600), 022);
  sd = static_cast<SECURITY_DESCRIPTOR*>(ZanDefaultSecurityDescriptor());
  ASSERT_TRUE(GetAce(sd->Dacl, 0, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 0x1f019fu);  // no execute
  ZanSetCreationMask(0777);
}

TEST_F(ZanAccessTest, MandatoryLockingMark) {
  std::u16string name = u"ZR_S_ISLCK";
  LOCALGROUP_INFO_0 info = {name.data()};
  ASSERT_EQ(NetLocalGroupAdd(nullptr, 0, reinterpret_cast<BYTE*>(&info), nullptr), NERR_Success);
  void* mark = ZanIslckSid();
  ASSERT_NE(mark, nullptr);
  std::vector<BYTE> mark_sid(static_cast<BYTE*>(mark), static_cast<BYTE*>(mark) + GetLengthSid(mark));
  make("locked", 0660);
  std::vector<std::pair<DWORD, std::vector<BYTE>>> entries = {{FILE_ALL_ACCESS, kWorld}, {GENERIC_READ, mark_sid}};
  std::vector<BYTE> marked = descriptor(&entries);
  ASSERT_TRUE(SetFileSecurityA("\\locked", DACL_SECURITY_INFORMATION, marked.data()));
  make("plain", 0660);
  EXPECT_EQ(ZanHasMandatoryLockMark("C:\\locked"), 1);
  EXPECT_EQ(ZanHasMandatoryLockMark("C:\\plain"), 0);
  // The mode shows S_ISGID and no group execute.
  void* sd = ZanGetFileSecurity("C:\\locked");
  ASSERT_NE(sd, nullptr);
  std::vector<BYTE> caller = ZanCallerSecurityDescriptor();
  int mode = 0777;
  ASSERT_EQ(ZanSecurityToMode(caller.data(), sd, &mode, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(mode & 07777, 02767);
  ZanFree(sd);
}

}  // namespace
}  // namespace ostrel::zan
