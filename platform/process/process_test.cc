// Program start with argument vectors, standard handles, exit codes, and
// descriptors queued for another process.
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/handles.h"
#include "platform/process/exitcode.h"
#include "platform/process/inherit.h"
#include "platform/base/procstat.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

std::string read_all(int fd) {
  std::string s;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  return s;
}

// A pipe for a program's output: its write end a handle that si names as
// standard output and error (returned, for the caller to close once the
// program is started), its read end in p[0].
HANDLE output_pipe(int p[2], STARTUPINFOA* si) {
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  HANDLE out = handle_register_fd(p[1], HandleKind::kFile, nullptr, nullptr);
  *si = {};
  si->dwFlags = STARTF_USESTDHANDLES;
  si->hStdOutput = out;
  si->hStdError = out;
  return out;
}

// Starts a program through start(si, pi) with its standard output and error
// into a pipe; waits for it and returns what it wrote (or "<not started>"),
// its exit code into *code when code is given.
template <typename Start>
std::string capture(Start start, DWORD* code = nullptr) {
  int p[2];
  STARTUPINFOA si;
  HANDLE out = output_pipe(p, &si);
  PROCESS_INFORMATION pi;
  BOOL ok = start(&si, &pi);
  CloseHandle(out);
  std::string text = read_all(p[0]);
  close(p[0]);
  if (!ok) return "<not started>";
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  if (code) {
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, code));
  }
  CloseHandle(pi.hProcess);
  return text;
}

// An environment block: each entry ended by a NUL, the block by one more.
std::string env_block(std::initializer_list<std::string> entries) {
  std::string block;
  for (const std::string& e : entries) {
    block += e;
    block += '\0';
  }
  block += '\0';
  return block;
}

// The path of this test program, to start it again as a child.
std::string self_exe() {
  char exe[4096] = {};
  EXPECT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  return exe;
}

// Runs argv with output into a pipe; returns the output and the exit code.
std::string run(const std::vector<std::string>& argv, DWORD* code) {
  return capture(
      [&](STARTUPINFOA* si, PROCESS_INFORMATION* pi) { return process_create(argv[0].c_str(), argv, 0, nullptr, si, pi); },
      code);
}

TEST(ProcessTest, ArgumentsReachTheProgramUninterpreted) {
  DWORD code = 99;
  // Metacharacters are plain text to the program: no shell in between.
  EXPECT_EQ(run({"/bin/echo", "a;b", "$(id)", "`x`", "c|d>e"}, &code), "a;b $(id) `x` c|d>e\n");
  EXPECT_EQ(code, 0u);
  run({"/bin/sh", "-c", "exit 3"}, &code);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(run({"/nonexistent/program"}, &code), "<not started>");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ProcessTest, OnlyStandardDescriptorsAreInherited) {
  int leak = open("/dev/null", O_RDONLY);  // not close-on-exec
  DWORD code;
  std::string out = run({"/bin/ls", "/proc/self/fd"}, &code);
  close(leak);
  EXPECT_EQ(out, "0\n1\n2\n3\n");  // 3 is the directory ls reads
}

void count_signal(int) {}

// The program starts with no handler and no blocked signal of the caller's,
// and the caller keeps its own: its handler and its mask are as before the
// start, also after a start that failed.
TEST(ProcessTest, ProgramStartsWithDefaultSignalsAndCallerKeepsItsOwn) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = count_signal;
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  DWORD code = 99;
  std::string out = run({"/bin/sh", "-c", "grep -E '^(SigBlk|SigCgt):' /proc/self/status"}, &code);
  EXPECT_EQ(run({"/nonexistent/program"}, &code), "<not started>");
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  struct sigaction now = {};
  sigaction(SIGUSR2, nullptr, &now);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGUSR2, &old, nullptr);
  // The shell catches SIGINT and SIGCHLD itself; neither user signal is
  // caught or blocked in it.
  unsigned long long mask_blocked = 0, caught = 0;
  ASSERT_EQ(sscanf(out.c_str(), "SigBlk:\t%llx\nSigCgt:\t%llx", &mask_blocked, &caught), 2) << out;
  EXPECT_EQ(mask_blocked, 0u);
  EXPECT_EQ(caught & ((1ull << (SIGUSR1 - 1)) | (1ull << (SIGUSR2 - 1))), 0u);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGUSR2), 0);
  EXPECT_EQ(now.sa_handler, count_signal);
}

