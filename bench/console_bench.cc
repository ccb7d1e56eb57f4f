// console_bench: lines per second written to a terminal through zantty,
// beside the same program built natively writing to the same kind of
// terminal: a pane of 80x24 of a tmux server of the benchmark's own.
//
//   console_bench BIN LINES RUNS
//       BIN holds zankeeper, console_lines (over the runtime) and
//       console_lines_native. In a fresh drive root under /tmp with
//       zankeeper serving, each program writes LINES lines RUNS times, in
//       turn, each run in a pane of its own (the runtime's run starts its
//       own zantty). Prints "native <lines/s> zantty <lines/s> ratio <r>",
//       each figure the best of its runs ("-" for one that gave none).
// Bounded: LINES at most 1,000,000, RUNS at most 10, each run 300 seconds.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emulation/kernel/zk_interface.h"
#include "platform/base/paths.h"
#include "platform/process/thread.h"
#include "platform/sync/sync.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv (no shell) with its output on the null device, or in the file
// out; the pid, or -1.
pid_t start(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(out.c_str(), "a", stdout);
    if (f) dup2(1, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = start(argv);
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: console_bench BIN LINES RUNS\n");
    return 2;
  }
  std::string bin = argv[1];
  long lines = strtol(argv[2], nullptr, 10);
  long runs = strtol(argv[3], nullptr, 10);
  if (lines < 1 || lines > 1000000 || runs < 1 || runs > 10) {
    fprintf(stderr, "console_bench: LINES from 1 to 1000000, RUNS from 1 to 10\n");
    return 2;
  }
  char root_template[] = "/tmp/ostrel-console-bench-XXXXXX";
  if (!mkdtemp(root_template)) {
    perror("console_bench: mkdtemp");
    return 1;
  }
  std::string root = root_template;
  setenv("OSTREL_ROOT", root.c_str(), 1);
  setenv("SHELL", "/bin/sh", 0);
  ostrel::drive_root_reset();
  std::string tmux_socket = "ostrel-console-bench-" + std::to_string(getpid());
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", tmux_socket, "-f", "/dev/null"});
    return run(args);
  };

  pid_t keeper = start({bin + "/zankeeper"}, root + "/zankeeper.out");
  bool serving = false;
  for (auto until = Clock::now() + std::chrono::seconds(30); keeper > 0 && !serving && Clock::now() < until;) {
    serving = ostrel::zan::KernelDeregisterProcess(ostrel::GetCurrentProcessId()) == ostrel::RPC_S_OK;
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  long best[2] = {0, 0};  // native, zantty
  if (!serving) {
    fprintf(stderr, "console_bench: zankeeper did not start (see %s/zankeeper.out)\n", root.c_str());
  } else {
    for (long r = 0; r < runs; ++r) {
      for (int kind = 0; kind < 2; ++kind) {
        // The runtime's program names its result by a path of the drive.
        std::string name = (kind ? "zantty" : "native") + std::to_string(r);
        std::string result = root + "/" + name;
        std::string program = bin + (kind ? "/console_lines" : "/console_lines_native");
        std::string command =
            "exec " + program + " " + std::to_string(lines) + " " + (kind ? "/" + name : result);
        if (tmux({"new-session", "-d", "-s", name, "-x", "80", "-y", "24", command}) != 0) {
          fprintf(stderr, "console_bench: tmux could not start a session\n");
          break;
        }
        for (auto until = Clock::now() + std::chrono::seconds(300); Clock::now() < until;) {
          if (!read_file(result).empty()) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        best[kind] = std::max(best[kind], strtol(read_file(result).c_str(), nullptr, 10));
        tmux({"kill-session", "-t", name});
      }
    }
  }
  tmux({"kill-server"});
  if (keeper > 0) {
    if (serving) ostrel::zan::KernelShutdown();
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
      if (waitpid(keeper, nullptr, WNOHANG) == keeper) {
        keeper = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (keeper > 0) {
      kill(keeper, SIGKILL);
      waitpid(keeper, nullptr, 0);
    }
  }
  ostrel::sync_table_remove();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  auto shown = [](long v) { return v > 0 ? std::to_string(v) : std::string("-"); };
  printf("native %s zantty %s ratio ", shown(best[0]).c_str(), shown(best[1]).c_str());
  if (best[0] > 0 && best[1] > 0) printf("%.3f\n", static_cast<double>(best[1]) / static_cast<double>(best[0]));
  else printf("-\n");
  return best[0] > 0 && best[1] > 0 ? 0 : 1;
}
