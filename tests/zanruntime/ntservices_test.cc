// The runtime's NT native services compiled from their source over the
// platform, with the runtime's error number stood in for here, so their
// failure paths run on demand: object type names, alerts, file indexes,
// hard links, another process's image name and parameter address, and the
// events of a failing process query or read.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/system/eventlog.h"
#include "platform/files/file.h"
#include "platform/process/memory.h"
#include "platform/files/ntnative.h"
#include "platform/process/process.h"
#include "platform/system/registry.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/zan_standins.h"
#include "tests/support/zankeeper.h"

namespace ostrel::zan {

// Stand-in for the runtime's own state.
int g_main_running = 1;

}  // namespace ostrel::zan

namespace ostrel::zan {
namespace {

constexpr unsigned kEventReadProcessFailed = 0x80000BCF;
constexpr unsigned kEventQueryProcessFailed = 0x80000BD0;

bool set_value(const char* key, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}

class ZanNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zannative", false));
    char real[PATH_MAX];
    ASSERT_NE(realpath(drive_.path().c_str(), real), nullptr);
    c_ = real;
    e_ = c_ + "-e";
    std::filesystem::create_directories(c_ + "/d");
    std::filesystem::create_directories(e_);
    std::ofstream(c_ + "/d/a") << "shared";
    ASSERT_TRUE(set_value(kDosDevicesKey, "E:", REG_SZ, e_.c_str(), static_cast<DWORD>(e_.size() + 1)));
    DWORD level = 2;
    ASSERT_TRUE(set_value("SOFTWARE\\Pellfax\\Zantrix\\Zantrix DLL", "LogLevel", REG_DWORD, &level, sizeof level));
    InitializeEventSource("Zantrix DLL");
    g_test_errno = 0;
  }
  void TearDown() override {
    ShutdownEventSource();
    std::error_code ignored;
    std::filesystem::remove_all(e_, ignored);
  }
  // Insertion strings (without module and line) of the runtime's events.
  std::vector<std::vector<std::string>> events(unsigned id) { return testing::source_events("Zantrix DLL", id); }
  testing::DriveRoot drive_;
  std::string c_, e_;
};

std::string type_name(HANDLE h) {
  char name[32] = "";
  return ZanQueryObjectTypeName(h, name) ? name : "failed";
}

TEST_F(ZanNativeTest, ObjectTypeNames) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  HANDLE file = ZanNtOpenPath("/d/a", SYNCHRONIZE, 7, FILE_NON_DIRECTORY_FILE);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  HANDLE thread = thread_open_current();
  EXPECT_EQ(type_name(event), "Event");
  EXPECT_EQ(type_name(mutex), "Mutant");
  EXPECT_EQ(type_name(section), "Section");
  EXPECT_EQ(type_name(file), "File");
  EXPECT_EQ(type_name(process), "Process");
  EXPECT_EQ(type_name(thread), "Thread");
  EXPECT_EQ(type_name(handle_from_value(0x7FF0)), "failed");
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  platform_fail_next("NtQueryObject", ERROR_ACCESS_DENIED);
  EXPECT_EQ(type_name(event), "failed");
  for (HANDLE h : {event, mutex, section, file, process, thread}) CloseHandle(h);
}

struct Waiter {
  HANDLE event;
  BOOL alertable;
  std::atomic<DWORD> result{1};
  std::atomic<bool> done{false};
};

DWORD wait_once(void* p) {
  auto* w = static_cast<Waiter*>(p);
  w->result = WaitForSingleObjectEx(w->event, INFINITE, w->alertable);
  w->done = true;
  return 0;
}

