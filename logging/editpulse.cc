// editpulse: asks the log writer to archive the log file now and waits
// until it has. It always ends with status 0; the outcome is the text.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/daemon/config.h"
#include "logging/logwriter.h"
#include "lib/daemon/sysio.h"
#include "platform/sync/sync.h"

namespace ostrel {

namespace {

struct LogStatus {
  bool present;
  time_t mtime;
  ino_t inode;
};

LogStatus log_status(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return LogStatus{false, 0, 0};
  return LogStatus{true, st.st_mtime, st.st_ino};
}

}  // namespace

int editpulse_main() {
  char logfile[256];
  config_logfile(logfile, sizeof logfile);
  std::string path = sys_path(logfile);
  HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, LOG_ARCHIVE_EVENT_NAME);
  if (event == nullptr) {
    printf("\nFailed archive logfile notification.");
    printf("Verify that Ostrel service is started.\n");
    return 0;
  }
  LogStatus before = log_status(path);
  if (!SetEvent(event)) {
    printf("\nFailed archive logfile notification.");
    printf("Verify that Ostrel service is started \n");
    CloseHandle(event);
    return 0;
  }
  printf("\nPlease wait for logfile to be archived");
  fflush(stdout);
  // Done when the log writer has served the request (it resets the event
  // after the rotation) or the log file was replaced. Another daemon's
  // append changes the file's time as well, and says nothing.
  for (;;) {
    sleep(1);
    LogStatus now = log_status(path);
    printf(".");
    fflush(stdout);
    if (WaitForSingleObject(event, 0) == WAIT_TIMEOUT) break;
    if (before.present && now.present && now.inode != before.inode) break;
  }
  printf("\nLogfile archive successful.\n");
  CloseHandle(event);
  return 0;
}

}  // namespace ostrel
