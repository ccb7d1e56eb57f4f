// File handles: dispositions and their errors, reading, writing and seeking,
// sharing modes, delete and move, and the log writers' protocol (several processes append
// whole lines under one named mutex while another renames the file).
#include "platform/files/file.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-file", false));
    root_ = drive_.path();
  }
  void TearDown() override {
    drive_.remove();
  }
  void put(const std::string& rel, const std::string& text) { std::ofstream(root_ + rel) << text; }
  std::string get(const std::string& rel) { return testing::read_file(root_ + rel); }
  bool exists(const std::string& rel) { return std::filesystem::exists(root_ + rel); }
  testing::DriveRoot drive_;
  std::string root_;
};

struct DispositionCase {
  const char* name;
  DWORD disposition;
  bool exists_before;
  bool opens;
  DWORD error;          // last error after the call
  const char* content;  // content afterwards ("-" when the file must not exist)
};

class DispositionTest : public FileTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(DispositionTest, OpensCreatesOrRefuses) {
  const DispositionCase& c = GetParam();
  if (c.exists_before) put("/f.txt", "old");
  HANDLE h = CreateFileA("/f.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(GetLastError(), c.error);
  if (c.opens) {
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
  } else {
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  }
  if (std::string(c.content) == "-") {
    EXPECT_FALSE(exists("/f.txt"));
  } else {
    EXPECT_EQ(get("/f.txt"), c.content);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispositionTest,
    ::testing::Values(DispositionCase{"create_new_fresh", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
                      DispositionCase{"create_new_existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
                      DispositionCase{"create_always_fresh", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
                      DispositionCase{"create_always_existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
                      DispositionCase{"open_existing_missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
                      DispositionCase{"open_existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
                      DispositionCase{"open_always_fresh", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
                      DispositionCase{"open_always_existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
                      DispositionCase{"truncate_existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
                      DispositionCase{"truncate_missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"},
                      DispositionCase{"bad_disposition", 9, false, false, ERROR_INVALID_PARAMETER, "-"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileTest, PathsResolveUnderTheDriveRootAndErrorsNameTheCause) {
  std::filesystem::create_directories(root_ + "/Velmor/Ostrel");
  HANDLE h = CreateFileA("C:\\Velmor\\Ostrel\\a.cf", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(exists("/Velmor/Ostrel/a.cf"));
  EXPECT_EQ(CreateFileA("/Velmor/Missing/a.cf", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CreateFileA("/Velmor", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // a directory
  EXPECT_EQ(CreateFileA("", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  platform_fail_next("CreateFileA", ERROR_DISK_FULL);
  EXPECT_EQ(CreateFileA("/Velmor/Ostrel/a.cf", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  HANDLE h = CreateFileA("/rw", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success, nothing read
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_CURRENT), 5u);
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u);  // unchanged by the failure
  LONG hi = 1;  // 4 GiB + 2 with a high part
  EXPECT_EQ(SetFilePointer(h, 2, &hi, FILE_BEGIN), 2u);
  EXPECT_EQ(hi, 1);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(FlushFileBuffers(h));
  HANDLE ro = CreateFileA("/rw", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(ro);
  EXPECT_GE(handle_to_fd(h), 0);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(handle_to_fd(h), -1);
}

// A second open of a file that one open holds: refused when either does
// not share what the other accesses.
TEST_F(FileTest, SharingModesOfTwoOpens) {
  constexpr DWORD kRead = FILE_SHARE_READ, kWrite = FILE_SHARE_WRITE, kDelete = FILE_SHARE_DELETE;
  constexpr DWORD kRw = GENERIC_READ | GENERIC_WRITE;
  struct Case {
    const char* what;
    DWORD first_access, first_share, second_access, second_share;
    DWORD flags;  // of the second open
    bool opens;
  } cases[] = {
      {"readers sharing reads", GENERIC_READ, kRead, GENERIC_READ, kRead, 0, true},
      {"reader not sharing reads", GENERIC_READ, 0, GENERIC_READ, kRead | kWrite, 0, false},
      {"second not sharing the first's read", GENERIC_READ, kRead, GENERIC_READ, 0, 0, false},
      {"writer where only reads are shared", GENERIC_READ, kRead, GENERIC_WRITE, kRead, 0, false},
      {"writer where writes are shared", GENERIC_READ, kRead | kWrite, GENERIC_WRITE, kRead, 0, true},
      {"reader not sharing the first's write", kRw, kRead | kWrite, GENERIC_READ, kRead, 0, false},
      {"both sharing all they use", kRw, kRead | kWrite, kRw, kRead | kWrite, 0, true},
      {"append only is a write", GENERIC_READ, kRead, FILE_APPEND_DATA, kRead, 0, false},
      {"write only, shared", GENERIC_WRITE, kWrite, GENERIC_WRITE, kWrite, 0, true},
      {"write only, refused", GENERIC_WRITE, 0, GENERIC_READ, kRead | kWrite, 0, false},
      {"delete where deletes are not shared", GENERIC_READ, kRead, GENERIC_READ | DELETE, kRead, 0, false},
      {"delete on close is a delete", GENERIC_READ, kRead, GENERIC_READ, kRead, FILE_FLAG_DELETE_ON_CLOSE, false},
      {"delete where deletes are shared", GENERIC_READ, kRead | kDelete, GENERIC_READ | DELETE, kRead | kDelete, 0,
       true},
      {"no data access is never refused", kRw, 0, FILE_READ_ATTRIBUTES, 0, 0, true},
      {"no data access refuses nothing", FILE_READ_ATTRIBUTES, 0, kRw, 0, 0, true},
  };
  for (const Case& c : cases) {
    put("/shared", "data");
    HANDLE first = CreateFileA("/shared", c.first_access, c.first_share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.what;
    HANDLE second = CreateFileA("/shared", c.second_access, c.second_share, nullptr, OPEN_EXISTING, c.flags, nullptr);
    if (c.opens) {
      EXPECT_NE(second, INVALID_HANDLE_VALUE) << c.what;
      CloseHandle(second);
    } else {
      EXPECT_EQ(second, INVALID_HANDLE_VALUE) << c.what;
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.what;
    }
    CloseHandle(first);
    // The first's record goes with its close.
    HANDLE again = CreateFileA("/shared", kRw | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << c.what;
    CloseHandle(again);
  }
}

// An open that another process holds without sharing refuses this one's,
// which then cuts nothing; the record ends with that process. A duplicate
// of the handle keeps the record after the handle that made it closed.
TEST_F(FileTest, SharingModesAcrossProcessesAndDuplicates) {
  put("/held", "kept");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    HANDLE h = CreateFileA("/held", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    char c = h == INVALID_HANDLE_VALUE ? 'n' : 'y';
    if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0) _exit(2);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(CreateFileA("/held", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(get("/held"), "kept");
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  HANDLE h = CreateFileA("/held", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(h);
  EXPECT_EQ(CreateFileA("/held", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(copy);
  HANDLE after = CreateFileA("/held", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(after, INVALID_HANDLE_VALUE);
  CloseHandle(after);
}

TEST_F(FileTest, DeleteAndMove) {
  put("/a", "A");
  put("/b", "B");
  EXPECT_FALSE(MoveFileA("/a", "/b"));  // an existing target is kept
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(get("/b"), "B");
  EXPECT_TRUE(MoveFileA("/a", "\\c"));
  EXPECT_EQ(get("/c"), "A");
  EXPECT_FALSE(MoveFileA("/a", "/d"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(DeleteFileA("/c"));
  EXPECT_FALSE(exists("/c"));
  EXPECT_FALSE(DeleteFileA("/c"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileA("/nodir/c"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Each line opens the log file, moves to its end and writes the line under
// the named mutex; one process renames the file to an archive name between
// lines under the same mutex until the writers are done. Every line must land
// whole, exactly once. Halfway through, each writer waits for a first rename,
// so that renames certainly fall among the writes.
TEST_F(FileTest, AppendersUnderNamedMutexNeverTearLines) {
  constexpr int kWriters = 4;
  constexpr int kLines = 150;
  const std::string first_archive = root_ + "/logfile.00000";
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      HANDLE m = CreateMutexA(nullptr, FALSE, "OstrelLogFile");
      if (!m) _exit(1);
      for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 2) {
          for (int k = 0; k < 20000 && !std::filesystem::exists(first_archive); ++k) usleep(1000);
        }
        char line[200];
        int len = snprintf(line, sizeof line, "writer %d line %04d %s\n", w, i, std::string(100, 'a' + w).c_str());
        if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) _exit(2);
        HANDLE f = CreateFileA("/logfile", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) _exit(3);
        SetFilePointer(f, 0, nullptr, FILE_END);
        DWORD n;
        if (!WriteFile(f, line, static_cast<DWORD>(len), &n, nullptr)) _exit(4);
        CloseHandle(f);
        ReleaseMutex(m);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  pid_t renamer = fork();
  if (renamer == 0) {
    close(stop[1]);
    HANDLE m = CreateMutexA(nullptr, FALSE, "OstrelLogFile");
    // Renames until the parent closes the pipe (at most about 60 seconds).
    int renamed = 0;
    for (int i = 0; i < 30000; ++i) {
      struct pollfd p = {stop[0], POLLIN, 0};
      if (poll(&p, 1, 2) != 0) break;
      if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) _exit(2);
      char name[32];
      snprintf(name, sizeof name, "/logfile.%05d", renamed);
      if (MoveFileA("/logfile", name)) ++renamed;  // fails while no line was written
      ReleaseMutex(m);
    }
    _exit(0);
  }
  close(stop[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(waitpid(renamer, &status, 0), renamer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::map<std::string, int> seen;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    if (entry.path().filename().string().rfind("logfile", 0) != 0) continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      int w = -1, i = -1;
      char fill[128] = {};
      ASSERT_EQ(sscanf(line.c_str(), "writer %d line %d %127s", &w, &i, fill), 3) << line;
      EXPECT_EQ(std::string(fill), std::string(100, 'a' + w)) << line;
      ++seen[line.substr(0, 20)];
    }
  }
  EXPECT_GT(files, 1);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// Byte-range locks: another open of the file is refused what a lock keeps
// from it; the locking handle is not; a lock ends with its handle.
TEST_F(FileTest, ByteRangeLocksAreEnforcedOnOtherOpens) {
  auto open = [] {
    return CreateFileA("/locked.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE a = open(), b = open();
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  char data[64];
  memset(data, 'x', sizeof data);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(a, data, sizeof data, &n, nullptr));
  auto io = [&](HANDLE h, DWORD at, DWORD size, bool write) {
    OVERLAPPED ov = {};
    ov.Offset = at;
    char buffer[64];
    BOOL ok = write ? WriteFile(h, data, size, &n, &ov) : ReadFile(h, buffer, size, &n, &ov);
    return ok ? ERROR_SUCCESS : GetLastError();
  };
  auto lock = [&](HANDLE h, DWORD at, DWORD length, DWORD flags) {
    OVERLAPPED ov = {};
    ov.Offset = at;
    return LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &ov) ? ERROR_SUCCESS : GetLastError();
  };
  OVERLAPPED at10 = {};
  at10.Offset = 10;
  ASSERT_EQ(lock(a, 10, 10, LOCKFILE_EXCLUSIVE_LOCK), ERROR_SUCCESS);
  struct Case {
    const char* what;
    DWORD got, want;
  } exclusive[] = {
      {"other reads the bytes", io(b, 15, 4, false), ERROR_LOCK_VIOLATION},
      {"other writes the bytes", io(b, 5, 10, true), ERROR_LOCK_VIOLATION},
      {"other reads before them", io(b, 0, 10, false), ERROR_SUCCESS},
      {"owner reads and writes", io(a, 10, 10, true), ERROR_SUCCESS},
      {"other locks them shared", lock(b, 19, 5, 0), ERROR_LOCK_VIOLATION},
      {"other locks after them", lock(b, 20, 5, LOCKFILE_EXCLUSIVE_LOCK), ERROR_SUCCESS},
  };
  for (const Case& c : exclusive) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_TRUE(UnlockFileEx(a, 0, 10, 0, &at10));
  EXPECT_EQ(io(b, 15, 4, false), ERROR_SUCCESS);
  // Shared: others read, nobody else writes; closing the handle ends it.
  ASSERT_EQ(lock(a, 10, 10, 0), ERROR_SUCCESS);
  EXPECT_EQ(io(b, 10, 4, false), ERROR_SUCCESS);
  EXPECT_EQ(io(b, 10, 4, true), ERROR_LOCK_VIOLATION);
  CloseHandle(a);
  EXPECT_EQ(io(b, 10, 4, true), ERROR_SUCCESS);
  // A lock to the end of every file from a non-zero start.
  HANDLE c = open();
  OVERLAPPED at30 = {};
  at30.Offset = 30;
  EXPECT_TRUE(LockFileEx(c, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &at30));
  EXPECT_EQ(io(b, 60, 4, false), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(io(b, 0, 30, false), ERROR_SUCCESS);
  CloseHandle(c);
  CloseHandle(b);
}

// The log writers' calls: an append lands at the end whatever the handle's
// position, says where it began and honours other opens' locks; the
// identity of an open file is matched by its path until the path names
// another file or none.
TEST_F(FileTest, AppendAtTheEndAndPathIdentity) {
  auto open = [](const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE a = open("/log"), b = open("/log");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(a, "0123456789", 10, &n, nullptr));
  uint64_t start = 0;
  ASSERT_TRUE(file_append(b, "abc", 3, &n, &start));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(start, 10u);
  EXPECT_EQ(SetFilePointer(b, 0, nullptr, FILE_CURRENT), 13u);
  EXPECT_EQ(get("/log"), "0123456789abc");
  OVERLAPPED at = {};
  at.Offset = 13;
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &at));
  EXPECT_FALSE(file_append(b, "x", 1, &n, &start));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(UnlockFileEx(a, 0, 100, 0, &at));
  at.Offset = 0;
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 5, 0, &at));
  EXPECT_TRUE(file_append(b, "x", 1, &n, &start));  // a lock before the end holds nothing up
  EXPECT_EQ(get("/log"), "0123456789abcx");

  FILE_IDENTITY id;
  ASSERT_TRUE(file_identity(b, &id));
  EXPECT_TRUE(file_path_has_identity("/log", &id));
  ASSERT_TRUE(MoveFileA("/log", "/log.old"));
  EXPECT_FALSE(file_path_has_identity("/log", &id));
  EXPECT_TRUE(file_path_has_identity("/log.old", &id));
  HANDLE fresh = open("/log");
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(file_path_has_identity("/log", &id));
  EXPECT_TRUE(DeleteFileA("/log.old"));
  EXPECT_FALSE(file_path_has_identity("/log.old", &id));
  CloseHandle(fresh);
  CloseHandle(a);
  CloseHandle(b);
}

// The watched form of the same look: it follows renames, removals and
// replacements of the file, and answers no once the drive root was reset.
TEST_F(FileTest, AWatchedPathSeesRenamesRemovalsAndADriveRootReset) {
  auto open = [](const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  EXPECT_EQ(file_path_watch_open("/missing/log"), nullptr);
  ASSERT_TRUE(CreateDirectoryA("/sg", nullptr));
  HANDLE first = open("/sg/log");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  FILE_IDENTITY old_id, new_id;
  ASSERT_TRUE(file_identity(first, &old_id));
  FILE_PATH_WATCH* watch = file_path_watch_open("/sg/log");
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(file_path_watch_has_identity(watch, &old_id));
  ASSERT_TRUE(MoveFileA("/sg/log", "/sg/log.old"));
  EXPECT_FALSE(file_path_watch_has_identity(watch, &old_id));
  HANDLE second = open("/sg/log");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(file_identity(second, &new_id));
  EXPECT_FALSE(file_path_watch_has_identity(watch, &old_id));
  EXPECT_TRUE(file_path_watch_has_identity(watch, &new_id));
  ASSERT_TRUE(DeleteFileA("/sg/log"));
  EXPECT_FALSE(file_path_watch_has_identity(watch, &new_id));
  ASSERT_TRUE(MoveFileA("/sg/log.old", "/sg/log"));
  EXPECT_TRUE(file_path_watch_has_identity(watch, &old_id));
  drive_root_reset();
  EXPECT_FALSE(file_path_watch_has_identity(watch, &old_id));
  file_path_watch_close(watch);
  watch = file_path_watch_open("/sg/log");
  EXPECT_TRUE(file_path_watch_has_identity(watch, &old_id));
  file_path_watch_close(watch);
  CloseHandle(first);
  CloseHandle(second);
}

}  // namespace
}  // namespace ostrel
