// rulekeeper: the configuration server and host watchdog.
#include "platform/base/usage.h"
#include "remote/rulekeeper.h"
#include "remote/scavel.h"

namespace {
constexpr const char* kUsage =
    "usage: rulekeeper\n"
    "  The configuration server, started under ostrelctl: serves the rules to wardhub on\n"
    "  port 414, pushes them to managed units and runs the host watchdog (scavel.runtime).\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  ostrel::RK_WATCHDOG_HOOKS hooks;
  hooks.host_check = ostrel::scavel_host_check;
  hooks.scan = ostrel::scavel_scan;
  hooks.read_runtime = ostrel::read_scavel_runtime;
  ostrel::rk_set_watchdog_hooks(hooks);
  return ostrel::rulekeeper_main(argc, argv);
}
