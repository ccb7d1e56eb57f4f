/* sys/times.h with the runtime's times: ticks of 1/60 s (sysconf of
   _SC_CLK_TCK), the result since the system started. */
#pragma GCC system_header
#ifndef ZAN_SYS_TIMES_H
#define ZAN_SYS_TIMES_H
#include "../zan_sys.h"
#include_next <sys/times.h>
extern clock_t times(struct tms* buffer) ZAN_NOTHROW __asm__("zan_times");
#endif
