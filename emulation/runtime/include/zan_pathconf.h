/* The pathconf names of the runtime (0..8); the C library's other names
   stand outside its table (0x1000 above the C library's number), so
   pathconf answers them with -1 and EINVAL. Included by the runtime's
   unistd.h. */
#pragma GCC system_header
#ifndef ZAN_PATHCONF_H
#define ZAN_PATHCONF_H
#undef _PC_CHOWN_RESTRICTED
#define _PC_CHOWN_RESTRICTED 0
#undef _PC_LINK_MAX
#define _PC_LINK_MAX 1
#undef _PC_MAX_CANON
#define _PC_MAX_CANON 2
#undef _PC_MAX_INPUT
#define _PC_MAX_INPUT 3
#undef _PC_NAME_MAX
#define _PC_NAME_MAX 4
#undef _PC_NO_TRUNC
#define _PC_NO_TRUNC 5
#undef _PC_PATH_MAX
#define _PC_PATH_MAX 6
#undef _PC_PIPE_BUF
#define _PC_PIPE_BUF 7
#undef _PC_VDISABLE
#define _PC_VDISABLE 8
#undef _PC_SYNC_IO
#define _PC_SYNC_IO 0x1009
#undef _PC_ASYNC_IO
#define _PC_ASYNC_IO 0x100a
#undef _PC_PRIO_IO
#define _PC_PRIO_IO 0x100b
#undef _PC_SOCK_MAXBUF
#define _PC_SOCK_MAXBUF 0x100c
#undef _PC_FILESIZEBITS
#define _PC_FILESIZEBITS 0x100d
#undef _PC_REC_INCR_XFER_SIZE
#define _PC_REC_INCR_XFER_SIZE 0x100e
#undef _PC_REC_MAX_XFER_SIZE
#define _PC_REC_MAX_XFER_SIZE 0x100f
#undef _PC_REC_MIN_XFER_SIZE
#define _PC_REC_MIN_XFER_SIZE 0x1010
#undef _PC_REC_XFER_ALIGN
#define _PC_REC_XFER_ALIGN 0x1011
#undef _PC_ALLOC_SIZE_MIN
#define _PC_ALLOC_SIZE_MIN 0x1012
#undef _PC_SYMLINK_MAX
#define _PC_SYMLINK_MAX 0x1013
#undef _PC_2_SYMLINKS
#define _PC_2_SYMLINKS 0x1014
#endif
