// logwriter write TAG COUNT [WAITFILE]
//   opens the log as "logwriter" with the process id and logs COUNT numbered
//   lines "121 TAG line N end"; with WAITFILE, halfway through it waits (at
//   most 60 seconds) until that file exists.
// logwriter threads TAG COUNT THREADS
//   opens the log as "logwriter" and logs COUNT lines "121 TAG.T line N end"
//   from each of THREADS threads T at once.
// logwriter exit TAG
//   opens the log as "logwriter", logs "121 TAG before exit" and "121 TAG
//   just before exit" and returns from main; a handler run by exit logs "121 TAG at exit" (as daemons log
//   their statistics line when they end).
// logwriter rotate STOPFILE PAUSE_MS
//   until STOPFILE exists (at most 60 seconds): takes the mutex
//   "OstrelLogFile", renames the log file to "logfile.K", releases the mutex
//   and pauses; prints the number of renames. STOPFILE.ready appears once it
//   holds the mutex handle, STOPFILE.renamed after its first rename.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"

using namespace ostrel;

namespace {

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

int write_lines(const char* tag, int count, const char* wait_file) {
  openlog("logwriter", LOG_PID, LOG_LOCAL0);
  for (int i = 0; i < count; ++i) {
    if (wait_file != nullptr && i == count / 2) {
      for (int k = 0; k < 60000 && !exists(wait_file); ++k) Sleep(1);
    }
    log_numbered("121 %s line %d end", tag, i);
  }
  closelog();
  return 0;
}

int write_from_threads(const char* tag, int count, int threads) {
  openlog("logwriter", LOG_PID, LOG_LOCAL0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([tag, count, t] {
      for (int i = 0; i < count; ++i) log_numbered("121 %s.%d line %d end", tag, t, i);
    });
  }
  for (std::thread& thread : running) thread.join();
  closelog();
  return 0;
}

const char* g_exit_tag = "";

void log_at_exit() { log_numbered("121 %s at exit", g_exit_tag); }

int log_then_exit(const char* tag) {
  g_exit_tag = tag;
  atexit(log_at_exit);
  openlog("logwriter", LOG_PID, LOG_LOCAL0);
  log_numbered("121 %s before exit", tag);
  log_numbered("121 %s just before exit", tag);
  return 0;
}

int rotate(const char* stop_file, int pause_ms) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "OstrelLogFile");
  if (mutex == nullptr) {
    fprintf(stderr, "logwriter: cannot create the log-file mutex\n");
    return 1;
  }
  char path[260];
  config_logfile(path, sizeof path);
  // Tells the test that renames are about to start.
  char ready[300];
  snprintf(ready, sizeof ready, "%s.ready", stop_file);
  if (FILE* f = fopen(ready, "w")) fclose(f);
  int renamed = 0;
  DWORD start = GetTickCount();
  for (int k = 0; !exists(stop_file) && GetTickCount() - start < 60000; ++k) {
    DWORD wait = WaitForSingleObject(mutex, INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) {
      fprintf(stderr, "logwriter: wait failed\n");
      return 1;
    }
    char target[300];
    snprintf(target, sizeof target, "%s.%d", path, k);
    if (MoveFileA(path, target) && ++renamed == 1) {
      char first[300];
      snprintf(first, sizeof first, "%s.renamed", stop_file);
      if (FILE* f = fopen(first, "w")) fclose(f);
    }
    ReleaseMutex(mutex);
    Sleep(static_cast<DWORD>(pause_ms));
  }
  CloseHandle(mutex);
  printf("%d\n", renamed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "write") == 0)
    return write_lines(argv[2], atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
  if (argc == 5 && strcmp(argv[1], "threads") == 0) return write_from_threads(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (argc == 3 && strcmp(argv[1], "exit") == 0) return log_then_exit(argv[2]);
  if (argc == 4 && strcmp(argv[1], "rotate") == 0) return rotate(argv[2], atoi(argv[3]));
  fprintf(stderr,
          "usage: logwriter write TAG COUNT [WAITFILE] | threads TAG COUNT THREADS | exit TAG | rotate STOPFILE "
          "PAUSE_MS\n");
  return 2;
}
