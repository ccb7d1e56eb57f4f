/* utime.h with the runtime's utime: the access and modification times in
   whole seconds; null times are now. */
#pragma GCC system_header
#ifndef ZAN_UTIME_H
#define ZAN_UTIME_H
#include "zan_sys.h"
#include_next <utime.h>
extern int utime(const char* path, const struct utimbuf* times) ZAN_NOTHROW __asm__("zan_utime");
#endif
