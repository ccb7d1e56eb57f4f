// The load check of a pushed configuration set and the restore of its
// backups.
#include "remote/pushcheck.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lib/daemon/compat.h"
#include "lib/daemon/config.h"
#include "lib/daemon/sysio.h"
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

namespace {

int open_config_dir() { return open(sys_path(CONFIG_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

int pushed_set_hold() {
  int fd = open_config_dir();
  if (fd < 0) return -1;
  while (sys_flock(fd, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return -1;
  }
  return fd;
}

int pushed_set_lock() {
  int fd = open_config_dir();
  if (fd < 0) return -1;
  while (sys_flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? kPushedSetBusy : -1;
  }
  return fd;
}

void pushed_set_restore() {
  std::string copy = std::string("cp ") + RK_BACKUP_DIR + "/* " + CONFIG_DIR + " \n";
  std::string remove = std::string("rm -rf ") + RK_BACKUP_DIR + "/* \n";
  run_unix_command(1, copy.c_str());
  run_unix_command(1, remove.c_str());
}

}  // namespace ostrel
