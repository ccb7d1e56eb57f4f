/* sys/uio.h with the runtime's vector transfers (at most 1,024 elements). */
#pragma GCC system_header
#ifndef ZAN_SYS_UIO_H
#define ZAN_SYS_UIO_H
#include "../zan_sys.h"
#include_next <sys/uio.h>
#ifdef __cplusplus
extern "C" {
#endif
extern ssize_t readv(int fd, const struct iovec* vector, int count) __asm__("zan_readv");
extern ssize_t writev(int fd, const struct iovec* vector, int count) __asm__("zan_writev");
/* The positioned forms are not calls of the runtime. */
#ifdef __USE_MISC
extern ssize_t preadv(int fd, const struct iovec* vector, int count, __off_t offset)
    __attribute__((__error__("preadv is not a call of the runtime; use lseek and readv")));
extern ssize_t pwritev(int fd, const struct iovec* vector, int count, __off_t offset)
    __attribute__((__error__("pwritev is not a call of the runtime; use lseek and writev")));
#endif
#ifdef __cplusplus
}
#endif
#endif
