/* stdlib.h with the runtime's exit, atexit and abort, its environment
   (the path variables in the runtime's form) and system. */
#pragma GCC system_header
#ifndef ZAN_STDLIB_H
#define ZAN_STDLIB_H
#include "zan_sys.h"
#include_next <stdlib.h>
extern void exit(int status) ZAN_NOTHROW __asm__("zan_exit") __attribute__((__noreturn__));
extern int atexit(void (*routine)(void)) ZAN_NOTHROW __asm__("zan_atexit");
extern void abort(void) ZAN_NOTHROW __asm__("zan_abort") __attribute__((__noreturn__));
/* getenv sets EINVAL for a variable that is not set; putenv copies its
   string; setenv of a set name without overwrite returns 1. */
extern char* getenv(const char* name) ZAN_NOTHROW __asm__("zan_getenv");
extern int putenv(char* string) ZAN_NOTHROW __asm__("zan_putenv");
extern int setenv(const char* name, const char* value, int overwrite) ZAN_NOTHROW __asm__("zan_setenv");
extern int unsetenv(const char* name) ZAN_NOTHROW __asm__("zan_unsetenv");
/* The command by "/bin/sh -c": its exit code, 128 + the signal that ended
   the shell, 127 without a shell, -1 with errno (EFAULT for a null
   command). */
extern int system(const char* command) __asm__("zan_system");
#endif