// An alert ends another thread's alertable wait with 192; a wait that is
// not alertable goes on until its object is signalled.
TEST_F(ZanNativeTest, AlertEndsOnlyAlertableWaits) {
  for (BOOL alertable : {TRUE, FALSE}) {
    Waiter w;
    w.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    w.alertable = alertable;
    HANDLE t = CreateThread(nullptr, 0, wait_once, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
    unsigned long count = 7;
    EXPECT_EQ(alertable ? ZanAlertThread(t, nullptr) : ZanAlertThread(t, &count), 1);
    if (alertable) {
      ASSERT_TRUE(testing::eventually([&] { return w.done.load(); }));
      EXPECT_EQ(w.result, 192u);
    } else {
      EXPECT_EQ(count, 0u);
      usleep(100 * 1000);
      EXPECT_FALSE(w.done);
      SetEvent(w.event);
      ASSERT_TRUE(testing::eventually([&] { return w.done.load(); }));
      EXPECT_EQ(w.result, WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(w.event);
  }
  EXPECT_EQ(ZanAlertThread(handle_from_value(0x7FF0), nullptr), 0);
}

TEST_F(ZanNativeTest, FileIndexAndHardLinks) {
  HANDLE file = ZanNtOpenPath("C:\\d\\a", SYNCHRONIZE, 7, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(file, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  EXPECT_EQ(ZanQueryFileIndex(file), static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow);
  EXPECT_EQ(ZanQueryFileIndex(handle_from_value(0x7FF0)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_EQ(ZanNtCreateHardLink("/d/a", "//c/d/b"), 0);
  HANDLE second = ZanNtOpenPath("/c=/d/b", SYNCHRONIZE, 7, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ZanQueryFileIndex(second), ZanQueryFileIndex(file));
  ASSERT_TRUE(GetFileInformationByHandle(second, &info));
  EXPECT_EQ(info.nNumberOfLinks, 2u);
  CloseHandle(second);

  struct Row {
    const char* id;
    const char* existing;
    const char* new_name;
    int errnum;
  } rows[] = {
      {"exists", "/d/a", "/d/b", 17},
      {"other-drive", "/d/a", "E:\\a", 18},
      {"no-source", "/d/none", "/d/c", 2},
      {"no-drive", "/d/a", "Q:\\a", 0},
  };
  for (const Row& r : rows) {
    g_test_errno = 0;
    EXPECT_EQ(ZanNtCreateHardLink(r.existing, r.new_name), -1) << r.id;
    if (r.errnum) {
      EXPECT_EQ(g_test_errno, r.errnum) << r.id;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(e_ + "/a"));
  // A failure of the volume's own is not "no links here" (ENOSYS), which
  // would let link copy the file instead.
  platform_fail_next("NtSetInformationFile", ERROR_ACCESS_DENIED);
  EXPECT_EQ(ZanNtCreateHardLink("/d/a", "/d/c"), -1);
  EXPECT_NE(g_test_errno, 90);
  EXPECT_FALSE(std::filesystem::exists(c_ + "/d/c"));
  CloseHandle(file);
}

// The image name of another process through the drives, and the events
// of a failing query (0x80000BD0) and read (0x80000BCF).
TEST_F(ZanNativeTest, ProcessImageNameAndItsFailures) {
  std::filesystem::create_directories(c_ + "/bin");
  std::filesystem::copy_file("/bin/sleep", c_ + "/bin/sleep");
  STARTUPINFOA si{};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(process_create((c_ + "/bin/sleep").c_str(), {"sleep", "30"}, 0, nullptr, &si, &pi));
  ASSERT_TRUE(testing::eventually([&] {
    const char* name = ZanReadProcessImageName(pi.hProcess);
    return name && std::string(name) == "C:\\bin\\sleep";
  }));
  EXPECT_NE(ZanGetProcessParametersAddress(pi.hProcess), 0u);

  platform_fail_next("NtQueryInformationProcess", ERROR_ACCESS_DENIED);
  EXPECT_EQ(ZanReadProcessImageName(pi.hProcess), nullptr);
  platform_fail_next("NtReadVirtualMemory", ERROR_ACCESS_DENIED);
  EXPECT_EQ(ZanReadProcessImageName(pi.hProcess), nullptr);
  platform_fail_next("NtQueryInformationProcess", ERROR_ACCESS_DENIED);
  EXPECT_EQ(ZanGetProcessParametersAddress(pi.hProcess), 0u);
  std::string handle = std::to_string(handle_value(pi.hProcess));
  EXPECT_EQ(events(kEventQueryProcessFailed), (std::vector<std::vector<std::string>>{{handle}}));
  EXPECT_EQ(events(kEventReadProcessFailed), (std::vector<std::vector<std::string>>{{handle}}));
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);

  // A program outside every drive keeps its host path.
  const char* own = ZanReadProcessImageName(GetCurrentProcess());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own[0], '/');
}

TEST_F(ZanNativeTest, CountedStringsAndStatuses) {
  ZanCountedUnicode text{};
  ASSERT_EQ(ZanAnsiToCountedUnicode("C:\\x", &text), 1);
  EXPECT_EQ(text.Length, 8);
  EXPECT_EQ(text.Buffer[3], 'x');
  RtlFreeUnicodeString(reinterpret_cast<UNICODE_STRING*>(&text));
  ZanSetLastErrorFromNtStatus(STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ZanSetLastErrorFromNtStatus(STATUS_NOT_SAME_DEVICE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
}

}  // namespace
}  // namespace ostrel::zan
