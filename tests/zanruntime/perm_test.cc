// access and umask of a program built with zancc over libzanc, under a
// private drive root with the kernel service, against the same source built
// natively: as root the programs drop to a user (the runtime's program
// through its setuid) and ask access of a table of files (owners root and
// the user, eight modes); a drop of the host ids alone, behind the
// runtime's back, leaves its decisions to the identity of its records.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

constexpr unsigned kUser = 65534;  // nobody / nogroup
constexpr unsigned kModes[] = {0000, 0444, 0600, 0640, 0644, 0660, 0700, 0755};

using Result = testing::ProgramResult;

// The line a program wrote for a file.
std::string row(const Result& r, const std::string& name) {
  for (const auto& line : r.out)
    if (line.rfind(name + " ", 0) == 0) return line;
  return std::string();
}

class ZanPermTest : public testing::ZanRuntimeFixture {
 protected:
  // The user reaches the table through the root; the table of files is
  // made as root.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away and drop";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody && nobody->pw_uid == kUser && nobody->pw_gid == kUser) << "nobody is not 65534/65534 here";
    make_root("zanperm", true);
    std::string dir = drive_.path() + "/t";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // r: root's, u: the user's, g: root's in the user's group.
    struct Owner {
      char prefix;
      unsigned uid, gid;
    };
    for (const Owner& o : {Owner{'r', 0, 0}, Owner{'u', kUser, kUser}, Owner{'g', 0, kUser}}) {
      for (unsigned mode : kModes) {
        char name[16];
        snprintf(name, sizeof name, "%c%04o", o.prefix, mode);
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(fd, 0) << path;
        close(fd);
        ASSERT_EQ(chown(path.c_str(), o.uid, o.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        names_.push_back(name);
      }
    }
    names_.push_back("none");
    start_keeper();
  }
  // Runs the program with its arguments followed by the file names.
  Result ask(const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), names_.begin(), names_.end());
    return run(name, args);
  }
  std::vector<std::string> names_;
};

TEST_F(ZanPermTest, AccessAfterTheDropAnswersAsTheNativeBuild) {
  Result zan = ask("zan", {"zt_perm", "perm", "/t", "nobody"});
  Result native = ask("native", {"zt_perm_native", "perm", drive_.path() + "/t", "nobody"});
  EXPECT_EQ(native.status, 0) << native.err;
  EXPECT_EQ(zan.status, 0) << zan.err;
  ASSERT_EQ(native.out.size(), names_.size() + 1);
  EXPECT_EQ(native.out[0], "ids 65534 65534 65534 65534");
  EXPECT_EQ(zan.out, native.out);
  // A few rows spelled out, so an oracle gone wrong shows too.
  EXPECT_EQ(row(native, "r0644"), "r0644 ok EACCES EACCES ok");
  EXPECT_EQ(row(native, "u0640"), "u0640 ok ok EACCES ok");
  EXPECT_EQ(row(native, "g0640"), "g0640 ok EACCES EACCES ok");
  EXPECT_EQ(row(native, "r0700"), "r0700 EACCES EACCES EACCES ok");
  EXPECT_EQ(row(native, "none"), "none ENOENT ENOENT ENOENT ENOENT");
}

// The runtime decides for the identity of its records, as its set-id calls
// left them: host ids changed behind its back change no answer, which
// stay root's (the host itself still refuses what the new host ids may
// not do).
TEST_F(ZanPermTest, AccessFollowsTheRecordsNotTheHostIds) {
  Result root = ask("root", {"zt_perm", "behind", "/t", "0", "0"});
  Result behind = ask("behind", {"zt_perm", "behind", "/t", std::to_string(kUser), std::to_string(kUser)});
  EXPECT_EQ(behind.status, 0) << behind.err;
  ASSERT_EQ(behind.out.size(), names_.size() + 1) << behind.err;
  EXPECT_EQ(behind.out[0], "ids 65534 65534 65534 65534");
  ASSERT_EQ(root.out.size(), names_.size() + 1) << root.err;
  EXPECT_EQ(std::vector<std::string>(behind.out.begin() + 1, behind.out.end()),
            std::vector<std::string>(root.out.begin() + 1, root.out.end()));
  EXPECT_EQ(row(behind, "r0600"), "r0600 ok ok ok ok");
  EXPECT_EQ(row(behind, "r0700"), "r0700 ok ok ok ok");
}

// umask gives the previous mask (022 from start-up) and keeps its argument
// as given, bits beyond 0777 too; the native C library masks it.
TEST_F(ZanPermTest, UmaskReturnsThePreviousMaskUnmasked) {
  Result zan = run("zan", {"zt_perm", "umask"});
  EXPECT_EQ(zan.status, 0) << zan.err;
  EXPECT_EQ(zan.out, std::vector<std::string>{"umask 022 077 7777"});
  Result native = run("native", {"zt_perm_native", "umask"});
  ASSERT_EQ(native.out.size(), 1u);
  EXPECT_EQ(native.out[0].substr(native.out[0].size() - 8), " 077 777");
}

}  // namespace
}  // namespace ostrel::zan