TEST(ProcessTest, SplitCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"  a  b\tc ", {"a", "b", "c"}},
      {"\"x y\" z", {"x y", "z"}},
      {"a\\\\b \\\"q\\\"", {"a\\\\b", "\"q\""}},
      {"\"\"", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_line(c.line), c.words);
  }
}

TEST(ProcessTest, DescriptorsQueuedForAnotherProcess) {
  std::vector<std::string> argv = {"/bin/sleep", "5"};
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(process_create(argv[0].c_str(), argv, 0, nullptr, nullptr, &pi));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  DWORD pos = 9;
  ASSERT_TRUE(duplicate_socket_to_process(pi.hProcess, fds[0], &pos));
  EXPECT_EQ(pos, 0u);
  HANDLE file = handle_register_fd(fds[1], HandleKind::kFile, nullptr, nullptr);
  HANDLE target;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, pi.hProcess, &target, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(handle_value(target), 1u);
  std::vector<int> queued = process_take_queued_fds(pi.dwProcessId);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(process_take_queued_fds(pi.dwProcessId).empty());
  for (int fd : queued) close(fd);
  // Into this process: a new handle for the same descriptor's file.
  HANDLE copy;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(handle_fd_of(copy), fds[1]);
  CloseHandle(copy);
  CloseHandle(file);
  close(fds[0]);
  TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
}

// The handles a started program takes: an inheritable descriptor stays open
// under its number, a close-on-exec one does not; the list names the
// inheritable descriptor and an inheritable event, not the others.
TEST(ProcessTest, InheritableHandlesReachTheChild) {
  // Numbers above those ls opens itself.
  int kept = fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 40);  // not close-on-exec: inheritable
  int closed = fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 41);  // made non-inheritable below
  HANDLE keep_handle = handle_register_fd(kept, HandleKind::kFile, nullptr, nullptr);
  HANDLE closed_handle = handle_register_fd(closed, HandleKind::kFile, nullptr, nullptr);
  ASSERT_TRUE(SetHandleInformation(closed_handle, HANDLE_FLAG_INHERIT, 0));
  EXPECT_EQ(fcntl(closed, F_GETFD), FD_CLOEXEC);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE event = CreateEventA(&inherit, TRUE, FALSE, nullptr);
  HANDLE private_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event && private_event);
  char line[] = "/bin/sh -c \"ls /proc/self/fd; echo $OSTREL_INHERITED_HANDLES\"";
  auto start_with = [&line](BOOL inherit_handles) {
    return [&line, inherit_handles](STARTUPINFOA* si, PROCESS_INFORMATION* pi) {
      return CreateProcessA(nullptr, line, nullptr, nullptr, inherit_handles, 0, nullptr, nullptr, si, pi);
    };
  };
  std::string text = capture(start_with(TRUE));
  ASSERT_NE(text, "<not started>");
  std::vector<InheritedHandle> list;
  std::string variable = text.substr(text.rfind('\n', text.size() - 2) + 1);
  variable.pop_back();
  ASSERT_TRUE(handle_inherit_parse(variable.c_str(), &list)) << text;
  bool saw_fd = false, saw_event = false;
  for (const InheritedHandle& h : list) {
    EXPECT_NE(h.value, handle_value(closed_handle));
    EXPECT_NE(h.value, handle_value(private_event));
    if (h.value == handle_value(keep_handle) && h.fd == kept) saw_fd = true;
    if (h.value == handle_value(event) && h.kind == HandleKind::kEvent) saw_event = true;
  }
  EXPECT_TRUE(saw_fd && saw_event) << variable;
  EXPECT_NE(text.find("\n" + std::to_string(kept) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n" + std::to_string(closed) + "\n"), std::string::npos) << text;
  // A withheld handle does not go, its descriptor neither; the others do.
  ProcessStartExtras extras;
  extras.inherit_handles = true;
  extras.withheld = keep_handle;
  text = capture([&](STARTUPINFOA* si, PROCESS_INFORMATION* pi) {
    return process_create_line(nullptr, nullptr, line, 0, nullptr, si, pi, &extras);
  });
  variable = text.substr(text.rfind('\n', text.size() - 2) + 1);
  variable.pop_back();
  ASSERT_TRUE(handle_inherit_parse(variable.c_str(), &list)) << text;
  saw_event = false;
  for (const InheritedHandle& h : list) {
    EXPECT_NE(h.value, handle_value(keep_handle));
    if (h.value == handle_value(event)) saw_event = true;
  }
  EXPECT_TRUE(saw_event) << variable;
  EXPECT_EQ(text.find("\n" + std::to_string(kept) + "\n"), std::string::npos) << text;
  // Without inheritance only the standard descriptors go.
  text = capture(start_with(FALSE));
  EXPECT_EQ(text, "0\n1\n2\n3\n\n");
  for (HANDLE h : {keep_handle, closed_handle, event, private_event}) CloseHandle(h);
}

// A program started without inherited handles holds none of the starter's
// objects: once the starter closes its last handle of each, the objects
// are gone while the program runs on.
TEST(ProcessTest, ProgramStartedWithoutInheritanceHoldsNoObject) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE event = CreateEventA(&inherit, TRUE, FALSE, "StartedProgramEvent");
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "StartedProgramSection");
  ASSERT_TRUE(event && section);
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(process_create("/bin/sleep", {"sleep", "30"}, 0, nullptr, nullptr, &pi));
  CloseHandle(event);
  CloseHandle(section);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "StartedProgramEvent"), nullptr);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "StartedProgramSection"), nullptr);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
}

