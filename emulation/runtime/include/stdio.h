/* stdio.h with the runtime's perror and the calls that make streams over
   the runtime's descriptors (the C library's stdio does the rest over
   them). */
#pragma GCC system_header
#ifndef ZAN_STDIO_H
#define ZAN_STDIO_H
#include "zan_sys.h"
#include_next <stdio.h>
#ifdef __cplusplus
extern "C" {
#endif
extern void perror(const char* text) __asm__("zan_perror");
extern FILE* fopen(const char* path, const char* mode) __asm__("zan_fopen");
extern FILE* fdopen(int fd, const char* mode) ZAN_NOTHROW __asm__("zan_fdopen");
extern FILE* freopen(const char* path, const char* mode, FILE* stream) __asm__("zan_freopen");
extern int fileno(FILE* stream) ZAN_NOTHROW __asm__("zan_fileno");
#ifdef __cplusplus
}
#endif
#endif
