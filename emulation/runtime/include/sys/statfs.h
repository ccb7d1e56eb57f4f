/* sys/statfs.h of the runtime, in place of the C library's: the volume
   record in the field order of 4.4BSD's statfs with the natural widths of
   x86_64. f_type: 6 NTFS, 5 HPFS, 4 FAT, 7 CDFS, 0 any other; f_flags 8,
   or 1 for CDFS; blocks are sectors; f_files and f_ffree -1; f_mntonname
   the drive's device name, f_mntfromname its root ("X:\"). */
#pragma GCC system_header
#ifndef ZAN_SYS_STATFS_H
#define ZAN_SYS_STATFS_H
/* The C library's own header is never read after this one. */
#define _SYS_STATFS_H 1
#include "../zan_sys.h"
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MNT_RDONLY 0x1
#define MNT_LOCAL 0x8
#define MNAMELEN 90
#define MFSNAMELEN 16

struct statfs {
  short f_type;
  short f_flags;
  long f_bsize;
  long f_iosize;
  long f_blocks;
  long f_bfree;
  long f_bavail;
  long f_files;
  long f_ffree;
  __fsid_t f_fsid; /* the first word the volume serial number */
  uid_t f_owner;   /* not written */
  long f_spare[4]; /* not written */
  char f_fstypename[MFSNAMELEN]; /* not written */
  char f_mntonname[MNAMELEN];
  char f_mntfromname[MNAMELEN];
};

extern int statfs(const char* path, struct statfs* buf) ZAN_NOTHROW __asm__("zan_statfs");

#ifdef __cplusplus
}
#endif

#endif
