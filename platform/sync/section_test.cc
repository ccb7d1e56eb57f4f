// Sections of the paging file: names, views, lifetime across processes
// (fork) and the handle flags.
#include "platform/sync/section.h"
#include "platform/sync/section_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/process/process.h"
#include "platform/base/procstat.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

class SectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-section", false)); }
  testing::DriveRoot drive_;
};

template <typename Body>
pid_t spawn(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Signal {
  int fds[2];
  Signal() { EXPECT_EQ(pipe(fds), 0); }
  ~Signal() {
    close(fds[0]);
    close(fds[1]);
  }
  void post() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  bool wait() {
    char c;
    return read(fds[0], &c, 1) == 1;
  }
};

// Backing files of sections this process created (their names begin with
// its pid and start time; other processes' tests may create theirs
// meanwhile, and files left by an earlier process of the same pid are not
// this one's).
size_t backing_files() {
  std::error_code ec;
  size_t n = 0;
  std::string prefix =
      "ostrel-section-" + std::to_string(getpid()) + "-" + std::to_string(process_start_time(getpid())) + "-";
  for (auto it = std::filesystem::directory_iterator(sync_object_folder(), ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    n += it->path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

TEST_F(SectionTest, NamedSectionIsSharedAndReportsExistingName) {
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10000, "Sec");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 99999, "Sec");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* va = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* vb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(va, nullptr);
  ASSERT_NE(vb, nullptr);
  EXPECT_NE(va, vb);
  strcpy(va + 9990, "shared");
  EXPECT_STREQ(vb + 9990, "shared");
  // The first creator's size holds: a view past it is refused.
  EXPECT_EQ(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 10001), nullptr);
  EXPECT_EQ(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 4096, 0), nullptr);  // not on the granularity
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A named event of the same name is another kind of object.
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Sec"), nullptr);
  EXPECT_EQ(UnmapViewOfFile(va), TRUE);
  EXPECT_EQ(UnmapViewOfFile(va), FALSE);
  EXPECT_EQ(UnmapViewOfFile(vb), TRUE);
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Sec"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Removing a root's table (what a test's root does when it goes) frees the
// memory of the sections still in it: a process that died holding one
// would otherwise leave its file behind for ever.
TEST_F(SectionTest, RemovingTheTableRemovesTheFilesOfItsSections) {
  size_t before = backing_files();
  HANDLE h = CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 1 << 20, "Left");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(backing_files(), before + 1);
  auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  v[0] = 7;
  EXPECT_TRUE(sync_table_remove());
  EXPECT_EQ(backing_files(), before);
  EXPECT_EQ(v[0], 7) << "a view still mapped keeps its memory";
  UnmapViewOfFile(v);
  CloseHandle(h);
  EXPECT_EQ(backing_files(), before);
}

