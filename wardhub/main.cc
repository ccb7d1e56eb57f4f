// wardhub: the control daemon. Everything is in the library.
#include "platform/base/usage.h"
#include "wardhub/server.h"

namespace {
constexpr const char* kUsage =
    "usage: wardhub [-forceBRS] [-forceWarn]\n"
    "  -forceBRS   Basic Rule Scan: the lowest-numbered matching rule decides\n"
    "  -forceWarn  run both rule scans and warn (324) where they differ\n"
    "Other arguments are ignored. The daemon answers rule queries on 127.0.0.1:419.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::wardhub_main(argc, argv);
}
