/* unistd.h with the runtime's program break, _exit and the timed waits. */
#pragma GCC system_header
#ifndef ZAN_UNISTD_H
#define ZAN_UNISTD_H
#include "zan_sys.h"
#include_next <unistd.h>
/* access over the file's security */
extern int access(const char* path, int mode) ZAN_NOTHROW __asm__("zan_access");
extern int brk(void* address) ZAN_NOTHROW __asm__("zan_brk");
extern void* sbrk(intptr_t increment) ZAN_NOTHROW __asm__("zan_sbrk");
extern void _exit(int status) __asm__("zan__exit") __attribute__((__noreturn__));
extern unsigned int alarm(unsigned int seconds) ZAN_NOTHROW __asm__("zan_alarm");
extern unsigned int sleep(unsigned int seconds) __asm__("zan_sleep");
extern int pause(void) __asm__("zan_pause");
extern int nap(int milliseconds) __asm__("zan_nap");
#endif
