// Listening sockets of a daemon, the accept mutex shared by processes that
// accept on the same sockets, and the listen cookie that hands the sockets
// to a successor.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "platform/base/types.h"

namespace ostrel {

constexpr int LISTENER_OPEN = 1;
// The listening socket carries the option, and so does every connection
// accepted from it (the kernel copies a listener's options to each).
constexpr int LISTENER_KEEPALIVE = 2;   // SO_KEEPALIVE
constexpr int LISTENER_OOBINLINE = 4;   // SO_OOBINLINE
constexpr uint16_t LISTENER_STREAM = 1;
constexpr uint16_t LISTENER_DGRAM = 2;
constexpr uint16_t LISTENER_MUTEX = 99;  // cookie entry of the accept mutex

struct LISTENER {
  int flags;       // LISTENER_OPEN, LISTENER_KEEPALIVE, LISTENER_OOBINLINE
  uint16_t type;   // LISTENER_STREAM (or 0), LISTENER_DGRAM
  uint16_t port;   // host order
  int32_t sock;    // -1 = none
  long owner;      // for the daemon's use
};

// Parses port numbers separated by blanks, tabs and commas (at most 63) into
// a new array of stream entries without duplicates; returns the count, -1
// when out of memory.
int user_listen_ports(LISTENER** list, const char* text);
// Opens every entry that is not open; returns how many could not be opened,
// -1 when the accept mutex cannot be established.
int user_listen(LISTENER* list, int count, int log);
int user_listen_start(LISTENER* entry);
// Establishes the accept mutex (adopting the handle when not null); returns
// its handle.
HANDLE user_accept_establish(HANDLE handle);
// Accepts one connection under the accept mutex; -1 with errno set.
int user_accept(LISTENER* entry, struct sockaddr_in* address);
// The same, the connection's socket non-blocking from the start.
int user_accept_nonblocking(LISTENER* entry, struct sockaddr_in* address);
// Sets the options of flags (LISTENER_KEEPALIVE, LISTENER_OOBINLINE) on the
// open stream listeners, so that their connections need no call of their
// own for them, and notes on each entry those that were set.
void user_listen_inherit(LISTENER* list, int count, int flags);
// When the listener's accept queue is full, takes connections from it and
// resets them at once until there is room again, so that a connection the
// kernel completes next is not lost in silence; returns how many were
// refused. The listener must be non-blocking.
int user_listen_refuse_overflow(LISTENER* entry);
int user_listen_nonblock(LISTENER* list, int count);
// Writes "-listen-cookie=N,h/p/t..." into buffer; null when size < 64 or
// the entries do not fit.
char* user_listen_cookie(LISTENER* list, int count, char* buffer, int size, int without_mutex);
// Returns the number of entries (a new array in *list) or -1.
int user_listen_parse_cookie(LISTENER** list, const char* text, int keep_type_99);

// The accept mutex's handle (null when none).
HANDLE user_accept_mutex();

}  // namespace ostrel
