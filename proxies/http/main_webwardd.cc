// webwardd: the HTTP proxy.
#include "platform/base/usage.h"
#include "proxies/http/http.h"

int main(int argc, char** argv) {
  if (ostrel::answer_version(argc, argv)) return 0;
  if (ostrel::help_asked(argc, argv)) {
    ostrel::webwardd_usage();
    return 0;
  }
  return ostrel::webwardd_main(argc, argv);
}
