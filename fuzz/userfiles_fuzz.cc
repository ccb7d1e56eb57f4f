// Fuzzes the user file (gwpasswd as the control daemon reads it) and the
// group file grammars with the same input, then links the two and makes a
// dynamic user from the input's first line; every record is released with
// the tables.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wardhub/memstat.h"
#include "wardhub/users.h"
#include "wardhub/whlog.h"

namespace {
void quiet(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  static bool once = [] {
    wh_log_set_sink(quiet);
    return true;
  }();
  (void)once;
  const char* text = reinterpret_cast<const char*>(data);
  {
    USERDB db;
    db.users_loaded = db.groups_loaded = true;
    pwfile_parse(&db, text, size);
    gpfile_parse(&db, text, size);
    link_users_groups(&db);
    std::string first(text, size);
    first = first.substr(0, first.find('\n')).c_str();
    size_t blank = first.find(' ');
    std::string name = first.substr(0, blank);
    std::string groups = blank == std::string::npos ? "" : first.substr(blank + 1);
    if (!name.empty()) add_dynamic_user(&db, name.c_str(), groups.c_str());
    next_free_uid(&db);
  }
  for (int kind : {MS_GWU, MS_GWU_LIST, MS_GWU_TREE, MS_GWG, MS_GWG_LIST, MS_GWG_TREE})
    if (memstat[kind] != 0) __builtin_trap();
  return 0;
}