// The list's text: what is written is read back; a malformed one is refused.
TEST(ProcessTest, InheritanceListText) {
  std::vector<InheritedHandle> list(2);
  list[0].value = kFdHandleBase + 28;
  list[0].kind = HandleKind::kFile;
  list[0].fd = 7;
  list[1].value = 16;
  list[1].kind = HandleKind::kMutex;
  list[1].object = 3;
  list[1].generation = 9;
  list[1].access = 0x1F0001;
  std::string text = handle_inherit_variable(list);
  ASSERT_EQ(text.rfind(std::string(kInheritedHandlesVariable) + "=", 0), 0u);
  std::vector<InheritedHandle> back;
  ASSERT_TRUE(handle_inherit_parse(text.c_str() + text.find('=') + 1, &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].fd, 7);
  EXPECT_EQ(back[1].kind, HandleKind::kMutex);
  EXPECT_EQ(back[1].generation, 9u);
  EXPECT_EQ(handle_inherit_variable({}), "");
  for (const char* bad : {"1:4:3:0:0:0", "16:4:3:0:0", "16:4:-1:0:0:0", "16:2:5:0:0:0", "16:4:3:0:0:0;", "x"}) {
    EXPECT_FALSE(handle_inherit_parse(bad, &back)) << bad;
  }
  // The holds an exec leaves: the process, then kind, object and generation.
  ReplacedHolds holds;
  holds.pid = 4321;
  holds.start = 987654321012ull;
  holds.holds = {{HandleKind::kSection, 5, 2}, {HandleKind::kEvent, 7, 1}};
  text = handle_replaced_variable(holds);
  ASSERT_EQ(text.rfind(std::string(kReplacedHoldsVariable) + "=", 0), 0u);
  ReplacedHolds read;
  ASSERT_TRUE(handle_replaced_parse(text.c_str() + text.find('=') + 1, &read));
  EXPECT_EQ(read.pid, 4321);
  EXPECT_EQ(read.start, 987654321012ull);
  ASSERT_EQ(read.holds.size(), 2u);
  EXPECT_EQ(read.holds[0].kind, HandleKind::kSection);
  EXPECT_EQ(read.holds[1].object, 7u);
  EXPECT_EQ(handle_replaced_variable(ReplacedHolds{}), "");
  for (const char* bad : {"", "x", "0:5;1:2:3", "12:5;4:2:3", "12:5;1:2", "12:5;1:2:3,", "12:5;1:2:3;", "12:5"}) {
    EXPECT_FALSE(handle_replaced_parse(bad, &read)) << bad;
  }
}

