/* sys/time.h with the runtime's gettimeofday: the system clock's time,
   whole milliseconds in tv_usec; the zone argument is not used. */
#pragma GCC system_header
#ifndef ZAN_SYS_TIME_H
#define ZAN_SYS_TIME_H
#include "../zan_sys.h"
#include_next <sys/time.h>
extern int gettimeofday(struct timeval* __restrict tv, void* __restrict zone) ZAN_NOTHROW
    __asm__("zan_gettimeofday");
/* utimes: whole seconds (the microseconds are dropped); null is now. */
extern int utimes(const char* path, const struct timeval tv[2]) ZAN_NOTHROW __asm__("zan_utimes");
#endif
