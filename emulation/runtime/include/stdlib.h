/* stdlib.h with the runtime's exit, atexit and abort. */
#pragma GCC system_header
#ifndef ZAN_STDLIB_H
#define ZAN_STDLIB_H
#include "zan_sys.h"
#include_next <stdlib.h>
extern void exit(int status) ZAN_NOTHROW __asm__("zan_exit") __attribute__((__noreturn__));
extern int atexit(void (*routine)(void)) ZAN_NOTHROW __asm__("zan_atexit");
extern void abort(void) ZAN_NOTHROW __asm__("zan_abort") __attribute__((__noreturn__));
#endif
