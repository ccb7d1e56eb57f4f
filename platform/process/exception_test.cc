// Host faults as exception records, RaiseException, the default end of an
// unhandled exception with its recorded code, the full exit codes of
// ExitProcess, and the pointer checks.
#include "platform/process/exception.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process/exitcode.h"
#include "platform/base/procstat.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

sigjmp_buf g_back;
DWORD g_code = 0;
DWORD g_parameters = 0;
uintptr_t g_info[2] = {};

LONG record_and_return(EXCEPTION_POINTERS* p) {
  g_code = p->ExceptionRecord->ExceptionCode;
  g_parameters = p->ExceptionRecord->NumberParameters;
  g_info[0] = p->ExceptionRecord->ExceptionInformation[0];
  g_info[1] = p->ExceptionRecord->ExceptionInformation[1];
  if (p->ContextRecord->host) siglongjmp(g_back, 1);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// A page nobody may touch (the faults are made in assembly or through it,
// out of the sanitizers' sight).
volatile int* g_no_access = nullptr;
void write_protected() { *g_no_access = 1; }
void divide_by_zero() { __asm__ volatile("movl $7, %%eax; cltd; xorl %%ecx, %%ecx; idivl %%ecx" ::: "eax", "ecx", "edx"); }
void illegal() { __asm__ volatile("ud2"); }
void breakpoint() { __asm__ volatile("int3"); }

TEST(ExceptionTest, HostFaultsBecomeRecordsWithTheirCodes) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  g_no_access = static_cast<volatile int*>(page);
  EXCEPTION_FILTER old = SetExceptionFilter(record_and_return);
  struct Case {
    void (*fault)();
    DWORD code;
  };
  const Case cases[] = {{write_protected, STATUS_ACCESS_VIOLATION},
                        {divide_by_zero, STATUS_INTEGER_DIVIDE_BY_ZERO},
                        {illegal, STATUS_ILLEGAL_INSTRUCTION},
                        {breakpoint, STATUS_BREAKPOINT}};
  for (const Case& c : cases) {
    g_code = 0;
    if (sigsetjmp(g_back, 1) == 0) c.fault();
    EXPECT_EQ(g_code, c.code);
  }
  // The access violation names the write and the address.
  if (sigsetjmp(g_back, 1) == 0) write_protected();
  EXPECT_EQ(g_parameters, 2u);
  EXPECT_EQ(g_info[0], 1u);
  EXPECT_EQ(g_info[1], reinterpret_cast<uintptr_t>(page));
  // A software exception reaches the same filter, with its arguments, and
  // continue execution returns to the caller.
  uintptr_t args[2] = {5, 6};
  RaiseException(0xE0000001u, 0, 2, args);
  EXPECT_EQ(g_code, 0xE0000001u);
  EXPECT_EQ(g_parameters, 2u);
  EXPECT_EQ(g_info[1], 6u);
  SetExceptionFilter(old);
  munmap(page, 4096);
}

LONG continue_search(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

// Nobody handles it: the code is recorded and the process dies by the
// fault's host signal; a non-continuable exception cannot be continued.
TEST(ExceptionTest, UnhandledEndsTheProcessWithItsCodeRecorded) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("exception", false));
  struct Case {
    DWORD code;
    DWORD flags;
    LONG (*filter)(EXCEPTION_POINTERS*);
    int host_signal;
  };
  const Case cases[] = {{STATUS_ACCESS_VIOLATION, 0, continue_search, SIGSEGV},
                        {STATUS_INTEGER_DIVIDE_BY_ZERO, 0, continue_search, SIGFPE},
                        {0xE0000002u, EXCEPTION_NONCONTINUABLE, record_and_return, SIGABRT}};
  for (const Case& c : cases) {
    // The child waits until its handle is open (a handle opened on an
    // ended process cannot tell it from a later one with its pid).
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(1);
      SetExceptionFilter(c.filter);
      RaiseException(c.code, c.flags, 0, nullptr);
      _exit(0);
    }
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[0]);
    close(go[1]);
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, c.code);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.host_signal) << std::hex << c.code;
    CloseHandle(process);
  }
}

// ExitProcess with a code beyond 8 bits: the status holds the low byte and
// GetExitCodeProcess the whole code.
TEST(ExceptionTest, ExitProcessKeepsTheFullCode) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("exitcode", false));
  // The directory, found before the fork, is removed in the child before
  // it ends: the record goes into one made again.
  std::string dir = private_run_directory("exit");
  ASSERT_FALSE(dir.empty());
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1 || rmdir(dir.c_str()) != 0) _exit(1);
    ExitProcess(0x1000010u);
  }
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  uint64_t start = process_start_time(child);
  std::string record = dir + "/" + std::to_string(child) + "-" + std::to_string(start);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 0x1000010u);
  EXPECT_EQ(access(record.c_str(), F_OK), 0);
  siginfo_t si = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(si.si_status, 0x10);
  // Closing the last handle reaps the child and drops its record.
  CloseHandle(process);
  EXPECT_EQ(access(record.c_str(), F_OK), -1);
  close(go[0]);
  close(go[1]);
}

