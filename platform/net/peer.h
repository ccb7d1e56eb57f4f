// The owner of the other end of a loopback TCP connection: the socket the
// kernel holds for the peer, found by the connection's two ends.
#pragma once

namespace ostrel {

struct LOOPBACK_PEER {
  unsigned uid = 0;         // user that created the peer's socket
  unsigned long inode = 0;  // the peer socket's inode ("socket:[inode]")
};

// Looks up the peer socket of a connected IPv4 TCP socket whose peer is on
// this host. False (errno set) when it cannot be found, for example when
// the peer has already closed its end. Failures can be armed with
// platform_fail_next("loopback_peer_owner", ...).
bool loopback_peer_owner(int socket, LOOPBACK_PEER* out);

}  // namespace ostrel
