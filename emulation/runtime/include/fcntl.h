/* fcntl.h with the runtime's open flags, its open and creat, and fcntl with
   its commands and lock record. The flag values are the runtime's own: a
   descriptor's status flags keep them. */
#pragma GCC system_header
#ifndef ZAN_FCNTL_H
#define ZAN_FCNTL_H
#include "zan_sys.h"
/* The runtime's status record comes before the C library's could. */
#include <sys/stat.h>
/* The host's lock record keeps out of the way of the runtime's. */
#define flock zan_host_flock
#include_next <fcntl.h>
#undef flock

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
/* The new descriptor is closed on exec (FD_CLOEXEC from the start). */
#undef O_CLOEXEC
#define O_CLOEXEC 0x2000

/* fcntl's commands and the lock record of F_GETLK, F_SETLK and F_SETLKW. */
#undef F_DUPFD
#define F_DUPFD 0
#undef F_GETFD
#define F_GETFD 1
#undef F_SETFD
#define F_SETFD 2
#undef F_GETFL
#define F_GETFL 3
#undef F_SETFL
#define F_SETFL 4
#undef F_GETLK
#define F_GETLK 5
#undef F_SETLK
#define F_SETLK 6
#undef F_SETLKW
#define F_SETLKW 7
#undef FD_CLOEXEC
#define FD_CLOEXEC 1
#undef F_RDLCK
#define F_RDLCK 1
#undef F_WRLCK
#define F_WRLCK 2
#undef F_UNLCK
#define F_UNLCK 3

struct flock {
  short l_type;   /* F_RDLCK, F_WRLCK, F_UNLCK */
  short l_whence; /* SEEK_SET, SEEK_CUR, SEEK_END */
  int l_start;
  int l_len; /* 0: to the end of the file and beyond */
  int l_sysid;
  int l_pid; /* the holder's process id (F_GETLK) */
  int l_pad[4];
};

#ifdef __cplusplus
extern "C" {
#endif
extern int fcntl(int fd, int command, ...) __asm__("zan_fcntl");
extern int open(const char* path, int flags, ...) __asm__("zan_open");
extern int creat(const char* path, mode_t mode) __asm__("zan_creat");
/* The large-file names are the same calls: offsets are 64 bits already. */
#ifdef __USE_LARGEFILE64
extern int fcntl64(int fd, int command, ...) __asm__("zan_fcntl");
extern int open64(const char* path, int flags, ...) __asm__("zan_open");
extern int creat64(const char* path, mode_t mode) __asm__("zan_creat");
#endif
/* Opening relative to a directory descriptor and the advice calls would
   give the C library the runtime's descriptors: not calls here. */
#ifdef __USE_ATFILE
extern int openat(int dirfd, const char* path, int flags, ...)
    __attribute__((__error__("openat is not a call of the runtime; use open")));
#ifdef __USE_LARGEFILE64
extern int openat64(int dirfd, const char* path, int flags, ...)
    __attribute__((__error__("openat64 is not a call of the runtime; use open")));
#endif
#endif
#ifdef __USE_XOPEN2K
extern int posix_fadvise(int fd, off_t offset, off_t length, int advice) ZAN_NOTHROW
    __attribute__((__error__("posix_fadvise is not a call of the runtime")));
extern int posix_fallocate(int fd, off_t offset, off_t length)
    __attribute__((__error__("posix_fallocate is not a call of the runtime; use ftruncate")));
#endif
#ifdef __cplusplus
}
#endif
#endif
