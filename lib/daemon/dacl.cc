#include "lib/daemon/dacl.h"

#include <sys/stat.h>

namespace ostrel {

// Full access for the administrator (root) and nobody else: every file,
// directory and shared object created from now on drops group and other
// permissions.
int set_default_dacl() {
  umask(077);
  return 1;
}

}  // namespace ostrel
