// The control server of a multi-connection daemon: the chain of registered
// connections, their connection ids, and the control port through which the
// control daemon lists ("LIST") and ends ("KILL <id>", "KILLALL") them.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

namespace ostrel {

struct STATS_INFO;

constexpr int CSVR_KILLED = 1;

// Owned by the registering code; all zero before registration.
struct CSVR_INFO {
  CSVR_INFO* next;
  int flags;                         // CSVR_KILLED
  uint32_t id;                       // connection id
  STATS_INFO* user;                  // the connection's statistics
  DWORD thread;                      // registering thread
  void (*kill)(CSVR_INFO* info);     // called under the chain lock; must not block
  void* owner;                       // for the callback's use
  CSVR_INFO* previous;               // the chain's newer neighbour, if any
};

// Every id is control port * 65536 + a 16-bit counter, so at least 2^26.
constexpr uint32_t CSVR_MIN_ID = 67108864u;

// Starts the control server at the first call; gives the block a new id and
// puts it at the head of the chain. Returns the block's id.
uint32_t csvr_register(CSVR_INFO* info);
void csvr_unregister(CSVR_INFO* info);
uint32_t csvr_new_id();
void csvr_mark_killed(uint32_t id);
void csvr_mark_all_killed();

// The control port (0 until the server has started). It listens on
// 127.0.0.1, on every address only when "<ident>.csvr.any_address" (the
// log ident) is on, and serves only local peers of root or of the daemon's
// own user.
int csvr_port();

// Seam for the peer test of the control thread: returns 1 when the socket's
// peer is this host (a local-domain peer, or an IPv4 address of this host),
// else logs message 512 and returns 0. The default is thissystem_local_peer;
// null restores it.
void csvr_set_peer_test(int (*test)(int sock));

// Seconds a control peer has to complete a line before it is closed.
constexpr int CSVR_LINE_TIMEOUT = 5;

}  // namespace ostrel
