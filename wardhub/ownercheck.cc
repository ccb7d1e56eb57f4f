// The owner check of process id records: only a process that owns the
// query connection that registered its id may ever be signalled.
#include <sys/types.h>

#include "lib/daemon/sysio.h"
#include "platform/net/peer.h"
#include "platform/process/procinfo.h"
#include "wardhub/conntable.h"
#include "wardhub/conntable_internal.h"

namespace ostrel {

namespace {

bool default_owns_peer(int pid, int socket);
bool (*g_owns_peer)(int, int) = default_owns_peer;

// The process owning the peer end of a loopback TCP query connection: the
// peer's socket is found by the connection's two ends, and its inode among
// the descriptors of the process.
bool default_owns_peer(int pid, int socket) {
  LOOPBACK_PEER owner;
  if (!sys_peer_owner(socket, &owner)) return false;
  if (owner.inode == 0) return false;
  return process_holds_socket(static_cast<pid_t>(pid), owner.inode);
}


}  // namespace

namespace conntable_state {

bool owns_peer(int pid, int socket) { return g_owns_peer(pid, socket); }

}  // namespace conntable_state

void conntable_set_owner_check(bool (*owns_peer)(int, int)) { g_owns_peer = owns_peer ? owns_peer : default_owns_peer; }

}  // namespace ostrel
