// dgramward: the generic UDP proxy.
#include "platform/base/usage.h"
#include "proxies/generic/generic.h"

namespace {
constexpr const char* kUsage =
    "usage: dgramward\n"
    "  The generic UDP proxy, started under ostrelctl. It relays the UDP services of gsp.cf\n"
    "  (each with its server) after wardhub allows the call; settings in config.cf.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::dgram_main(argc, argv);
}
