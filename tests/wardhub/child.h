// A program started by a control-daemon test, with its standard input and
// output on pipes; its output is collected without blocking.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"

extern char** environ;

namespace ostrel::whtest {

using testing::test_bin;

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string text;

  bool start(const std::vector<std::string>& argv) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) < 0 || pipe2(from, O_CLOEXEC) < 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
    return rc == 0;
  }
  // Collects what the program wrote so far.
  const std::string& output() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  bool has(const std::string& piece) { return output().find(piece) != std::string::npos; }
  void say(const std::string& line) { (void)!write(in, line.data(), line.size()); }
  // The value after "word " on the n-th line that starts with it.
  std::string value(const std::string& word, int n = 0) {
    size_t at = 0;
    const std::string& t = output();
    for (;;) {
      size_t p = t.find(word + " ", at);
      if (p == std::string::npos) return "";
      if (p == 0 || t[p - 1] == '\n') {
        if (n-- == 0) return t.substr(p + word.size() + 1, t.find('\n', p) - p - word.size() - 1);
      }
      at = p + 1;
    }
  }
  // Stops the program and returns once it has stopped; resume goes on.
  void pause() {
    int status;
    kill(pid, SIGSTOP);
    while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
  }
  void resume() { kill(pid, SIGCONT); }
  // The exit status (128 + signal for a signal), -1 while it runs.
  int poll_exit() {
    int status;
    if (pid < 0) return status_;
    if (waitpid(pid, &status, WNOHANG) != pid) return -1;
    pid = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // Kills the program and returns once it has been reaped. The kill comes
  // before standard input closes: at the end of its input a sanitizer build
  // starts its exit-time leak check, whose helper task shares the program's
  // descriptors and would keep its listening socket open for a moment after
  // the program itself is reaped.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGCONT);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (in >= 0) close(in);
    in = -1;
    if (out >= 0) close(out);
    out = -1;
  }
  ~Child() { stop(); }

 private:
  int status_ = -1;
};

}  // namespace ostrel::whtest
