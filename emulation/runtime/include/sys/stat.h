/* sys/stat.h with the runtime's file-creation mask and its mkfifo (FIFOs
   are opened by a pipe name, "//./pipe/NAME"; mkfifo always fails). */
#pragma GCC system_header
#ifndef ZAN_SYS_STAT_H
#define ZAN_SYS_STAT_H
#include <zan_sys.h>

/* The runtime's status record in place of the C library's: the runtime's
   field order with the natural widths of x86_64 (sizes, blocks and link
   counts whole), and the file's attribute word. Its layout is the
   ZanStatRecord of zan.h. The C library's own record is never read after
   this. */
#define _BITS_STRUCT_STAT_H 1
#include <bits/types.h>
struct stat {
  __dev_t st_dev;   /* volume serial number */
  __ino_t st_ino;   /* file index */
  __mode_t st_mode; /* kind and the mode word */
  unsigned int __st_unused1;
  __nlink_t st_nlink;
  __uid_t st_uid;
  __gid_t st_gid;
  __dev_t st_rdev; /* equal to st_dev */
  __off_t st_size;
  __time_t st_atime;
  __time_t st_mtime;
  __time_t st_ctime;
  __blksize_t st_blksize; /* 512 */
  __blkcnt_t st_blocks;   /* 512-byte blocks of st_size */
  unsigned int st_attributes;
  unsigned int __st_unused2[7];
};
/* The large-file record is the same record: sizes are 64 bits already. */
struct stat64 {
  __dev_t st_dev;
  __ino_t st_ino;
  __mode_t st_mode;
  unsigned int __st_unused1;
  __nlink_t st_nlink;
  __uid_t st_uid;
  __gid_t st_gid;
  __dev_t st_rdev;
  __off_t st_size;
  __time_t st_atime;
  __time_t st_mtime;
  __time_t st_ctime;
  __blksize_t st_blksize;
  __blkcnt_t st_blocks;
  unsigned int st_attributes;
  unsigned int __st_unused2[7];
};
#include_next <sys/stat.h>
/* The kind bits are the runtime's (S_IFDIR 0x4000, S_IFREG 0x8000, S_IFIFO
   0x1000, S_IFCHR 0x2000), the same numbers as the C library's. */

extern mode_t umask(mode_t mask) ZAN_NOTHROW __asm__("zan_umask");
extern int mkfifo(const char* path, mode_t mode) ZAN_NOTHROW __asm__("zan_mkfifo");

/* Status of files; the runtime keeps no links of its own to look at, so
   lstat is stat. */
extern int stat(const char* __restrict path, struct stat* __restrict buf) ZAN_NOTHROW __asm__("zan_stat");
extern int fstat(int fd, struct stat* buf) ZAN_NOTHROW __asm__("zan_fstat");
extern int lstat(const char* __restrict path, struct stat* __restrict buf) ZAN_NOTHROW __asm__("zan_stat");
/* The C library's call would fill its own record: not a call here. */
extern int fstatat(int dirfd, const char* __restrict path, struct stat* __restrict buf, int flags) ZAN_NOTHROW
    __attribute__((__error__("fstatat is not a call of the runtime; use stat")));
#ifdef __USE_LARGEFILE64
extern int stat64(const char* __restrict path, struct stat64* __restrict buf) ZAN_NOTHROW __asm__("zan_stat");
extern int fstat64(int fd, struct stat64* buf) ZAN_NOTHROW __asm__("zan_fstat");
extern int lstat64(const char* __restrict path, struct stat64* __restrict buf) ZAN_NOTHROW __asm__("zan_stat");
extern int fstatat64(int dirfd, const char* __restrict path, struct stat64* __restrict buf, int flags) ZAN_NOTHROW
    __attribute__((__error__("fstatat64 is not a call of the runtime; use stat")));
#endif
/* The calls relative to a directory descriptor, and device nodes, are not
   the runtime's: the C library's would take the host's descriptors and
   paths. */
#ifdef __USE_ATFILE
extern int fchmodat(int dirfd, const char* path, __mode_t mode, int flags) ZAN_NOTHROW
    __attribute__((__error__("fchmodat is not a call of the runtime; use chmod")));
extern int mkdirat(int dirfd, const char* path, __mode_t mode) ZAN_NOTHROW
    __attribute__((__error__("mkdirat is not a call of the runtime; use mkdir")));
extern int mkfifoat(int dirfd, const char* path, __mode_t mode) ZAN_NOTHROW
    __attribute__((__error__("mkfifoat is not a call of the runtime; use mkfifo")));
extern int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) ZAN_NOTHROW
    __attribute__((__error__("utimensat is not a call of the runtime; use utime")));
#endif
#ifdef __USE_XOPEN2K8
extern int futimens(int fd, const struct timespec times[2]) ZAN_NOTHROW
    __attribute__((__error__("futimens is not a call of the runtime; use utime")));
#endif

/* Permissions over the file's access list. */
extern int chmod(const char* path, mode_t mode) ZAN_NOTHROW __asm__("zan_chmod");
extern int fchmod(int fd, mode_t mode) ZAN_NOTHROW __asm__("zan_fchmod");

/* mkdir: the mode less the umask as the new directory's access list,
   whose entries what is made in it inherits. */
extern int mkdir(const char* path, mode_t mode) ZAN_NOTHROW __asm__("zan_mkdir");
#endif
