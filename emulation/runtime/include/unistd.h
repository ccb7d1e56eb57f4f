/* unistd.h with the runtime's program break, _exit, the timed waits, access
   and the descriptor calls (with tell and eof, the runtime's own). */
#pragma GCC system_header
#ifndef ZAN_UNISTD_H
#define ZAN_UNISTD_H
#include "zan_sys.h"
#include_next <unistd.h>
extern int brk(void* address) ZAN_NOTHROW __asm__("zan_brk");
extern void* sbrk(intptr_t increment) ZAN_NOTHROW __asm__("zan_sbrk");
extern void _exit(int status) __asm__("zan__exit") __attribute__((__noreturn__));
extern unsigned int alarm(unsigned int seconds) ZAN_NOTHROW __asm__("zan_alarm");
extern unsigned int sleep(unsigned int seconds) __asm__("zan_sleep");
extern int pause(void) __asm__("zan_pause");
extern int nap(int milliseconds) __asm__("zan_nap");
extern ssize_t read(int fd, void* buffer, size_t count) __asm__("zan_read");
extern ssize_t write(int fd, const void* buffer, size_t count) __asm__("zan_write");
extern int close(int fd) __asm__("zan_close");
extern int dup(int fd) ZAN_NOTHROW __asm__("zan_dup");
extern int dup2(int fd, int target) ZAN_NOTHROW __asm__("zan_dup2");
extern off_t lseek(int fd, off_t offset, int whence) ZAN_NOTHROW __asm__("zan_lseek");
extern int fsync(int fd) __asm__("zan_fsync");
extern off_t tell(int fd) __asm__("zan_tell");
extern int eof(int fd) __asm__("zan_eof");
extern int access(const char* path, int mode) ZAN_NOTHROW __asm__("zan_access");
#endif
