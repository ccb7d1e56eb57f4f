// The object table handed down by a process that dropped from root to a
// user: a program it starts (this test binary again, running only the
// ProgramSide case) opens a named event and maps a shared section of
// root's drive root though only root may enter the object folder; without
// the hand-down it reaches nothing; a variable that names another file
// than the table is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/process.h"
#include "platform/sync/section.h"
#include "platform/security/security.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_table.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

constexpr const char* kProgramVariable = "OSTREL_HANDDOWN_TEST_PROGRAM";
constexpr const char* kEventName = "HandDownEvent";
constexpr const char* kSectionName = "HandDownSection";
constexpr const char* kText = "handed down";
constexpr uid_t kNobody = 65534;

// What the started program found, as its exit code.
constexpr int kEventOpened = 1;
constexpr int kSectionRead = 2;
constexpr int kVariableTaken = 4;
constexpr int kEventRefused = 8;
constexpr int kClosedToTracing = 16;

constexpr const char* kForgeVariable = "OSTREL_HANDDOWN_TEST_FORGE";

// The started program's side: runs only in a program this test started.
// Asked to forge, it first names a file of its own as the handed table.
TEST(SyncHandDown, ProgramSide) {
  if (!getenv(kProgramVariable)) GTEST_SKIP() << "runs in a started program only";
  char forged[] = "/tmp/ostrel-handdown-forged-XXXXXX";
  if (const char* table = getenv(kForgeVariable)) {
    int fd = mkstemp(forged);
    if (fd < 0) _exit(100);
    // A table in all but its owner: the size and the head of one.
    uint32_t head[2] = {sync_table::kMagic, sync_table::kVersion};
    if (ftruncate(fd, sizeof(sync_table::Header)) != 0 || pwrite(fd, head, sizeof head, 0) != sizeof head) _exit(101);
    setenv(kHandedTableVariable, (std::to_string(fd) + ":" + table).c_str(), 1);
  }
  int found = 0;
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kEventName);
  found |= event ? kEventOpened : kEventRefused;
  if (!getenv(kHandedTableVariable)) found |= kVariableTaken;
  if (getenv(kForgeVariable)) unlink(forged);
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0) found |= kClosedToTracing;
  if (HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, kSectionName)) {
    if (void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0)) {
      if (strcmp(static_cast<const char*>(view), kText) == 0) found |= kSectionRead;
      UnmapViewOfFile(view);
    }
  }
  _exit(found);
}

class SyncHandDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the table is root's and the test drops to a user";
    ASSERT_TRUE(drive_.make("ostrel-handdown", false));
    event_ = CreateEventA(nullptr, TRUE, FALSE, kEventName);
    ASSERT_NE(event_, nullptr);
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    section_ = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, kSectionName);
    ASSERT_NE(section_, nullptr);
    void* view = MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    strcpy(static_cast<char*>(view), kText);
    UnmapViewOfFile(view);
  }
  void TearDown() override {
    if (section_) CloseHandle(section_);
    if (event_) CloseHandle(event_);
  }
  // Forks, drops the copy to nobody with host calls (it keeps what it
  // mapped) and starts the program side of this binary, with or without
  // inheritance, asked to forge or not; the program's exit code, or -1.
  int run_dropped(bool inherit, bool forge = false) {
    std::string table = sync_table_name();
    table = table.substr(table.rfind('/') + 1);
    std::string environment = std::string(kProgramVariable) + "=1";
    if (forge) environment += std::string(1, '\0') + kForgeVariable + "=" + table;
    for (char** e = environ; *e; ++e) {
      environment.push_back('\0');
      environment += *e;
    }
    environment.append(2, '\0');
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0)
        _exit(200);
      ProcessStartExtras extras;
      extras.inherit_handles = inherit;
      extras.environment = environment.c_str();
      PROCESS_INFORMATION pi;
      std::vector<std::string> argv = {"/proc/self/exe", "--gtest_filter=SyncHandDown.ProgramSide"};
      if (!process_start(nullptr, "/proc/self/exe", argv, 0, nullptr, nullptr, &pi, &extras)) _exit(201);
      DWORD code = 202;
      if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &code))
        _exit(203);
      _exit(static_cast<int>(code));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  testing::DriveRoot drive_;
  HANDLE event_ = nullptr;
  HANDLE section_ = nullptr;
};

TEST_F(SyncHandDownTest, AProgramOfADroppedProcessTakesTheTableItsParentHeld) {
  EXPECT_EQ(run_dropped(true), kEventOpened | kSectionRead | kVariableTaken | kClosedToTracing);
}

TEST_F(SyncHandDownTest, WithoutTheHandDownTheProgramReachesNothing) {
  EXPECT_EQ(run_dropped(false), kEventRefused | kVariableTaken);
}

// A table variable is taken only when it names a table of root's: one
// naming a file of the user's own, made like a table and given the
// table's name, is refused, and nothing of root's is reached.
TEST_F(SyncHandDownTest, AVariableNamingAnotherFileIsRefused) {
  EXPECT_EQ(run_dropped(false, true), kEventRefused | kVariableTaken);
}

}  // namespace
}  // namespace ostrel
