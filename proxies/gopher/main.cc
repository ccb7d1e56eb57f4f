// burrowd: the Gopher proxy.
#include "platform/base/usage.h"
#include "proxies/gopher/gopher.h"

namespace {
constexpr const char* kUsage =
    "usage: burrowd CONFIG-FILE PORT\n"
    "  The Gopher proxy: listens on PORT and offers the servers listed in CONFIG-FILE.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::burrowd_main(argc, argv);
}
