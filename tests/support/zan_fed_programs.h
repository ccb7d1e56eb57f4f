// Test support for tests that run several programs over the emulation
// runtime side by side in directories of the drive root, each with its
// output in a file and its standard input fed from the test, so the test
// paces them ("go" lines) and kills what is left at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::testing {

class ZanFedProgramsFixture : public ZanRuntimeFixture {
 protected:
  using Lines = std::vector<std::string>;

  void TearDown() override {
    for (int fd : feeds_) close(fd);
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ZanRuntimeFixture::TearDown();
  }

  // The directory NAME of the drive root, made if need be.
  std::string dir(const std::string& name) {
    std::string d = root_ + "/" + name;
    std::filesystem::create_directories(d);
    return d;
  }

  // Starts program with args in directory d, its output to the file out,
  // its standard input from a pipe whose write end *feed gets; its pid.
  pid_t launch(const std::string& d, const std::string& program, const Lines& args, const std::string& out, int* feed,
               const Lines& env = {}) {
    int in[2];
    if (pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(d.c_str()) != 0) _exit(120);
      setenv("OSTREL_ROOT", root_.c_str(), 1);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0) _exit(121);
      dup2(o, 1);
      close(o);
      std::string path = test_bin(program.c_str());
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(124);
    }
    close(in[0]);
    if (pid < 0) {
      close(in[1]);
      return -1;
    }
    *feed = in[1];
    feeds_.push_back(in[1]);
    started_.push_back(pid);
    return pid;
  }

  // Waits for a launched program; its exit status, or 128 + its signal.
  int finish(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The lines of a file (a last unended one too).
  Lines lines(const std::string& path) { return split_lines(read_file(path), true); }

  std::string root_;
  std::vector<int> feeds_;
  std::vector<pid_t> started_;
};

}  // namespace ostrel::testing
