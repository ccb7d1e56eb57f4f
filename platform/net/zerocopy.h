// Moving a connection's bytes from one socket to another through a kernel
// pipe, so that they need not be copied into the process and out again.
// Where the host or a socket does not take the calls, they fail with
// ENOSYS, EINVAL or EOPNOTSUPP and the caller copies through a buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ostrel {

struct ZC_PIPE {
  int read_end = -1;
  int write_end = -1;
};

// Bytes a pipe opened by zc_pipe_open holds at most.
constexpr size_t ZC_PIPE_SIZE = 256 * 1024;

// Opens a non-blocking pipe of ZC_PIPE_SIZE bytes (or the host's default
// when it grants no more); 0, or -1 with errno set.
int zc_pipe_open(ZC_PIPE* pipe);
// Closes both ends (any bytes still in it are lost); a closed pipe stays
// closed.
void zc_pipe_close(ZC_PIPE* pipe);

// Moves up to max bytes from a socket into the pipe without waiting: the
// count moved, 0 at the socket's end of input, -1 with errno set (EAGAIN
// when nothing can be moved now).
ssize_t zc_from_socket(int sock, ZC_PIPE* pipe, size_t max);
// Moves up to max bytes from the pipe to a socket without waiting and
// without a broken-pipe signal: the count moved, -1 with errno set.
ssize_t zc_to_socket(ZC_PIPE* pipe, int sock, size_t max);

// True when errno, after one of the calls above failed, says the call is
// not available for these descriptors (copy through a buffer instead).
bool zc_refused(int err);

// Test seam: while set, every zc_from_socket and zc_to_socket fails with
// ENOSYS, as on a host without the calls.
void zc_set_refuse(bool refuse);

}  // namespace ostrel
