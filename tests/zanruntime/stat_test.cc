// File status and permissions of a program built with zancc over libzanc,
// under a private drive root with the kernel service, against the same
// source built natively (the oracle): stat and fstat of directories, new
// files, links, times, pipes and a sparse file; the bad paths; chmod and
// what it keeps of an access list; and what only the runtime's calls have
// (pathconf by its own numbers, statfs, chown of an id without account).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/drives.h"
#include "platform/files/filesec.h"
#include "platform/security/netapi.h"
#include "platform/security/security.h"
#include "platform/system/registry.h"
#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

constexpr unsigned kUser = 65534;  // nobody / nogroup
using Lines = std::vector<std::string>;
using Result = testing::ProgramResult;

class ZanStatTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop the programs to a user";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody && nobody->pw_uid == kUser && nobody->pw_gid == kUser) << "nobody is not 65534/65534 here";
    make_root("zanstat", true);
    start_keeper();
  }
  void TearDown() override {
    ZanRuntimeFixture::TearDown();
    std::error_code ignored;
    if (!fat_.empty()) std::filesystem::remove_all(fat_, ignored);
  }
  // A value of the drive table.
  static bool set_drive(const char* name, const std::string& value) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
      return false;
    bool ok = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
  }
  // A directory of the root for one build, owned by owner.
  std::string dir(const std::string& name, unsigned owner = 0) {
    std::string d = drive_.path() + "/" + name;
    EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
    EXPECT_EQ(chown(d.c_str(), owner, owner), 0);
    return d;
  }
  // zt_stat over the runtime in /NAME and natively in the same directory's
  // host path, each after setup made the directory.
  std::pair<Result, Result> both(const std::string& name, unsigned owner, const Lines& commands,
                                 void (*setup)(const std::string&) = nullptr) {
    std::string z = dir(name + "z", owner), n = dir(name + "n", owner);
    if (setup) {
      setup(z);
      setup(n);
    }
    Lines zan_args = {"zt_stat", "in", "/" + name + "z"}, native_args = {"zt_stat_native", "in", n};
    zan_args.insert(zan_args.end(), commands.begin(), commands.end());
    native_args.insert(native_args.end(), commands.begin(), commands.end());
    Result zan = run(name + "-zan", zan_args);
    Result native = run(name + "-native", native_args);
    EXPECT_EQ(zan.status, 0) << zan.err;
    EXPECT_EQ(native.status, 0) << native.err;
    return {zan, native};
  }
  std::string fat_;  // the host directory of a FAT drive, removed at the end
};

// A directory with one subdirectory, a file with a second name, a file last
// written at 1000000000 (made on the host), all the user's, and a file of
// root's.
void status_files(const std::string& d) {
  ASSERT_EQ(mkdir((d + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/d/sub").c_str(), 0755), 0);
  std::ofstream(d + "/d/file") << "x";
  std::ofstream(d + "/l1") << "linked";
  ASSERT_EQ(link((d + "/l1").c_str(), (d + "/l2").c_str()), 0);
  std::ofstream(d + "/old") << "old";
  std::ofstream(d + "/theirs") << "root's";
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d + "/old").c_str(), times, 0), 0);
  for (const char* name : {"/d", "/d/sub", "/d/file", "/l1", "/old"})
    ASSERT_EQ(chown((d + name).c_str(), kUser, kUser), 0);
}

