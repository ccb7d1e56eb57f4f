// Test daemon of the self-restart tests: a restartable echo server.
// Usage: restartd PORTS   (PORTS as for user_listen_ports)
// Each connection gets one line back, "<pid> <the line it sent>", after the
// number of milliseconds named by the setting "restartd.delay" (default 0).
// The file "/Velmor/Ostrel/sg/restartd.cf" is watched like a daemon's own
// configuration file.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/select.h>
#include <thread>
#include <unistd.h>

#include "lib/daemon/config.h"
#include "lib/daemon/listen.h"
#include "lib/daemon/log.h"
#include "lib/daemon/restart.h"

using namespace ostrel;

namespace {

void serve(int s, long delay_ms) {
  std::string line;
  char c;
  while (line.size() < 200 && read(s, &c, 1) == 1 && c != '\n') line += c;
  if (delay_ms > 0) ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
  std::string reply = std::to_string(getpid()) + " " + line + "\n";
  (void)!write(s, reply.data(), reply.size());
  close(s);
  csvr_daemon_count(-1);
}

}  // namespace

int main(int argc, char** argv) {
  int restarted = csvr_daemon_init(argc, argv);
  openlog("restartd", LOG_PID, LOG_LOCAL0);
  if (argc < 2) {
    fprintf(stderr, "usage: restartd PORTS\n");
    return 2;
  }
  LISTENER* ports = nullptr;
  int count = user_listen_ports(&ports, argv[argc - 1]);
  if (count < 0) return 1;
  if (restarted) {
    LISTENER* got = nullptr;
    int n = user_listen_parse_cookie(&got, csvr_daemon_listen_info(), 0);
    if (n < 0) {
      log_numbered("401 Internal error: Cannot find listen information");
      return 0;
    }
    // Take over the received sockets of the configured ports.
    for (int i = 0; i < count; ++i)
      for (int j = 0; j < n; ++j)
        if (got[j].port == ports[i].port && (got[j].flags & LISTENER_OPEN)) {
          ports[i] = got[j];
          got[j].flags = 0;
        }
    for (int j = 0; j < n; ++j)
      if (got[j].flags & LISTENER_OPEN) close(got[j].sock);
    free(got);
  }
  csvr_daemon_watch_file("/Velmor/Ostrel/sg/restartd.cf");
  long delay_ms = config_get_int("restartd.delay", 0);

  bool first = true;
  time_t last_listen = 0;
  for (;;) {
    bool all_open = true;
    for (int i = 0; i < count; ++i) all_open = all_open && (ports[i].flags & LISTENER_OPEN);
    // Until every listener is open (and once at start), every 10 seconds.
    if ((first || (!all_open && time(nullptr) - last_listen >= 10)) && !csvr_daemon_draining()) {
      first = false;
      last_listen = time(nullptr);
      user_listen(ports, count, 1);
      char cookie[1024];
      if (user_listen_cookie(ports, count, cookie, sizeof cookie, 0)) csvr_daemon_set_restart_arg(cookie);
      user_listen_nonblock(ports, count);
    }
    int check = csvr_daemon_check();
    if (check < 0) {
      for (int i = 0; i < count; ++i)
        if (ports[i].flags & LISTENER_OPEN) {
          close(ports[i].sock);
          ports[i].flags = 0;
          ports[i].sock = -1;
        }
    }
    bool any_open = false;
    fd_set set;
    FD_ZERO(&set);
    int high = -1;
    for (int i = 0; i < count; ++i)
      if (ports[i].flags & LISTENER_OPEN) {
        any_open = true;
        FD_SET(ports[i].sock, &set);
        if (ports[i].sock > high) high = ports[i].sock;
      }
    if (check <= 0 || !any_open) {
      ::usleep(200 * 1000);
      continue;
    }
    timeval tv = {0, 200 * 1000};
    if (select(high + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    for (int i = 0, accepted = 0; i < count && accepted < 5; ++i) {
      if (!(ports[i].flags & LISTENER_OPEN) || !FD_ISSET(ports[i].sock, &set)) continue;
      int s = user_accept(&ports[i], nullptr);
      if (s < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
          log_numbered("401 Internal error: accept failed on port %d (%d: %m)", ports[i].port, errno);
        continue;
      }
      ++accepted;
      csvr_daemon_count(1);
      std::thread(serve, s, delay_ms).detach();
    }
  }
}
