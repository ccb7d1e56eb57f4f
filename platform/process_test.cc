// Program start with argument vectors, standard handles, exit codes, and
// descriptors queued for another process.
#include "platform/process.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace ostrel {
namespace {

std::string read_all(int fd) {
  std::string s;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  return s;
}

// Runs argv with output into a pipe; returns the output and the exit code.
std::string run(const std::vector<std::string>& argv, DWORD* code) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  HANDLE out = handle_register_fd(p[1], HandleKind::kFile, nullptr, nullptr);
  STARTUPINFOA si = {};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi;
  BOOL ok = process_create(argv[0].c_str(), argv, 0, nullptr, &si, &pi);
  CloseHandle(out);
  std::string text = read_all(p[0]);
  close(p[0]);
  if (!ok) return "<not started>";
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, code));
  CloseHandle(pi.hProcess);
  return text;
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

}  // namespace
}  // namespace ostrel