TEST_F(SectionTest, ViewKeepsSectionAfterLastHandleAndLastViewFreesIt) {
  size_t before = backing_files();
  HANDLE h = CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 4096, "Kept");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(backing_files(), before + 1);
  auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  v[0] = 42;
  CloseHandle(h);
  HANDLE again = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Kept");
  ASSERT_NE(again, nullptr);
  auto* w = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 42);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery(w + 100, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.AllocationBase, w);
  EXPECT_EQ(mbi.RegionSize, 4096u);
  EXPECT_EQ(mbi.Type, MEM_MAPPED);
  // Memory outside the views: the mapping that holds it.
  static int in_data = 1;
  ASSERT_EQ(VirtualQuery(&in_data, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_LE(reinterpret_cast<uintptr_t>(mbi.AllocationBase), reinterpret_cast<uintptr_t>(&in_data));
  EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
  // An address in no mapping lies in a free region.
  ASSERT_EQ(VirtualQuery(reinterpret_cast<void*>(8), &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_FREE);
  CloseHandle(again);
  UnmapViewOfFile(v);
  UnmapViewOfFile(w);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Kept"), nullptr);
  EXPECT_EQ(backing_files(), before);
}

TEST_F(SectionTest, SectionLivesWhileAnyProcessHoldsItAlsoAfterKills) {
  Signal ready;
  // A child creates and fills a section and is killed; the parent's handle
  // keeps it alive.
  pid_t child = spawn([&] {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, "Cross");
    auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!v) return 1;
    strcpy(v + 100, "from child");
    ready.post();
    pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Cross");
  ASSERT_NE(h, nullptr);
  kill(child, SIGKILL);
  EXPECT_EQ(exit_status(child), 128 + SIGKILL);
  auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v + 100, "from child");
  UnmapViewOfFile(v);
  CloseHandle(h);

  // A killed only holder (a view, its handle closed) leaves nothing.
  child = spawn([&] {
    HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Lone");
    void* view = MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    CloseHandle(s);
    if (!view) return 1;
    ready.post();
    pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  HANDLE held = OpenFileMappingA(FILE_MAP_READ, FALSE, "Lone");
  ASSERT_NE(held, nullptr);  // the child's view keeps it
  CloseHandle(held);
  kill(child, SIGKILL);
  EXPECT_EQ(exit_status(child), 128 + SIGKILL);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "Lone"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A section handed to another process by DuplicateHandle: the hold keeps
// it after the source closes its handle; the target adopts the token, or
// takes a handle of its own from a process that holds it; the section goes
// with the last holder.
TEST_F(SectionTest, DuplicatedToAnotherProcessByToken) {
  Signal go, token_pipe;
  pid_t child = spawn([&] {
    if (!go.wait()) return 10;
    uint32_t tokens[2];
    if (read(token_pipe.fds[0], tokens, sizeof tokens) != sizeof tokens) return 11;
    // Adopted: the hold granted to this process.
    HANDLE adopted = sync_open_token(tokens[0], 0);
    auto* v = adopted ? static_cast<char*>(MapViewOfFile(adopted, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    if (!v || strcmp(v, "handed") != 0) return 12;
    UnmapViewOfFile(v);
    CloseHandle(adopted);
    // From the parent, which still holds the second section.
    HANDLE parent = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(getppid()));
    HANDLE mine = nullptr;
    if (!parent || !DuplicateHandle(parent, handle_from_value(tokens[1]), GetCurrentProcess(), &mine, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS))
      return 13;
    v = static_cast<char*>(MapViewOfFile(mine, FILE_MAP_READ, 0, 0, 0));
    if (!v || strcmp(v, "kept") != 0) return 14;
    UnmapViewOfFile(v);
    CloseHandle(mine);
    // A token the parent does not hold is refused.
    if (DuplicateHandle(parent, handle_from_value(tokens[0]), GetCurrentProcess(), &mine, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
      return 15;
    CloseHandle(parent);
    return 0;
  });
  ASSERT_GT(child, 0);
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_TRUE(a && b);
  for (auto [h, text] : {std::pair{a, "handed"}, std::pair{b, "kept"}}) {
    auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    strcpy(v, text);
    UnmapViewOfFile(v);
  }
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  HANDLE ta = nullptr, tb = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, process, &ta, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), b, process, &tb, 0, FALSE, DUPLICATE_SAME_ACCESS));
  uint32_t tokens[2] = {handle_value(ta), handle_value(tb)};
  EXPECT_NE(tokens[0], 0u);
  EXPECT_NE(tokens[0], 0xFFFFFFFFu);
  EXPECT_EQ(backing_files(), 2u) << "the handed section outlives its source handle";
  ASSERT_EQ(write(token_pipe.fds[1], tokens, sizeof tokens), static_cast<ssize_t>(sizeof tokens));
  go.post();
  EXPECT_EQ(exit_status(child), 0);
  EXPECT_EQ(backing_files(), 1u) << "the adopted hold ended with its handle";
  CloseHandle(b);
  CloseHandle(process);
  EXPECT_EQ(backing_files(), 0u);
}

TEST_F(SectionTest, UnnamedSectionsAndPlacedViews) {
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
  HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto* va = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* vb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  va[0] = 1;
  EXPECT_EQ(vb[0], 0);
  // A second view at the address of the first is refused; once free, taken.
  EXPECT_EQ(MapViewOfFileEx(b, FILE_MAP_ALL_ACCESS, 0, 0, 0, va), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  ASSERT_TRUE(UnmapViewOfFile(va));
  auto* placed = static_cast<char*>(MapViewOfFileEx(b, FILE_MAP_ALL_ACCESS, 0, 0, 0, va));
  EXPECT_EQ(placed, va);
  UnmapViewOfFile(placed);
  UnmapViewOfFile(vb);
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SectionTest, InheritFlagAndSystemInfo) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(h, nullptr);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(h, &flags));
  EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);
  ASSERT_TRUE(SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0));
  ASSERT_TRUE(GetHandleInformation(h, &flags));
  EXPECT_EQ(flags, 0u);
  CloseHandle(h);
  EXPECT_FALSE(SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0));
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_EQ(si.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
}

}  // namespace
}  // namespace ostrel
