// access and umask of a program built with zancc over libzanc, under a
// private drive root with the kernel service, against the same source built
// natively: as root the programs drop their host ids to a user and ask
// access of a table of files (owners root and the user, eight modes).
#include <gtest/gtest.h>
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

class ZanPermTest : public testing::ZanRuntimeFixture {
 protected:
  // The user reaches the table through the root.
  void SetUp() override { make_root("zanperm", true); }
};

TEST_F(ZanPermTest, AccessAfterTheDropAnswersAsTheNativeBuild) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away and drop";
  std::string dir = drive_.path() + "/t";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // r: root's, u: the user's, g: root's in the user's group.
  struct Owner {
    char prefix;
    unsigned uid, gid;
  };
  std::vector<std::string> names;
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
      names.push_back(name);
    }
  }
  names.push_back("none");
  start_keeper();
  std::vector<std::string> zan_args = {"zt_perm", "perm", "/t", std::to_string(kUser), std::to_string(kUser)};
  std::vector<std::string> native_args = {"zt_perm_native", "perm", dir, std::to_string(kUser), std::to_string(kUser)};
  zan_args.insert(zan_args.end(), names.begin(), names.end());
  native_args.insert(native_args.end(), names.begin(), names.end());
  Result zan = run("zan", zan_args);
  Result native = run("native", native_args);
  EXPECT_EQ(native.status, 0) << native.err;
  EXPECT_EQ(zan.status, 0) << zan.err;
  ASSERT_EQ(native.out.size(), names.size() + 1);
  EXPECT_EQ(native.out[0], "ids 65534 65534 65534 65534");
  EXPECT_EQ(zan.out, native.out);
  // A few rows spelled out, so an oracle gone wrong shows too.
  auto row = [&native](const std::string& name) {
    for (const auto& line : native.out)
      if (line.rfind(name + " ", 0) == 0) return line;
    return std::string();
  };
  EXPECT_EQ(row("r0644"), "r0644 ok EACCES EACCES ok");
  EXPECT_EQ(row("u0640"), "u0640 ok ok EACCES ok");
  EXPECT_EQ(row("g0640"), "g0640 ok EACCES EACCES ok");
  EXPECT_EQ(row("r0700"), "r0700 EACCES EACCES EACCES ok");
  EXPECT_EQ(row("none"), "none ENOENT ENOENT ENOENT ENOENT");
}

// umask gives the previous mask (022 from start-up) and keeps its argument
// as given, bits beyond 0777 too; the native C library masks it.
TEST_F(ZanPermTest, UmaskReturnsThePreviousMaskUnmasked) {
  start_keeper();
  Result zan = run("zan", {"zt_perm", "umask"});
  EXPECT_EQ(zan.status, 0) << zan.err;
  EXPECT_EQ(zan.out, std::vector<std::string>{"umask 022 077 7777"});
  Result native = run("native", {"zt_perm_native", "umask"});
  ASSERT_EQ(native.out.size(), 1u);
  EXPECT_EQ(native.out[0].substr(native.out[0].size() - 8), " 077 777");
}

}  // namespace
}  // namespace ostrel::zan
