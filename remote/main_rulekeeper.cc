#include "remote/rulekeeper.h"
#include "remote/scavel.h"

int main(int argc, char** argv) {
  ostrel::RK_WATCHDOG_HOOKS hooks;
  hooks.host_check = ostrel::scavel_host_check;
  hooks.scan = ostrel::scavel_scan;
  hooks.read_runtime = ostrel::read_scavel_runtime;
  ostrel::rk_set_watchdog_hooks(hooks);
  return ostrel::rulekeeper_main(argc, argv);
}
