// Stand-in for the Telnet proxy: takes the launcher's socket through daemon
// start and answers on each of its descriptors 0, 1 and 2.
//
// The file "/stub_mode" of the drive root picks what it does:
//   crash  ends by SIGKILL before taking the socket
//   hang   waits (up to two minutes) before taking the socket
//   (else) writes "ready 0", reads one line from 0 and writes it back on 1
//          and on 2
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"

namespace {

void say(int fd, const std::string& text) { (void)!write(fd, text.data(), text.size()); }

}  // namespace

int main() {
  std::string mode;
  std::ifstream(ostrel::map_path("/stub_mode")) >> mode;
  if (mode == "crash") raise(SIGKILL);
  if (mode == "hang") {
    for (int i = 0; i < 1200; ++i) usleep(100000);
  }

  // In the proxy's order: the log first, then daemon start.
  ostrel::openlog("ttywardd", 5, ostrel::LOG_LOCAL0);
  ostrel::daemonize(0, 1, 1, "telnet", 0);
  say(0, "ready 0 pid " + std::to_string(getpid()) + "\n");
  std::string line;
  char c;
  pollfd p = {0, POLLIN, 0};
  while (line.size() < 200 && poll(&p, 1, 60000) == 1 && read(0, &c, 1) == 1 && c != '\n') line += c;
  say(1, "out " + line + "\n");
  say(2, "err " + line + "\n");
  return 0;
}
