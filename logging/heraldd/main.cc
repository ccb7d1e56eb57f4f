// heraldd: the notification daemon.
#include "logging/heraldd/heraldd.h"
#include "platform/base/usage.h"

int main(int argc, char** argv) {
  if (ostrel::answer_version(argc, argv)) return 0;
  if (ostrel::help_asked(argc, argv)) {
    ostrel::heraldd_usage();
    return 0;
  }
  return ostrel::heraldd_main(argc, argv);
}
