// The native calls: opening by NT name, hard links, the file index, object
// type names, another process's information and memory, alerts, and the
// statuses' Win32 errors.
#include "platform/files/ntnative.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/process/memory.h"
#include "platform/process/process.h"
#include "platform/system/registry.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/security/token.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

TEST(NtStatus, Win32Errors) {
  struct Row {
    NTSTATUS status;
    ULONG error;
  } rows[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {STATUS_NOT_SAME_DEVICE, ERROR_NOT_SAME_DEVICE},
      {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
      {STATUS_INFO_LENGTH_MISMATCH, 24},
      {STATUS_PARTIAL_COPY, 299},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {0x12345, ERROR_MR_MID_NOT_FOUND},
  };
  for (const Row& r : rows) EXPECT_EQ(RtlNtStatusToDosError(r.status), r.error) << std::hex << r.status;
}

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

class NtFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("ntnative", false));
    c_ = real(root_.path());
    e_ = c_ + "-e";
    std::filesystem::create_directories(c_ + "/d");
    std::filesystem::create_directories(e_);
    std::ofstream(c_ + "/d/a") << "shared";
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "E:", 0, REG_SZ, reinterpret_cast<const BYTE*>(e_.c_str()),
                             static_cast<DWORD>(e_.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(e_, ignored);
  }
  NTSTATUS open(const char* win32, ULONG options, HANDLE* h, HANDLE root = nullptr) {
    UNICODE_STRING name{};
    if (root) {
      EXPECT_TRUE(RtlCreateUnicodeStringFromAsciiz(&name, win32));
    } else {
      UNICODE_STRING dos{};
      EXPECT_TRUE(RtlCreateUnicodeStringFromAsciiz(&dos, win32));
      EXPECT_TRUE(RtlDosPathNameToNtPathName_U(dos.Buffer, &name, nullptr, nullptr));
      RtlFreeUnicodeString(&dos);
    }
    OBJECT_ATTRIBUTES oa{sizeof oa, root, &name, 0, nullptr, nullptr};
    IO_STATUS_BLOCK io{};
    NTSTATUS s = NtOpenFile(h, SYNCHRONIZE, &oa, &io, 7, options);
    RtlFreeUnicodeString(&name);
    return s;
  }
  NTSTATUS link(HANDLE file, HANDLE root, const char* name) {
    std::vector<char> buf(sizeof(FILE_LINK_INFORMATION) + 2 * strlen(name));
    auto* li = reinterpret_cast<FILE_LINK_INFORMATION*>(buf.data());
    li->ReplaceIfExists = FALSE;
    li->RootDirectory = root;
    li->FileNameLength = static_cast<ULONG>(2 * strlen(name));
    for (size_t i = 0; name[i]; ++i) li->FileName[i] = static_cast<WCHAR>(name[i]);
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file, &io, li, static_cast<ULONG>(buf.size()), FileLinkInformation);
  }
  testing::DriveRoot root_;
  std::string c_, e_;
};

