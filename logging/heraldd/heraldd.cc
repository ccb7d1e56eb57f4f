// The command line, the daemon's start, the main loop over the log file and
// the end on a signal.
#include "logging/heraldd/heraldd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/daemon/config.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/sysio.h"
#include "logging/heraldd/clock.h"
#include "logging/heraldd/dispatch.h"
#include "logging/heraldd/follow.h"
#include "logging/heraldd/hostname.h"
#include "logging/heraldd/transports.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"

namespace ostrel {

namespace {

constexpr const char* kUsage = "Usage: heraldd [-cf <cf_file>] [-msg <msg_text> | -debug]\n";
constexpr const char* kDoneEvent = "OstrelLogDoneEvent";

volatile sig_atomic_t g_signal = 0;
std::string g_schedule = NOTIFY_CF_PATH;

void on_signal(int signal) { g_signal = signal; }

int64_t now_ms() { return static_cast<int64_t>(GetTickCount()); }

void send_line(int priority, const char* line, void*) { herald_dispatch(g_schedule.c_str(), priority, line); }

// The 16-character time stamp of a log line for now.
std::string stamp() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%b %d %H:%M:%S ", &tm);
  return text;
}

void startup_notice() {
  char host[32];
  herald_host_name(host, sizeof host);
  time_t t = time(nullptr);
  char when[32];
  ctime_r(&t, when);
  char text[128];
  snprintf(text, sizeof text, "%15.15s %.31s heraldd: 117 Daemon starting", when + 4, host);
  herald_set_startup_mode(true);
  herald_dispatch(g_schedule.c_str(), LOG_INFO, text);
  herald_set_startup_mode(false);
}

void end_on_signal(int signal) {
  log_numbered("607 Daemon exited on signal (%d)", signal);
  char host[64];
  herald_host_name(host, sizeof host);
  char text[256];
  snprintf(text, sizeof text, "%s%s %s: 607 Daemon exited on signal (%d)", stamp().c_str(), host, "heraldd",
           signal);
  herald_dispatch(g_schedule.c_str(), LOG_CRIT, text);
  exit(0);
}

// Sleeps ms in short slices, ending early on a signal.
void nap(int64_t ms) {
  for (int64_t slept = 0; slept < ms && g_signal == 0; slept += 50) Sleep(static_cast<DWORD>(ms - slept < 50 ? ms - slept : 50));
  if (g_signal != 0) end_on_signal(g_signal);
}

// Opens the log file, retrying every 60 s (warned about once an hour).
void open_log(HERALD_LOG* log, const std::string& system_path, bool at_end) {
  for (int attempt = 0;; ++attempt) {
    if (herald_log_open(log, sys_path(system_path), at_end)) return;
    if (attempt % 60 == 0) log_numbered("301 Internal warning: %s: %m", system_path.c_str());
    nap(herald_ms(60));
  }
}

HANDLE create_done_event() {
  for (;;) {
    // The process's default access: a null DACL would let anyone reset it.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE event = CreateEventA(&sa, TRUE, FALSE, kDoneEvent);
    if (event != nullptr) return event;
    log_numbered("401 Internal error: CreateEvent (%d)", static_cast<int>(GetLastError()));
    Sleep(1000);
  }
}

int run_daemon() {
  openlog("heraldd", 0, LOG_LOCAL0);
  setlogmask(0x7F);
  log_numbered("117 Daemon starting");
  if (config_get_bool("heraldd.startup_traps", false)) startup_notice();
  if (!config_enabled("heraldd")) {
    log_numbered("118 Daemon exiting");
    closelog();
    return 1;
  }
  HANDLE done = create_done_event();
  daemonize(0, 1, 1, "notify", 0);
  errno = 0;
  nice(19);  // the lowest priority: alarms wait behind the firewall's work
  pager_read_settings();
  char path[300];
  config_logfile(path, sizeof path);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  HERALD_LOG log;
  open_log(&log, path, true);
  char host[64];
  herald_host_name(host, sizeof host);
  HERALD_REPEATS repeats;
  herald_repeats_init(&repeats, host, herald_ms(1), send_line, nullptr);
  char line[HERALD_LINE_MAX];
  for (;;) {
    if (g_signal != 0) end_on_signal(g_signal);
    herald_repeats_tick(&repeats, now_ms());
    if (herald_log_next(&log, line)) {
      herald_repeats_take(&repeats, line, now_ms());
      continue;
    }
    if (WaitForSingleObject(done, 0) != WAIT_OBJECT_0) {
      nap(herald_ms(10));
      continue;
    }
    ResetEvent(done);
    // A rotation replaced the file: read the new one from its start. A set
    // event without a new file replays nothing.
    if (herald_log_replaced(&log, sys_path(path))) open_log(&log, path, false);
  }
}

}  // namespace

void heraldd_usage() {
  fputs(kUsage, stdout);
  fflush(stdout);
}

int heraldd_main(int argc, char** argv) {
  bool debug = false, have_msg = false;
  std::string message;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-cf") == 0 && i + 1 < argc) {
      g_schedule = argv[++i];
    } else if (strcmp(argv[i], "-debug") == 0) {
      debug = true;
    } else if (strcmp(argv[i], "-msg") == 0 && i + 1 < argc) {
      have_msg = true;
      message.clear();
      for (++i; i < argc && strcmp(argv[i], "-msg") != 0 && strcmp(argv[i], "-cf") != 0 &&
                strcmp(argv[i], "-debug") != 0;
           ++i) {
        if (!message.empty()) message += ' ';
        message += argv[i];
      }
      --i;
    } else {
      fputs(kUsage, stderr);
      return 0;
    }
  }
  if (debug && have_msg) {
    fputs(kUsage, stderr);
    fputs("       The -msg and -debug options are mutually exclusive.\n", stderr);
    return 0;
  }
  if (!debug && !have_msg) return run_daemon();
  openlog("heraldd", LOG_PID, LOG_LOCAL0);
  setlogmask(debug ? 0xFF : 0x7F);
  pager_read_settings();
  if (have_msg) {
    if (message[0] < '1' || message[0] > '7') {
      fputs("Error: notification message must begin with a digit from 1 to 7.\n", stderr);
      return 0;
    }
    herald_dispatch(g_schedule.c_str(), herald_digit_priority(message[0]), message.c_str());
    return 0;
  }
  static const char* const kTests[] = {
      "099 heraldd: DEBUG level message",   "199 heraldd: INFO level message",  "299 heraldd: NOTICE level message",
      "399 heraldd: WARNING level message", "499 heraldd: ERROR level message", "599 heraldd: ALERT level message",
      "699 heraldd: CRITICAL level message", "799 heraldd: EMERGENCY level message"};
  for (const char* text : kTests) herald_dispatch(g_schedule.c_str(), herald_digit_priority(text[0]), text);
  return 0;
}

}  // namespace ostrel
