// Fuzzes the control daemon's request handlers with one request line per
// input (letter and arguments): the scan forms of V, Q and A, the user and
// group answers, the dump walk, the access recorder and the connection
// table. Shutdown and re-read are left out (they end the process or read
// files). The rules need no outside program (no thresholds, no Ethernet
// addresses), and the table is emptied after every input, so no kill ever
// leaves the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"
#include "wardhub/conntable.h"
#include "wardhub/gwfile.h"
#include "wardhub/handlers.h"
#include "wardhub/server.h"
#include "wardhub/test_lookups.h"
#include "wardhub/whlog.h"

namespace {
void quiet(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  static bool ready = [] {
    ostrel_fuzz::private_root();
    wh_log_set_sink(quiet);
    wh_set_lookups(&test_lookups::table());
    auto* users = new USERDB;
    const char u[] = "alice:abJnggxhB/yWI:100:10:\nbob:abJnggxhB/yWI:101:20:\n";
    const char g[] = "staff::10:\nops::20:bob\n";
    pwfile_parse(users, u, sizeof u - 1);
    gpfile_parse(users, g, sizeof g - 1);
    users->users_loaded = users->groups_loaded = true;
    link_users_groups(users);
    auto* rules = new RULESET;
    const char r[] =
        "<> allow (telnet noauth)\n<> 10.9.9.9 deny\n<> allow 192.0.2.30 (ftp user=[alice])\n"
        "<> allow 192.0.2.31 [Mon-Fri 9am-5pm] (ftp group=[staff] user=![bob])\n<> allow (gopher)\n";
    gwfile_parse(rules, users, r, sizeof r - 1, RULES_OPTIONS{});
    handlers_install(users, rules);
    return true;
  }();
  (void)ready;
  // A request line as the server hands it over: at most 2047 bytes, ended
  // at the first line feed.
  char line[FDDESC_BUFFER];
  size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
  memcpy(line, data, n);
  line[n] = '\0';
  if (char* lf = strchr(line, '\n')) *lf = '\0';
  if (n == 0) return 0;
  // Two requests: the first letter's and then the same arguments as A, so
  // that an A meets the records a V or Q made.
  char copy[FDDESC_BUFFER];
  memcpy(copy, line, sizeof copy);
  for (int mode : {MODE_ENHANCED, MODE_BASIC}) {
    wh_settings().mode = mode;
    switch (line[0]) {
      case 'V':
        verify_command(line + 1);
        break;
      case 'Q':
        query_command(line + 1);
        break;
      case 'U':
        user_command(line + 1);
        break;
      case 'G':
        group_command(line + 1);
        break;
      default:
        break;
    }
    memcpy(line, copy, sizeof line);
    authorize_command(line + 1, 0);
    fddesc client;
    for (int i = 0; i < 1000 && strcmp(dump_command(&client), "EOF") != 0; i++) {
    }
    memcpy(line, copy, sizeof line);
    conntable_reset();
  }
  return 0;
}
