// Test support: a program, or a function in a child process, run on a
// pseudo-terminal that is its controlling terminal (its console), with what
// it writes there read back and what a user types sent to it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::testing {

class PtyProcess {
 public:
  PtyProcess() = default;
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  ~PtyProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Runs argv[0] (a path) with the environment plus the given variables;
  // standard input is the terminal, or a pipe holding stdin_text when given.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             std::optional<std::string> stdin_text = std::nullopt) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const std::string& v : env)
        replaced = replaced || strncmp(*e, v.c_str(), v.find('=') + 1) == 0;
      if (!replaced) env_strings.emplace_back(*e);
    }
    for (const std::string& v : env) env_strings.push_back(v);
    std::vector<char*> args, envp;
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in_pipe[2] = {-1, -1};
    if (stdin_text) {
      if (pipe(in_pipe) != 0) return false;
      if (write(in_pipe[1], stdin_text->data(), stdin_text->size()) != static_cast<ssize_t>(stdin_text->size()))
        return false;
      close(in_pipe[1]);
    }
    bool ok = fork_on_pty([&] {
      if (in_pipe[0] >= 0) dup2(in_pipe[0], 0);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    });
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    return ok;
  }

  // Runs fn in a child on the terminal; the child ends with fn's result.
  bool start_function(const std::function<int()>& fn) {
    return fork_on_pty([&] { _exit(fn()); });
  }

  // Waits until the output (carriage returns removed) holds text after the
  // part already consumed by earlier expects; consumes up to its end.
  bool expect(const std::string& text, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t at = output_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !pump(left)) return false;
    }
  }

  // Types text at the terminal.
  void send(const std::string& text) {
    ssize_t n = write(master_, text.data(), text.size());
    (void)n;
  }
  // Types text once the program has switched echo off (a password prompt).
  bool send_secret(const std::string& text, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    termios t;
    while (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO)) {
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(2000);
    }
    send(text);
    return true;
  }
  // Ends the input (Ctrl+D at the start of a line).
  // The terminal's local flags as the program left them (ECHO, ICANON, ISIG).
  tcflag_t local_flags() const {
    termios t{};
    tcgetattr(master_, &t);
    return t.c_lflag;
  }

  void send_eof() { send(std::string(1, '\x04')); }

  // The exit status (128 + signal), after reading the rest of the output;
  // none when the process has not ended within ms.
  std::optional<int> wait(int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!status_) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::nullopt;
      pump(std::min(left, 20));
    }
    while (pump(0)) {
    }
    return status_;
  }

  // Everything the program wrote so far, carriage returns removed.
  const std::string& output() const { return output_; }
  // The part after the last expect.
  std::string rest() const { return output_.substr(consumed_); }
  pid_t pid() const { return pid_; }

 private:
  bool fork_on_pty(const std::function<void()>& child) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const char* name = ptsname(master_);
    if (!name) return false;
    std::string slave_name = name;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setsid();
      int slave = open(slave_name.c_str(), O_RDWR);  // the first terminal opened becomes the controlling one
      if (slave < 0) _exit(126);
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      child();
      _exit(127);
    }
    return true;
  }

  // Reads what is there within ms; false when nothing more can come.
  bool pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0) return errno == EINTR;
    if (r == 0) return ms > 0;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: the terminal's other side is closed
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] != '\r') output_ += buf[i];
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
  size_t consumed_ = 0;
};

}  // namespace ostrel::testing
