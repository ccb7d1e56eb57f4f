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
/* A temporary file made exclusively through the runtime's open. The other
   temporary-name calls of the C library would open host descriptors. */
extern int mkstemp(char* name) __asm__("zan_mkstemp");
#ifdef __USE_LARGEFILE64
extern int mkstemp64(char* name) __asm__("zan_mkstemp");
#endif
#ifdef __USE_MISC
extern int mkstemps(char* name, int suffix_length)
    __attribute__((__error__("mkstemps is not a call of the runtime; use mkstemp")));
#endif
#ifdef __USE_GNU
/* mkstemp with more open flags: O_APPEND, O_SYNC, O_CLOEXEC (the runtime's). */
extern int mkostemp(char* name, int flags) __asm__("zan_mkostemp");
extern int mkostemps(char* name, int suffix_length, int flags)
    __attribute__((__error__("mkostemps is not a call of the runtime; use mkstemp")));
#endif
#endif