// An image that exec put in place of another ends the holds the old
// image's handles and views left (once it has opened what it needs of
// them by name), while its inherited handles keep theirs.
TEST(ProcessTest, ExecImageEndsTheHoldsOfTheReplacedOne) {
  if (getenv("PROCESS_TEST_REPLACED_CHILD")) {
    int taken = handle_adopt_inherited();
    HANDLE inherited = handle_from_value(static_cast<uint32_t>(atoi(getenv("PROCESS_TEST_EVENT"))));
    // Still there: held by the old image's handle and view.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "ReplacedImageMutex");
    HANDLE section = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "ReplacedImageSection");
    int ended = handle_end_replaced_holds();
    bool again = handle_end_replaced_holds() == 0;
    CloseHandle(mutex);
    CloseHandle(section);
    bool gone = !OpenMutexA(SYNCHRONIZE, FALSE, "ReplacedImageMutex") && GetLastError() == ERROR_FILE_NOT_FOUND &&
                !OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "ReplacedImageSection");
    bool ok = taken >= 1 && mutex && section && ended >= 2 && again && gone && SetEvent(inherited) &&
              getenv(kReplacedHoldsVariable) == nullptr;
    _exit(ok ? 0 : 1);
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE event = CreateEventA(&inherit, TRUE, FALSE, "ReplacedImageEvent");
  ASSERT_NE(event, nullptr);
  std::string env = env_block({"PROCESS_TEST_REPLACED_CHILD=1", "PROCESS_TEST_EVENT=" + std::to_string(handle_value(event))});
  std::string exe = self_exe();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "ReplacedImageMutex");
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "ReplacedImageSection");
    void* view = section ? MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    // The section stays with its view only.
    if (!mutex || !view || !CloseHandle(section)) _exit(3);
    process_exec(exe.c_str(), {exe, "--gtest_filter=ProcessTest.ExecImageEndsTheHoldsOfTheReplacedOne"}, env.data());
    _exit(2);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

// A host program put in place of an image ends none of the holds the old
// image left: they end once the exec has taken place, as if the process had
// ended, though it runs on. Its mutex comes abandoned to a waiter; a section
// and an inheritable event that only it held are gone.
TEST(ProcessTest, ExecOfAHostImageEndsEveryHoldOfTheOldOne) {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "HostImageMutex");
    HANDLE event = CreateEventA(&inherit, TRUE, FALSE, "HostImageEvent");
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "HostImageSection");
    void* view = section ? MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    if (!mutex || !event || !view || write(ready[1], "r", 1) != 1) _exit(3);
    process_exec("/bin/sleep", {"sleep", "30"}, nullptr, 0, true);
    _exit(2);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "HostImageMutex");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 20000), WAIT_ABANDONED);
  EXPECT_TRUE(testing::eventually([] {
    HANDLE s = OpenFileMappingA(FILE_MAP_READ, FALSE, "HostImageSection");
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, "HostImageEvent");
    if (s) CloseHandle(s);
    if (e) CloseHandle(e);
    return !s && !e;
  }, 20000));
  EXPECT_EQ(kill(child, 0), 0);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The image that replaces a process takes its inheritable handles under the
