// zanipc: attaches to the emulation's shared section like an emulated
// process and runs the commands of its command line in order, one flushed
// line each (see zanipc.h in this directory).
#include "emulation/kernel/tools/zanipc/zanipc.h"
#include "platform/base/usage.h"

namespace {
constexpr const char* kUsage =
    "usage: zanipc COMMAND [ARGS]...\n"
    "  A test tool: attaches to the emulation's shared section like an emulated process\n"
    "  and runs its commands in order (section, slot, ptab, enter, leave, msgget, semop,\n"
    "  shmattach, lock, ...; see zanipc.h), printing one line each.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::zan::zanipc_main(argc, argv);
}
