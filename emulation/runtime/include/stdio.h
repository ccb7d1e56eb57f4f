/* stdio.h with the runtime's perror. */
#pragma GCC system_header
#ifndef ZAN_STDIO_H
#define ZAN_STDIO_H
#include_next <stdio.h>
extern void perror(const char* text) __asm__("zan_perror");
#endif
