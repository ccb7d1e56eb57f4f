// streamward: the generic TCP proxy.
#include "platform/base/usage.h"
#include "proxies/generic/generic.h"

namespace {
constexpr const char* kUsage =
    "usage: streamward\n"
    "  The generic TCP proxy, started under ostrelctl. It listens on the TCP services of\n"
    "  gsp.cf and relays each connection after wardhub allows it; addrmap.cf says where a\n"
    "  connection to a firewall address goes on to. (-restart... arguments are passed by a\n"
    "  process to its own successor.)\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::stream_main(argc, argv);
}
