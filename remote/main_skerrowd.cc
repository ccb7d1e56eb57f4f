// skerrowd: the remote-management server.
#include "platform/base/usage.h"
#include "remote/skerrowd.h"

namespace {
constexpr const char* kUsage =
    "usage: skerrowd [PORT | CONFIGURATION-FILE]\n"
    "  The remote-management server, started under ostrelctl: serves port 418 for the\n"
    "  peers of skerrowkeys. With a port or a configuration file it serves read-only.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::skerrowd_main(argc, argv);
}
