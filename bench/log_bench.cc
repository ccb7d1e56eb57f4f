// log_bench: the processor time one log line costs when several processes
// of several threads each log at once, beside the floor of a plain append.
//
//   log_bench PROCESSES THREADS LINES
//       in a fresh drive root under /tmp: PROCESSES processes of THREADS
//       threads each log LINES numbered lines through the log library, then
//       the same processes and threads append lines of the same length to
//       a file opened with O_APPEND, one write each. Prints
//       "log <us CPU per line> append <us CPU per line> ratio <r>
//       lines <written>/<expected>" (CPU: user and system of the children).
// Bounded by the counts (PROCESSES at most 64, THREADS at most 64, LINES at
// most 1,000,000).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/daemon/log.h"

namespace {

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs body(process, thread) in PROCESSES children of THREADS threads each;
// returns the children's processor time.
template <typename Body>
double in_children(int processes, int threads, Body body) {
  double before = children_cpu_seconds();
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::thread> running;
      for (int t = 0; t < threads; ++t) running.emplace_back(body, p, t);
      for (auto& t : running) t.join();
      _exit(0);
    }
    if (pid > 0) pids.push_back(pid);
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  return children_cpu_seconds() - before;
}

long count_lines(const std::string& dir, const char* prefix) {
  long lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) lines++;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: log_bench PROCESSES THREADS LINES\n");
    return 2;
  }
  int processes = std::clamp(atoi(argv[1]), 1, 64);
  int threads = std::clamp(atoi(argv[2]), 1, 64);
  int lines = std::clamp(atoi(argv[3]), 1, 1000000);
  char root_template[] = "/tmp/ostrel-logbench.XXXXXX";
  if (!mkdtemp(root_template)) {
    perror("log_bench: mkdtemp");
    return 1;
  }
  std::string root = root_template;
  std::string sg = root + "/Velmor/Ostrel/sg";
  std::filesystem::create_directories(sg);
  setenv("OSTREL_ROOT", root.c_str(), 1);

  double log_cpu = in_children(processes, threads, [lines](int p, int t) {
    static std::once_flag opened;
    std::call_once(opened, [] { ostrel::openlog("logbench", ostrel::LOG_PID, ostrel::LOG_LOCAL0); });
    for (int i = 0; i < lines; ++i) ostrel::log_numbered("121 p%d t%d line %d end", p, t, i);
  });

  // The floor: a line of the same form and length, one write to O_APPEND.
  std::string plain = sg + "/plain";
  double append_cpu = in_children(processes, threads, [lines, &plain](int p, int t) {
    int fd = open(plain.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[256];
    // The process id is read once, as the library keeps it.
    int pid = static_cast<int>(getpid());
    for (int i = 0; i < lines; ++i) {
      int n = snprintf(line, sizeof line, "Dec 13 06:00:00 host logbench[%d]: 121 p%d t%d line %d end\n", pid, p, t, i);
      if (write(fd, line, static_cast<size_t>(n)) != n) break;
    }
    close(fd);
  });

  long expected = static_cast<long>(processes) * threads * lines;
  long written = count_lines(sg, "logfile");
  double per_log = log_cpu * 1e6 / static_cast<double>(expected);
  double per_append = append_cpu * 1e6 / static_cast<double>(expected);
  printf("log %.2f append %.2f ratio %.2f lines %ld/%ld\n", per_log, per_append,
         per_append > 0 ? per_log / per_append : 0.0, written, expected);
  std::filesystem::remove_all(root);
  return written == expected ? 0 : 1;
}
