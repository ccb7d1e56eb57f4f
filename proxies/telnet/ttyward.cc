// ttywardd's start: log, enable switch, taking over the launcher's socket,
// signals, statistics, connection information, the banner, then the
// connection's road (host dialog, rule queries, connect, hand-over, relay).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/auth/auth.h"
#include "lib/daemon/config.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "lib/daemon/stats.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"
#include "proxies/telnet/ttyward.h"

namespace ostrel {
namespace {

constexpr const char* GATEWAY_MOTD_PATH = "/Velmor/Ostrel/sg/gateway_motd";
// Test seam: "DIALOG,HANDOVER" in seconds replaces the dialog time-outs.
constexpr const char* TEST_TIMEOUTS_VARIABLE = "OSTREL_TTYWARDD_TEST_TIMEOUTS";
constexpr long DEFAULT_IDLE = 3600;

volatile sig_atomic_t killed = 0;
volatile sig_atomic_t server_socket = -1;
STATS_INFO* volatile session_stats = nullptr;

// The process is the connection: its session outlives main, for the
// statistics line written at exit.
TTY_SESSION session;

void term_handler(int) {
  killed = 1;
  if (session_stats != nullptr) session_stats->end_msg = "Killed by operator";
}

void install(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal_number, &action, nullptr);
}

void test_timeouts(TTY_SESSION* s) {
  const char* text = getenv(TEST_TIMEOUTS_VARIABLE);
  int dialog = 0;
  int handover = 0;
  if (text == nullptr || sscanf(text, "%d,%d", &dialog, &handover) != 2) return;
  if (dialog > 0) s->dialog_timeout = dialog;
  if (handover > 0) s->handover_timeout = handover;
}

void send_banner(TTY_SESSION* s) {
  FILE* file = fopen(sys_path(GATEWAY_MOTD_PATH).c_str(), "r");
  if (file == nullptr) return;
  char line[1024];
  while (fgets(line, sizeof line, file) != nullptr) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
      write_all(s, s->client_out, line, n - 1);
      send_client(s, "\r\n");
    } else {
      write_all(s, s->client_out, line, n);
    }
  }
  fclose(file);
}

}  // namespace

bool session_killed() { return killed != 0; }

void session_set_server(int fd) { server_socket = fd; }

void urgent_handler(int) {
  int saved = errno;
  char drop[512];
  for (;;) {
    int at_mark = 0;
    if (ioctl(0, SIOCATMARK, &at_mark) < 0) {
      errno = saved;
      return;
    }
    if (at_mark) break;
    if (read(0, drop, sizeof drop) <= 0) {
      errno = saved;
      return;
    }
  }
  char urgent;
  if (server_socket >= 0 && recv(0, &urgent, 1, MSG_OOB) == 1) send(server_socket, &urgent, 1, MSG_OOB | MSG_NOSIGNAL);
  errno = saved;
}

int ttyward_main(int argc, char** argv) {
  openlog("ttywardd", 5, LOG_LOCAL0);
  if (!config_enabled("ttywardd")) exit(1);

  // The stop-event thread that daemon start creates must not take the
  // signals meant for the connection.
  sigset_t connection_signals, previous;
  sigemptyset(&connection_signals);
  sigaddset(&connection_signals, SIGTERM);
  sigaddset(&connection_signals, SIGURG);
  pthread_sigmask(SIG_BLOCK, &connection_signals, &previous);
  daemonize(0, 1, 1, "telnet", 0);

  STATS_INFO* stats = stats_alloc();
  session_stats = stats;
  TTY_SESSION* s = &session;
  session_init(s, stats);
  test_timeouts(s);
  s->idle = config_get_int("ttywardd.timeout", DEFAULT_IDLE);
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "-idle") == 0) s->idle = atol(argv[i + 1]);
  if (s->idle < 1) s->idle = DEFAULT_IDLE;

  signal(SIGPIPE, SIG_IGN);
  install(SIGURG, urgent_handler, SA_RESTART);
  if (fcntl(0, F_SETOWN, getpid()) < 0) log_numbered("301 Internal warning: SIOCSPGRP fcntl failed (%m)");
  // Without SA_RESTART, so that a wait in progress returns at once.
  install(SIGTERM, term_handler, 0);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  stats->label = "telnet";
  stats->id = static_cast<uint32_t>(getpid());
  stats_register(stats);

  int on = 1;
  if (setsockopt(0, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    log_numbered(
        "301 Internal warning: set KEEPALIVE failed on client socket. Connection timeouts may not work correctly. "
        "(%m)");
  int rc = tr_get_conn_info(0, &s->info);
  if (rc != 0) {
    stats->result = rc == -2 ? "Connection closed immediately" : "Call startup failure";
    session_exit(1);
  }
  auth_init();
  tr_verify_connecting("telnet", &s->info, static_cast<uint32_t>(getpid()), stats);
  send_banner(s);

  if (!(s->info.flags & CI_FORWARDED)) {
    const unsigned char offers[6] = {TN_IAC, TN_WILL, TN_ECHO, TN_IAC, TN_WILL, TN_SGA};
    write_all(s, s->client_out, offers, sizeof offers);
    s->will_sent = true;
    if (ask_host(s) != 0) {
      send_client(s, "\r\nAccess Denied\r\n");
      stats->result = "Invalid hostname entered";
      session_exit(0);
    }
  }
  verify_connection(s);
  connect_server(s);
  handover_options(s);
  relay(s);
  return 0;
}

}  // namespace ostrel
