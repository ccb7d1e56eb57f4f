// Test support for tools tested as binaries: where the built programs lie,
// and a run with standard input fed from a text and standard output
// collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::testing {

// A built program, from the directory OSTREL_BIN names (else this one);
// when OSTREL_EMULATION_BIN names a directory that holds a program of that
// name (the emulation build's), that one.
inline std::string test_bin(const char* name) {
  const char* emulation = getenv("OSTREL_EMULATION_BIN");
  if (emulation && *emulation) {
    std::string path = std::string(emulation) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  const char* dir = getenv("OSTREL_BIN");
  return std::string(dir ? dir : ".") + "/" + name;
}

// Runs a program (a path) with the arguments, standard input fed from
// `input` and then closed, standard error where the test's goes, to its
// end; what it wrote to standard output, and its exit status in *status
// (-1 when it did not exit).
inline std::string run_with_input(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& input, int* status) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  *status = -1;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return "(pipe failed)";
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return "(pipe failed)";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // A program that ends without reading its input must not kill the test.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  size_t done = 0;
  while (rc == 0 && done < input.size()) {
    ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  sigaction(SIGPIPE, &old, nullptr);
  close(in[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (rc != 0) return "(spawn failed)";
  int raw = 0;
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return text;
}

}  // namespace ostrel::testing
