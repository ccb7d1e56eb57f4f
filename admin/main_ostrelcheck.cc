// ostrelcheck: the configuration check that "ostrelctl check" runs.
#include "admin/check.h"
#include "platform/usage.h"

namespace {
constexpr const char* kUsage =
    "usage: ostrelcheck [ROOT]\n"
    "  Reads the configuration files of this drive root (or of the drive root ROOT) with the\n"
    "  daemons' parsers, starts nothing, prints one \"FILE:LINE: message\" line a problem and\n"
    "  the count; exit 0 only when every file is accepted. \"ostrelctl check\" runs it.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::check_main(argc, argv);
}
