// logwriter write TAG COUNT
//   opens the log as "logwriter" with the process id and logs COUNT numbered
//   lines "121 TAG line N end".
// logwriter rotate STOPFILE PAUSE_MS
//   until STOPFILE exists (at most 60 seconds): takes the mutex
//   "OstrelLogFile", renames the log file to "logfile.K", releases the mutex
//   and pauses; prints the number of renames. STOPFILE.ready appears once it
//   holds the mutex handle.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "platform/file.h"
#include "platform/sync.h"

using namespace ostrel;

namespace {

int write_lines(const char* tag, int count) {
  openlog("logwriter", LOG_PID, LOG_LOCAL0);
  for (int i = 0; i < count; ++i) log_numbered("121 %s line %d end", tag, i);
  closelog();
  return 0;
}

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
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
    if (MoveFileA(path, target)) ++renamed;
    ReleaseMutex(mutex);
    Sleep(static_cast<DWORD>(pause_ms));
  }
  CloseHandle(mutex);
  printf("%d\n", renamed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "write") == 0) return write_lines(argv[2], atoi(argv[3]));
  if (argc == 4 && strcmp(argv[1], "rotate") == 0) return rotate(argv[2], atoi(argv[3]));
  fprintf(stderr, "usage: logwriter write TAG COUNT | rotate STOPFILE PAUSE_MS\n");
  return 2;
}
