// "client": a program run with an argument vector.
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "lib/daemon/log.h"
#include "lib/daemon/sysio.h"
#include "logging/heraldd/transports.h"

namespace ostrel {

// The program gets (program, priority name, message, argument) as its
// arguments; no shell ever sees the message, which carries outside text.
bool herald_client(const NOTIFY_LINE& line, const char* priority_name, const char* message) {
  const std::string& program = line.recipient;
  syslog(LOG_DEBUG, "Client %s priority=%s, message=%s, argument=%s", program.c_str(), priority_name, message,
         line.args[0].c_str());
  std::string path;
  int status = -1;
  if (!program.empty() && sys_path_confined(program, &path)) {
    const char* argv[] = {program.c_str(), priority_name, message, line.args[0].c_str(), nullptr};
    pid_t pid = sys_spawn(path.c_str(), const_cast<char* const*>(argv));
    if (pid > 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      errno = 0;
    }
  } else {
    errno = ENOENT;
  }
  if (status != 0) {
    log_numbered("605 Can't execute %s (%m)", program.c_str());
    return false;
  }
  return true;
}

}  // namespace ostrel
