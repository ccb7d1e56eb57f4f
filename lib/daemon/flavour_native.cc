#include "lib/daemon/flavour.h"

#include "platform/net/winsock.h"

namespace ostrel {

bool flavour_is_native() { return true; }

int flavour_set_nonblocking(int sock, bool on) {
  unsigned long value = on ? 1 : 0;
  return ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &value) == 0 ? 0 : -1;
}

}  // namespace ostrel
