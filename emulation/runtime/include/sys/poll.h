/* poll of the runtime, over its select: descriptors of every file type
   with a select operation, at most 256 of them (the runtime's numbers); a
   descriptor that is not open is POLLNVAL. ppoll, which also changes the
   signal mask, is not a call of the runtime. */
#pragma GCC system_header
#ifndef ZAN_SYS_POLL_H
#define ZAN_SYS_POLL_H
#include <zan_sys.h>
#include_next <sys/poll.h>
extern int poll(struct pollfd* fds, nfds_t count, int timeout) __asm__("zan_poll");
#ifdef __USE_GNU
extern int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const __sigset_t* mask)
    __attribute__((__error__("ppoll is not a call of the runtime; use poll")));
#endif
#endif