TEST_F(NtFileTest, OpensFilesAndDirectoriesByNtName) {
  HANDLE h = nullptr;
  ASSERT_EQ(open("C:\\d\\a", FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h), STATUS_SUCCESS);
  CloseHandle(h);
  ASSERT_EQ(open("C:/d", FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT, &h), STATUS_SUCCESS);
  HANDLE below = nullptr;
  EXPECT_EQ(open("a", FILE_NON_DIRECTORY_FILE, &below, h), STATUS_SUCCESS);
  CloseHandle(below);
  CloseHandle(h);
  EXPECT_EQ(open("C:\\d", FILE_NON_DIRECTORY_FILE, &h), STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(open("C:\\d\\a", FILE_DIRECTORY_FILE, &h), STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(open("C:\\d\\none", FILE_NON_DIRECTORY_FILE, &h), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open("D:\\x", FILE_NON_DIRECTORY_FILE, &h), STATUS_OBJECT_PATH_NOT_FOUND);
  platform_fail_next("NtOpenFile", ERROR_ACCESS_DENIED);
  EXPECT_EQ(open("C:\\d\\a", FILE_NON_DIRECTORY_FILE, &h), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(NtFileTest, HardLinkSharesTheFileAndRefusesExistingNamesAndOtherDrives) {
  HANDLE file = nullptr, c_root = nullptr, e_root = nullptr;
  ASSERT_EQ(open("C:\\d\\a", FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &file), STATUS_SUCCESS);
  ASSERT_EQ(open("C:\\", FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT, &c_root), STATUS_SUCCESS);
  ASSERT_EQ(open("E:\\", FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT, &e_root), STATUS_SUCCESS);

  ASSERT_EQ(link(file, c_root, "d\\b"), STATUS_SUCCESS);
  struct stat a, b;
  ASSERT_EQ(stat((c_ + "/d/a").c_str(), &a), 0);
  ASSERT_EQ(stat((c_ + "/d/b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);

  FILE_INTERNAL_INFORMATION internal{};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtQueryInformationFile(file, &io, &internal, sizeof internal, FileInternalInformation), STATUS_SUCCESS);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  EXPECT_EQ(static_cast<uint64_t>(internal.IndexNumber),
            static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow);
  EXPECT_EQ(NtQueryInformationFile(file, &io, &internal, 4, FileInternalInformation), STATUS_INFO_LENGTH_MISMATCH);

  // An existing name stays as it was.
  std::ofstream(c_ + "/d/c") << "other";
  EXPECT_EQ(link(file, c_root, "d\\c"), STATUS_OBJECT_NAME_COLLISION);
  std::ifstream in(c_ + "/d/c");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "other");
  // Another drive is another device, though both lie on one host file system.
  EXPECT_EQ(link(file, e_root, "x"), STATUS_NOT_SAME_DEVICE);
  EXPECT_FALSE(std::filesystem::exists(e_ + "/x"));
  platform_fail_next("NtSetInformationFile", ERROR_ACCESS_DENIED);
  EXPECT_EQ(link(file, c_root, "d\\z"), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(std::filesystem::exists(c_ + "/d/z"));
  // A drive declared FAT keeps no links, though its host file system would.
  std::ofstream(e_ + "/f") << "fat";
  HANDLE on_fat = nullptr;
  ASSERT_EQ(open("E:\\f", FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &on_fat), STATUS_SUCCESS);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "E:FileSystem", 0, REG_SZ, reinterpret_cast<const BYTE*>("FAT"), 4), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(link(on_fat, e_root, "g"), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_FALSE(std::filesystem::exists(e_ + "/g"));
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_INVALID_DEVICE_REQUEST), ERROR_INVALID_FUNCTION);
  for (HANDLE h : {file, c_root, e_root, on_fat}) CloseHandle(h);
}

std::string type_name(HANDLE h) {
  ULONG need = 0;
  if (NtQueryObject(h, ObjectTypeInformation, nullptr, 0, &need) != STATUS_INFO_LENGTH_MISMATCH) return "?";
  std::vector<char> buf(need);
  if (NtQueryObject(h, ObjectTypeInformation, buf.data(), need, &need) != STATUS_SUCCESS) return "!";
  auto* info = reinterpret_cast<OBJECT_TYPE_INFORMATION*>(buf.data());
  std::string out;
  for (size_t i = 0; i < info->TypeName.Length / 2; ++i) out += static_cast<char>(info->TypeName.Buffer[i]);
  return out;
}

TEST_F(NtFileTest, ObjectTypeNamesOfEveryKind) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  HANDLE file = CreateFileA("C:\\d\\a", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  HANDLE thread = thread_open_current();
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TypeNames", 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  struct Row {
    HANDLE h;
    const char* name;
  } rows[] = {{event, "Event"},     {mutex, "Mutant"},   {semaphore, "Semaphore"},
              {section, "Section"}, {file, "File"},      {process, "Process"},
              {thread, "Thread"},   {token, "Token"},    {GetCurrentProcess(), "Process"},
              {key, "Key"},         {HKEY_LOCAL_MACHINE, "Key"}};
  for (const Row& r : rows) {
    ASSERT_NE(r.h, nullptr) << r.name;
    EXPECT_EQ(type_name(r.h), r.name);
  }
  ULONG need = 0;
  EXPECT_EQ(NtQueryObject(handle_from_value(0x7FFC), ObjectTypeInformation, nullptr, 0, &need),
            STATUS_INVALID_HANDLE);
  // A closed key is no key any more.
  RegCloseKey(key);
  EXPECT_EQ(NtQueryObject(key, ObjectTypeInformation, nullptr, 0, &need), STATUS_INVALID_HANDLE);
  for (const Row& r : rows)
    if (r.h != key && r.h != HKEY_LOCAL_MACHINE) CloseHandle(r.h);
}

TEST(NtProcess, BasicInformationImageAndMemoryOfAnotherProcess) {
  STARTUPINFOA si{};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(process_create("/bin/sleep", {"sleep-arg0", "30"}, 0, nullptr, &si, &pi));
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  ASSERT_EQ(NtQueryInformationProcess(pi.hProcess, ProcessBasicInformation, &basic, sizeof basic, &got),
            STATUS_SUCCESS);
  EXPECT_EQ(basic.UniqueProcessId, pi.dwProcessId);
  EXPECT_EQ(basic.InheritedFromUniqueProcessId, static_cast<ULONG_PTR>(getpid()));
  char args[16] = {};
  size_t read = 0;
  ASSERT_TRUE(testing::eventually([&] {
    return NtReadVirtualMemory(pi.hProcess, basic.PebBaseAddress, args, 11, &read) == STATUS_SUCCESS &&
           std::string(args) == "sleep-arg0";
  }));
  EXPECT_EQ(read, 11u);

  std::vector<char> image(4096);
  ASSERT_EQ(NtQueryInformationProcess(pi.hProcess, ProcessImageFileName, image.data(),
                                      static_cast<ULONG>(image.size()), &got),
            STATUS_SUCCESS);
  auto* name = reinterpret_cast<UNICODE_STRING*>(image.data());
  std::string path;
  for (size_t i = 0; i < name->Length / 2; ++i) path += static_cast<char>(name->Buffer[i]);
  EXPECT_EQ(path, real("/bin/sleep"));

  platform_fail_next("NtQueryInformationProcess", ERROR_ACCESS_DENIED);
  EXPECT_EQ(NtQueryInformationProcess(pi.hProcess, ProcessBasicInformation, &basic, sizeof basic, &got),
            STATUS_UNSUCCESSFUL);
  platform_fail_next("NtReadVirtualMemory", ERROR_ACCESS_DENIED);
  EXPECT_EQ(NtReadVirtualMemory(pi.hProcess, basic.PebBaseAddress, args, 4, &read), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(NtReadVirtualMemory(pi.hProcess, nullptr, args, 4, &read), STATUS_ACCESS_VIOLATION);
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
}

// An alert ends an alertable wait with WAIT_IO_COMPLETION and is taken by
// it; a wait that is not alertable goes on waiting.
struct AlertWaiter {
  HANDLE event;
  std::atomic<DWORD> first{1}, second{1}, third{1};
  std::atomic<int> stage{0};
};

DWORD alert_waiter(void* p) {
  auto* w = static_cast<AlertWaiter*>(p);
  w->first = WaitForSingleObjectEx(w->event, INFINITE, TRUE);
  w->stage = 1;
  w->second = WaitForSingleObject(w->event, INFINITE);  // not alertable
  w->stage = 2;
  w->third = SleepEx(INFINITE, TRUE);
  w->stage = 3;
  return 0;
}

TEST(NtAlert, EndsAlertableWaitsOnly) {
  AlertWaiter w;
  w.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, alert_waiter, &w, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(NtAlertThread(thread), STATUS_SUCCESS);
  ASSERT_TRUE(testing::eventually([&] { return w.stage == 1; }));
  EXPECT_EQ(w.first, WAIT_IO_COMPLETION);
  // The non-alertable wait does not see the alert; it pends for the next
  // alertable wait.
  ASSERT_EQ(NtAlertThread(thread), STATUS_SUCCESS);
  usleep(100 * 1000);
  EXPECT_EQ(w.stage, 1);
  SetEvent(w.event);
  ASSERT_TRUE(testing::eventually([&] { return w.stage == 3; }));
  EXPECT_EQ(w.second, WAIT_OBJECT_0);
  EXPECT_EQ(w.third, WAIT_IO_COMPLETION);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  ULONG previous = 9;
  EXPECT_EQ(NtAlertResumeThread(thread, &previous), STATUS_SUCCESS);
  EXPECT_EQ(previous, 0u);
  // That alert was the other thread's: this thread's alertable wait times out.
  ResetEvent(w.event);
  HANDLE handles[1] = {w.event};
  EXPECT_EQ(WaitForMultipleObjectsEx(1, handles, FALSE, 50, TRUE), WAIT_TIMEOUT);
  ASSERT_EQ(NtAlertThread(GetCurrentThread()), STATUS_SUCCESS);
  EXPECT_EQ(WaitForMultipleObjectsEx(1, handles, FALSE, INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(SleepEx(20, TRUE), 0u);
  CloseHandle(thread);
  CloseHandle(w.event);
}

}  // namespace
}  // namespace ostrel
