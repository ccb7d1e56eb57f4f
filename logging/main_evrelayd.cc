// evrelayd: the log writer.
#include "logging/logwriter.h"
#include "platform/base/usage.h"

namespace {
constexpr const char* kUsage =
    "usage: evrelayd\n"
    "  The log writer, started under ostrelctl: archives the log file daily and on request\n"
    "  (editpulse), prunes old archives (config.cf log.max_disk_space) and writes the\n"
    "  driver's packet log.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::evrelayd_main();
}