TEST_F(ZanStatTest, StatusAsTheNativeBuild) {
  auto [zan, native] =
      both("status", kUser,
           {"as", "nobody", "stat", "d", "create", "f", "0640", "stat", "f", "fstat", "f", "link", "f", "f2", "stat",
            "f", "same", "f", "f2", "stat", "l1", "same", "l1", "l2", "same", "l1", "f", "owner", "f", "owner",
            "theirs", "mtime", "old", "utime", "f", "1000000000", "mtime", "f", "fifo", "sparse", "big", "stat",
            "missing"},
           status_files);
  Lines expected = {"stat d dir 0755 nlink 3 size 4096",
                    "create f ok",
                    "stat f reg 0640 nlink 1 size 5",
                    "fstat f reg 0640 nlink 1 size 5",
                    "link f f2 ok",
                    "stat f reg 0640 nlink 2 size 5",
                    "same f f2 yes",
                    "stat l1 reg 0644 nlink 2 size 6",
                    "same l1 l2 yes",
                    "same l1 f no",
                    "owner f mine",
                    "owner theirs other",
                    "mtime old 1000000000",
                    "utime f ok",
                    "mtime f 1000000000",
                    "fifo fifo",
                    "sparse big reg 0644 nlink 1 size 5368709120",
                    "stat missing ENOENT"};
  // A directory's size is the file system's own.
  ASSERT_EQ(native.out.size(), expected.size()) << native.err;
  native.out[0] = native.out[0].substr(0, native.out[0].rfind(' ')) + " 4096";
  EXPECT_EQ(native.out, expected);
  ASSERT_EQ(zan.out.size(), expected.size()) << zan.err;
  zan.out[0] = zan.out[0].substr(0, zan.out[0].rfind(' ')) + " 4096";
  EXPECT_EQ(zan.out, expected);
}

// Root's new file and directory show the modes they were made with: the
// entries every new file gives the administrator are not one of its
// classes. Its files show root's own ids as their owner.
TEST_F(ZanStatTest, RootSeesTheModesItGave) {
  auto [zan, native] =
      both("given", 0, {"create", "f", "0640", "stat", "f", "mkdir", "d", "0755", "stat", "d", "owner", "f"});
  Lines expected = {"create f ok", "stat f reg 0640 nlink 1 size 5", "mkdir d ok", "stat d dir 0755 nlink 2 size 4096",
                    "owner f mine"};
  for (Result* r : {&zan, &native}) {
    ASSERT_EQ(r->out.size(), expected.size()) << r->err;
    r->out[3] = r->out[3].substr(0, r->out[3].rfind(' ')) + " 4096";
  }
  EXPECT_EQ(native.out, expected);
  EXPECT_EQ(zan.out, expected);
}

// A link the host refuses (protected links: nobody may not link root's
// file) is refused over the runtime too, and no copy stands in for it.
TEST_F(ZanStatTest, RefusedLinkAsTheNativeBuild) {
  if (testing::read_file("/proc/sys/fs/protected_hardlinks") != "1\n") GTEST_SKIP() << "links are not protected here";
  auto [zan, native] = both("refused", kUser, {"as", "nobody", "link", "theirs", "l", "stat", "l"},
                            [](const std::string& d) { std::ofstream(d + "/theirs") << "root's"; });
  Lines expected = {"link theirs l EPERM", "stat l ENOENT"};
  EXPECT_EQ(native.out, expected) << native.err;
  EXPECT_EQ(zan.out, expected) << zan.err;
}

