/* string.h with the runtime's strerror and strsignal. */
#pragma GCC system_header
#ifndef ZAN_STRING_H
#define ZAN_STRING_H
#include "zan_sys.h"
#include_next <string.h>
extern char* strerror(int errnum) ZAN_NOTHROW __asm__("zan_strerror");
/* A signal's text by the runtime's numbers (the C library's would name the
   host's). */
extern char* strsignal(int s) ZAN_NOTHROW __asm__("zan_strsignal");
#ifdef __USE_GNU
extern const char* sigabbrev_np(int s) ZAN_NOTHROW
    __attribute__((__error__("sigabbrev_np is not a call of the runtime; use strsignal")));
extern const char* sigdescr_np(int s) ZAN_NOTHROW
    __attribute__((__error__("sigdescr_np is not a call of the runtime; use strsignal")));
#endif
#endif
