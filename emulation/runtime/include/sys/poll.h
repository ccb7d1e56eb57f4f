/* poll is not a call of the runtime: the C library's would wait on the
   host's descriptors, not the runtime's. select is the runtime's wait over
   descriptors of every file type. */
#pragma GCC system_header
#ifndef ZAN_SYS_POLL_H
#define ZAN_SYS_POLL_H
#include <zan_sys.h>
#include_next <sys/poll.h>
extern int poll(struct pollfd* fds, nfds_t count, int timeout)
    __attribute__((__error__("poll is not a call of the runtime; use select")));
#ifdef __USE_GNU
extern int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const __sigset_t* mask)
    __attribute__((__error__("ppoll is not a call of the runtime; use select")));
#endif
#endif
