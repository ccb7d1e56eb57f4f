// wardkey: sets gateway passwords.
#include "platform/base/usage.h"
#include "tools/wardkey.h"

namespace {
constexpr const char* kUsage =
    "usage: wardkey [-p] [USER...]\n"
    "  Sets the password of each USER (asked on the console) in sg/gwpasswd under the drive\n"
    "  root; without USER it asks for the names. With an option (any \"-x\"), or when gwpasswd\n"
    "  does not exist, it prints the encrypted passwords instead of changing the file.\n";
}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  return ostrel::wardkey_main(argc, argv);
}
