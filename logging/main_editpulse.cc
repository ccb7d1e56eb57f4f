// editpulse: asks the log writer to archive the log file now.
#include "logging/logwriter.h"
#include "platform/base/usage.h"

namespace {
constexpr const char* kUsage =
    "usage: editpulse\n"
    "  Asks the log writer evrelayd to archive the log file now and waits until it has.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::editpulse_main();
}
