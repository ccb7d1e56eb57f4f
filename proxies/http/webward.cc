// webwardd, the HTTP proxy: the command line, the start sequence (the
// workers, the configuration files, the cleanup, header-watch, control and
// listen threads) and the main loop that re-checks the configuration
// every 10 seconds. The other jobs have files of their own: accept.cc,
// connections.cc, post.cc, states.cc, control.cc and response.cc.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/auth/auth.h"
#include "lib/daemon/addrmap.h"
#include "lib/daemon/config.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/stats.h"
#include "lib/daemon/threads.h"
#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"
#include "platform/net/winsock.h"
#include "proxies/http/http.h"
#include "proxies/http/rulecache.h"

namespace ostrel {
namespace {

constexpr const char* PROGRAM = "webwardd";

WEBWARD_SETTINGS g_settings;
bool g_wsa_started = false;

void usage(const WEBWARD_SETTINGS* s) {
  printf("Usage: webwardd [-p port] [-c cmdport] [-b buf] [-r recycle limit] [-v verbosity]\n");
  printf("\t      port is the TCP port to listen to (default %d).\n", 80);
  printf("\t\t  cmdport is the control port to listen to (default %d).\n", 19995);
  printf("\t      buf is the SO_SNDBUF, SO_RCBUF buffersize.\n");
  printf("\t      verbosity controls the amount of log messages (default %d).\n", s->verbosity);
  printf("\t      recycle limit controls the number of used TC's to keep around (default %d).\n", s->recycle_limit);
}

// The value of an option in [low, high]; false when missing or outside.
bool option_value(int argc, char** argv, int* i, long low, long high, long* value) {
  if (*i + 1 >= argc) return false;
  ++*i;
  long v = atoi(argv[*i]);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

DWORD stop_watch_thread(void*) {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, SERVICE_EVENT_NAME);
  if (event == nullptr) {
    log_numbered("610 Internal error: Unable to open event %s. Maybe the Ostrel is not installed?",
                 SERVICE_EVENT_NAME);
    ExitProcess(1);
  }
  WaitForSingleObject(event, INFINITE);
  webward_exit(1);
}

bool start_thread(LPTHREAD_START_ROUTINE routine, void* argument, bool raise, const char* failure,
                  const char* priority_warning) {
  HANDLE h = CreateThread(nullptr, 0, routine, argument, 0, nullptr);
  if (h == nullptr) {
    if (failure) syslog(LOG_CRIT, "%s", failure);
    return false;
  }
  if (raise && !SetThreadPriority(h, THREAD_PRIORITY_ABOVE_NORMAL))
    syslog(LOG_WARNING, priority_warning, static_cast<int>(GetLastError()));
  CloseHandle(h);
  return true;
}

void host_name(char* out, size_t size) {
  char name[256] = "";
  if (gethostname(name, sizeof name) != 0) name[0] = '\0';
  NETDB_HOST host;
  int error = 0;
  if (name[0] && netdb_gethostbyname(name, &host, &error) == 1 && host.name[0])
    snprintf(out, size, "%.255s", host.name);
  else
    snprintf(out, size, "%.255s", name);
}

}  // namespace

void webward_exit(int status) {
  if (g_wsa_started) WSACleanup();
  syslog(LOG_ERR, "%s", "118 Daemon exiting");
  fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

WEBWARD_SETTINGS& webward_settings() { return g_settings; }

int ParseOptions(int argc, char** argv, WEBWARD_SETTINGS* s) {
  for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
    char letter = argv[i][1];
    long v = 0;
    const char* bad = nullptr;
    switch (letter) {
      case 'b':
        if (option_value(argc, argv, &i, 0, 65536, &v)) s->send_buffer = static_cast<int>(v);
        else bad = "Invalid send/receive buffer size\n";
        break;
      case 'c':
        // A lower port would make connection ids that read as process ids.
        if (option_value(argc, argv, &i, 1024, 65535, &v)) s->control_port = static_cast<uint16_t>(v);
        else bad = "Invalid control port specification.\n";
        break;
      case 'd':
        s->no_delay = true;
        break;
      case 'f':
        if (i + 1 >= argc) {
          log_numbered("401 Internal error: Missing argument to -f rule cache option.\n");
          usage(s);
          return 2;
        }
        v = atoi(argv[++i]);
        s->rule_caching = v > 0;
        if (v > 0) s->flush_interval = v * 1000;
        break;
      case 'l':
        break;
      case 'n':
        s->open_access = true;
        break;
      case 'p':
        // The proxy's ports are 80, 443 and those of "webwardd.listen"; the
        // value is only checked. Said on standard error, so that whoever
        // gave it does not wait for a port that never opens.
        if (!option_value(argc, argv, &i, 0, 65536, &v))
          bad = "Invalid port specification.\n";
        else
          fprintf(stderr,
                  "webwardd: -p %ld is ignored: the proxy listens on 80, 443 and the ports of "
                  "webwardd.listen in config.cf\n",
                  v);
        break;
      case 'r':
        if (option_value(argc, argv, &i, 0, 65536, &v)) s->recycle_limit = static_cast<int>(v);
        else bad = "Invalid recycle level\n";
        break;
      case 's':
        if (option_value(argc, argv, &i, 0, 65535, &v)) s->https_port = static_cast<uint16_t>(v);
        else bad = "Invalid https port\n";
        break;
      case 't':
        if (option_value(argc, argv, &i, 0, 65536, &v)) s->threads_per_processor = static_cast<int>(v);
        else bad = "Invalid threads per processor\n";
        break;
      case 'v':
        if (option_value(argc, argv, &i, 0, 65536, &v)) s->verbosity = static_cast<int>(v);
        else bad = "Invalid verbosity level\n";
        break;
      case 'w':
        if (option_value(argc, argv, &i, 0, 65535, &v)) s->web_port = static_cast<uint16_t>(v);
        else bad = "Invalid web port\n";
        break;
      case 'x':
        if (i + 1 >= argc) bad = "Missing argument to -x logging mode option.\n";
        else s->logging_mode = atoi(argv[++i]);
        break;
      default:
        printf("Unknown switch: %c\n", letter);
        usage(s);
        return 2;
    }
    if (bad) {
      printf("%s", bad);
      usage(s);
      return 2;
    }
  }
  return 0;
}

void webwardd_usage() {
  usage(&g_settings);
  fflush(stdout);
}

int webwardd_main(int argc, char** argv) {
  WEBWARD_SETTINGS* s = &g_settings;
  initlibuser();
  if (!config_enabled(PROGRAM)) exit(0);
  daemonize(0, 1, 1, PROGRAM, 1);
  if (!start_thread(stop_watch_thread, nullptr, false, "401 Internal error: daemonize CreateThread failed.", nullptr))
    exit(1);
  openlog(PROGRAM, config_get_bool("ostrellogd.direct", true) ? 5 + 128 : 5, LOG_LOCAL0);
  s->remember_dead = config_get_bool("webwardd.rem_deadips", false);
  conn_init_locks();
  if (ParseOptions(argc, argv, s) != 0) webward_exit(2);
  tr_note_driver();

  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
    syslog(LOG_CRIT, "%s", "610 Internal error: WSAStartup failed!");
    webward_exit(1);
  }
  g_wsa_started = true;
  if (s->rule_caching && !InitRuleCaches()) s->rule_caching = false;
  // Cached answers are the control daemon's: a restarted one may answer
  // otherwise, so they go when it ends and when it is back.
  if (s->rule_caching && !querywardhub_watch(ResetRuleCaches))
    log_numbered("301 Internal warning: cannot watch wardhub; cached rule answers are flushed only periodically");
  host_name(s->host_name, sizeof s->host_name);
  // The query connection stays open for good: the proxy asks for every
  // request.
  querywardhub_keep(-1);
  auth_init();
  if (HttpConfigInit() != 0 || !conn_make_cleanup_event()) {
    syslog(LOG_CRIT, "%s", "610 Internal error: worker thread creation failed");
    webward_exit(1);
  }

