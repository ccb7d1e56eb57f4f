// ttywardd: the Telnet proxy, one process a connection, started by farlinkd.
#include "platform/base/usage.h"
#include "proxies/telnet/ttyward.h"

namespace {
constexpr const char* kUsage =
    "usage: ttywardd [-idle SECONDS]\n"
    "  The Telnet proxy. The launcher farlinkd starts it for each connection it accepts;\n"
    "  -idle sets the idle time-out (config.cf ttywardd.timeout otherwise).\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::ttyward_main(argc, argv);
}
