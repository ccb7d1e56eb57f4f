// The control daemon's program start: its options and settings, the
// listener, the move into the background, the first load of the
// configuration, then the server loop.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "lib/daemon/config.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "platform/base/descriptors.h"
#include "platform/base/paths.h"
#include "wardhub/conntable.h"
#include "wardhub/handlers.h"
#include "wardhub/runner.h"
#include "wardhub/server.h"
#include "wardhub/whlog.h"

namespace ostrel {

int wardhub_main(int argc, char** argv) {
  std::set_new_handler([] {
    wh_log("701 FATAL: can't allocate memory");
    wh_exit(1);
  });
  wh_signals_init();
  vpn_change(1);

  WH_SETTINGS& settings = wh_settings();
  settings.forward_lookups = config_get_bool("wardhub.perform_forward_lookups", true);
  settings.reverse_lookups = config_get_bool("wardhub.perform_reverse_lookups", false);
  settings.ignore_parse_errors = config_get_bool("wardhub.ignore_parse_errors", false);
  bool direct = config_get_bool("ostrellogd.direct", true);
  settings.mode = MODE_ENHANCED;
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-forceBRS") == 0) {
      settings.mode = MODE_BASIC;
    } else if (strcmp(argv[i], "-forceWarn") == 0) {
      settings.force_warn = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  if (kept < argc) argv[kept] = nullptr;

  openlog("wardhub", direct ? 129 : 1, LOG_LOCAL0);
  if (!config_enabled("wardhub")) wh_exit(1);

  if (wh_open_listener() < 0) wh_exit(1);

  if (thread_set_nice(-1) < 0) {
    wh_log("401 Internal error: could not set priority.");
    wh_exit(1);
  }

  if (daemonize(0, 0, 1, "wardhub", 0) < 0) {
    wh_log("603 fork failed (%m)");
    wh_exit(1);
  }
  wh_fatal_prepare();

  // The log file is created when it is missing.
  if (log_file_path()[0]) {
    std::string path = map_path(log_file_path());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  wh_log("101 Ostrel Network Security Management System V%s starting up", "4.0");
  if (!outside_program_present(TRACEROUTE_PROGRAM))
    wh_log("110 No traceroute program %s: an alarm starts none", TRACEROUTE_PROGRAM);

  conntable_reset();
  reread_config(true);
  wh_serve();
}

}  // namespace ostrel