  SYSTEM_INFO info;
  GetSystemInfo(&info);
  s->workers = static_cast<int>(info.dwNumberOfProcessors) * s->threads_per_processor;
  // Without a worker no connection would ever be served.
  if (s->workers < 1) s->workers = 1;
  if (s->recycle_limit < s->workers) s->recycle_limit = s->workers;
  s->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(s->workers));
  bool pool_ok = s->port != nullptr;
  for (int i = 0; pool_ok && i < s->workers; ++i)
    pool_ok = start_thread(states_worker, s->port, false, nullptr, nullptr);
  if (!pool_ok) {
    if (s->port) CloseHandle(s->port);
    syslog(LOG_CRIT, "%s", "610 Internal error: worker thread creation failed");
    webward_exit(1);
  }

  if (CheckConfigFiles() != 0) {
    syslog(LOG_CRIT, "%s", "610 Internal error: configuration check failed");
    webward_exit(1);
  }
  if (!start_thread(conn_cleanup_thread, nullptr, false, "610 Internal error: could not create cleanup thread",
                    nullptr))
    webward_exit(1);
  if (!start_thread(conn_header_watch_thread, nullptr, false, "610 Internal error: could not create cleanup thread",
                    nullptr))
    webward_exit(1);

  char configured[224] = "";
  config_get_string("webwardd.listen", "", configured, sizeof configured);
  static char list[256];
  snprintf(list, sizeof list, "%s, 80, 443", configured);
  if (!start_thread(ControlThread, nullptr, true, "610 Internal error: could not create control thread",
                    "301 Internal warning: could not set control thread priority (%d)"))
    webward_exit(1);
  if (!start_thread(accept_listen_thread, list, true, "610 Internal error: could not start listen thread",
                    "301 Internal warning: could not set listen thread priority (%d)"))
    webward_exit(1);

  long elapsed = -10000;
  for (;;) {
    if (s->rule_caching) {
      elapsed += 10000;
      if (elapsed >= s->flush_interval) {
        ResetRuleCaches();
        elapsed = 0;
      }
    }
    if (CheckConfigFiles() != 0) {
      syslog(LOG_CRIT, "%s", "610 Internal error: configuration check failed");
      webward_exit(1);
    }
    tr_reload_interfaces();
    tr_reload_maps();
    stats_load_config();
    Sleep(10000);
  }
}

}  // namespace ostrel
