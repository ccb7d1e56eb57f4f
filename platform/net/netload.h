// Socket calls for a proxy under load: the host's largest listen queue, how
// full a listening socket's queue is, a reset instead of an orderly close,
// sockets made non-blocking as they are made (no call of their own), a
// wake descriptor that another thread signals to end a wait, and the stack
// size of the running thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace ostrel {

// The largest listen queue the host grants (its somaxconn); at least 128.
int net_listen_queue_max();
// Connections waiting in a listening TCP socket's accept queue and the
// queue's size; 0 on success, -1 with errno set.
int net_listen_queue_fill(int sock, int* waiting, int* size);
// Closes a connected socket so that the peer sees a reset at once.
void net_close_reset(int sock);
// Accepts a connection whose socket is non-blocking from the start; the
// socket or -1 with errno set, as accept.
int net_accept_nonblocking(int listener, sockaddr* address, socklen_t* length);
// A new socket that is non-blocking from the start; the socket or -1 with
// errno set, as socket.
int net_socket_nonblocking(int family, int type, int protocol);

// The stack size of the calling thread in bytes; 0 when unknown.
size_t thread_stack_size();

// A descriptor that becomes readable once wake_signal was called on it and
// stays readable; -1 with errno set when none can be made.
int wake_create();
void wake_signal(int fd);
void wake_close(int fd);

}  // namespace ostrel
