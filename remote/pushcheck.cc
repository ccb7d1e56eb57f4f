// The load check of a pushed configuration set and the restore of its
// backups.
#include "remote/pushcheck.h"

#include <memory>

#include "lib/daemon/compat.h"
#include "lib/daemon/config.h"
#include "remote/rulekeeper.h"
#include "wardhub/gwfile.h"
#include "wardhub/rules.h"
#include "wardhub/users.h"

namespace ostrel {

bool pushed_set_loads(std::string* failed) {
  auto users = std::make_unique<USERDB>();
  if (load_user_file(users.get()) < 0) {
    *failed = GWPASSWD_PATH;
    return false;
  }
  if (load_group_file(users.get()) < 0) {
    *failed = GWGROUP_PATH;
    return false;
  }
  link_users_groups(users.get());
  RULE_TEXT text;
  if (rules_read_file(RK_GATEWAY_CF, &text) != 0) {
    *failed = RK_GATEWAY_CF;
    return false;
  }
  std::string flat;
  for (const RULE_CHUNK* c = text.first; c != nullptr; c = c->next) flat.append(c->text, c->length);
  rules_free(&text);
  auto rules = std::make_unique<RULESET>();
  RULES_PARSE parse = gwfile_parse(rules.get(), users->users_loaded ? users.get() : nullptr, flat.data(), flat.size(),
                                   rules_options_from_config());
  if (parse.result != 0 || parse.warned) {
    *failed = RK_GATEWAY_CF;
    return false;
  }
  return true;
}

void pushed_set_restore() {
  std::string copy = std::string("cp ") + RK_BACKUP_DIR + "/* " + CONFIG_DIR + " \n";
  std::string remove = std::string("rm -rf ") + RK_BACKUP_DIR + "/* \n";
  run_unix_command(1, copy.c_str());
  run_unix_command(1, remove.c_str());
}

}  // namespace ostrel
