// zankeeper: the emulation kernel service "Zantrix Kernel".
#include "emulation/kernel/zk_service.h"
#include "platform/base/usage.h"

namespace {
constexpr const char* kUsage =
    "usage: zankeeper\n"
    "       zankeeper install\n"
    "  The emulation kernel service: runs as a service under the service stand-in\n"
    "  (ostrelctl service start), or in the foreground when started by hand. Emulation\n"
    "  programs register with it as they start.\n"
    "  install: the service's installation in the drive root: writes its registry key\n"
    "  with the IPC limits that are not set yet at their defaults, and ends\n"
    "  (ostrelctl run does this before it starts the service).\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::zan::zankeeper_main(argc, argv);
}
