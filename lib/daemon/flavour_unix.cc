#include "lib/daemon/flavour.h"

#include <fcntl.h>

namespace ostrel {

bool flavour_is_native() { return false; }

int flavour_set_nonblocking(int sock, bool on) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(sock, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0 ? 0 : -1;
}

}  // namespace ostrel
