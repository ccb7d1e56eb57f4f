// farlinkd: the launcher of the Telnet proxy.
#include "launcher/farlinkd.h"
#include "platform/base/usage.h"

namespace {
constexpr const char* kUsage =
    "usage: farlinkd\n"
    "  The launcher, started under ostrelctl: listens on the services of its table and\n"
    "  starts the proxy program of a service (bin/ttywardd.exe under the drive root for\n"
    "  telnet) for each connection.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::farlinkd_main(argc, argv);
}
