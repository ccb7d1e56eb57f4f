// relaygate: the remote-management gateway to wardhub.
#include "platform/base/usage.h"
#include "remote/relaygate.h"

namespace {
constexpr const char* kUsage =
    "usage: relaygate\n"
    "  The remote-management gateway, started under ostrelctl: serves port 416 for peers\n"
    "  listed in skerrowkeys and passes their requests to wardhub.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::relaygate_main(argc, argv);
}
