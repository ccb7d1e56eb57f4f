/* ulimit.h of the runtime, in place of the C library's (whose commands
   are numbered from 1): 0 the file size limit, 1 sets it (accepted, not
   kept), 2 the application heap's maximum size (0: it grows), 3 the
   descriptors per process. */
#pragma GCC system_header
#ifndef ZAN_ULIMIT_H
#define ZAN_ULIMIT_H
#define _ULIMIT_H 1
#include "zan_sys.h"
#ifdef __cplusplus
extern "C" {
#endif
#define UL_GETFSIZE 0
#define UL_SETFSIZE 1
#define UL_GMEMLIM 2
#define UL_GDESLIM 3
extern long int ulimit(int command, long int value) ZAN_NOTHROW __asm__("zan_ulimit");
#ifdef __cplusplus
}
#endif
#endif
