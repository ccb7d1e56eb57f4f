/* string.h with the runtime's strerror. */
#pragma GCC system_header
#ifndef ZAN_STRING_H
#define ZAN_STRING_H
#include "zan_sys.h"
#include_next <string.h>
extern char* strerror(int errnum) ZAN_NOTHROW __asm__("zan_strerror");
#endif
