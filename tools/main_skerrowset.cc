// skerrowset: keeps the remote-management keys.
#include "platform/base/usage.h"
#include "tools/skerrowset.h"

namespace {
constexpr const char* kUsage =
    "usage: skerrowset                  menu on the console\n"
    "       skerrowset [-a|-c] ADDRESS [-]  add or change the key of a peer\n"
    "       skerrowset -d ADDRESS         delete a peer\n"
    "       skerrowset -l                 list the peers\n"
    "  The file is sg/skerrowkeys under the drive root. The pass phrase is read from the\n"
    "  console, or from standard input with \"-\"; never from the command line.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::skerrowset_main(argc, argv);
}