// same values: an event it sets and a descriptor it writes to reach this
// test through them.
TEST(ProcessTest, ExecPassesHandlesUnderTheirValues) {
  if (const char* mode = getenv("PROCESS_TEST_EXEC_CHILD")) {
    (void)mode;
    int taken = handle_adopt_inherited();
    HANDLE event = handle_from_value(static_cast<uint32_t>(atoi(getenv("PROCESS_TEST_EVENT"))));
    HANDLE file = handle_from_value(static_cast<uint32_t>(atoi(getenv("PROCESS_TEST_FILE"))));
    DWORD written = 0;
    bool ok = taken >= 2 && getenv(kInheritedHandlesVariable) == nullptr && SetEvent(event) &&
              WriteFile(file, "adopted", 7, &written, nullptr) && written == 7;
    _exit(ok ? 0 : 1);
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE event = CreateEventA(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fcntl(p[0], F_SETFD, FD_CLOEXEC);
  HANDLE file = handle_register_fd(p[1], HandleKind::kFile, nullptr, nullptr);
  std::string env = env_block({"PROCESS_TEST_EXEC_CHILD=1", "PROCESS_TEST_EVENT=" + std::to_string(handle_value(event)),
                               "PROCESS_TEST_FILE=" + std::to_string(handle_value(file))});
  std::string exe = self_exe();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    process_exec(exe.c_str(), {exe, "--gtest_filter=ProcessTest.ExecPassesHandlesUnderTheirValues"}, env.data());
    _exit(2);
  }
  close(p[1]);
  CloseHandle(file);  // the value names a descriptor already closed here
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(read_all(p[0]), "adopted");
  close(p[0]);
  CloseHandle(event);
  // A path that cannot run: the call returns with the error, and a
  // withheld descriptor is inheritable again.
  int withheld = fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 40);
  HANDLE withheld_handle = handle_register_fd(withheld, HandleKind::kFile, nullptr, nullptr);
  EXPECT_FALSE(process_exec("/nonexistent/program", {"x"}, nullptr, 0, false, withheld_handle));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fcntl(withheld, F_GETFD), 0);
  CloseHandle(withheld_handle);
}

