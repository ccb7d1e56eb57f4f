/* What the two select programs (the one built both ways and the
   runtime-only one) share: the names of the error numbers a select call
   can leave. */
#ifndef ZT_SELECT_H
#define ZT_SELECT_H

#include <errno.h>

/* The error number's name; "0" for none, "other" for one not expected. */
static inline const char* name_of(int e) {
  switch (e) {
    case 0: return "0";
    case EINTR: return "EINTR";
    case EBADF: return "EBADF";
    case EINVAL: return "EINVAL";
    case EAGAIN: return "EAGAIN";
    default: return "other";
  }
}

#endif
