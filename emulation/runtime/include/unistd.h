/* unistd.h with the runtime's program break and _exit. */
#pragma GCC system_header
#ifndef ZAN_UNISTD_H
#define ZAN_UNISTD_H
#include "zan_sys.h"
#include_next <unistd.h>
extern int brk(void* address) ZAN_NOTHROW __asm__("zan_brk");
extern void* sbrk(intptr_t increment) ZAN_NOTHROW __asm__("zan_sbrk");
extern void _exit(int status) __asm__("zan__exit") __attribute__((__noreturn__));
#endif
