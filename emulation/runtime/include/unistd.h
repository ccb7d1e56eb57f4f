/* unistd.h with the runtime's program break, _exit, the timed waits, access,
   its users, groups and process ids, and the descriptor calls (with tell
   and eof, the runtime's own, and lockf). */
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
extern ssize_t read(int fd, void* buffer, size_t count) __asm__("zan_read");
extern ssize_t write(int fd, const void* buffer, size_t count) __asm__("zan_write");
extern int close(int fd) __asm__("zan_close");
extern int dup(int fd) ZAN_NOTHROW __asm__("zan_dup");
extern int dup2(int fd, int target) ZAN_NOTHROW __asm__("zan_dup2");
extern off_t lseek(int fd, off_t offset, int whence) ZAN_NOTHROW __asm__("zan_lseek");
extern int fsync(int fd) __asm__("zan_fsync");
extern off_t tell(int fd) __asm__("zan_tell");
extern int eof(int fd) __asm__("zan_eof");
/* lockf: a region from the current position, over fcntl's record locks. */
#ifndef F_ULOCK
#define F_ULOCK 0
#define F_LOCK 1
#define F_TLOCK 2
#define F_TEST 3
#endif
extern int lockf(int fd, int command, off_t length) __asm__("zan_lockf");
/* Users, groups and process ids of the runtime. */
extern __uid_t getuid(void) ZAN_NOTHROW __asm__("zan_getuid");
extern __uid_t geteuid(void) ZAN_NOTHROW __asm__("zan_geteuid");
extern __gid_t getgid(void) ZAN_NOTHROW __asm__("zan_getgid");
extern __gid_t getegid(void) ZAN_NOTHROW __asm__("zan_getegid");
extern int setuid(__uid_t uid) ZAN_NOTHROW __asm__("zan_setuid");
extern int seteuid(__uid_t uid) ZAN_NOTHROW __asm__("zan_seteuid");
extern int setruid(__uid_t uid) ZAN_NOTHROW __asm__("zan_setruid");
extern int setgid(__gid_t gid) ZAN_NOTHROW __asm__("zan_setgid");
extern int setegid(__gid_t gid) ZAN_NOTHROW __asm__("zan_setegid");
extern int setrgid(__gid_t gid) ZAN_NOTHROW __asm__("zan_setrgid");
extern int getgroups(int size, __gid_t list[]) ZAN_NOTHROW __asm__("zan_getgroups");
extern char* getlogin(void) __asm__("zan_getlogin");
extern __pid_t getpid(void) ZAN_NOTHROW __asm__("zan_getpid");
extern __pid_t gettid(void) ZAN_NOTHROW __asm__("zan_gettid");
extern __pid_t getppid(void) ZAN_NOTHROW __asm__("zan_getppid");
extern __pid_t getpgid(__pid_t pid) ZAN_NOTHROW __asm__("zan_getpgid");
extern __pid_t getpgrp(void) ZAN_NOTHROW __asm__("zan_getpgrp");
/* Pipes: element 0 the read end, element 1 the write end. */
extern int pipe(int fds[2]) ZAN_NOTHROW __asm__("zan_pipe");
#endif
