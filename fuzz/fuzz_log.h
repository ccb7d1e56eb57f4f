// Logging of the fuzz targets whose code logs for every input: the log is
// opened once, so the log-file mutex and the log file stay open and a line
// costs one write (unopened, every line would create the mutex and, without
// a configuration directory, fail to open the file and go to the event log
// instead). The file is cut back to empty now and then so a long run does
// not fill the disk; cutting keeps the file, so the kept handle stays good.
// A target including this also includes "lib/daemon/log.h" itself, so its
// build links the logging library.
#pragma once

#include <unistd.h>

#include <string>

#include "fuzz/fuzz_root.h"
#include "lib/daemon/config.h"
#include "lib/daemon/log.h"

namespace ostrel_fuzz {

inline std::string& kept_log_path() {
  static std::string path;
  return path;
}

// The private root with its configuration directory, and the log opened
// under the name ident.
inline void kept_log(const char* ident) {
  static bool done = false;
  if (done) return;
  done = true;
  private_root();
  make_config_dir();
  ostrel::openlog(ident, 0, ostrel::LOG_LOCAL0);
  char path[260];
  ostrel::config_logfile(path, sizeof path);
  kept_log_path() = ostrel::map_path(path);
}

// Called once per input: every 4096 inputs the log file is emptied.
inline void trim_log() {
  static unsigned inputs = 0;
  if (++inputs % 4096 == 0 && !kept_log_path().empty()) (void)truncate(kept_log_path().c_str(), 0);
}

}  // namespace ostrel_fuzz
