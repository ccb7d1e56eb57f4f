// Fuzzes the rules file parser (scanner, grammar, error recovery and the
// records it makes) and a candidate search over the rules it made. Names
// resolve from a fixed table; every record is released with the rules.
#include <cstddef>
#include <cstdint>

#include "wardhub/gwfile.h"
#include "wardhub/memstat.h"
#include "wardhub/scan.h"
#include "wardhub/test_lookups.h"
#include "wardhub/whlog.h"

namespace {
void quiet(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  static USERDB* users = [] {
    wh_log_set_sink(quiet);
    wh_set_lookups(&test_lookups::table());
    auto* db = new USERDB;
    const char u[] = "alice:abJnggxhB/yWI:100:10:\nbob:abJnggxhB/yWI:101:20:\n";
    const char g[] = "staff::10:\nops::20:\n";
    pwfile_parse(db, u, sizeof u - 1);
    gpfile_parse(db, g, sizeof g - 1);
    db->users_loaded = db->groups_loaded = true;
    link_users_groups(db);
    return db;
  }();
  {
    RULESET rules;
    gwfile_parse(&rules, users, reinterpret_cast<const char*>(data), size, RULES_OPTIONS{});
    ENDPOINT source{0x0A010203u, 0xC0000201u, "a.example.com"};
    ENDPOINT destination{0xCB007101u, 0, "web.example"};
    for (const char* service : {"telnet", "telnet.25", "ftp"}) {
      for (int mode : {MODE_ENHANCED, MODE_BASIC}) {
        for (gwr* rule : find_rules(&rules, source, destination, service, mode))
          if (!rule->destination || !rule->source) __builtin_trap();
      }
    }
  }
  // Every rule record goes with its rules.
  for (int kind : {MS_GWTHR_LIST, MS_GWLOC, MS_GWDST, MS_GWLIM, MS_GWR, MS_GWR_LIST, MS_GWR_TREE, MS_GWR_TREE_LIST,
                   MS_WORD_LIST})
    if (memstat[kind] != 0) __builtin_trap();
  return 0;
}
