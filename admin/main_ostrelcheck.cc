// ostrelcheck: the configuration check that "ostrelctl check" runs.
#include "admin/check.h"
#include "platform/base/usage.h"

#include <string.h>

namespace {
constexpr const char* kUsage =
    "usage: ostrelcheck [ROOT]\n"
    "       ostrelcheck -rules [-forceBRS] [-forceWarn] [-now=SECONDS] [-host=NAME] [-noforward] [-fixednames]\n"
    "                   DIR [REQUEST...]\n"
    "  Reads the configuration files of this drive root (or of the drive root ROOT) with the\n"
    "  daemons' parsers, starts nothing, prints one \"FILE:LINE: message\" line a problem and\n"
    "  the count; exit 0 only when every file is accepted. \"ostrelctl check\" runs it.\n"
    "  -rules: loads gateway.cf (with gwpasswd and gwgroup) of the folder DIR as wardhub does and\n"
    "  prints the rules made, the messages and the answer to each REQUEST (\"Vservice src srcname\n"
    "  dst dstname\" or \"Qservice src srcname dst dstname flags user\"). -fixednames resolves names\n"
    "  from a fixed table (gw1, web.example, office) instead of the name service.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  if (argc >= 2 && strcmp(argv[1], "-rules") == 0) return ostrel::check_rules_main(argc, argv);
  return ostrel::check_main(argc, argv);
}
