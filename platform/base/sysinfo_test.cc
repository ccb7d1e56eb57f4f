// Version and processor information, and the shutdown request that a test
// tree records instead of stopping the machine.
#include "platform/base/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/system/shutdown.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

TEST(SysInfo, VersionIsTheKernelsOnTheNtPlatform) {
  OSVERSIONINFOA v{};
  EXPECT_FALSE(GetVersionExA(&v));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  std::string release = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + ".";
  EXPECT_EQ(std::string(u.release).rfind(release, 0), 0u) << u.release;
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_EQ(si.wProcessorArchitecture, sizeof(void*) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
}

// The release's fields as the C library's scanning reads them, the rest
// past the separators as the text: what GetVersionExA has always shown.
TEST(SysInfo, ReleaseFieldsReadAsTheCLibraryReadsThem) {
  const std::string long_tail = "6.1.2-" + std::string(200, 'x');
  const char* releases[] = {"6.18.44-fc-v2771", "6.1.0-13-amd64", "4.19.0+", "4.19.0.-+rc1", "5.15", "5", "", "rc",
                            " 6.\t7.+8 tail", "6.-1.2-a", "6.+.2", "6..1", "99999999999999999999.1.2",
                            "4294967297.0.18446744073709551615x", "-0.0.0", long_tail.c_str()};
  for (const char* release : releases) {
    unsigned major = 0, minor = 0, build = 0;
    int used = 0;
    sscanf(release, "%u.%u.%u%n", &major, &minor, &build, &used);
    const char* rest = release + used;
    while (*rest == '-' || *rest == '.' || *rest == '+') ++rest;
    char text[128];
    snprintf(text, sizeof text, "%s", rest);
    OSVERSIONINFOA v{};
    memset(v.szCSDVersion, '#', sizeof v.szCSDVersion);
    version_from_release(release, &v);
    EXPECT_EQ(v.dwMajorVersion, major) << release;
    EXPECT_EQ(v.dwMinorVersion, minor) << release;
    EXPECT_EQ(v.dwBuildNumber, build) << release;
    EXPECT_STREQ(v.szCSDVersion, text) << release;
  }
}

TEST(Shutdown, NeedsThePrivilegeAndIsRecordedUnderATestRoot) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("ostrel-shutdown"));
  ASSERT_FALSE(drive.path().empty());
  EXPECT_FALSE(InitiateSystemShutdownA(nullptr, nullptr, 30, TRUE, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid));
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeTcbPrivilege", &tp.Privileges[0].Luid));
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  if (geteuid() != 0) {
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    CloseHandle(token);
    GTEST_SKIP() << "needs root";
  }
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(token);
  EXPECT_FALSE(InitiateSystemShutdownA("other", nullptr, 30, TRUE, TRUE));
  ASSERT_TRUE(InitiateSystemShutdownA(nullptr, nullptr, 30, TRUE, TRUE));
  EXPECT_EQ(testing::read_file(drive.path() + SHUTDOWN_REQUESTS_PATH),
            "shutdown delay=30 force=1 reboot=1 message=\n");
}

}  // namespace
}  // namespace ostrel
