// A root process that dropped to a user and then starts or becomes a
// program of the user's choosing: the program (this test binary again,
// running only the ProgramSide case, as nobody) finds no descriptor of
// root's object table or of a shared section's memory, and no variable
// naming them. Were it handed the table, it would take the table's lock
// and hold it; root's object creation goes on while the program runs. The
// value of an inherited event handle stays taken in the program, by a
// handle that waits refuse. What the process held in root's table before
// an exec (a mutex its primary thread owns, an event only it holds) is
// let go once the exec has taken place, while the program runs on.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/inherit.h"
#include "platform/process/process.h"
#include "platform/sync/section.h"
#include "platform/security/security.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_table.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

constexpr const char* kReportVariable = "OSTREL_DROP_TEST_REPORT";
constexpr const char* kTableVariable = "OSTREL_DROP_TEST_TABLE";  // "DEV:INODE" of root's table
constexpr const char* kHandleVariable = "OSTREL_DROP_TEST_HANDLE";  // an inherited event's value
constexpr uid_t kNobody = 65534;

// The program's side: what it holds of root's, written to the report
// file as "tables N memory N variable N locked N refused N pid N". A table
// found is locked and held until the program is ended.
TEST(SyncDrop, ProgramSide) {
  const char* report = getenv(kReportVariable);
  if (!report) GTEST_SKIP() << "runs in a started program only";
  const char* table = getenv(kTableVariable);
  int tables = 0, memory = 0, table_fd = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      char link[512];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      struct stat st;
      if (n <= 0 || stat(path.c_str(), &st) != 0) continue;
      link[n] = '\0';
      std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      if (table && id == table) {
        ++tables;
        table_fd = atoi(e->d_name);
      }
      if (strstr(link, "memfd:ostrel-section")) ++memory;
    }
    closedir(d);
  }
  bool variable = getenv("OSTREL_OBJECT_TABLE") != nullptr;
  bool locked = false;
  if (table_fd >= 0) {
    void* p = mmap(nullptr, sizeof(sync_table::Header), PROT_READ | PROT_WRITE, MAP_SHARED, table_fd, 0);
    if (p != MAP_FAILED) {
      int rc = pthread_mutex_lock(&static_cast<sync_table::Header*>(p)->lock);
      locked = rc == 0 || rc == EOWNERDEAD;
    }
  }
  // The inherited event's value, once the program took its inherited
  // handles: a wait on it fails as on no handle, and objects of the
  // program's own get other values.
  handle_adopt_inherited();
  const char* value = getenv(kHandleVariable);
  HANDLE inherited = handle_from_value(value ? static_cast<uint32_t>(strtoul(value, nullptr, 10)) : 0);
  bool refused = WaitForSingleObject(inherited, 0) == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE;
  std::vector<HANDLE> own;
  for (int i = 0; i < 8; ++i) own.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  for (HANDLE h : own) {
    if (h == inherited) refused = false;
    if (h) CloseHandle(h);
  }
  std::string temp = std::string(report) + ".tmp";
  if (FILE* f = fopen(temp.c_str(), "w")) {
    fprintf(f, "tables %d memory %d variable %d locked %d refused %d pid %d\n", tables, memory, variable ? 1 : 0,
            locked ? 1 : 0, refused ? 1 : 0, static_cast<int>(getpid()));
    fclose(f);
    rename(temp.c_str(), report);
  }
  // Runs on until the test ends it (beyond every wait of the test).
  sleep(120);
  _exit(0);
}

class SyncDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the table is root's and the test drops to a user";
    ASSERT_TRUE(drive_.make("ostrel-drop", false));
    char tmpl[] = "/tmp/ostrel-drop-report-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    reports_ = tmpl;
    ASSERT_EQ(chown(tmpl, kNobody, kNobody), 0);
    event_ = CreateEventA(nullptr, TRUE, FALSE, "DropEvent");
    ASSERT_NE(event_, nullptr);
    ASSERT_TRUE(SetHandleInformation(event_, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    section_ = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, "DropSection");
    ASSERT_NE(section_, nullptr);
    view_ = MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view_, nullptr);
  }
  void TearDown() override {
    if (view_) UnmapViewOfFile(view_);
    if (section_) CloseHandle(section_);
    if (event_) CloseHandle(event_);
    std::error_code ignored;
    if (!reports_.empty()) std::filesystem::remove_all(reports_, ignored);
  }

  // Forks a copy that drops to nobody with host calls (it keeps the table
  // it mapped and the section memory it holds) and execs the program side
  // of this binary, or starts it with inheritance and waits for it. The
  // copy's pid.
  pid_t run_dropped(bool exec, const std::string& report) {
    struct stat st;
    if (stat(sync_table_name().c_str(), &st) != 0) return -1;
    std::string environment = std::string(kReportVariable) + "=" + report;
    environment += std::string(1, '\0') + kTableVariable + "=" + std::to_string(st.st_dev) + ":" +
                   std::to_string(st.st_ino);
    environment += std::string(1, '\0') + kHandleVariable + "=" + std::to_string(handle_value(event_));
    for (char** e = environ; *e; ++e) {
      environment.push_back('\0');
      environment += *e;
    }
    environment.append(2, '\0');
    std::vector<std::string> argv = {"/proc/self/exe", "--gtest_filter=SyncDrop.ProgramSide"};
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (exec) {
      // As root: it takes the test's mutex and makes an event only it holds.
      HANDLE taken = OpenMutexA(SYNCHRONIZE, FALSE, "DropMutex");
      if (!taken || WaitForSingleObject(taken, 10000) != WAIT_OBJECT_0) _exit(203);
      if (!CreateEventA(nullptr, TRUE, FALSE, "DropOnly")) _exit(204);
    }
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(200);
    if (exec) {
      process_exec("/proc/self/exe", argv, environment.c_str());
      _exit(201);
    }
    ProcessStartExtras extras;
    extras.inherit_handles = true;
    extras.environment = environment.c_str();
    PROCESS_INFORMATION pi;
    if (!process_start(nullptr, "/proc/self/exe", argv, 0, nullptr, nullptr, &pi, &extras)) _exit(202);
    WaitForSingleObject(pi.hProcess, 90000);
    _exit(0);
  }

  // Creates a named event within a bounded wait: false when the creation
  // is still blocked then (it finishes once the program has been ended).
  bool creates_while_running(const char* name, pid_t program) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    HANDLE made = nullptr;
    std::thread t([&] {
      HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
      std::lock_guard<std::mutex> g(m);
      made = h;
      done = true;
      cv.notify_all();
    });
    bool in_time;
    {
      std::unique_lock<std::mutex> lock(m);
      in_time = cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    if (!in_time && program > 0) kill(program, SIGKILL);
    t.join();
    if (made) CloseHandle(made);
    return in_time && made != nullptr;
  }

  testing::DriveRoot drive_;
  std::string reports_;
  HANDLE event_ = nullptr;
  HANDLE section_ = nullptr;
  void* view_ = nullptr;
};

TEST_F(SyncDropTest, AProgramOfADroppedProcessGetsNothingOfRoots) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "DropMutex");
  ASSERT_NE(mutex, nullptr);
  for (bool exec : {true, false}) {
    SCOPED_TRACE(exec ? "exec" : "start");
    std::string report = reports_ + (exec ? "/exec" : "/start");
    pid_t child = run_dropped(exec, report);
    ASSERT_GT(child, 0);
    std::string line;
    bool reported = testing::eventually(
        [&] {
          std::ifstream in(report);
          return static_cast<bool>(std::getline(in, line));
        },
        30000, 20);
    int tables = -1, memory = -1, variable = -1, locked = -1, refused = -1, program = -1;
    if (reported)
      sscanf(line.c_str(), "tables %d memory %d variable %d locked %d refused %d pid %d", &tables, &memory, &variable,
             &locked, &refused, &program);
    EXPECT_TRUE(reported);
    EXPECT_EQ(tables, 0) << line;
    EXPECT_EQ(memory, 0) << line;
    EXPECT_EQ(variable, 0) << line;
    EXPECT_EQ(refused, 1) << line;
    EXPECT_TRUE(creates_while_running(exec ? "AfterExec" : "AfterStart", program));
    if (exec) {
      EXPECT_EQ(WaitForSingleObject(mutex, 30000), WAIT_ABANDONED_0);
      ReleaseMutex(mutex);
      EXPECT_TRUE(testing::eventually(
          [] {
            HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "DropOnly");
            if (h) CloseHandle(h);
            return h == nullptr;
          },
          30000, 20));
      EXPECT_NE(sync_table::process_start_time(program), 0u) << "the program ended: its end, not the exec, let go";
    }
    if (program > 0) kill(program, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  CloseHandle(mutex);
}

}  // namespace
}  // namespace ostrel
