// A minimal native daemon for the start-up tests: the shared start-up order
// (Winsock, thread layer, openlog, daemonize, enable switch), then one
// listening socket on an ephemeral loopback port, whose number it prints on
// standard output with its process id, and a wait for the stop event.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/daemon/config.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/threads.h"
#include "platform/sync/sync.h"
#include "platform/net/winsock.h"

using namespace ostrel;

int main() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return 1;
  thread_lib_init();
  openlog("testd", 1, LOG_LOCAL0);
  daemonize(0, 1, 1, "testd", 0);
  if (!config_enabled("testd")) exit(1);

  int s = nt_socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    log_numbered("401 testd: socket failed (%m)");
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 5) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    log_numbered("401 testd: listen failed (%m)");
    return 1;
  }
  printf("testd listening on port %d pid %d\n", ntohs(addr.sin_port), static_cast<int>(getpid()));
  fflush(stdout);
  // The stop-event thread ends the process. A test daemon that was never
  // stopped gives up after a minute.
  for (int i = 0; i < 600; ++i) Sleep(100);
  return 3;
}
