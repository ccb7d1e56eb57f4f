// File security: descriptors made from the mode and stored with a file,
// the access check, opens checked against a stored descriptor (also after
// the process dropped to another user), and the read-only attribute.
#include "platform/files/filesec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/fileinfo.h"
#include "platform/sync/handles.h"
#include "platform/process/thread.h"
#include "platform/files/volume.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

constexpr unsigned kUser = 65534;  // nobody / nogroup

std::vector<BYTE> sid_of(bool user, unsigned id) { return user ? file_owner_sid(id) : file_group_sid(id); }
std::vector<BYTE> world() { return {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}; }

// An access list of (allow?, mask, SID) entries in this order.
struct Entry {
  bool allow;
  DWORD mask;
  std::vector<BYTE> sid;
};
std::vector<BYTE> make_list(const std::vector<Entry>& entries) {
  std::vector<BYTE> acl(1024);
  auto* a = reinterpret_cast<ACL*>(acl.data());
  EXPECT_TRUE(InitializeAcl(a, static_cast<DWORD>(acl.size()), ACL_REVISION));
  for (const Entry& e : entries) {
    PSID s = const_cast<BYTE*>(e.sid.data());
    EXPECT_TRUE(e.allow ? AddAccessAllowedAce(a, ACL_REVISION, e.mask, s) : AddAccessDeniedAce(a, ACL_REVISION, e.mask, s));
  }
  return acl;
}

// Runs body in a child that has dropped to nobody:nogroup with no other
// groups; its result is the child's exit status (0 passes).
int as_user(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0)
      _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

class FileSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("filesec", false));
    chmod(drive_.path().c_str(), 0755);
  }
  std::string host(const char* name) { return drive_.path() + "/" + name; }
  // GetFileSecurityA's descriptor of a path (owner, group and list).
  std::vector<BYTE> security_of(const char* path) {
    DWORD need = 0;
    EXPECT_FALSE(GetFileSecurityA(path, 7, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> sd(need + 8);
    void* at = sd.data();
    EXPECT_TRUE(GetFileSecurityA(path, 7, at, need, &need)) << GetLastError();
    return sd;
  }
  testing::DriveRoot drive_;
};

TEST_F(FileSecurityTest, HostFileHasTheDescriptorOfItsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  std::string f = host("f");
  close(creat(f.c_str(), 0600));
  ASSERT_EQ(chown(f.c_str(), kUser, 0), 0);
  ASSERT_EQ(chmod(f.c_str(), 0604), 0);
  std::vector<BYTE> sd = security_of("\\f");
  auto* d = reinterpret_cast<SECURITY_DESCRIPTOR*>(sd.data());
  EXPECT_EQ(sid_of(true, kUser), std::vector<BYTE>(static_cast<BYTE*>(d->Owner), static_cast<BYTE*>(d->Owner) + GetLengthSid(d->Owner)));
  EXPECT_EQ(sid_of(false, 0), std::vector<BYTE>(static_cast<BYTE*>(d->Group), static_cast<BYTE*>(d->Group) + GetLengthSid(d->Group)));
  ASSERT_NE(d->Dacl, nullptr);
  EXPECT_EQ(d->Dacl->AceCount, 3);  // owner, Everyone, Administrators: the group has no right
  AccessIdentity owner, other, root, member;
  ASSERT_TRUE(access_identity_of(kUser, {kUser}, &owner));
  ASSERT_TRUE(access_identity_of(1234, {1234}, &other));
  ASSERT_TRUE(access_identity_of(0, {0}, &root));
  ASSERT_TRUE(access_identity_of(1234, {0}, &member));
  EXPECT_EQ(file_rights_granted(d, owner) & FILE_ALL_ACCESS,
            FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | FILE_WRITE_ATTRIBUTES);
  EXPECT_EQ(file_rights_granted(d, other), FILE_GENERIC_READ);
  // The group class has nothing of its own; Everyone's entry reaches it.
  EXPECT_EQ(file_rights_granted(d, member), FILE_GENERIC_READ);
  EXPECT_EQ(file_rights_granted(d, root), FILE_ALL_ACCESS);
}

TEST_F(FileSecurityTest, CreateStoresTheDescriptorAndNarrowsTheMode) {
  AccessIdentity me, member;
  ASSERT_TRUE(caller_access_identity(&me));
  ASSERT_TRUE(access_identity_of(4321, {static_cast<unsigned>(getegid())}, &member));
  std::vector<BYTE> group = sid_of(false, getegid());
  // The group is denied write, then allowed everything: the deny decides.
  std::vector<BYTE> acl = make_list({{true, FILE_ALL_ACCESS, me.sids[0]},
                                     {false, FILE_GENERIC_WRITE & ~SYNCHRONIZE & ~READ_CONTROL, group},
                                     {true, GENERIC_ALL, group}});
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE h = CreateFileA("\\made", GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_TRUE(CreateDirectoryA("\\dir", &sa));
  for (const char* name : {"made", "dir"}) {
    struct stat st;
    ASSERT_EQ(stat(host(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << name;
  }
  std::vector<BYTE> got = security_of("\\made");
  auto* d = reinterpret_cast<SECURITY_DESCRIPTOR*>(got.data());
  ASSERT_NE(d->Owner, nullptr);
  EXPECT_TRUE(EqualSid(d->Owner, me.sids[0].data()));  // no owner given: the creator
  EXPECT_EQ(file_rights_granted(d, member) & FILE_WRITE_DATA, 0u);
  EXPECT_EQ(file_rights_granted(d, member) & FILE_GENERIC_READ, FILE_GENERIC_READ);

  // A damaged descriptor makes nothing.
  SECURITY_DESCRIPTOR bad = sd;
  bad.Revision = 9;
  SECURITY_ATTRIBUTES bad_sa{sizeof bad_sa, &bad, FALSE};
  EXPECT_EQ(CreateFileA("\\bad", GENERIC_WRITE, 0, &bad_sa, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  EXPECT_FALSE(CreateDirectoryA("\\baddir", &bad_sa));
  EXPECT_NE(access(host("bad").c_str(), F_OK), 0);
  EXPECT_NE(access(host("baddir").c_str(), F_OK), 0);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD granted = 0, privileges = sizeof(PRIVILEGE_SET);
  BOOL status = FALSE;
  PRIVILEGE_SET set;
  ASSERT_TRUE(AccessCheck(d, token, GENERIC_READ | GENERIC_WRITE, &FILE_GENERIC_MAPPING, &set, &privileges, &granted,
                          &status));
  EXPECT_TRUE(status);
  EXPECT_EQ(granted, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  CloseHandle(token);
}

TEST_F(FileSecurityTest, OpenIsCheckedAgainstTheStoredDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // Everyone may read; nobody else is named, not even Administrators.
  std::vector<BYTE> acl = make_list({{true, FILE_GENERIC_READ, world()}});
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE h = CreateFileA("\\ro", GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "kept", 4, &n, nullptr));
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(host("ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // Root reads but does not write, and a refused CREATE_ALWAYS cuts nothing.
  h = CreateFileA("\\ro", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    EXPECT_EQ(CreateFileA("\\ro", GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  ASSERT_EQ(stat(host("ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  // A damaged stored descriptor refuses every open.
  std::string damaged = host("damaged");
  close(creat(damaged.c_str(), 0644));
  ASSERT_EQ(setxattr(damaged.c_str(), "user.ostrel.security", "\x01\x00\x04\x80", 4, 0), 0);
  EXPECT_EQ(CreateFileA("\\damaged", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // After a drop to nobody: reads as Everyone, no descriptor change, and a
  // root-only host file stays closed.
  std::string secret = host("secret");
  close(creat(secret.c_str(), 0600));
  // Everyone may change this list, but only the host owner can make the
  // mode follow a new one.
  std::vector<BYTE> dac_acl = make_list({{true, FILE_GENERIC_READ | WRITE_DAC, world()}});
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(dac_acl.data()), FALSE));
  h = CreateFileA("\\dac", GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  std::string mine = host("mine");
  close(creat(mine.c_str(), 0644));
  ASSERT_EQ(chown(mine.c_str(), kUser, kUser), 0);
  std::vector<BYTE> all_acl = make_list({{true, FILE_ALL_ACCESS, sid_of(true, kUser)}});
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(all_acl.data()), FALSE));
  ASSERT_TRUE(SetFileSecurityA("\\mine", DACL_SECURITY_INFORMATION, &sd)) << GetLastError();
  EXPECT_EQ(as_user([] {
              HANDLE r = CreateFileA("\\ro", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
              if (r == INVALID_HANDLE_VALUE) return 1;
              CloseHandle(r);
              if (CreateFileA("\\ro", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE)
                return 2;
              if (CreateFileA("\\secret", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE)
                return 3;
              SECURITY_DESCRIPTOR open_sd;
              InitializeSecurityDescriptor(&open_sd, SECURITY_DESCRIPTOR_REVISION);
              SetSecurityDescriptorDacl(&open_sd, TRUE, nullptr, FALSE);
              if (SetFileSecurityA("\\ro", DACL_SECURITY_INFORMATION, &open_sd) ||
                  GetLastError() != ERROR_ACCESS_DENIED)
                return 4;
              if (SetFileSecurityA("\\dac", DACL_SECURITY_INFORMATION, &open_sd) ||
                  GetLastError() != ERROR_ACCESS_DENIED)
                return 5;
              // Its own file it may not give to root, only keep.
              SECURITY_DESCRIPTOR owner_sd;
              InitializeSecurityDescriptor(&owner_sd, SECURITY_DESCRIPTOR_REVISION);
              std::vector<BYTE> root = sid_of(true, 0), self = sid_of(true, kUser);
              SetSecurityDescriptorOwner(&owner_sd, root.data(), FALSE);
              if (SetFileSecurityA("\\mine", OWNER_SECURITY_INFORMATION, &owner_sd) ||
                  GetLastError() != ERROR_INVALID_OWNER)
                return 6;
              SetSecurityDescriptorOwner(&owner_sd, self.data(), FALSE);
              if (!SetFileSecurityA("\\mine", OWNER_SECURITY_INFORMATION, &owner_sd)) return 7;
              // Its own file with an empty list (mode 0): no data, but the
              // owner still opens it for its descriptor, reads it and
              // changes it.
              std::vector<BYTE> none(sizeof(ACL));
              InitializeAcl(reinterpret_cast<ACL*>(none.data()), sizeof(ACL), ACL_REVISION);
              SECURITY_DESCRIPTOR empty_sd;
              InitializeSecurityDescriptor(&empty_sd, SECURITY_DESCRIPTOR_REVISION);
              SetSecurityDescriptorDacl(&empty_sd, TRUE, reinterpret_cast<ACL*>(none.data()), FALSE);
              if (!SetFileSecurityA("\\mine", DACL_SECURITY_INFORMATION, &empty_sd)) return 8;
              if (CreateFileA("\\mine", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE)
                return 9;
              HANDLE meta = CreateFileA("\\mine", READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
              if (meta == INVALID_HANDLE_VALUE) return 10;
              CloseHandle(meta);
              DWORD need = 0;
              GetFileSecurityA("\\mine", 7, nullptr, 0, &need);
              std::vector<BYTE> got(need + 8);
              if (!GetFileSecurityA("\\mine", 7, got.data(), need, &need)) return 11;
              if (!SetFileSecurityA("\\mine", DACL_SECURITY_INFORMATION, &open_sd)) return 12;
              // Someone else's closed file stays closed to a descriptor open.
              if (CreateFileA("\\secret", READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE)
                return 13;
              return 0;
            }),
            0);
  std::vector<BYTE> kept = security_of("\\dac");
  EXPECT_NE(reinterpret_cast<SECURITY_DESCRIPTOR*>(kept.data())->Dacl, nullptr);
}

TEST_F(FileSecurityTest, SetFileSecurityReplacesTheListAndTheMode) {
  std::string f = host("f");
  close(creat(f.c_str(), 0600));
  std::vector<BYTE> acl = make_list({{true, FILE_ALL_ACCESS, world()}});
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE));
  ASSERT_TRUE(SetFileSecurityA("\\f", DACL_SECURITY_INFORMATION, &sd)) << GetLastError();
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  // The owner and group stay those of the file.
  std::vector<BYTE> got = security_of("\\f");
  auto* d = reinterpret_cast<SECURITY_DESCRIPTOR*>(got.data());
  EXPECT_TRUE(EqualSid(d->Owner, sid_of(true, geteuid()).data()));
  ASSERT_NE(d->Dacl, nullptr);
  EXPECT_EQ(d->Dacl->AceCount, 1);
  // A long list (more than a first read takes) reads back whole.
  std::vector<Entry> many;
  for (unsigned gid = 5000; gid < 5060; ++gid) many.push_back({true, FILE_GENERIC_READ, sid_of(false, gid)});
  many.push_back({true, FILE_ALL_ACCESS, world()});
  std::vector<BYTE> long_acl(4096);
  auto* a = reinterpret_cast<ACL*>(long_acl.data());
  ASSERT_TRUE(InitializeAcl(a, static_cast<DWORD>(long_acl.size()), ACL_REVISION));
  for (const Entry& e : many) ASSERT_TRUE(AddAccessAllowedAce(a, ACL_REVISION, e.mask, const_cast<BYTE*>(e.sid.data())));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE));
  ASSERT_TRUE(SetFileSecurityA("\\f", DACL_SECURITY_INFORMATION, &sd)) << GetLastError();
  got = security_of("\\f");
  d = reinterpret_cast<SECURITY_DESCRIPTOR*>(got.data());
  ASSERT_NE(d->Dacl, nullptr);
  EXPECT_EQ(d->Dacl->AceCount, many.size());
}

TEST_F(FileSecurityTest, ReadOnlyIsKeptWithTheFileNotReadFromTheMode) {
  std::string f = host("f");
  close(creat(f.c_str(), 0444));
  EXPECT_EQ(GetFileAttributesA("\\f"), FILE_ATTRIBUTE_NORMAL);
  ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  ASSERT_TRUE(SetFileAttributesA("\\f", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesA("\\f"), FILE_ATTRIBUTE_READONLY);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExA("\\f", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA("\\f", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  FindClose(find);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(CreateFileA("\\f", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = CreateFileA("\\f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesA("\\f", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA("\\f"), FILE_ATTRIBUTE_NORMAL);
  // Made read-only by its creator.
  h = CreateFileA("\\g", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesA("\\g"), FILE_ATTRIBUTE_READONLY);
}

// The stored form read back: whole forms round-trip, damaged ones (short,
// lying offsets, lists and SIDs reaching past the end) are refused.
TEST(FileSecurityForm, DecodeChecksEveryOffsetAndLength) {
  FileSecurity parts;
  parts.owner = sid_of(true, 1);
  parts.group = sid_of(false, 1);
  parts.dacl_present = true;
  std::vector<BYTE> acl = make_list({{true, FILE_GENERIC_READ, world()}, {false, DELETE, parts.owner}});
  acl.resize(reinterpret_cast<ACL*>(acl.data())->AclSize);
  parts.dacl = acl;
  std::vector<BYTE> form = file_security_encode(parts);
  FileSecurity back;
  ASSERT_TRUE(file_security_decode(form.data(), form.size(), &back));
  EXPECT_EQ(back.owner, parts.owner);
  EXPECT_EQ(back.group, parts.group);
  EXPECT_EQ(back.dacl, parts.dacl);
  for (size_t cut = 0; cut < form.size(); ++cut)
    EXPECT_FALSE(file_security_decode(form.data(), cut, &back)) << "cut at " << cut;
  struct Damage {
    const char* id;
    size_t at;
    BYTE value;
  };
  for (const Damage& d : std::vector<Damage>{{"not-self-relative", 3, 0x00},
                                             {"owner-past-end", 4, 0xF0},
                                             {"owner-in-header", 4, 0x04},
                                             {"sacl", 12, 0x20},
                                             {"sid-count-too-big", 21, 16},
                                             {"acl-revision", form[16], 9}}) {
    std::vector<BYTE> bad = form;
    bad[d.at] = d.value;
    EXPECT_FALSE(file_security_decode(bad.data(), bad.size(), &back)) << d.id;
  }
  // An entry that claims more than the list holds.
  std::vector<BYTE> bad = form;
  size_t dacl_at = bad[16];
  bad[dacl_at + sizeof(ACL) + 2] = 0xF0;
  EXPECT_FALSE(file_security_decode(bad.data(), bad.size(), &back));
}

}  // namespace
}  // namespace ostrel
