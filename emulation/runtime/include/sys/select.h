/* select of the runtime over descriptors of every file type: at most 256
   descriptors (nfds above 256 and a tv_usec of a second or more give
   EINVAL); a set bit for a descriptor whose type has no select operation
   (a regular file among them) gives EBADF. The C library's fd_set and
   struct timeval are used as they are. */
#pragma GCC system_header
#ifndef ZAN_SYS_SELECT_H
#define ZAN_SYS_SELECT_H
#include <zan_sys.h>
#include_next <sys/select.h>
extern int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                  struct timeval* timeout) __asm__("zan_select");
#ifdef __USE_XOPEN2K
extern int pselect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const struct timespec* timeout,
                   const __sigset_t* mask) __attribute__((__error__("pselect is not a call of the runtime; use select")));
#endif
#endif
