/* string.h with the runtime's strerror. */
#pragma GCC system_header
#ifndef ZAN_STRING_H
#define ZAN_STRING_H
#ifndef ZAN_NOTHROW
#ifdef __cplusplus
#define ZAN_NOTHROW noexcept(true)
#else
#define ZAN_NOTHROW
#endif
#endif
#include_next <string.h>
extern char* strerror(int errnum) ZAN_NOTHROW __asm__("zan_strerror");
#endif
