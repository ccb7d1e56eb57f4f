/* fcntl.h with the runtime's open flags and its open and creat. The flag
   values are the runtime's own: a descriptor's status flags keep them. */
#pragma GCC system_header
#ifndef ZAN_FCNTL_H
#define ZAN_FCNTL_H
#include "zan_sys.h"
#include_next <fcntl.h>

#undef O_RDONLY
#define O_RDONLY 0x0
#undef O_WRONLY
#define O_WRONLY 0x1
#undef O_RDWR
#define O_RDWR 0x2
#undef O_ACCMODE
#define O_ACCMODE 0x3
#undef O_NDELAY
#define O_NDELAY 0x4
#undef O_APPEND
#define O_APPEND 0x8
#undef O_SYNC
#define O_SYNC 0x10
#undef O_DSYNC
#define O_DSYNC O_SYNC
#define O_TEXT 0x20
#define O_BINARY 0x40
#undef O_NONBLOCK
#define O_NONBLOCK 0x80
#undef O_CREAT
#define O_CREAT 0x100
#undef O_TRUNC
#define O_TRUNC 0x200
#undef O_EXCL
#define O_EXCL 0x400
#undef O_NOCTTY
#define O_NOCTTY 0x800
#define O_TEMPORARY 0x1000

#ifdef __cplusplus
extern "C" {
#endif
extern int open(const char* path, int flags, ...) __asm__("zan_open");
extern int creat(const char* path, mode_t mode) __asm__("zan_creat");
#ifdef __cplusplus
}
#endif
#endif