// A drive declared FAT keeps no security: stat shows every right and the
// caller's ids, and access grants the same, whoever's file it is; and it
// keeps one name per file, so link copies.
TEST_F(ZanStatTest, FatVolumeGrantsEveryRightAndLinkCopies) {
  fat_ = drive_.path() + "-d";
  ASSERT_EQ(mkdir(fat_.c_str(), 0755), 0);
  ASSERT_EQ(chown(fat_.c_str(), kUser, kUser), 0);
  std::ofstream(fat_ + "/mine") << "m";
  std::ofstream(fat_ + "/roots") << "r";
  ASSERT_EQ(chown((fat_ + "/mine").c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod((fat_ + "/mine").c_str(), 0444), 0);
  ASSERT_EQ(chmod((fat_ + "/roots").c_str(), 0600), 0);
  ASSERT_TRUE(set_drive("D:", fat_) && set_drive("D:FileSystem", "FAT"));
  // The program finds its drives as nobody: it may read the drive table.
  std::string store = drive_.path() + "/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE";
  ASSERT_EQ(chmod(store.c_str(), 0644), 0);
  ASSERT_EQ(chmod((store + ".lock").c_str(), 0666), 0);
  Result r = run("fat", {"zt_stat", "in", "/D=", "as", "nobody", "stat", "mine", "owner", "mine", "access", "mine",
                         "w", "stat", "roots", "owner", "roots", "access", "roots", "rwx", "create", "f", "0600",
                         "link", "f", "f2", "same", "f", "f2", "stat", "f"});
  EXPECT_EQ(r.out, (Lines{"stat mine reg 0777 nlink 1 size 1", "owner mine mine", "access mine w ok",
                          "stat roots reg 0777 nlink 1 size 1", "owner roots mine", "access roots rwx ok",
                          "create f ok", "link f f2 ok", "same f f2 no", "stat f reg 0777 nlink 1 size 5"}))
      << r.err;
  // The volume keeps names in capitals.
  EXPECT_EQ(testing::read_file(fat_ + "/F2"), "hello");
}

// A null path is EFAULT, an empty one ENOENT, 257 characters too long.
TEST_F(ZanStatTest, BadPaths) {
  auto [zan, native] = both("bad", 0, {"bad"});
  Lines expected = {"bad null -1 EFAULT empty -1 ENOENT long -1 ENAMETOOLONG"};
  EXPECT_EQ(native.out, expected);
  EXPECT_EQ(zan.out, expected);
}

// chmod as the file's owner, read back by stat: S_ISGID with group execute
// clear marks the file for mandatory locking and a mode without it clears
// the mark.
TEST_F(ZanStatTest, ChmodShowsInStatAsTheNativeBuild) {
  // The group whose entry is the mark (it may be there already).
  std::u16string name = u"ZR_S_ISLCK";
  LOCALGROUP_INFO_0 info = {name.data()};
  NET_API_STATUS added = NetLocalGroupAdd(nullptr, 0, reinterpret_cast<BYTE*>(&info), nullptr);
  ASSERT_TRUE(added == NERR_Success || added == ERROR_ALIAS_EXISTS) << added;
  auto [zan, native] = both("chmod", 0,
                            {"create", "f", "0644", "chmod", "f", "0600", "stat", "f", "chmod", "f",
                             "02640", "stat", "f", "chmod", "f", "0640", "stat", "f", "chmod", "f", "0751", "stat",
                             "f", "fchmod", "f", "0444", "stat", "f"});
  Lines expected = {"create f ok",         "chmod f ok", "stat f reg 0600 nlink 1 size 5",
                    "chmod f ok",          "stat f reg 2640 nlink 1 size 5",
                    "chmod f ok",          "stat f reg 0640 nlink 1 size 5",
                    "chmod f ok",          "stat f reg 0751 nlink 1 size 5",
                    "fchmod f ok",         "stat f reg 0444 nlink 1 size 5"};
  EXPECT_EQ(native.out, expected) << native.err;
  EXPECT_EQ(zan.out, expected) << zan.err;
}

// chmod 0 as root, who still reads what the file keeps: nothing is granted.
TEST_F(ZanStatTest, ChmodZeroLeavesNoRight) {
  auto [zan, native] = both("zero", 0, {"create", "f", "0644", "chmod", "f", "0", "stat", "f"});
  Lines expected = {"create f ok", "chmod f ok", "stat f reg 0000 nlink 1 size 5"};
  EXPECT_EQ(native.out, expected) << native.err;
  EXPECT_EQ(zan.out, expected) << zan.err;
}

// chmod 0 as an ordinary owner: the file still shows, and its owner may
// still give itself rights again.
TEST_F(ZanStatTest, ChmodZeroAndBackAsTheOwner) {
  auto [zan, native] = both("back", kUser,
                            {"as", "nobody", "create", "f", "0600", "chmod", "f", "0", "stat", "f", "chmod", "f",
                             "0600", "stat", "f"});
  Lines expected = {"create f ok", "chmod f ok", "stat f reg 0000 nlink 1 size 5", "chmod f ok",
                    "stat f reg 0600 nlink 1 size 5"};
  EXPECT_EQ(native.out, expected) << native.err;
  EXPECT_EQ(zan.out, expected) << zan.err;
}

// The entries chmod does not own: another user's allow entry takes the
// group class's rights, a deny entry keeps its mask.
TEST_F(ZanStatTest, ChmodKeepsOtherEntries) {
  std::string d = dir("keep", kUser);
  std::ofstream(d + "/f") << "x";
  ASSERT_EQ(chown((d + "/f").c_str(), kUser, kUser), 0);
  std::vector<BYTE> owner = file_owner_sid(kUser), group = file_group_sid(kUser);
  std::vector<BYTE> other = file_owner_sid(4242), denied = file_owner_sid(4343);
  FileSecurity parts;
  parts.owner = owner;
  parts.group = group;
  parts.dacl_present = true;
  parts.dacl.resize(512);
  auto* acl = reinterpret_cast<ACL*>(parts.dacl.data());
  InitializeAcl(acl, 512, ACL_REVISION);
  ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, FILE_WRITE_DATA, denied.data()));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, owner.data()));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, other.data()));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, group.data()));
  std::vector<BYTE> sd(file_security_layout(parts, 7, nullptr, 0));
  file_security_layout(parts, 7, sd.data(), static_cast<DWORD>(sd.size()));
  ASSERT_TRUE(SetFileSecurityA("\\keep\\f", DACL_SECURITY_INFORMATION, sd.data()));

  Result r = run("keep", {"zt_stat", "in", "/keep", "as", "nobody", "chmod", "f", "0750", "stat", "f"});
  EXPECT_EQ(r.out, (Lines{"chmod f ok", "stat f reg 0750 nlink 1 size 1"})) << r.err;

  DWORD need = 0;
  GetFileSecurityA("\\keep\\f", 7, nullptr, 0, &need);
  std::vector<BYTE> now(need + 8);
  ASSERT_TRUE(GetFileSecurityA("\\keep\\f", 7, now.data(), need, &need));
  BOOL present = FALSE, defaulted = FALSE;
  ACL* list = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(now.data(), &present, &list, &defaulted) && present && list);
  DWORD group_rights = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  struct Seen {
    BYTE type;
    DWORD mask;
  };
  auto find = [&](const std::vector<BYTE>& sid) {
    for (DWORD i = 0; i < list->AceCount; ++i) {
      void* p = nullptr;
      GetAce(list, i, &p);
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
      if (EqualSid(&ace->SidStart, const_cast<BYTE*>(sid.data()))) return Seen{ace->Header.AceType, ace->Mask};
    }
    return Seen{0xFF, 0};
  };
  Seen d_ace = find(denied), o_ace = find(other), g_ace = find(group), u_ace = find(owner);
  EXPECT_EQ(d_ace.type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(d_ace.mask, FILE_WRITE_DATA);
  EXPECT_EQ(o_ace.type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(o_ace.mask, group_rights);
  EXPECT_EQ(g_ace.mask, group_rights);
  EXPECT_EQ(u_ace.mask, FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE);
}

// A user may not give its file to root: chown grants the new owner and
// group access instead, and the file stays the user's (the host refuses
// the change outright).
TEST_F(ZanStatTest, ChownThatCannotGiveAwayGrantsAccess) {
  auto [zan, native] = both("give", kUser, {"as", "nobody", "create", "f", "0600"});
  EXPECT_EQ(zan.out, (Lines{"create f ok"})) << zan.err;
  auto entries = [] {
    DWORD need = 0;
    GetFileSecurityA("\\givez\\f", 7, nullptr, 0, &need);
    std::vector<BYTE> sd(need + 8);
    EXPECT_TRUE(GetFileSecurityA("\\givez\\f", 7, sd.data(), need, &need));
    auto* d = reinterpret_cast<SECURITY_DESCRIPTOR*>(sd.data());
    EXPECT_TRUE(d->Owner && EqualSid(d->Owner, file_owner_sid(kUser).data()));
    return d->Dacl ? static_cast<int>(d->Dacl->AceCount) : -1;
  };
  int before = entries();
  Result zan_chown =
      run("give-zan2", {"zt_stat", "in", "/givez", "as", "nobody", "chown", "f", "0", "0", "owner", "f"});
  Result native_chown =
      run("give-native2", {"zt_stat_native", "in", drive_.path() + "/given", "as", "nobody", "chown", "f", "0", "0",
                           "owner", "f"});
  EXPECT_EQ(native_chown.out, (Lines{"chown f EPERM", "owner f mine"}));
  EXPECT_EQ(zan_chown.out, (Lines{"chown f ok", "owner f mine"})) << zan_chown.err;
  // Root's group (Administrators) had its entry already; root's user gets
  // one.
  EXPECT_EQ(entries(), before + 1);
}

// Root gives a file the owner that stat shows for another file, an account
// that no program of the root has met before: stat's ids are the account
// table's, so chown finds the account by its id.
TEST_F(ZanStatTest, ChownToTheOwnerStatShowsAsTheNativeBuild) {
  auto [zan, native] = both("copyown", 0, {"chownas", "mine", "theirs", "owner", "mine"}, [](const std::string& d) {
    std::ofstream(d + "/mine") << "x";
    std::ofstream(d + "/theirs") << "y";
    ASSERT_EQ(chown((d + "/theirs").c_str(), kUser, kUser), 0);
  });
  EXPECT_EQ(native.out, (Lines{"chownas mine ok", "owner mine other"}));
  EXPECT_EQ(zan.out, native.out) << zan.err;
  DWORD need = 0;
  GetFileSecurityA("\\copyownz\\mine", OWNER_SECURITY_INFORMATION, nullptr, 0, &need);
  std::vector<BYTE> sd(need + 8);
  ASSERT_TRUE(GetFileSecurityA("\\copyownz\\mine", OWNER_SECURITY_INFORMATION, sd.data(), need, &need));
  auto* owner = reinterpret_cast<SECURITY_DESCRIPTOR*>(sd.data())->Owner;
  EXPECT_TRUE(owner && EqualSid(owner, file_owner_sid(kUser).data()));
}

// What only the runtime's calls have: pathconf by its own numbers (4 the
// name length, 7 a pipe's buffer for a directory, 9 none), the volume
// record, chown of an id that no account has, and the quick status of a
// file and of the drive root (no size, no times, not a regular file).
TEST_F(ZanStatTest, RuntimeOnlyCalls) {
  std::string d = dir("only", 0);
  std::ofstream(d + "/f") << "x";
  Result r = run("only", {"zt_stat", "in", "/only", "pathconf", "f", "4", "pathconf", ".", "7", "pathconf", "f", "7",
                          "pathconf", "f", "9", "pathconf", "f", "1", "statfs", "f", "chown", "f", "-1", "0", "fast",
                          "f", "fast", "/"});
  EXPECT_EQ(r.out, (Lines{"pathconf f 255 ", "pathconf . 512 ", "pathconf f -1 0", "pathconf f -1 EINVAL",
                          "pathconf f 8 ", "statfs type 6 flags 8 files -1 blocks some free within on C: from C:\\",
                          "chown f EINVAL", "fast f 0 size 1 times set regular 1 stsize 0 1",
                          "fast / 0 size 0 times 0 regular 0 stsize 0 0"}))
      << r.err;
}

}  // namespace
}  // namespace ostrel::zan