// A process handle passes to the image that replaces its parent as a
// process handle under the same value: the new image waits for that child
// and learns its exit code; a handle that is not inheritable stays behind.
TEST(ProcessTest, ExecPassesProcessHandles) {
  if (getenv("PROCESS_TEST_PROCESS_CHILD")) {
    handle_adopt_inherited();
    HANDLE child = handle_from_value(static_cast<uint32_t>(atoi(getenv("PROCESS_TEST_CHILD"))));
    HANDLE other = handle_from_value(static_cast<uint32_t>(atoi(getenv("PROCESS_TEST_OTHER"))));
    DWORD code = 0;
    bool ok = handle_kind(child) == HandleKind::kProcess &&
              process_id_of(child) == static_cast<DWORD>(atoi(getenv("PROCESS_TEST_CHILD_PID"))) &&
              WaitForSingleObject(child, 10000) == WAIT_OBJECT_0 && GetExitCodeProcess(child, &code) && code == 7 &&
              handle_kind(other) == HandleKind::kFree;
    _exit(ok ? 0 : 1);
  }
  std::string exe = self_exe();
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    STARTUPINFOA si = {};
    PROCESS_INFORMATION child = {}, other = {};
    if (!process_create("/bin/sh", {"/bin/sh", "-c", "exit 7"}, 0, nullptr, &si, &child) ||
        !process_create("/bin/sh", {"/bin/sh", "-c", "exit 8"}, 0, nullptr, &si, &other) ||
        !SetHandleInformation(child.hProcess, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      _exit(3);
    std::string env = env_block({"PROCESS_TEST_PROCESS_CHILD=1",
                                 "PROCESS_TEST_CHILD=" + std::to_string(handle_value(child.hProcess)),
                                 "PROCESS_TEST_CHILD_PID=" + std::to_string(child.dwProcessId),
                                 "PROCESS_TEST_OTHER=" + std::to_string(handle_value(other.hProcess))});
    process_exec(exe.c_str(), {exe, "--gtest_filter=ProcessTest.ExecPassesProcessHandles"}, env.data());
    _exit(2);
  }
  int status = -1;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A process created suspended runs its program only once resumed, with the
// given environment block; its times and exit code are then known. Closing
// the primary thread of one never resumed ends it with 127.
TEST(ProcessTest, SuspendedStartEnvironmentAndTimes) {
  int p[2];
  STARTUPINFOA si;
  HANDLE out = output_pipe(p, &si);
  PROCESS_INFORMATION pi;
  char line[] = "/bin/sh -c \"echo $GREETING $HOME; exit 3\"";
  const char block[] = "GREETING=hello\0HOME=/nowhere\0";
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_SUSPENDED, const_cast<char*>(block),
                             nullptr, &si, &pi));
  CloseHandle(out);
  ASSERT_NE(pi.hThread, nullptr);
  // Still the image of this test: the exec has not taken place.
  char exe[4096] = {}, child_exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string link = "/proc/" + std::to_string(pi.dwProcessId) + "/exe";
  ASSERT_GT(readlink(link.c_str(), child_exe, sizeof child_exe - 1), 0);
  EXPECT_STREQ(child_exe, exe);
  EXPECT_EQ(ResumeThread(pi.hThread), 1u);
  EXPECT_EQ(ResumeThread(pi.hThread), 0u);
  CloseHandle(pi.hThread);
  EXPECT_EQ(read_all(p[0]), "hello /nowhere\n");
  close(p[0]);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 3u);
  FILETIME creation, exit_time, kernel, user;
  ASSERT_TRUE(GetProcessTimes(pi.hProcess, &creation, &exit_time, &kernel, &user));
  EXPECT_NE(creation.dwHighDateTime, 0u);
  EXPECT_NE(exit_time.dwHighDateTime, 0u);
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit_time, &kernel, &user));
  EXPECT_EQ(exit_time.dwHighDateTime, 0u);
  CloseHandle(pi.hProcess);

  char idle[] = "/bin/sleep 30";
  ASSERT_TRUE(CreateProcessA(nullptr, idle, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 127u);
  CloseHandle(pi.hProcess);
  char missing[] = "/nonexistent/program";
  EXPECT_FALSE(CreateProcessA(nullptr, missing, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A host program ended by a signal: the status of a fault, else 0x1000000
// and the emulation's number of the signal.
TEST(ProcessTest, ExitCodeOfAProgramEndedBySignal) {
  struct Case {
    int sig;
    DWORD code;
  } cases[] = {{SIGSEGV, 0xC0000005u}, {SIGILL, 0xC000001Du}, {SIGTERM, 0x100000Fu},
               {SIGUSR1, 0x1000010u},  {SIGKILL, 0x1000009u}, {SIGHUP, 0x1000001u}};
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/bin/sleep", "30"};
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(process_create(argv[0].c_str(), argv, 0, nullptr, nullptr, &pi));
    kill(static_cast<pid_t>(pi.dwProcessId), c.sig);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, c.code) << c.sig;
    CloseHandle(pi.hProcess);
  }
}

// The exit code of a child known to have written no record of its code
// itself: an exit is its status, even beside a record someone else left;
// a kill is looked up, so the code a third process's TerminateProcess
// recorded is read, and a host signal's death gives its code as before.
TEST(ProcessTest, ExitCodeOfAChildWithoutARecordOfItsOwn) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("process-unrecorded", false));
  enum End { kExit, kExitBesideRecord, kTerminatedElsewhere, kHostSignal };
  struct Case {
    const char* name;
    End end;
    DWORD unrecorded, looked_up;
  } cases[] = {{"exit", kExit, 3, 3},
               {"exit-beside-a-record", kExitBesideRecord, 3, 0x12345u},
               {"terminated-by-a-third-process", kTerminatedElsewhere, 0x1234567u, 0x1234567u},
               {"host-signal", kHostSignal, 0x100000Fu, 0x100000Fu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool exits = c.end == kExit || c.end == kExitBesideRecord;
    std::vector<std::string> argv = {"/bin/sh", "-c", exits ? "read x; exit 3" : "exec sleep 30"};
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    STARTUPINFOA si = {};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = handle_register_fd(gate[0], HandleKind::kFile, nullptr, nullptr);
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(process_create(argv[0].c_str(), argv, 0, nullptr, &si, &pi));
    CloseHandle(si.hStdInput);
    int pid = static_cast<int>(pi.dwProcessId);
    if (c.end == kExitBesideRecord) exit_code_record_for(pid, process_start_time(pid), 0x12345u);
    if (c.end == kTerminatedElsewhere) {
      pid_t third = fork();
      ASSERT_GE(third, 0);
      if (third == 0) {
        HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid));
        _exit(h && TerminateProcess(h, 0x1234567u) ? 0 : 1);
      }
      int status = -1;
      ASSERT_EQ(waitpid(third, &status, 0), third);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (c.end == kHostSignal) kill(pid, SIGTERM);
    if (exits) ASSERT_EQ(write(gate[1], "\n", 1), 1);
    close(gate[1]);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(process_exit_code_unrecorded(pi.hProcess, &code));
    EXPECT_EQ(code, c.unrecorded);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, c.looked_up);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace
}  // namespace ostrel
