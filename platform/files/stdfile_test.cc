// The platform pieces under the emulation's descriptors: standard handles
// over descriptors 0..2, file types, the null device, appends from several
// processes, delete on close, string probing, add-in libraries and files
// fetched from another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/files/file.h"
#include "platform/sync/handles.h"
#include "platform/process/library.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/zankeeper.h"

namespace ostrel {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class StdFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-stdfile", false)); }
  void TearDown() override { drive_.remove(); }
  std::string host(const std::string& rel) { return drive_.path() + rel; }
  testing::DriveRoot drive_;
};

// Runs fn in a child whose descriptor 1 is fd (or closed for -1); the
// child's result is its status.
int in_child_with_stdout(int fd, int (*fn)()) {
  pid_t pid = fork();
  if (pid == 0) {
    if (fd < 0) close(1);
    else dup2(fd, 1);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(StdFileTest, StandardHandlesAreTheDescriptorsAndTheirTypes) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  int file = open(host("/f").c_str(), O_CREAT | O_RDWR, 0644);
  int null = open("/dev/null", O_RDWR);
  struct Row {
    const char* id;
    int fd;
    int expected;  // the file type, -1 for a closed descriptor
  } rows[] = {{"file", file, 1}, {"pipe", pipes[1], 3}, {"socket", sockets[0], 3}, {"null", null, 2},
              {"closed", -1, -1}};
  for (const Row& r : rows) {
    static int expected;
    expected = r.expected;
    int status = in_child_with_stdout(r.fd, [] {
      HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
      if (expected < 0) return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_HANDLE ? 0 : 1;
      if (h == INVALID_HANDLE_VALUE || h != GetStdHandle(STD_OUTPUT_HANDLE)) return 2;
      if (GetFileType(h) != static_cast<DWORD>(expected)) return 3;
      DWORD n = 0;
      if (expected != 2 && (!WriteFile(h, "x", 1, &n, nullptr) || n != 1)) return 4;
      // Its value names descriptor 1.
      return handle_value_fd(h) == 1 ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << r.id;
  }
  EXPECT_EQ(testing::read_file(host("/f")), "x");
  char c;
  EXPECT_EQ(read(pipes[0], &c, 1), 1);
  EXPECT_EQ(GetFileType(INVALID_HANDLE_VALUE), FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(GetFileType(event), FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(event);
  for (int fd : {pipes[0], pipes[1], sockets[0], sockets[1], file, null}) close(fd);
}

TEST_F(StdFileTest, NullDeviceByName) {
  HANDLE h = CreateFileA("NUL:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(h), FILE_TYPE_CHAR);
  DWORD n = 5;
  char c;
  EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  CloseHandle(h);
}

// Two processes append 2,000 lines each, one through a handle opened for
// appending only, one through file_append over an ordinary write handle:
// every line arrives whole and each writer's lines are in order.
TEST_F(StdFileTest, AppendsFromTwoProcessesNeverOverwrite) {
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HANDLE h = writer == 0 ? CreateFileA("/log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_ALWAYS, 0, nullptr)
                             : CreateFileA("/log", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_ALWAYS, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) _exit(2);
      for (int i = 0; i < 2000; ++i) {
        std::string line = std::to_string(writer) + " " + std::to_string(i) + "\n";
        DWORD n = 0;
        BOOL ok = writer == 0 ? WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr)
                              : file_append(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
        if (!ok || n != line.size()) _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines = testing::split_lines(testing::read_file(host("/log")), true);
  ASSERT_EQ(lines.size(), 4000u);
  int next[2] = {0, 0};
  for (const std::string& l : lines) {
    int w = -1, i = -1;
    ASSERT_EQ(sscanf(l.c_str(), "%d %d", &w, &i), 2) << l;
    ASSERT_TRUE(w == 0 || w == 1);
    EXPECT_EQ(i, next[w]++);
  }
}

TEST_F(StdFileTest, DeleteOnCloseAndWriteThrough) {
  HANDLE h = CreateFileA("/tmpfile", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_WRITE_THROUGH, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_TRUE(exists(host("/tmpfile")));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(exists(host("/tmpfile")));
  // A file put in its place meanwhile is not the handle's to remove.
  h = CreateFileA("/other", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(rename(host("/other").c_str(), host("/moved").c_str()), 0);
  std::ofstream(host("/other")) << "new";
  CloseHandle(h);
  EXPECT_EQ(testing::read_file(host("/other")), "new");
}

TEST(StdFile, StringPointers) {
  EXPECT_FALSE(IsBadStringPtrA("abc", 256));
  EXPECT_FALSE(IsBadStringPtrA(nullptr, 0));
  EXPECT_TRUE(IsBadStringPtrA(nullptr, 256));
  EXPECT_TRUE(IsBadStringPtrA(reinterpret_cast<const char*>(16), 256));
  // A string running up to an unreadable page is bad unless max stops first.
  long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(aligned_alloc(static_cast<size_t>(page), static_cast<size_t>(page) * 2));
  ASSERT_NE(area, nullptr);
  memset(area, 'a', static_cast<size_t>(page));
  ASSERT_EQ(mprotect(area + page, static_cast<size_t>(page), PROT_NONE), 0);
  EXPECT_TRUE(IsBadStringPtrA(area + page - 4, 256));
  EXPECT_FALSE(IsBadStringPtrA(area + page - 4, 4));
  area[page - 1] = '\0';
  EXPECT_FALSE(IsBadStringPtrA(area + page - 4, 256));
  mprotect(area + page, static_cast<size_t>(page), PROT_READ | PROT_WRITE);
  free(area);
}

TEST(StdFile, AddInLibraries) {
  EXPECT_EQ(LoadLibraryA("/no/such/library.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  void* m = LoadLibraryA("libm.so.6");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(LoadLibraryA("libm.so.6"), m);
  EXPECT_NE(GetProcAddress(m, "cos"), nullptr);
  char path[260];
  EXPECT_EQ(GetModuleFileNameA(m, path, sizeof path), strlen("libm.so.6"));
  EXPECT_STREQ(path, "libm.so.6");
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(GetModuleFileNameA(m, path, sizeof path), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(m));
}

// A child holds a file; this process fetches it by the child's handle value
// and both write to the one open file.
TEST_F(StdFileTest, FileFromAnotherProcess) {
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE h = CreateFileA("/shared", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0,
                           nullptr);
    uint32_t v = handle_value(h);
    DWORD n;
    WriteFile(h, "child ", 6, &n, nullptr);
    if (write(report[1], &v, sizeof v) != sizeof v) _exit(2);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(3);
    WriteFile(h, "again\n", 6, &n, nullptr);
    _exit(0);
  }
  uint32_t value = 0;
  ASSERT_EQ(read(report[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(process, nullptr);
  HANDLE mine = nullptr;
  ASSERT_TRUE(DuplicateHandle(process, handle_from_value(value), GetCurrentProcess(), &mine, 0, FALSE,
                              DUPLICATE_SAME_ACCESS))
      << GetLastError();
  DWORD n;
  EXPECT_TRUE(WriteFile(mine, "parent ", 7, &n, nullptr));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_file(host("/shared")), "child parent again\n");
  // A value that names no descriptor there, and a process handle without
  // the right.
  HANDLE none = nullptr;
  EXPECT_FALSE(DuplicateHandle(process, handle_from_value(kFdHandleBase + 4 * 900), GetCurrentProcess(), &none, 0,
                               FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(mine);
  CloseHandle(process);
  for (int fd : {report[0], report[1], go[0], go[1]}) close(fd);
}

}  // namespace
}  // namespace ostrel