TEST(ExceptionTest, PointerChecksFromTheMaps) {
  int local = 0;
  void* page = mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  ASSERT_EQ(munmap(static_cast<char*>(page) + 4096, 4096), 0);
  struct Case {
    const void* address;
    size_t size;
    BOOL bad_read, bad_write;
  };
  const Case cases[] = {
      {&local, sizeof local, FALSE, FALSE},
      {nullptr, 4, TRUE, TRUE},
      {page, 4096, FALSE, TRUE},
      {static_cast<char*>(page) + 4000, 200, TRUE, TRUE},  // runs into the unmapped page
      {page, 0, FALSE, FALSE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBadReadPtr(c.address, c.size), c.bad_read) << c.address;
    EXPECT_EQ(IsBadWritePtr(const_cast<void*>(c.address), c.size), c.bad_write) << c.address;
  }
  EXPECT_FALSE(IsBadCodePtr(reinterpret_cast<const void*>(&write_protected)));
  EXPECT_TRUE(IsBadCodePtr(&local));
  EXPECT_TRUE(IsBadCodePtr(nullptr));
  munmap(page, 4096);
}

// Texts and code of the loaded modules are answered from the loader's list:
// a constant reads but does not write nor run, and a range that starts in a
// module but runs far beyond it is bad.
TEST(ExceptionTest, PointerChecksOfTheModulesConstants) {
  static const char kText[] = "a constant text of the test's own";
  EXPECT_FALSE(IsBadReadPtr(kText, sizeof kText));
  EXPECT_FALSE(IsBadStringPtrA(kText, 4096));
  EXPECT_TRUE(IsBadWritePtr(const_cast<char*>(kText), sizeof kText));
  EXPECT_TRUE(IsBadCodePtr(kText));
  EXPECT_TRUE(IsBadReadPtr(kText, size_t{1} << 40));
  const char* libc_text = strerror(EINVAL);
  EXPECT_FALSE(IsBadStringPtrA(libc_text, 4096));
}

// This object's own code is answered from its own headers: up to the end
// of the last page of its code segment, and no further (the constants
// that follow read but do not run).
TEST(ExceptionTest, CodeChecksAtTheEdgesOfTheObjectsOwnCode) {
  struct Found {
    uintptr_t mark, lo = 0, end = 0;
  } found{reinterpret_cast<uintptr_t>(&IsBadCodePtr)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* f = static_cast<Found*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || f->mark < lo || f->mark - lo >= ph.p_memsz) continue;
          f->lo = lo;
          f->end = (lo + ph.p_memsz + 4095) & ~uintptr_t{4095};
          return 1;
        }
        return 0;
      },
      &found);
  ASSERT_NE(found.end, 0u);
  auto at = [](uintptr_t address) { return reinterpret_cast<const void*>(address); };
  EXPECT_FALSE(IsBadCodePtr(at(found.lo)));
  EXPECT_FALSE(IsBadCodePtr(at(found.end - 1)));
  EXPECT_FALSE(IsBadReadPtr(at(found.end - 16), 16));
  // Past the segment: code only if the host maps it so.
  FILE* maps = fopen("/proc/self/maps", "r");
  ASSERT_NE(maps, nullptr);
  bool runs = false;
  char line[512];
  while (fgets(line, sizeof line, maps)) {
    uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    if (sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) == 3 && found.end >= lo && found.end < hi) runs = perms[2] == 'x';
  }
  fclose(maps);
  EXPECT_EQ(IsBadCodePtr(at(found.end)), runs ? FALSE : TRUE);
}

// The checks answer for the process that asks: a fork child is asked about
// a page that only it has, after its parent has asked (and kept what it asks
// through).
TEST(ExceptionTest, PointerChecksInAForkChildSeeTheChildsMappings) {
  int local = 0;
  ASSERT_FALSE(IsBadWritePtr(&local, sizeof local));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) _exit(2);
    int status = IsBadWritePtr(page, 4096) ? 3 : 0;
    munmap(page, 4096);
    if (!IsBadWritePtr(page, 1)) status |= 4;
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A routine of a library is code while the library is loaded, and no
// longer once it is unloaded.
TEST(ExceptionTest, CodeOfAnUnloadedLibraryIsBad) {
  // Looked at before the library comes, and after it goes: what a look
  // found of the loaded modules is not taken for what is loaded later.
  EXPECT_FALSE(IsBadCodePtr(reinterpret_cast<const void*>(&dlopen)));
  void* library = dlopen("libbz2.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) GTEST_SKIP() << "no libbz2.so.1: " << dlerror();
  void* routine = dlsym(library, "BZ2_bzlibVersion");
  ASSERT_NE(routine, nullptr);
  EXPECT_FALSE(IsBadCodePtr(routine));
  ASSERT_EQ(dlclose(library), 0);
  if (void* still = dlopen("libbz2.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    GTEST_SKIP() << "libbz2.so.1 stays loaded";
  }
  EXPECT_TRUE(IsBadCodePtr(routine));
  library = dlopen("libbz2.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr);
  routine = dlsym(library, "BZ2_bzlibVersion");
  EXPECT_FALSE(IsBadCodePtr(routine));
  dlclose(library);
}

}  // namespace
}  // namespace ostrel
